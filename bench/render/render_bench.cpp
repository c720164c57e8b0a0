// The renderer against a minimal reference renderer of the same points, in a real OpenGL 3.3 core
// context (run under xvfb-run):
//   frame: 10 M coloured points at 1280 x 720 through gl_renderer (deferred passes) against one
//          buffer, one program and one glDrawArrays, both of point size 1;
//   load: time to the first frame and to the full load of the cloud with chunked loading on, and
//         its floor: the bare draws of the same growing point counts, one frame per chunk;
//   upload: points per second of the scene upload against one glBufferData of the same floats;
//   pick: one pick_point_in_framebuffer against a bare pair of 5 x 5 read-backs;
//   mask: the selection mask of a 500-vertex lasso at 1920 x 1080 against cv::fillPoly of the
//         same polygon (and checked equal to per-pixel QPainterPath::contains).
// Peak resident memory is reported as a counter of each run.
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include "bench_gl_context.hpp"
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <opencv2/imgproc.hpp>

#include <QCursor>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kCloudPoints = 10'000'000;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

zk::bench::gl_context& gl()
{
    return zk::bench::make_gl_context("render_bench");
}

double peak_resident_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// A 4000 x 2500 grid of coloured points filling the view of the camera below.
std::unique_ptr<UnstructuredPointCloudItem> make_cloud()
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(kCloudPoints);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(kCloudPoints);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud->points();
    for (std::uint32_t i = 0; i < kCloudPoints; ++i) {
        xyz[3 * i] = float(i % 4000) / 4000.0f * 16.0f - 8.0f;
        xyz[3 * i + 1] = float(i / 4000) / 2500.0f * 9.0f - 4.5f;
        xyz[3 * i + 2] = float(i % 7) * 0.01f;
        rgb[3 * i] = std::uint8_t(i);
        rgb[3 * i + 1] = std::uint8_t(i >> 8);
        rgb[3 * i + 2] = 90;
    }
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    item->setCurrentColor(0);
    return item;
}

UnstructuredPointCloudItem& shared_cloud()
{
    static std::unique_ptr<UnstructuredPointCloudItem> item = make_cloud();
    return *item;
}

std::unique_ptr<zk::graphics::camera_manager> make_camera()
{
    auto m = std::make_unique<zk::graphics::camera_manager>();
    m->update_camera_size(kWidth, kHeight);
    dynamic_cast<PerspectiveProjection*>(m->get_camera()->getProjection())->setFOVY(60.0);
    m->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(0, 0, 8), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    m->update_near_far_plane(0.5, 100.0);
    m->get_draw_options().light().enabled = false;
    return m;
}

struct renderer_setup
{
    explicit renderer_setup(bool deferredLoading)
        : camera(make_camera())
        , renderer(std::make_unique<zk::graphics::gl_renderer>(camera.get()))
        , target(gl().f)
    {
        renderer->set_gl_functions(gl().f);
        renderer->init();
        renderer->set_deferred_points_loading_on(deferredLoading);
        renderer->render_models_set_policy_on();
        renderer->set_screen_size(kWidth, kHeight);
        target.init(kWidth, kHeight, zk::graphics::gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    }
    ~renderer_setup()
    {
        renderer->release_all_item_resources();
        renderer.reset();
        target.release();
        zk::db::rendering_resources_trashbin::instance().empty_trashbin();
    }
    std::unique_ptr<zk::graphics::camera_manager> camera;
    std::unique_ptr<zk::graphics::gl_renderer> renderer;
    zk::graphics::gl_framebuffer target;
};

const char* kReferenceVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
uniform mat4 mvp;
out vec3 frag_color;
void main() { frag_color = color; gl_Position = mvp * vec4(position, 1.0); })";
const char* kReferenceFragment = R"(#version 330 core
in vec3 frag_color;
out vec4 out_color;
void main() { out_color = vec4(frag_color, 1.0); })";

GLuint build_reference_program(QOpenGLFunctions_3_3_Core* f)
{
    auto stage = [f](GLenum kind, const char* text) {
        const GLuint s = f->glCreateShader(kind);
        f->glShaderSource(s, 1, &text, nullptr);
        f->glCompileShader(s);
        return s;
    };
    const GLuint program = f->glCreateProgram();
    const GLuint v = stage(GL_VERTEX_SHADER, kReferenceVertex);
    const GLuint fr = stage(GL_FRAGMENT_SHADER, kReferenceFragment);
    f->glAttachShader(program, v);
    f->glAttachShader(program, fr);
    f->glLinkProgram(program);
    f->glDeleteShader(v);
    f->glDeleteShader(fr);
    return program;
}

// The floats of the cloud as one buffer holds them: positions, then colours.
std::vector<float> cloud_floats()
{
    UnstructuredPointCloud* cloud = shared_cloud().getUpc();
    const auto* rgb = static_cast<const std::uint8_t*>(cloud->getColor(0)->readData());
    std::vector<float> out(std::size_t(kCloudPoints) * 6);
    std::copy(cloud->points(), cloud->points() + 3 * std::size_t(kCloudPoints), out.begin());
    for (std::size_t i = 0; i < 3 * std::size_t(kCloudPoints); ++i)
        out[3 * std::size_t(kCloudPoints) + i] = rgb[i] * (1.0f / 255.0f);
    return out;
}

void BM_renderer_frame(benchmark::State& state)
{
    renderer_setup s(false);
    s.renderer->add_item(&shared_cloud());
    s.renderer->draw_to_fbo(s.target); // uploads everything
    gl().f->glFinish();
    for (auto _ : state) {
        s.renderer->draw_to_fbo(s.target);
        gl().f->glFinish();
    }
    state.counters["peak_MiB"] = peak_resident_mib();
    state.counters["points_in_gpu"] = double(s.renderer->tot_points_loaded_in_gpu());
}

// One buffer of floats (positions, then colours), one program and one depth-tested RGBA8 target: the
// least a frame of these points can cost.
struct reference_setup
{
    explicit reference_setup(const std::vector<float>& floats)
        : f(gl().f)
        , points(GLsizei(floats.size() / 6))
    {
        f->glGenVertexArrays(1, &vao);
        f->glBindVertexArray(vao);
        f->glGenBuffers(1, &vbo);
        f->glBindBuffer(GL_ARRAY_BUFFER, vbo);
        f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floats.size() * sizeof(float)), floats.data(), GL_STATIC_DRAW);
        f->glEnableVertexAttribArray(0);
        f->glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        f->glEnableVertexAttribArray(1);
        f->glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void*>(std::uintptr_t(3) * std::uintptr_t(points) * sizeof(float)));
        program = build_reference_program(f);
        auto camera = make_camera();
        const auto* projection = dynamic_cast<const LinearProjection*>(camera->get_camera()->getProjection());
        mvp = (projection->getProjectionMatrix().matrix() * camera->get_camera()->getCameraView().getLocalViewMatrix().matrix())
                  .cast<float>();
        f->glGenFramebuffers(1, &fbo);
        f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f->glGenTextures(1, &colour);
        f->glBindTexture(GL_TEXTURE_2D, colour);
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
        f->glGenRenderbuffers(1, &depth);
        f->glBindRenderbuffer(GL_RENDERBUFFER, depth);
        f->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kWidth, kHeight);
        f->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
        f->glViewport(0, 0, kWidth, kHeight);
        f->glEnable(GL_DEPTH_TEST);
    }
    ~reference_setup()
    {
        f->glBindVertexArray(0);
        f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        f->glDeleteFramebuffers(1, &fbo);
        f->glDeleteTextures(1, &colour);
        f->glDeleteRenderbuffers(1, &depth);
        f->glDeleteBuffers(1, &vbo);
        f->glDeleteVertexArrays(1, &vao);
        f->glDeleteProgram(program);
    }
    reference_setup(const reference_setup&) = delete;
    reference_setup& operator=(const reference_setup&) = delete;
    // A frame of the first `count` points of the buffer, finished.
    void draw(GLsizei count)
    {
        f->glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        f->glUseProgram(program);
        f->glUniformMatrix4fv(f->glGetUniformLocation(program, "mvp"), 1, GL_FALSE, mvp.data());
        f->glBindVertexArray(vao);
        f->glDrawArrays(GL_POINTS, 0, count);
        f->glFinish();
    }
    QOpenGLFunctions_3_3_Core* f;
    GLsizei points;
    GLuint vao = 0, vbo = 0, program = 0, fbo = 0, colour = 0, depth = 0;
    Eigen::Matrix4f mvp;
};

void BM_reference_frame(benchmark::State& state)
{
    reference_setup r(cloud_floats());
    for (auto _ : state)
        r.draw(r.points);
    state.counters["peak_MiB"] = peak_resident_mib();
}

// The floor of the chunked load: as many frames as the cloud has chunks, the k-th drawing k chunks'
// worth of points, each frame a bare draw of an even sample (the buffer holds the cloud in chunk
// order, as the chunks take the points).
void BM_full_load_floor(benchmark::State& state)
{
    const std::vector<float> floats = cloud_floats();
    const std::size_t n = kCloudPoints;
    const std::size_t chunks = n / 200000 + 1;
    std::vector<float> ordered(floats.size());
    std::size_t next = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t p = c; p < n; p += chunks, ++next) {
            for (int k = 0; k < 3; ++k) {
                ordered[3 * next + k] = floats[3 * p + k];
                ordered[3 * n + 3 * next + k] = floats[3 * n + 3 * p + k];
            }
        }
    }
    reference_setup r(ordered);
    double sumMs = 0;
    for (auto _ : state) {
        sumMs = 0;
        for (std::size_t k = 1; k <= chunks; ++k) {
            const auto start = std::chrono::steady_clock::now();
            r.draw(GLsizei(n * k / chunks));
            sumMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.counters["frames"] = double(chunks);
    state.counters["floor_ms"] = sumMs;
}

// Time to the first frame and to the whole cloud on the GPU, one chunk per frame.
void BM_first_frame_and_full_load(benchmark::State& state)
{
    double firstMs = 0, fullMs = 0;
    for (auto _ : state) {
        renderer_setup s(true);
        shared_cloud().set_dirty_geometry(true);
        shared_cloud().set_dirty_attributes(true);
        s.renderer->add_item(&shared_cloud());
        const auto start = std::chrono::steady_clock::now();
        s.renderer->draw_to_fbo(s.target);
        gl().f->glFinish();
        firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        while (!s.renderer->points_loader()->everything_loaded())
            s.renderer->draw_to_fbo(s.target);
        gl().f->glFinish();
        fullMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["first_frame_ms"] = firstMs;
    state.counters["full_load_ms"] = fullMs;
    // The cloud's own data (positions and 8-bit colours) against the process's peak resident memory,
    // which holds it with everything else (the drawing libraries, the drawable index table, the
    // points as the graphics driver keeps them).
    const double cloud_mib = double(kCloudPoints) * (3 * sizeof(float) + 3) / (1024.0 * 1024.0);
    state.counters["cloud_MiB"] = cloud_mib;
    state.counters["peak_MiB"] = peak_resident_mib();
    state.counters["peak_per_cloud"] = peak_resident_mib() / cloud_mib;
}

// The scene upload of the whole cloud (chunks composed from the cloud's layers); the frame around
// it draws no category, so that the points' rasterisation is not counted.
void BM_scene_upload(benchmark::State& state)
{
    renderer_setup s(false);
    s.renderer->set_flags(zk::graphics::draw_flags(0u));
    s.renderer->add_item(&shared_cloud());
    for (auto _ : state) {
        shared_cloud().set_dirty_geometry(true);
        s.renderer->draw_to_fbo(s.target);
        gl().f->glFinish();
    }
    state.counters["points_per_s"] = benchmark::Counter(double(kCloudPoints), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_plain_buffer_upload(benchmark::State& state)
{
    QOpenGLFunctions_3_3_Core* f = gl().f;
    const std::vector<float> floats = cloud_floats();
    for (auto _ : state) {
        GLuint vbo = 0;
        f->glGenBuffers(1, &vbo);
        f->glBindBuffer(GL_ARRAY_BUFFER, vbo);
        f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floats.size() * sizeof(float)), floats.data(), GL_STATIC_DRAW);
        f->glFinish();
        f->glDeleteBuffers(1, &vbo);
    }
    state.counters["points_per_s"] = benchmark::Counter(double(kCloudPoints), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_pick(benchmark::State& state)
{
    renderer_setup s(false);
    s.renderer->add_item(&shared_cloud());
    s.renderer->draw_to_fbo(s.target);
    s.target.bind();
    Eigen::Vector3d window, point;
    Eigen::Vector3f colour;
    int hits = 0;
    for (auto _ : state) {
        hits += zk::graphics::pick_point_in_framebuffer(gl().f, *s.camera, 640, 360, kWidth, kHeight, window, point, colour);
        benchmark::DoNotOptimize(point);
    }
    s.target.unbind();
    state.counters["hit"] = hits > 0 ? 1 : 0;
}

void BM_bare_read_backs(benchmark::State& state)
{
    renderer_setup s(false);
    s.renderer->add_item(&shared_cloud());
    s.renderer->draw_to_fbo(s.target);
    s.target.bind();
    float rgb[75], depth[25];
    for (auto _ : state) {
        gl().f->glReadPixels(638, 357, 5, 5, GL_RGB, GL_FLOAT, rgb);
        gl().f->glReadPixels(638, 357, 5, 5, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
        benchmark::DoNotOptimize(depth);
    }
    s.target.unbind();
}

class bench_screen : public zk::graphics::interacting_screen
{
public:
    void update_because_of_mouse_event() override { }
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    zk::graphics::camera_manager* get_camera_manager() const override { return nullptr; }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return QSize(1920, 1080); }
    zk::graphics::gl_renderer* renderer() const override { return nullptr; }
};

// A star-shaped lasso of 500 vertices around the screen's centre.
std::vector<QPoint> lasso_points()
{
    std::vector<QPoint> points;
    for (int i = 0; i < 500; ++i) {
        const double a = 2.0 * M_PI * i / 500.0;
        const double r = 300.0 + 180.0 * std::sin(7.0 * a) + 40.0 * std::cos(23.0 * a);
        points.emplace_back(int(960 + r * std::cos(a)), int(540 + r * std::sin(a)));
    }
    return points;
}

void BM_lasso_mask(benchmark::State& state)
{
    gl();
    bench_screen screen;
    zk::graphics::screen_selection& s = *screen.get_screen_selection();
    const std::vector<QPoint> points = lasso_points();
    s.start_lasso(points.front());
    for (std::size_t i = 1; i < points.size(); ++i)
        s.move_lasso(points[i]);
    s.end_lasso();
    std::size_t set = 0;
    for (auto _ : state) {
        const auto mask = s.get_selection_mask();
        // Counted as the peer counts, so that only the masks' making differs.
        set = std::size_t(cv::countNonZero(cv::Mat(1080, 1920, CV_8U, mask->data())));
        benchmark::DoNotOptimize(set);
    }
    // The same mask, pixel by pixel through the path itself.
    const auto mask = s.get_selection_mask();
    std::size_t differ = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            differ += (mask->data()[x + y * 1920] != 0) != s.painter_path().contains(QPointF(x, y));
    state.counters["pixels_set"] = double(set);
    state.counters["differ_from_contains"] = double(differ);
}

void BM_fill_poly(benchmark::State& state)
{
    std::vector<cv::Point> polygon;
    for (const QPoint& p : lasso_points())
        polygon.emplace_back(p.x(), p.y());
    std::size_t set = 0;
    for (auto _ : state) {
        cv::Mat mask = cv::Mat::zeros(1080, 1920, CV_8U);
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>> { polygon }, cv::Scalar(1));
        set = std::size_t(cv::countNonZero(mask));
        benchmark::DoNotOptimize(set);
    }
    state.counters["pixels_set"] = double(set);
}

} // namespace

BENCHMARK(BM_lasso_mask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fill_poly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_renderer_frame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_reference_frame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_first_frame_and_full_load)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_full_load_floor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_scene_upload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_plain_buffer_upload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_pick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_read_backs)->Unit(benchmark::kMicrosecond);
