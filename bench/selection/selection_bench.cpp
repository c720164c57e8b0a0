// Selections over a generated 10 M-point cloud: the frustum test against a plain projection loop
// written here, delete and hide in points per second, the copy of a 5 M-point selection, and a
// 360-column cylindrical virtual scan.
//
//   selection_bench                         the Google Benchmark cases
//   selection_bench --new-cloud-memory      one copy of a 5 M-point selection, for /usr/bin/time -v:
//                                           prints the resident size before the copy and the copy's size

#include "../render/bench_gl_context.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/image_mask.hpp>

#include <benchmark/benchmark.h>

#include <QCursor>
#include <QFile>

#include <cstring>
#include <iostream>
#include <random>

namespace {

// Measures selection work on a single shared scene: a windowless screen supplies camera, renderer
// and item model, and its inherited selection and video selector do the work. Each selection case
// draws a rectangle over half the view before its timed loop, then calls the code under test
// inside it. The scene's point statuses are common state, so the cases that delete or hide reset
// them after each run. The scan case adds its own renderer and offscreen surface over the same
// model. The GL context has to exist before the scene is first asked for, which main sees to.
constexpr int view_width = 1280;
constexpr int view_height = 800;

// Stands in for a real window by answering the base class's queries with fixed values. Members are
// built in the order declared, so the camera exists when the renderer receives its address.
class bench_screen : public zk::graphics::interacting_screen
{
public:
    bench_screen()
    {
        camera.update_camera_size(view_width, view_height);
        // The eye is at z = 30 looking down -z, so the generated box, z from -20 to 20, lies 10 to
        // 50 units ahead, inside the 0.5 to 200 near and far planes set below.
        camera.get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
            Eigen::Vector3d(0, 0, 30), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
        camera.update_near_far_plane(0.5, 200.0);
        // The model is still empty here. The renderer is given its address, and the scene adds the
        // cloud's item to it afterwards.
        view_renderer.render_project_policy_on(&model);
    }
    void update_because_of_mouse_event() override { }
    // Reports that no point was hit, and leaves the three output references unwritten.
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    zk::graphics::camera_manager* get_camera_manager() const override { return &camera; }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return { view_width, view_height }; }
    zk::graphics::gl_renderer* renderer() const override { return &view_renderer; }

    // Mutable because the const overrides above hand out non-const pointers to the camera and the
    // renderer.
    mutable zk::graphics::camera_manager camera;
    mutable zk::graphics::gl_renderer view_renderer { &camera };
    TreeItemModel model;
};

// n points uniformly in a 10 x 10 x 40 box that the camera sees whole, with an "RGB" layer.
UnstructuredPointCloud* generated_cloud(std::uint32_t n)
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(n);
    // The fixed seed gives the same cloud on each run, so the counts of selected points can be
    // compared between cases and runs.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> across(-5.0f, 5.0f);
    std::uniform_real_distribution<float> along(-20.0f, 20.0f);
    float* p = cloud->points();
    // The index is a std::size_t so that 3 * i does not wrap, as a 32-bit index would from about
    // 1.43 billion points.
    for (std::size_t i = 0; i < std::size_t(n); ++i) {
        p[3 * i] = across(random);
        p[3 * i + 1] = across(random);
        p[3 * i + 2] = along(random);
    }
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(n);
    std::memset(layer->readData(), 128, 3 * std::size_t(n));
    cloud->addColor(layer);
    // Both calls derive their results from the cloud's contents, so they come after the
    // coordinates are written.
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    return cloud;
}

// Ties the screen to the one cloud shown in it. The cloud pointer is a shortcut to what the item
// in the model holds, not a separate copy.
struct scene
{
    explicit scene(std::uint32_t n)
    {
        auto* item = new UnstructuredPointCloudItem(generated_cloud(n));
        // Index 0 is the "RGB" layer, the only one generated_cloud adds.
        item->setCurrentColor(0);
        screen.model.addItem(item);
        cloud = item->getUpc();
    }
    // A rectangle over the given share of the view's width, full height.
    void select(double share)
    {
        // Clearing first makes the result independent of the rectangle an earlier case left
        // behind.
        auto& s = *screen.get_screen_selection();
        s.clear_selection();
        s.start_rect(QPoint(0, 0));
        // A share of 0.5 gives x = 640, so the rectangle runs from (0, 0) to (640, 800) and takes
        // the left half of the view.
        s.move_rect(QPoint(int(view_width * share), view_height));
        s.end_rect();
    }
    bench_screen screen;
    UnstructuredPointCloud* cloud = nullptr;
};

// Kept to the end of the process: its renderer must not outlive the GL context set-up.
scene& ten_million()
{
    // Built on the first call and never deleted, so no destructor runs at exit. Callers fetch it
    // before their timed loop, which keeps the generation of the points out of the figures.
    static scene* s = new scene(10'000'000);
    return *s;
}

// The reference: every point projected with the camera's matrices and looked up in the mask.
std::size_t plain_projection_loop(const UnstructuredPointCloud& cloud, const Camera& camera, const zk::utils::image_mask& mask)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.getProjection());
    // Reading right to left, this takes a point from the cloud's frame to the global one, then to
    // the camera and to clip space. Multiplying the matrices once leaves a single matrix product
    // per point.
    const Eigen::Matrix4d c = projection->getProjectionMatrix().matrix()
        * camera.safeGetGlobalCameraViewMatrix().matrix() * cloud.safeGetGlobalModelViewMatrix().matrix();
    const float* p = cloud.points();
    const Model::PointStatus* status = cloud.getPointStatus();
    std::vector<bool> bits(cloud.getNumPoints());
    std::size_t count = 0;
    const int w = mask.width(), h = mask.height();
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        // A point with any of the NOT_DRAWABLE bits set can't be selected, so it is dropped before
        // the costly projection.
        if (status[i].status & Model::NOT_DRAWABLE.status)
            continue;
        const Eigen::Vector4d q = c * Eigen::Vector4d(p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.0);
        // Points with w of zero or less are not in front of the camera. Written as a negation, the
        // test also rejects NaN, which a plain w <= 0 would let through.
        if (!(q.w() > 0))
            continue;
        const Eigen::Vector3d n = q.head<3>() / q.w();
        // Keeps what is inside the clip cube, borders included; the negated form again drops NaN.
        if (!(n.cwiseAbs().maxCoeff() <= 1.0))
            continue;
        // Maps -1..1 to pixel columns: 0 gives 640, while exactly 1 gives 1280, which the clamp
        // brings back to the last column, 1279.
        const int x = std::min(int((n.x() * 0.5 + 0.5) * w), w - 1);
        // Rows count downwards while y points up, hence the subtraction: y = 1 gives row 0, and y
        // = -1 gives 800, clamped to 799.
        const int y = std::min(int(h - (n.y() * 0.5 + 0.5) * h), h - 1);
        if (mask.data()[std::size_t(y) * std::size_t(w) + std::size_t(x)]) {
            bits[i] = true;
            ++count;
        }
    }
    // Nothing else reads the bits, so without this the compiler could drop the writes and the loop
    // would look cheaper than it is.
    benchmark::DoNotOptimize(bits);
    return count;
}

void BM_select_points_in_frustum(benchmark::State& state)
{
    scene& s = ten_million();
    s.select(0.5);
    std::size_t total = 0;
    for (auto _ : state) {
        std::vector<UnstructuredPointCloud*> clouds { s.cloud };
        QMap<QString, int> layers;
        benchmark::DoNotOptimize(s.screen.get_video_selector()->select_points_in_frustum(clouds, layers, total));
    }
    state.counters["selected"] = double(total);
    // The rate counts all points examined, not just those selected: five iterations over 10 M
    // points make 50 M items.
    state.SetItemsProcessed(state.iterations() * s.cloud->getNumPoints());
}
BENCHMARK(BM_select_points_in_frustum)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_plain_projection_loop(benchmark::State& state)
{
    scene& s = ten_million();
    s.select(0.5);
    // Fetched once before the loop, so the time covers the projection and lookup but not the
    // making of the mask.
    const auto mask = s.screen.get_screen_selection()->get_selection_mask();
    std::size_t total = 0;
    for (auto _ : state)
        total = plain_projection_loop(*s.cloud, *s.screen.camera.get_camera(), *mask);
    state.counters["selected"] = double(total);
    state.SetItemsProcessed(state.iterations() * s.cloud->getNumPoints());
}
BENCHMARK(BM_plain_projection_loop)->Unit(benchmark::kMillisecond)->Iterations(5);

// Delete and hide over half the view; statuses are put back between runs, outside the timing.
void BM_delete_selected(benchmark::State& state)
{
    scene& s = ten_million();
    s.select(0.5);
    for (auto _ : state) {
        s.screen.get_video_selector()->delete_selected_3d_points(false);
        state.PauseTiming();
        // Without the reset, later iterations would start from a cloud whose selected points are
        // already deleted and would time different work.
        s.cloud->setAllPointStatus(Model::PointStatus { 0 });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * s.cloud->getNumPoints());
}
BENCHMARK(BM_delete_selected)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_hide_selected(benchmark::State& state)
{
    scene& s = ten_million();
    s.select(0.5);
    unsigned hidden = 0;
    for (auto _ : state) {
        hidden = s.screen.get_video_selector()->hide_selected_3d_points(false);
        state.PauseTiming();
        s.cloud->setAllPointStatus(Model::PointStatus { 0 });
        state.ResumeTiming();
    }
    // Holds the count from the last iteration; the reset makes each iteration start from the same
    // statuses.
    state.counters["hidden"] = double(hidden);
    state.SetItemsProcessed(state.iterations() * s.cloud->getNumPoints());
}
BENCHMARK(BM_hide_selected)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_new_cloud_from_selection(benchmark::State& state)
{
    scene& s = ten_million();
    s.select(0.5);
    std::uint32_t copied = 0;
    for (auto _ : state) {
        auto copy = s.screen.get_video_selector()->new_cloud_with_selected_points();
        // A missing copy shows up as 0 copied points instead of being dereferenced.
        copied = copy ? copy->getNumPoints() : 0;
    }
    state.counters["copied"] = double(copied);
}
BENCHMARK(BM_new_cloud_from_selection)->Unit(benchmark::kMillisecond)->Iterations(3);

// 360 columns of 256 rows around a camera inside the generated box.
void BM_cylindrical_scan_360_columns(benchmark::State& state)
{
    auto& gl = zk::bench::make_gl_context("selection_bench");
    scene& s = ten_million();
    // Like the scene, the renderers stay to the end of the process: GPU copies of its cloud refer
    // to their resources.
    static auto* main = [&gl, &s] {
        auto* r = new zk::graphics::gl_renderer(&s.screen.camera);
        // The GL functions must be set before init, which needs them.
        r->set_gl_functions(gl.f);
        r->init();
        return r;
    }();
    static auto* surface = [&s] {
        auto* o = new zk::graphics::offscreen_rendering_surface(&s.screen.camera);
        // Takes over the main renderer's resources, so that one has to be initialised first; the
        // order of the two statics ensures it.
        o->renderer()->init_from_shared_resources(main->shared_resources());
        o->renderer()->render_project_policy_on(&s.screen.model);
        return o;
    }();
    CylinderCamera cylinder;
    cylinder.setCameraView(zk::Pose(Eigen::Affine3d::Identity()));
    // 360 columns over the 0 to 360 degrees set below make one column per degree.
    cylinder.getProjection()->setResolution(360, 256);
    cylinder.getProjection()->setStartAngle(0);
    cylinder.getProjection()->setEndAngle(360);
    cylinder.getProjection()->setRadius(1);
    cylinder.getProjection()->setHeight(2);
    cylinder.getProjection()->setNearPlane(0.1);
    // From the origin the farthest corner of the box is about 21.2 units away (5, 5, 20), well
    // within this far plane.
    cylinder.getProjection()->setFarPlane(100);
    int drawn = 0;
    for (auto _ : state) {
        const auto grid = surface->scan(&cylinder, nullptr);
        // -1 marks a scan that returned no grid, as distinct from a grid with 0 valid points.
        drawn = grid ? int(grid->numValidPoints()) : -1;
    }
    // kIsRate divides the total by the elapsed time, turning the 360 columns per iteration into
    // columns per second.
    state.counters["columns_per_s"] = benchmark::Counter(double(state.iterations() * 360), benchmark::Counter::kIsRate);
    state.counters["cells_with_geometry"] = double(drawn);
}
BENCHMARK(BM_cylindrical_scan_360_columns)->Unit(benchmark::kMillisecond)->Iterations(1);

std::uint64_t resident_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field is the resident size in pages, counted here as 4096 bytes each: 25,600
    // pages give 100 MiB. Missing fields yield 0, like a file that can't be opened.
    return fields.size() > 1 ? fields[1].toULongLong() * 4096u : 0u;
}

int new_cloud_memory()
{
    scene& s = ten_million();
    s.select(0.5);
    // Read after the scene and its selection are built, so that their memory belongs to the
    // baseline and not to the copy.
    const std::uint64_t before = resident_bytes();
    auto copy = s.screen.get_video_selector()->new_cloud_with_selected_points();
    if (!copy)
        return 1;
    // Points, statuses and the one 3-byte layer.
    const std::uint64_t size = std::uint64_t(copy->getNumPoints()) * (12 + 4 + 3);
    // At 19 bytes a point, a copy of 5 M points is 95,000,000 bytes, printed as 92773 kB. The peak
    // reported by time, less the resident size, can be held against it.
    std::cout << "points " << copy->getNumPoints() << "\nresident before copy (kB) " << before / 1024
              << "\ncopy size (kB) " << size / 1024 << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Message boxes get an automatic Ok, so an unattended run does not wait for a click.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    zk::bench::make_gl_context("selection_bench");
    // Handled before the benchmark library sees the arguments; the result becomes the exit code, 1
    // when no copy was made.
    if (argc > 1 && std::strcmp(argv[1], "--new-cloud-memory") == 0)
        return new_cloud_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
