// Fly-through movies against bare screenshots in a real OpenGL 3.3 core context (run under xvfb-run):
// a 500 k-point coloured terrain seen from a flight over it, at 640 x 480 and 1280 x 720. One
// screenshot per iteration along the flight, against a 50-frame movie per iteration (Motion-JPEG,
// quality 90) of the same flight and size; frames_per_second of both, by wall-clock time.
#include "bench_gl_context.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/Flythrough.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/Thread.h>
#include <W5Core/Trajectory.h>
#include <W5Db/Items.h>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace {

constexpr std::uint32_t kTerrainPoints = 500'000;
constexpr unsigned kMovieFrames = 50;
constexpr unsigned kFps = 25;

zk::bench::gl_context& movie_gl()
{
    return zk::bench::make_gl_context("offscreen_bench");
}

// Hills over 700 x 700 m, coloured by height with some noise, so that frames are not trivial to encode.
std::unique_ptr<UnstructuredPointCloudItem> coloured_terrain()
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(kTerrainPoints);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(kTerrainPoints);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud->points();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
    const int side = int(std::sqrt(double(kTerrainPoints)));
    const float spacing = 700.0f / float(side);
    for (std::uint32_t i = 0; i < kTerrainPoints; ++i) {
        const float x = spacing * (float(i % std::uint32_t(side)) + jitter(random));
        const float y = spacing * (float(i / std::uint32_t(side)) + jitter(random)) - 350.0f;
        const float z = 15.0f * std::sin(x / 40.0f) * std::cos(y / 30.0f) + jitter(random);
        xyz[3 * i] = x;
        xyz[3 * i + 1] = y;
        xyz[3 * i + 2] = z;
        const float t = (z + 16.0f) / 32.0f;
        rgb[3 * i] = std::uint8_t(std::clamp(255.0f * t + 40.0f * jitter(random), 0.0f, 255.0f));
        rgb[3 * i + 1] = std::uint8_t(std::clamp(200.0f * (1.0f - t) + 40.0f * jitter(random), 0.0f, 255.0f));
        rgb[3 * i + 2] = std::uint8_t(std::clamp(90.0f + 60.0f * jitter(random), 0.0f, 255.0f));
    }
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    item->setCurrentColor(0);
    return item;
}

struct movie_setup
{
    movie_setup()
    {
        movie_gl();
        PerspectiveCamera perspective;
        perspective.getProjection()->setFOVY(60.0);
        perspective.getProjection()->setNearPlane(0.5);
        perspective.getProjection()->setFarPlane(1000.0);
        camera->set_camera(&perspective, false);
        renderer->set_gl_functions(movie_gl().f);
        renderer->init();
        surface = std::make_unique<zk::graphics::offscreen_rendering_surface>(camera.get());
        surface->renderer()->init_from_shared_resources(renderer->shared_resources());
        surface->renderer()->render_models_set_policy_on();
        surface->renderer()->set_max_points_to_load_in_gpu(kTerrainPoints);
        surface->renderer()->add_item(terrain.get());
        // 20 m above the hills, from one side of the terrain to the other with a bend.
        flight.setTrajectory(Trajectory::computeTrajectory({
            { Eigen::Vector3d(50, -100, 35), Eigen::Quaterniond::Identity(), 0.0 },
            { Eigen::Vector3d(350, 50, 35), Eigen::Quaterniond::Identity(), 10.0 },
            { Eigen::Vector3d(650, 0, 35), Eigen::Quaterniond::Identity(), 20.0 },
        }));
        // Every point on the GPU before the first timed frame.
        surface->take_screenshot(64, 64, false);
    }

    std::unique_ptr<zk::graphics::camera_manager> camera = std::make_unique<zk::graphics::camera_manager>();
    std::unique_ptr<zk::graphics::gl_renderer> renderer = std::make_unique<zk::graphics::gl_renderer>(camera.get());
    std::unique_ptr<UnstructuredPointCloudItem> terrain = coloured_terrain();
    std::unique_ptr<zk::graphics::offscreen_rendering_surface> surface;
    Flythrough flight;
    QTemporaryDir dir;
};

// Never destroyed: its GL objects would outlive the context's application object at exit.
movie_setup& movie_scene()
{
    static movie_setup* s = new movie_setup;
    return *s;
}

void BM_flight_screenshots(benchmark::State& state)
{
    movie_setup& s = movie_scene();
    const int width = int(state.range(0)), height = int(state.range(1));
    const double length = s.flight.trajectory()->length;
    Camera* camera = s.surface->get_camera_manager()->get_camera();
    unsigned frame = 0;
    for (auto _ : state) {
        camera->setCameraViewMatrix(s.flight.cameraInterpolateLength(length * double(frame++ % kMovieFrames) / kMovieFrames));
        const QImage shot = s.surface->take_screenshot(width, height, false);
        benchmark::DoNotOptimize(shot.constBits());
    }
    state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_flight_movie(benchmark::State& state)
{
    movie_setup& s = movie_scene();
    const unsigned width = unsigned(state.range(0)), height = unsigned(state.range(1));
    // kMovieFrames frames at kFps: the flight takes kMovieFrames / kFps seconds.
    const double speed = s.flight.trajectory()->length * kFps / kMovieFrames;
    const QString path = s.dir.filePath(QStringLiteral("flight.avi"));
    W5Thread thread;
    for (auto _ : state) {
        if (!s.surface->make_movie(path, width, height, kFps, 90, zk::utils::video_writer::encoder_type::mjpeg, &s.flight,
                speed, &thread))
            state.SkipWithError("the movie failed");
    }
    state.counters["frames_per_second"]
        = benchmark::Counter(double(state.iterations()) * kMovieFrames, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_flight_screenshots)->Args({ 640, 480 })->Args({ 1280, 720 })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_flight_movie)->Args({ 640, 480 })->Args({ 1280, 720 })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
