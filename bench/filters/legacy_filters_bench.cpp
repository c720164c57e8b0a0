// Items per second and peak memory of the legacy scan filters: the grid kernels on an organised scan
// (8000 x 4000 by default), the point filters and the structurer on clouds of 1 M and 10 M points,
// depth filling of a 2048^2 face against cv::inpaint, the cube-to-equirectangular join against
// cv::remap with ready maps, and kriging of a grid with 20 % holes.
//   legacy_filters_bench [--grid=FILE] [--cloud=FILE] [--kriging-side=N] [--threads=N] [--dump=DIR]
//                        [benchmark options]
//   legacy_filters_bench [--kriging-side=N] --write-inputs=PREFIX
//     (PREFIX_grid.bin, PREFIX_1M.bin, PREFIX_10M.bin and PREFIX_ortho.bin for the peers)
// --grid: uint32 width and height, then float32 x, y, z per cell (NaN where empty); --cloud: float32
// x, y, z triples. --threads: the most threads the filters (Qt's global pool, TBB) and OpenCV may
// use; without it they use what the process may run on. --dump=DIR writes, for the comparison with
// the peers, the radius layer of the last point-radius run (radius.f32, one float per point) and the
// kriged heights of the holes in the filter's walk, columns outer (kriging.f32, NaN where unfilled).

#include <zk_algorithms/cloud_structurer/cloud_structurer.hpp>
#include <zk_algorithms/deprecated/discontinuity_filters.hpp>
#include <zk_algorithms/deprecated/gridding_filter.hpp>
#include <zk_algorithms/deprecated/local_plane_normal_filter.hpp>
#include <zk_algorithms/deprecated/median_filters.hpp>
#include <zk_algorithms/deprecated/noise_remover_filter.hpp>
#include <zk_algorithms/deprecated/outlier_remover_filter.hpp>
#include <zk_algorithms/deprecated/point_radius_filter.hpp>
#include <zk_algorithms/deprecated/range_filters.hpp>
#include <zk_algorithms/deprecated/statistical_outliers_remover_filter.hpp>
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>
#include <zk_algorithms/depth_filling/depth_filling.hpp>

#include <zk_utils/logger.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <QCoreApplication>

#include <QDir>
#include <QThreadPool>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <tbb/global_control.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double bench_pi = 3.14159265358979323846;

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the highest value since the
// process started and does not fall again, so a benchmark run after others also shows their peak.
// For the peak of one filter, run it alone with the benchmark filter option.
double peak_megabytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Call this after the timed loop, when the iteration count is final. The library divides the items
// of all iterations by the measured time.
void finish(benchmark::State& st, std::size_t items)
{
    st.SetItemsProcessed(std::int64_t(items) * std::int64_t(st.iterations()));
    st.counters["peak_MB"] = peak_megabytes();
}

// A full-turn scan of a 10 x 8 x 4 m room with a box, every 23rd cell a hole, every 37th a spike.
std::unique_ptr<GridPointCloud> generate_grid(int width, int height)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    const float lo[3] = { -5, -4, -1.5f }, hi[3] = { 5, 4, 2.5f };
    for (int y = 0; y < height; ++y) {
        // Rows run from +60 degrees at the top to -60 degrees at the bottom. The 0.5 puts each ray
        // in the middle of its cell; the columns do the same over the full turn from -pi to pi.
        const double el = bench_pi / 3 - (2 * bench_pi / 3) * (y + 0.5) / height;
        for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            const double az = -bench_pi + 2 * bench_pi * (x + 0.5) / width;
            const float d[3] = { float(std::cos(el) * std::cos(az)), float(std::cos(el) * std::sin(az)), float(std::sin(el)) };
            // The scanner stands at the origin, inside the room, so the nearest of the walls ahead
            // is the smallest positive distance over the three axes. Axes almost parallel to the
            // ray are left out to avoid dividing by zero.
            float t = 1e30f;
            for (int a = 0; a < 3; ++a)
                if (std::fabs(d[a]) > 1e-9f)
                    t = std::min(t, (d[a] > 0 ? hi[a] : lo[a]) / d[a]);
            // The box [1, 2] x [-0.5, 0.5] x [-1.5, 0], by its slabs.
            float t0 = 0, t1 = 1e30f;
            const float blo[3] = { 1, -0.5f, -1.5f }, bhi[3] = { 2, 0.5f, 0 };
            for (int a = 0; a < 3; ++a) {
                // u and v are the distances at which the ray enters and leaves the slab on this
                // axis, swapped when the ray runs in the negative direction. The ray is in the box
                // from the last entry to the first exit. As t0 starts at 0, a box behind the
                // scanner gives t1 < t0 and is missed.
                float u = blo[a] / d[a], v = bhi[a] / d[a];
                if (u > v)
                    std::swap(u, v);
                t0 = std::max(t0, u);
                t1 = std::min(t1, v);
            }
            // The box hides the wall when it is nearer: a ray close to the x axis and slightly
            // downwards meets the box at about 1 m instead of the wall at 5 m.
            if (t0 <= t1 && t0 < t)
                t = t0;
            // A spike is a cell whose range is shortened to 80 %, so a wall at 5 m reads 4 m. The
            // test uses the running index, and as 8000 is not a multiple of 37, the spikes shift
            // from row to row instead of lining up in columns.
            if (i % 37 == 5)
                t *= 0.8f;
            float* p = grid->points() + 3 * i;
            for (int a = 0; a < 3; ++a)
                p[a] = d[a] * t;
            // Holes keep their computed coordinates and are marked by the status alone, so code
            // that reads the points has to check the status first.
            if (i % 23 == 3)
                grid->getPointStatus()[i].status = 1;
        }
    }
    // The statuses were written directly, so the cloud's count of valid points has to be brought
    // up to date.
    grid->recompute_num_valid_points();
    return grid;
}

// Reads the layout that write_inputs produces for PREFIX_grid.bin: two uint32 for width and
// height, then the points row by row.
std::unique_ptr<GridPointCloud> read_grid(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::uint32_t size[2] = { 0, 0 };
    in.read(reinterpret_cast<char*>(size), sizeof size);
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(int(size[0]), int(size[1]));
    // The size is computed in streamsize from the first factor on, so that a large grid does not
    // overflow 32 bits: 8000 x 4000 cells take 384,000,000 bytes.
    in.read(reinterpret_cast<char*>(grid->points()), std::streamsize(12) * size[0] * size[1]);
    // A NaN in x is enough to mark the cell as a hole; y and z are not looked at.
    for (std::uint32_t i = 0; i < size[0] * size[1]; ++i)
        if (std::isnan(grid->points()[3 * i]))
            grid->getPointStatus()[i].status = 1;
    grid->recompute_num_valid_points();
    return grid;
}

// A terrestrial scan seen from the origin: points on the room's walls in random directions, 1 % of
// them scattered in the volume.
std::unique_ptr<UnstructuredPointCloud> generate_cloud(std::size_t n)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(n));
    // The fixed seed gives the benchmark and write_inputs the same points, so the peers work on
    // the same cloud.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1), noise(-0.003f, 0.003f);
    const float lo[3] = { -5, -4, -1.5f }, hi[3] = { 5, 4, 2.5f };
    for (std::size_t i = 0; i < n; ++i) {
        float d[3] = { u(rng), u(rng), u(rng) };
        // The small term keeps the division below defined even if all three random numbers are
        // zero.
        const float norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6f;
        float t = 1e30f;
        for (int a = 0; a < 3; ++a) {
            d[a] /= norm;
            if (std::fabs(d[a]) > 1e-9f)
                t = std::min(t, (d[a] > 0 ? hi[a] : lo[a]) / d[a]);
        }
        // Every hundredth point is pulled in to between 20 % and 90 % of the wall distance, which
        // leaves it floating inside the room.
        if (i % 100 == 0)
            t *= 0.2f + 0.7f * (u(rng) + 1) / 2;
        float* p = cloud->points() + 3 * i;
        for (int a = 0; a < 3; ++a)
            p[a] = d[a] * t + noise(rng);
    }
    // Scanners and files keep neighbouring points near each other in memory; points in random order
    // would measure cache misses rather than the filters. Ordered by cells of 0.25 m.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(n);
    const float* p = cloud->points();
    for (std::size_t i = 0; i < n; ++i) {
        // The room reaches down to -5, so adding 8 makes the coordinates positive before they are
        // cut into cells: x = -5 gives cell 12 and x = 5 gives cell 52. The clamp covers values
        // below -8. Each axis has 21 bits in the key, with z sorted first.
        const auto cell = [&](int a) { return std::uint64_t(std::max(0.0f, (p[3 * i + std::size_t(a)] + 8.0f) * 4.0f)); };
        keys[i] = { (cell(2) << 42) | (cell(1) << 21) | cell(0), std::uint32_t(i) };
    }
    std::sort(keys.begin(), keys.end());
    // p points into the cloud itself, so the sorted points are collected in a separate array
    // first; writing them straight back would destroy points still to be read.
    std::vector<float> sorted(3 * n);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(p + 3 * std::size_t(keys[i].second), 3, sorted.begin() + std::ptrdiff_t(3 * i));
    std::copy(sorted.begin(), sorted.end(), cloud->points());
    return cloud;
}

// The point count is the file size divided by 12 bytes, so an incomplete triple at the end is
// dropped. The points keep the order of the file and are not sorted as the generated ones are.
std::unique_ptr<UnstructuredPointCloud> read_cloud(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::size_t n = std::size_t(in.tellg()) / 12;
    in.seekg(0);
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(n));
    in.read(reinterpret_cast<char*>(cloud->points()), std::streamsize(12 * n));
    return cloud;
}

// A perspective face of side L: a wall 5 ahead with 2 % holes and a far wall seen through 1 % gaps.
struct bench_face
{
    std::unique_ptr<GridPointCloud> grid;
    std::unique_ptr<PerspectiveCamera> camera = std::make_unique<PerspectiveCamera>();
    // The same face as 8-bit images for cv::inpaint: depth8 holds ten times the distance, and mask
    // is 255 where a pixel has to be filled.
    cv::Mat depth8, mask;
};

// Builds the scene twice from the same random numbers, as a grid with layers for fill_depth and as
// images for OpenCV, so that both fill holes at the same pixels.
bench_face make_face(int L)
{
    bench_face f;
    const double n = 0.5, m = 50;
    f.camera->getProjection()->setResolution(L, L);
    f.camera->getProjection()->setNearPlane(n);
    f.camera->getProjection()->setFarPlane(m);
    f.grid = std::make_unique<GridPointCloud>();
    f.grid->resize(L, L);
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    auto* depth = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
    auto* normals = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    colour->allocateData(std::uint32_t(L * L));
    depth->allocateData(std::uint32_t(L * L));
    normals->allocateData(std::uint32_t(L * L));
    f.grid->addColor(colour);
    f.grid->addColor(depth);
    f.grid->addColor(normals);
    f.depth8 = cv::Mat(L, L, CV_8U, cv::Scalar(0));
    f.mask = cv::Mat(L, L, CV_8U, cv::Scalar(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    // The two terms of the usual OpenGL perspective matrix that map eye depth to clip depth, for
    // near plane n and far plane m.
    const double a = -(m + n) / (m - n), b = -2 * m * n / (m - n);
    for (int r = 0; r < L; ++r)
        for (int c = 0; c < L; ++c) {
            const int i = c + L * r;
            // One number decides the kind of pixel: below 0.02 a hole, from 0.02 to 0.03 the far
            // wall at 20, and otherwise the near wall at 5. A hole skips the rest of the loop, so
            // its point and layers are not written here.
            const float roll = u(rng);
            if (roll < 0.02f) {
                f.grid->getPointStatus()[i].status = 1;
                f.mask.at<std::uint8_t>(r, c) = 255;
                continue;
            }
            const double z = roll < 0.03f ? 20.0 : 5.0;
            // The position on the image plane runs from -1 to 1. Row 0 is the top of the image, so
            // y is turned round. Multiplying by z puts the point on its viewing ray, with the
            // camera looking along negative z.
            const double x = 2.0 * c / L - 1, y = 2.0 * (L - 1 - r) / L - 1;
            float* p = f.grid->points() + 3 * i;
            p[0] = float(x * z), p[1] = float(y * z), p[2] = float(-z);
            // The depth after projection, moved from [-1, 1] to the range from n to m. It is not
            // linear in the distance: z = 5 is stored as 45.5 and z = 20 as 49.25.
            static_cast<float*>(depth->readData())[i] = float(n + (m - n) * ((a * -z + b) / z + 1) / 2);
            static_cast<float*>(normals->readData())[3 * i + 2] = 1.0f;
            // The walls become 50 and 200, which fit in 8 bits and are well apart; holes keep the
            // 0 the image started with.
            f.depth8.at<std::uint8_t>(r, c) = std::uint8_t(z * 10);
        }
    f.grid->recompute_num_valid_points();
    return f;
}

// Makes the input for cube_to_equi: faces of L x L cells, each with a colour and a depth layer.
// The layers are allocated but given no values here, as the benchmark measures the joining and not
// the picture.
zk::algorithms::cube_faces make_cube(int L)
{
    zk::algorithms::cube_faces faces;
    for (auto& face : faces) {
        face = std::make_unique<GridPointCloud>();
        face->resize(L, L);
        auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
        auto* depth = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
        colour->allocateData(std::uint32_t(L * L));
        depth->allocateData(std::uint32_t(L * L));
        face->addColor(colour);
        face->addColor(depth);
        // The z values repeat from -1 to -7, so that neighbouring cells differ.
        for (int i = 0; i < L * L; ++i)
            face->points()[3 * i + 2] = -1.0f - float(i % 7);
    }
    return faces;
}

struct ortho_bench
{
    std::unique_ptr<GridPointCloud> grid;
    std::unique_ptr<OrthoCamera> camera = std::make_unique<OrthoCamera>();
};

// Makes a height field seen from above, with cells 0.1 wide and about a fifth of them holes at
// random places. The camera covers side * 0.1 in both directions, so one pixel is one cell. The
// fixed seed puts the holes at the same places for a given side, in the benchmark as in
// write_inputs.
ortho_bench make_ortho(int side)
{
    ortho_bench o;
    o.camera->getProjection()->setResolution(side, side);
    o.camera->getProjection()->setDimensions(side * 0.1, side * 0.1);
    o.grid = std::make_unique<GridPointCloud>();
    o.grid->resize(side, side);
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    auto* depth = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
    colour->allocateData(std::uint32_t(side * side));
    depth->allocateData(std::uint32_t(side * side));
    o.grid->addColor(colour);
    o.grid->addColor(depth);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const int index = i + side * j;
            if (u(rng) < 0.2f) {
                o.grid->getPointStatus()[index].status = 1;
                continue;
            }
            float* p = o.grid->points() + 3 * index;
            // The grid is centred on the origin and row 0 is at the top. With side = 1000, x runs
            // from -50 to 49.9 and y from 49.9 down to -50.
            p[0] = float(i * 0.1 - side * 0.05), p[1] = float(side * 0.05 - (j + 1) * 0.1);
            // A smooth wave gives the kriging heights that depend on their neighbours; with i = 0
            // and j = 0 the height is 1.
            p[2] = float(std::sin(0.05 * i) + std::cos(0.03 * j));
        }
    o.grid->recompute_num_valid_points();
    return o;
}

// Writes the generated inputs in native byte order for the peers. The kriging side must match the
// one used for the benchmark run, or the two work on different grids. Each part has its own block,
// so its memory is released before the next one is built.
void write_inputs(const std::string& prefix, int kriging_side)
{
    {
        // The kriging grid: int32 side, then float32 x, y, z per cell, NaN where the cell is a hole.
        const ortho_bench o = make_ortho(kriging_side);
        std::ofstream out(prefix + "_ortho.bin", std::ios::binary);
        const std::int32_t side = kriging_side;
        out.write(reinterpret_cast<const char*>(&side), sizeof side);
        // The points are copied so that the holes can be overwritten with NaN without changing the
        // grid.
        std::vector<float> xyz(o.grid->points(), o.grid->points() + 3 * std::size_t(o.grid->getNumPoints()));
        for (std::size_t i = 0; i < o.grid->getNumPoints(); ++i)
            if (!o.grid->isPointDrawable(std::uint32_t(i)))
                xyz[3 * i] = xyz[3 * i + 1] = xyz[3 * i + 2] = std::nanf("");
        out.write(reinterpret_cast<const char*>(xyz.data()), std::streamsize(xyz.size() * 4));
    }
    {
        const auto grid = generate_grid(8000, 4000);
        std::ofstream out(prefix + "_grid.bin", std::ios::binary);
        const std::uint32_t size[2] = { 8000, 4000 };
        out.write(reinterpret_cast<const char*>(size), sizeof size);
        std::vector<float> xyz(grid->points(), grid->points() + 3 * std::size_t(grid->getNumPoints()));
        // In the grid file a hole is written as NaN in all three coordinates, which read_grid
        // turns back into a status. The computed coordinates of the holes are lost on the way.
        for (std::size_t i = 0; i < grid->getNumPoints(); ++i)
            if (grid->getPointStatus()[i].status & 1u)
                xyz[3 * i] = xyz[3 * i + 1] = xyz[3 * i + 2] = std::nanf("");
        out.write(reinterpret_cast<const char*>(xyz.data()), std::streamsize(xyz.size() * 4));
    }
    for (const std::size_t n : { 1'000'000ull, 10'000'000ull }) {
        const auto cloud = generate_cloud(n);
        std::ofstream out(prefix + "_" + std::to_string(n / 1'000'000) + "M.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(cloud->points()), std::streamsize(12 * n));
    }
}

// Where the results for the peers' checks go (empty: nowhere).
std::string g_dump_dir;

// Does nothing without --dump. An existing file is replaced, so when several runs write the same
// name the last one remains.
void dump_floats(const std::string& name, const std::vector<float>& values)
{
    if (g_dump_dir.empty())
        return;
    QDir().mkpath(QString::fromStdString(g_dump_dir));
    std::ofstream out(g_dump_dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

// Holds a value that is made when first asked for, so that a benchmark left out by the filter
// option costs neither time nor memory. Once made, the value stays until the object is destroyed.
// get() has no lock, so the first call must come from a single thread.
template<class T> struct lazy
{
    std::function<std::unique_ptr<T>()> make;
    std::unique_ptr<T> value;
    T& get()
    {
        if (!value)
            value = make();
        return *value;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string grid_file, cloud_file, write_prefix;
    // A thread count of 0 means that --threads was not given and no limit is set.
    int kriging_side = 1000, threads = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--grid=", 0) == 0)
            grid_file = arg.substr(7);
        else if (arg.rfind("--cloud=", 0) == 0)
            cloud_file = arg.substr(8);
        else if (arg.rfind("--write-inputs=", 0) == 0)
            write_prefix = arg.substr(15);
        else if (arg.rfind("--kriging-side=", 0) == 0)
            kriging_side = std::stoi(arg.substr(15));
        else if (arg.rfind("--threads=", 0) == 0)
            threads = std::stoi(arg.substr(10));
        else if (arg.rfind("--dump=", 0) == 0)
            g_dump_dir = arg.substr(7);
        else
            rest.push_back(argv[i]);
    }
    // Writing the inputs ends the program before any benchmark is registered, so --threads, --dump
    // and the benchmark options have no effect together with it.
    if (!write_prefix.empty()) {
        write_inputs(write_prefix, kriging_side);
        return 0;
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    // The point filters run on Qt's global pool, the grid kernels in TBB's arena, the peers in
    // OpenCV's threads: each is held to the count asked for.
    std::optional<tbb::global_control> parallelism;
    // The control lives in an optional outside this block because its limit ends when it is
    // destroyed; declared in here it would be gone before the benchmarks run.
    if (threads > 0) {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
        parallelism.emplace(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        cv::setNumThreads(threads);
    }

    // Static, so that the benchmark functions can use it without capturing it. The maker refers to
    // grid_file in main, which is still there because the benchmarks run before main returns.
    static lazy<GridPointCloud> grid { [&] { return grid_file.empty() ? generate_grid(8000, 4000) : read_grid(grid_file); } };
    // Registers one grid filter under the given name. The filter is captured by value, since the
    // registered function runs long after this call has returned.
    const auto grid_bench = [](const char* name, std::function<void(GridPointCloud&)> run) {
        benchmark::RegisterBenchmark(name, [run](benchmark::State& st) {
            GridPointCloud& source = grid.get();
            for (auto _ : st) {
                st.PauseTiming();
                // Each iteration works on a fresh copy, made while the clock is stopped, because
                // the filters change the grid they are given and the later benchmarks share the
                // source.
                GridPointCloud copy(source);
                st.ResumeTiming();
                run(copy);
            }
            finish(st, source.getNumPoints());
        })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    };
    grid_bench("grid/median_r2", [](GridPointCloud& g) { zk::deprecated::MedianFilter().process({ &g, 2 }); });
    grid_bench("grid/plane_normals_r1", [](GridPointCloud& g) { zk::deprecated::LocalPlaneNormalFilter().process({ &g, 1 }); });
    grid_bench("grid/depth_discontinuities_r1",
        [](GridPointCloud& g) { zk::deprecated::AdaptativeDepthDiscontinuityFilter().process({ &g, 1, 0.1, 0.02 }); });
    grid_bench("grid/mixed_points_r1", [](GridPointCloud& g) { zk::deprecated::MixedPointFilter().process({ &g, 5.0, 1 }); });
    grid_bench("grid/range_spikes_r1", [](GridPointCloud& g) { zk::deprecated::RangeSpikesRemoverFilter().process({ &g, 1, 0.2 }); });
    grid_bench("grid/hole_filling_r1", [](GridPointCloud& g) { zk::deprecated::MedianHoleFillingFilter2().process({ &g, 1 }); });

    // Holds pointers rather than the objects, so that adding a second cloud does not move the
    // first, whose address the registered functions already keep.
    static std::vector<std::unique_ptr<lazy<UnstructuredPointCloud>>> clouds;
    std::vector<std::pair<std::string, std::size_t>> sizes;
    if (!cloud_file.empty())
        sizes.push_back({ "file", 0 });
    else
        sizes = { { "1M", 1'000'000 }, { "10M", 10'000'000 } };
    for (const auto& [label, n] : sizes) {
        clouds.push_back(std::make_unique<lazy<UnstructuredPointCloud>>());
        lazy<UnstructuredPointCloud>* source = clouds.back().get();
        // The size and the path are copied into the maker, because it runs when the benchmark
        // starts and the loop over sizes has ended by then.
        source->make = [n = n, file = cloud_file] { return file.empty() ? generate_cloud(n) : read_cloud(file); };
        const auto cloud_bench = [&](const std::string& name, std::function<void(UnstructuredPointCloud&)> run) {
            benchmark::RegisterBenchmark((name + "/" + label).c_str(), [run, source](benchmark::State& st) {
                UnstructuredPointCloud& c = source->get();
                for (auto _ : st) {
                    st.PauseTiming();
                    // Clouds are shared and not copied as the grids are. Points marked invalid by
                    // an earlier filter are made valid again before the clock starts, so each run
                    // begins with the whole cloud.
                    c.setAllPointStatus(Model::VALID);
                    st.ResumeTiming();
                    run(c);
                }
                finish(st, c.getNumPoints());
                // Points still valid after the filter, counted once the timed loop is over.
                // Comparing this with a peer shows whether both removed about the same number.
                st.counters["kept"] = double(c.recompute_num_valid_points());
            })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        };
        // Every point within the search radius is examined, so the radius shrinks with the density:
        // 0.06 at 1 M points, as many neighbours at 10 M. The PCL peer uses the same radius.
        cloud_bench("cloud/noise_remover", [](UnstructuredPointCloud& c) {
            // The points lie mostly on walls, so the number of neighbours grows with the density
            // times the square of the radius. That is why the radius falls with the square root:
            // at 10 M points it is about 0.019.
            const float r = 0.06f * std::sqrt(1e6f / float(c.getNumPoints()));
            zk::deprecated::NoiseRemoverFilter().process({ &c, r / 2, r, 0.02f, 5, true });
        });
        cloud_bench("cloud/sor_K16", [](UnstructuredPointCloud& c) {
            zk::deprecated::statistical_outliers_remover_filter().process({ &c, 16, 1.0f, 10000 });
        });
        cloud_bench("cloud/outlier_remover_K16", [](UnstructuredPointCloud& c) {
            zk::deprecated::OutlierRemoverFilter().process({ &c, 16, 1.0 });
        });
        cloud_bench("cloud/radius", [](UnstructuredPointCloud& c) {
            // In memory only: no file path, so the layer is not written out.
            zk::deprecated::PointRadiusFilter().process({ &c, 1.0f });
            if (ColorType* layer = c.findColor(layername::RADIUS); layer != nullptr && layer->readData() != nullptr) {
                const auto* r = static_cast<const float*>(layer->readData());
                dump_floats("radius.f32", std::vector<float>(r, r + c.getNumPoints()));
            }
            // The cloud is shared with the benchmarks that follow, so the layer is taken off
            // again. Otherwise they would start with an extra layer and a higher memory use. The
            // normals benchmarks do the same with theirs.
            c.removeColor(layername::RADIUS);
        });
        for (const int k : { 16, 64 })
            cloud_bench("cloud/normals_K" + std::to_string(k), [k](UnstructuredPointCloud& c) {
                zk::deprecated::UpcNormalsFilter().process({ &c, k, false, zk::deprecated::UpcNormalsFilter::TowardsOrigin });
                c.removeColor(layername::INCLINATION);
            });
        // The spanning tree runs up to 1 M generated points. A cloud from a file has n = 0 here,
        // so it is included whatever its real size.
        if (n <= 1'000'000)
            cloud_bench("cloud/spanning_tree_K16", [](UnstructuredPointCloud& c) {
                zk::deprecated::UpcNormalsFilter().process(
                    { &c, 16, false, zk::deprecated::UpcNormalsFilter::ConsistentAcrossNeighbours });
                c.removeColor(layername::INCLINATION);
            });
        // The structurer returns a new grid that belongs to the caller. It is deleted at once, and
        // this is part of the measured time.
        cloud_bench("cloud/structurer_plain", [](UnstructuredPointCloud& c) {
            zk::algorithms::cloud_structurer s;
            delete s.give_structure_single_threaded(&c, 0.002, 0.002);
        });
        cloud_bench("cloud/structurer_same_cell", [](UnstructuredPointCloud& c) {
            zk::algorithms::cloud_structurer s;
            delete s.give_structure_single_threaded_use_points_in_same_cell(&c, 0.002, 0.002);
        });
        cloud_bench("cloud/structurer_jobs", [](UnstructuredPointCloud& c) {
            zk::algorithms::cloud_structurer s;
            // The grid covers the full sphere at 0.002 rad per cell: 3142 columns are 2 pi wide
            // and 1571 rows are pi high, starting at -pi and -pi / 2.
            s.give_structure(&c, 3142, 1571, -bench_pi, -bench_pi / 2, 0.002);
            // The result is taken after wait(), so the measured time covers the whole work and not
            // just its start.
            s.wait();
            delete s.detach_result();
        });
    }

    static lazy<bench_face> face { [] { return std::make_unique<bench_face>(make_face(2048)); } };
    benchmark::RegisterBenchmark("face/fill_depth_5_passes_2048", [](benchmark::State& st) {
        for (auto _ : st) {
            st.PauseTiming();
            // fill_depth changes the grid, so each iteration fills a new copy with its holes still
            // open.
            GridPointCloud copy(*face.get().grid);
            st.ResumeTiming();
            zk::algorithms::fill_depth(&copy, face.get().camera.get(), 5);
        }
        finish(st, 2048u * 2048u);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    benchmark::RegisterBenchmark("face/opencv_inpaint_2048", [](benchmark::State& st) {
        // The output image is kept across the iterations, so OpenCV can reuse its memory from the
        // second one on. The inputs are not changed and need no copy.
        cv::Mat out;
        for (auto _ : st)
            cv::inpaint(face.get().depth8, face.get().mask, out, 1.5, cv::INPAINT_TELEA);
        finish(st, 2048u * 2048u);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

    // One cube is enough for the iterations, as the join leaves its result in a new grid.
    // DoNotOptimize keeps the compiler from dropping a result nobody reads.
    static lazy<zk::algorithms::cube_faces> cube { [] {
        return std::make_unique<zk::algorithms::cube_faces>(make_cube(1024));
    } };
    benchmark::RegisterBenchmark("cube/cube_to_equi_4096x2048", [](benchmark::State& st) {
        for (auto _ : st)
            benchmark::DoNotOptimize(zk::algorithms::cube_to_equi(cube.get(), 4096, 2048, 0, bench_pi, 0, 2 * bench_pi));
        finish(st, 4096u * 2048u);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("cube/opencv_remap_4096x2048", [](benchmark::State& st) {
        // The six faces side by side and ready maps, so that the peer does only the lookups, of the
        // same data: point and status (four 32-bit channels), colour and depth, into new images each
        // call, as cube_to_equi returns a new grid.
        const int L = 1024;
        cv::Mat points(L, 6 * L, CV_32FC4, cv::Scalar(0, 0, -1, 0)), colour(L, 6 * L, CV_8UC3, cv::Scalar(1, 2, 3)),
            depth(L, 6 * L, CV_32F, cv::Scalar(4));
        // The maps say for each output pixel which input pixel to fetch, and they are filled
        // before the timed loop.
        cv::Mat mx(2048, 4096, CV_32F), my(2048, 4096, CV_32F);
        for (int j = 0; j < 2048; ++j)
            for (int i = 0; i < 4096; ++i) {
                // The integer division spreads the 4096 columns over the 6144 columns of the six
                // faces: i = 4095 reads column 6142. The rows go from 2048 to 1024, so two output
                // rows share one input row.
                mx.at<float>(j, i) = float((i * 6 * L) / 4096);
                my.at<float>(j, i) = float((j * L) / 2048);
            }
        for (auto _ : st) {
            // Declared inside the loop so that each iteration allocates its three outputs anew.
            cv::Mat p, c, d;
            cv::remap(points, p, mx, my, cv::INTER_NEAREST);
            cv::remap(colour, c, mx, my, cv::INTER_NEAREST);
            cv::remap(depth, d, mx, my, cv::INTER_NEAREST);
            benchmark::DoNotOptimize(p.data);
        }
        finish(st, 4096u * 2048u);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

    // As with the grid, kriging_side is read when the benchmark first asks for the grid, not when
    // it is registered.
    static lazy<ortho_bench> ortho { [&] { return std::make_unique<ortho_bench>(make_ortho(kriging_side)); } };
    benchmark::RegisterBenchmark("ortho/ordinary_kriging_K16", [](benchmark::State& st) {
        // Declared outside the loop so that the last result is still there for the dump
        // afterwards. reset takes over the grid that the filter returns.
        std::unique_ptr<GridPointCloud> kriged;
        for (auto _ : st)
            kriged.reset(zk::deprecated::GriddingFilter().ordinaryKriging(ortho.get().grid.get(), ortho.get().camera.get(), 16));
        // The rate counts the cells of the whole grid, although the holes are what gets filled;
        // their number is reported separately below.
        finish(st, ortho.get().grid->getNumPoints());
        if (kriged) {
            // The holes column by column, as the filter and the gstat peer walk them.
            const GridPointCloud& g = *ortho.get().grid;
            std::vector<float> z;
            // The outer loop runs over the columns, so the order is (0, 0), (0, 1) and so on
            // downwards, although the cells are stored row by row. The comparison matches values
            // by position, so this order must not change.
            for (int i = 0; i < g.getWidth(); ++i)
                for (int j = 0; j < g.getHeight(); ++j) {
                    const auto index = std::uint32_t(i + g.getWidth() * j);
                    // The test uses the input grid to find the holes and the result to see whether
                    // they were filled. A hole left open still writes a NaN, which keeps the later
                    // values in their places.
                    if (!g.isPointDrawable(index))
                        z.push_back(kriged->isPointDrawable(index) ? kriged->points()[3 * index + 2] : std::nanf(""));
                }
            dump_floats("kriging.f32", z);
        }
        // Counted in the input grid, after the timed loop. With the default side of 1000 this is
        // about 200,000 of 1,000,000 cells.
        std::size_t holes = 0;
        for (std::uint32_t i = 0; i < ortho.get().grid->getNumPoints(); ++i)
            holes += !ortho.get().grid->isPointDrawable(i);
        st.counters["holes"] = double(holes);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
