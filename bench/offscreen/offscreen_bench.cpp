// Offscreen products in a real OpenGL 3.3 core context (run under xvfb-run):
//   ambient light: a 1 M-point terrain at 128 directions (74 used), time per used direction,
//                  against one offscreen 1024 x 1024 depth frame of the same cloud plus a plain
//                  projection pass over its points written here; and the whole run with 1 worker
//                  thread against 4 (the thread pool's limit), for the speed-up of the counting.
// Threads: at most 4 (QThreadPool's maximum is set to 4, or to 1 for the single-thread run).
#include "bench_gl_context.hpp"

#include <zk_graphics/ambient_light_computer.hpp>
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>

#include <QCursor>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kPoints = 1'000'000;

zk::bench::gl_context& gl()
{
    return zk::bench::make_gl_context("offscreen_bench");
}

class bench_view : public zk::graphics::interacting_screen
{
public:
    bench_view()
        : camera(std::make_unique<zk::graphics::camera_manager>())
        , view_renderer(std::make_unique<zk::graphics::gl_renderer>(camera.get()))
    {
        view_renderer->set_gl_functions(gl().f);
        view_renderer->init();
    }
    void update_because_of_mouse_event() override { }
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    zk::graphics::camera_manager* get_camera_manager() const override { return camera.get(); }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return { 640, 480 }; }
    zk::graphics::gl_renderer* renderer() const override { return view_renderer.get(); }

    std::unique_ptr<zk::graphics::camera_manager> camera;
    std::unique_ptr<zk::graphics::gl_renderer> view_renderer;
};

// Rolling ground over 1 km² with bushes: a point grid with noisy heights.
std::unique_ptr<UnstructuredPointCloudItem> terrain(const QString& file)
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(kPoints);
    float* xyz = cloud->points();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
    const int side = int(std::sqrt(double(kPoints)));
    for (std::uint32_t i = 0; i < kPoints; ++i) {
        const float x = float(i % std::uint32_t(side)) + jitter(random);
        const float y = float(i / std::uint32_t(side)) + jitter(random);
        xyz[3 * i] = x;
        xyz[3 * i + 1] = y;
        xyz[3 * i + 2] = 20.0f * std::sin(x / 90.0f) * std::cos(y / 70.0f) + 2.0f * jitter(random);
    }
    cloud->computeBoundingBox();
    cloud->setFilePath(file);
    return std::make_unique<UnstructuredPointCloudItem>(cloud);
}

struct ambient_setup
{
    ambient_setup()
        : item(terrain(dir.filePath(QStringLiteral("terrain.rup"))))
    {
        gl();
    }
    ~ambient_setup()
    {
        gl().context->makeCurrent(gl().surface.get());
        view.view_renderer->release_all_item_resources();
    }
    QTemporaryDir dir;
    bench_view view;
    std::unique_ptr<UnstructuredPointCloudItem> item;
};

// Never destroyed: its GL objects would outlive the context's application object at exit.
ambient_setup& setup()
{
    static ambient_setup* s = new ambient_setup;
    return *s;
}

void run_ambient(benchmark::State& state, int threads)
{
    ambient_setup& s = setup();
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    std::size_t used = 0;
    double milliseconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        zk::graphics::ambient_light_computer computer(s.item.get(), nullptr, &s.view);
        computer.run(zk::graphics::ambient_light_computer::res_128);
        used = computer.directions_used();
        milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        gl().context->makeCurrent(gl().surface.get());
    }
    state.counters["directions"] = double(used);
    state.counters["ms_per_direction"] = milliseconds / double(state.iterations()) / double(std::max<std::size_t>(used, 1));
    QThreadPool::globalInstance()->setMaxThreadCount(4);
}

void BM_ambient_light_4_threads(benchmark::State& state)
{
    run_ambient(state, 4);
}

void BM_ambient_light_1_thread(benchmark::State& state)
{
    run_ambient(state, 1);
}

// What one direction must cost at least: the depth frame and one pass over the points.
void BM_depth_frame_and_projection(benchmark::State& state)
{
    ambient_setup& s = setup();
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    zk::graphics::offscreen_rendering_surface surface(s.view.camera.get());
    surface.renderer()->init_from_shared_resources(s.view.view_renderer->shared_resources());
    surface.renderer()->render_models_set_policy_on();
    surface.renderer()->set_items_set({ s.item.get() });
    surface.renderer()->set_flags(zk::graphics::draw_flags(1u));
    const Eigen::AlignedBox3d box = s.item->getBoundingBox();
    OrthoCamera camera;
    camera.getProjection()->setNearPlane(-1024);
    camera.getProjection()->setFarPlane(1024);
    camera.getProjection()->setDimensions(1024, 1024);
    surface.get_camera_manager()->set_camera(&camera, false);
    const double scale = 1024.0 / box.diagonal().norm();
    Eigen::Affine3d view = Eigen::Affine3d::Identity();
    view.linear() = Eigen::Vector3d(scale, scale, scale).asDiagonal();
    view.translation() = -scale * box.center();
    surface.get_camera_manager()->get_camera()->safeSetGlobalCameraViewMatrix(view);
    const UnstructuredPointCloud* cloud = s.item->getUpc();
    std::vector<std::int32_t> counters(cloud->getNumPoints(), 0);
    for (auto _ : state) {
        const std::vector<float> depth = surface.read_depth(1024, 1024);
        const Eigen::Matrix4d mvp = (dynamic_cast<const LinearProjection*>(surface.get_camera_manager()->get_camera()->getProjection())
                                         ->getProjectionMatrix()
            * view)
                                        .matrix();
        const float* xyz = cloud->points();
        w5std::BalancedParallelFor<>::run(
            std::uint64_t(0), std::uint64_t(cloud->getNumPoints()),
            [&](std::uint64_t i) {
                const Eigen::Vector4d c = mvp * Eigen::Vector4d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 1.0);
                const Eigen::Vector3d p = c.head<3>() / c.w();
                if ((p.array() < -1.0).any() || (p.array() >= 1.0).any())
                    return;
                const int px = int((p.x() * 0.5 + 0.5) * 1024), py = int((p.y() * 0.5 + 0.5) * 1024);
                if (depth[std::size_t(px + py * 1024)] >= (p.z() * 0.5 + 0.5) * 0.998)
                    ++counters[i];
            },
            0);
        benchmark::DoNotOptimize(counters.data());
    }
    gl().context->makeCurrent(gl().surface.get());
}

} // namespace

BENCHMARK(BM_depth_frame_and_projection)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ambient_light_4_threads)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ambient_light_1_thread)->Unit(benchmark::kMillisecond)->Iterations(1);
