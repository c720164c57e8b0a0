// GPU upload and shader compilation, in a real OpenGL 3.3 core context (run under xvfb-run).
//   compose: 10 M points through gl_buffer::compose against one glBufferData of the same final floats.
//   shader compiler: 1000 items of 10 distinct materials, first compile against cached compiles.
#include "../render/bench_gl_context.hpp"
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <W5Db/Techniques.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kPoints = 10'000'000;

zk::bench::gl_context& gl()
{
    // Programs really built, not taken from Mesa's disk cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    return zk::bench::make_gl_context("graphics_bench");
}

struct cloud_data
{
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3d> positions_d;
    std::vector<zk::graphics::rgb8> colors;
};

const cloud_data& cloud(bool doubles)
{
    static cloud_data floats, dbl;
    cloud_data& c = doubles ? dbl : floats;
    if (c.colors.empty()) {
        c.colors.resize(kPoints);
        if (doubles)
            c.positions_d.resize(kPoints);
        else
            c.positions.resize(kPoints);
        for (std::size_t i = 0; i < kPoints; ++i) {
            const double x = double(i % 4096), y = double(i / 4096), z = double(i % 17) * 0.25;
            if (doubles)
                c.positions_d[i] = Eigen::Vector3d(x, y, z);
            else
                c.positions[i] = Eigen::Vector3f(float(x), float(y), float(z));
            c.colors[i] = zk::graphics::rgb8(static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 7);
        }
    }
    return c;
}

void finish(QOpenGLFunctions_3_3_Core* f)
{
    f->glFinish();
}

// The floats compose ends with, written here: positions then colours for the float case, positions
// alone for the double case.
std::vector<float> final_floats(bool doubles)
{
    const cloud_data& c = cloud(doubles);
    std::vector<float> out(kPoints * (doubles ? 3 : 6));
    for (std::size_t i = 0; i < kPoints; ++i) {
        for (int k = 0; k < 3; ++k)
            out[3 * i + k] = doubles ? float(c.positions_d[i][k]) : c.positions[i][k];
        if (!doubles) {
            out[3 * kPoints + 3 * i] = float(c.colors[i].r) * (1.0f / 255.0f);
            out[3 * kPoints + 3 * i + 1] = float(c.colors[i].g) * (1.0f / 255.0f);
            out[3 * kPoints + 3 * i + 2] = float(c.colors[i].b) * (1.0f / 255.0f);
        }
    }
    return out;
}

void BM_compose(benchmark::State& state)
{
    const bool doubles = state.range(0) != 0;
    auto& g = gl();
    const cloud_data& c = cloud(doubles);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // A new buffer each time, as every uploaded geometry has.
        auto geometry = zk::graphics::gl_geometry::make_shared(g.f);
        {
            zk::graphics::multi_vao::updating_binder binder(geometry->vao);
            geometry->vertex_buffer->bind();
            if (doubles)
                geometry->vertex_buffer->compose(c.positions_d);
            else
                geometry->vertex_buffer->compose(c.positions, c.colors);
        }
        finish(g.f);
        bytes = geometry->vertex_buffer->allocated_bytes();
        state.PauseTiming();
        geometry.reset();
        finish(g.f);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.counters["MB"] = double(bytes) / 1e6;
}

void BM_plain_buffer_data(benchmark::State& state)
{
    const bool doubles = state.range(0) != 0;
    auto& g = gl();
    const std::vector<float> data = final_floats(doubles);
    GLuint vao = 0;
    g.f->glGenVertexArrays(1, &vao);
    g.f->glBindVertexArray(vao);
    for (auto _ : state) {
        GLuint buffer = 0;
        g.f->glGenBuffers(1, &buffer);
        g.f->glBindBuffer(GL_ARRAY_BUFFER, buffer);
        g.f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
        finish(g.f);
        state.PauseTiming();
        g.f->glDeleteBuffers(1, &buffer);
        finish(g.f);
        state.ResumeTiming();
    }
    g.f->glBindVertexArray(0);
    g.f->glDeleteVertexArrays(1, &vao);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
}

// Ten materials that differ in their program (one define each) and 1000 items using them.
std::vector<std::unique_ptr<zk::db::material>> items_of_ten_materials()
{
    std::vector<std::unique_ptr<zk::db::material>> items;
    for (int i = 0; i < 1000; ++i) {
        auto m = std::make_unique<zk::db::material>();
        auto* t = new zk::db::ambient_color_technique(0);
        t->passes.front().defines.insert(QStringLiteral("VARIANT_%1").arg(i % 10));
        m->add_render_technique(t);
        items.push_back(std::move(m));
    }
    return items;
}

void BM_compile_items_fresh_compiler(benchmark::State& state)
{
    auto& g = gl();
    auto items = items_of_ten_materials();
    std::size_t programs = 0;
    for (auto _ : state) {
        zk::graphics::shader_compiler compiler(nullptr, g.f);
        for (auto& m : items)
            benchmark::DoNotOptimize(compiler.compile(*m, 1));
        programs = compiler.programs_built();
        finish(g.f);
    }
    state.counters["programs"] = double(programs);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 1000);
}

void BM_compile_items_cached(benchmark::State& state)
{
    auto& g = gl();
    auto items = items_of_ten_materials();
    zk::graphics::shader_compiler compiler(nullptr, g.f);
    for (auto& m : items)
        compiler.compile(*m, 1);
    for (auto _ : state) {
        for (auto& m : items)
            benchmark::DoNotOptimize(compiler.compile(*m, 1));
    }
    state.counters["programs"] = double(compiler.programs_built());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 1000);
}

} // namespace

BENCHMARK(BM_compose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_plain_buffer_data)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_compile_items_fresh_compiler)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_compile_items_cached)->Unit(benchmark::kMicrosecond);
