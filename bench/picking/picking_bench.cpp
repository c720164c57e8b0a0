// The 3D click query on a 10 M-point cloud against a plain nearest-point loop over the same
// positions, and a k-d tree query of the cloud's own index beside them (its build not counted).

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/click_query.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>

namespace {

constexpr std::uint32_t kPoints = 10'000'000;

// A screen without a window: the query reads only its renderer's item set.
class bench_screen : public zk::graphics::interacting_screen
{
public:
    // The renderer is given the address of this screen's own camera.
    bench_screen()
        : m_renderer(&m_camera)
    { }
    void update_because_of_mouse_event() override { }
    // Reports that no point was found at any pixel and leaves the outputs untouched.
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    zk::graphics::camera_manager* get_camera_manager() const override
    {
        // The interface asks for a mutable pointer from a const method. The cast is well defined
        // as long as the screen itself is not a const object, as in the fixture.
        return const_cast<zk::graphics::camera_manager*>(&m_camera);
    }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return { 1, 1 }; }
    zk::graphics::gl_renderer* renderer() const override { return const_cast<zk::graphics::gl_renderer*>(&m_renderer); }

private:
    // The camera must stay declared before the renderer: members are built in this order and
    // destroyed in reverse, so the renderer's camera pointer refers to a live object throughout.
    zk::graphics::camera_manager m_camera;
    zk::graphics::gl_renderer m_renderer;
};

// The scene that the three benchmarks share: uniform random points in a cube of side 100, and 16
// query positions in the same cube. The fixed seed repeats the same scene on every run of the same
// build.
struct fixture
{
    fixture()
    {
        auto* cloud = new UnstructuredPointCloud;
        cloud->resize(kPoints);
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> coord(0.0f, 100.0f);
        float* p = cloud->points();
        for (std::size_t i = 0; i < 3ull * kPoints; ++i)
            p[i] = coord(rng);
        // The box is computed once all 30,000,000 coordinates are written and before the item is
        // made from the cloud.
        cloud->computeBoundingBox();
        item = std::make_unique<UnstructuredPointCloudItem>(cloud);
        screen.renderer()->add_item(item.get());
        std::uniform_real_distribution<double> q(0.0, 100.0);
        for (auto& v : queries)
            v = Eigen::Vector3d(q(rng), q(rng), q(rng));
    }
    bench_screen screen;
    std::unique_ptr<UnstructuredPointCloudItem> item;
    std::array<Eigen::Vector3d, 16> queries;
};

// Builds the fixture on the first call and returns the same one afterwards. Each benchmark calls
// it before its timing loop, so the construction is not measured.
fixture& data()
{
    static fixture f;
    return f;
}

void BM_ItemQuery(benchmark::State& state)
{
    fixture& f = data();
    std::size_t k = 0;
    for (auto _ : state) {
        // The queries are taken in turn, and the 17th iteration uses the first one again.
        const auto r = f.screen.manipulator()->item_3d_query(f.queries[k++ % f.queries.size()]);
        benchmark::DoNotOptimize(r.element_index);
    }
    // Every query is counted as covering the whole cloud: 100 iterations in 2 s give 5e+08
    // points/s.
    state.counters["points/s"] = benchmark::Counter(double(state.iterations()) * kPoints, benchmark::Counter::kIsRate);
}

// The loop a caller would write: every position widened to double, the first minimum kept.
void BM_PlainLoop(benchmark::State& state)
{
    fixture& f = data();
    const float* p = f.item->getUpc()->points();
    std::size_t k = 0;
    for (auto _ : state) {
        const Eigen::Vector3d q = f.queries[k++ % f.queries.size()];
        double best = std::numeric_limits<double>::infinity();
        std::uint32_t index = 0;
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            // The double query widens each float coordinate before the subtraction.
            const double dx = p[3 * i] - q.x(), dy = p[3 * i + 1] - q.y(), dz = p[3 * i + 2] - q.z();
            const double d = dx * dx + dy * dy + dz * dz;
            // Squared distances order points as true distances do, so no square root is needed.
            // The strict comparison keeps the lowest index on a tie, and a NaN distance is never
            // taken.
            if (d < best) {
                best = d;
                index = i;
            }
        }
        benchmark::DoNotOptimize(index);
    }
    state.counters["points/s"] = benchmark::Counter(double(state.iterations()) * kPoints, benchmark::Counter::kIsRate);
}

void BM_KdtreeQuery(benchmark::State& state)
{
    fixture& f = data();
    UnstructuredPointCloud& cloud = *f.item->getUpc();
    // Loading the tree ahead of the loop keeps its build out of the measured time.
    cloud.loadKdtree(Model::NOT_DRAWABLE);
    const auto* tree = cloud.kdtree();
    std::size_t k = 0;
    for (auto _ : state) {
        // The tree is searched with float coordinates, so the query is narrowed first, unlike in
        // the other two benchmarks.
        const Eigen::Vector3f q = f.queries[k++ % f.queries.size()].cast<float>();
        std::uint32_t index = 0;
        float distance = 0.0f;
        tree->knnSearch(q.data(), 1, &index, &distance);
        benchmark::DoNotOptimize(index);
    }
}

} // namespace

// The two slower queries run for at least two seconds each, so that their averages rest on more
// iterations.
BENCHMARK(BM_ItemQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_KdtreeQuery)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // The Qt application object is created before any benchmark runs, which is why main is written
    // out here.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
