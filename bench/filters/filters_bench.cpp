// Points per second of the job-style filters and the 3D density leveller on generated scenes of
// 1 M and 10 M points (planes and spheres with noise, and scattered outliers), or on a given cloud:
//   filters_bench --cloud=FILE [--threads=N,M,...] [benchmark options]
// FILE holds little-endian float32 x, y, z triples, so the same input can be run through other
// libraries. --threads lists the worker counts to measure (default: 1 and all cores).

#include <zk_algorithms/filtering/ambrel_noise_remover.hpp>
#include <zk_algorithms/filtering/outlier_remover.hpp>
#include <zk_algorithms/filtering/point_clusterer.hpp>
#include <zk_algorithms/filtering/point_radius.hpp>
#include <zk_algorithms/filtering/statistical_outliers_remover.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>

#include <zk_utils/logger.hpp>

#include <W5Core/JobHandler.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Coordinates and normals are flat arrays with three floats per point, so point i starts at index
// 3 * i in both. A scene whose normals are to be used must keep both arrays the same length. The
// leveller benchmark builds half scenes without normals, which works because it asks make_cloud
// for no normals layer.
struct scene
{
    std::string name;
    std::vector<float> xyz;
    std::vector<float> normals; // analytic for generated scenes, zero for read ones
};

std::size_t point_count(const scene& s)
{
    return s.xyz.size() / 3;
}

// Scanners and files keep neighbouring points near each other in memory; points generated at random
// places would measure cache misses rather than the filters. The points are ordered by cells of
// 0.25 m, row after row.
void sort_by_cells(scene& s)
{
    const std::size_t n = point_count(s);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Multiplying by 4 and truncating gives the 0.25 m cell: x = 1.1 m falls in cell 4.
        // Converting a float of -1 or less to an unsigned integer is undefined, so coordinates
        // below zero are clamped into cell 0.
        const auto cell
            = [&](int d) { return std::uint64_t(std::max(0.0f, s.xyz[3 * i + std::size_t(d)] * 4.0f)); };
        // Each axis has 21 bits, z highest and x lowest, so the sort goes by layer, then by row,
        // then along x. Cell (4, 2, 1) becomes 1 << 42 | 2 << 21 | 4. A cell number must stay
        // below 2^21 or it would run into the next axis. The index leads back to the point and
        // breaks ties, which keeps the generation order within a cell.
        keys[i] = { (cell(2) << 42) | (cell(1) << 21) | cell(0), std::uint32_t(i) };
    }
    std::sort(keys.begin(), keys.end());
    // The reordering goes through new arrays, because copying in place would overwrite points that
    // a later step still has to read. The normals move with the same keys so that they stay with
    // their points.
    std::vector<float> xyz(s.xyz.size()), normals(s.normals.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n(
            s.xyz.begin() + std::ptrdiff_t(3 * keys[i].second), 3, xyz.begin() + std::ptrdiff_t(3 * i));
        std::copy_n(s.normals.begin() + std::ptrdiff_t(3 * keys[i].second), 3,
            normals.begin() + std::ptrdiff_t(3 * i));
    }
    s.xyz.swap(xyz);
    s.normals.swap(normals);
}

// A room-sized scene: a floor and walls (planes), spheres, and 1 % outliers in the volume.
scene generate(std::size_t n)
{
    scene s { std::to_string(n / 1'000'000) + "M", {}, {} };
    s.xyz.reserve(3 * n);
    s.normals.reserve(3 * n);
    // The fixed seed repeats the same random sequence, so that separate runs of one build measure
    // the same points.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    const auto add = [&](const Eigen::Vector3f& p, const Eigen::Vector3f& normal) {
        s.xyz.insert(s.xyz.end(), { p.x(), p.y(), p.z() });
        s.normals.insert(s.normals.end(), { normal.x(), normal.y(), normal.z() });
    };
    // Side of the room so that the planes hold about 8000 points per square metre.
    const float side = std::sqrt(0.7f * float(n) / 8000.0f / 3.0f);
    // For n = 1,000,000 this is 700,000 plane and 290,000 sphere points. The side is then about
    // 5.4 m, and the floor gets a third of the plane points, about 233,333 on 29.2 square metres.
    const std::size_t planes = n * 70 / 100, spheres = n * 29 / 100;
    for (std::size_t i = 0; i < planes; ++i) {
        const float a = u(rng) * side, b = u(rng) * side;
        // The points go in turn to the floor and to two walls 0.3 of the side high. The noise, 2
        // mm standard deviation, acts along the plane's normal, while the stored normal stays
        // exact.
        switch (i % 3) {
        case 0:
            add({ a, b, noise(rng) }, Eigen::Vector3f::UnitZ());
            break;
        case 1:
            add({ a, noise(rng), b * 0.3f }, Eigen::Vector3f::UnitY());
            break;
        default:
            add({ noise(rng), a, b * 0.3f }, Eigen::Vector3f::UnitX());
            break;
        }
    }
    const int sphere_count = 20;
    for (std::size_t i = 0; i < spheres; ++i) {
        // The centres form a grid of 5 by 4 between 0.1 and 0.9 of the side, at a height of 1 m.
        // For k = 7 the column is 2 and the row 1, which gives 0.5 and about 0.37 of the side.
        const int k = int(i % sphere_count);
        const Eigen::Vector3f centre(
            side * (0.1f + 0.8f * float(k % 5) / 4.0f), side * (0.1f + 0.8f * float(k / 5) / 3.0f), 1.0f);
        // One random unit vector serves as the offset from the centre and as the outward normal.
        // The radius is 0.5 m plus the same noise as on the planes.
        Eigen::Vector3f d(u(rng) - 0.5f, u(rng) - 0.5f, u(rng) - 0.5f);
        d.normalize();
        add(centre + d * (0.5f + noise(rng)), d);
    }
    // Outliers fill the scene up to exactly n points, which also absorbs what the integer
    // divisions above rounded away; at 1 M points there are 10,000. They lie on no surface, so
    // their normal is arbitrary and merely keeps the arrays the same length.
    while (point_count(s) < n)
        add({ u(rng) * side, u(rng) * side, u(rng) * side * 0.3f }, Eigen::Vector3f::UnitZ());
    sort_by_cells(s);
    return s;
}

// Opening at the end lets tellg give the file size. The points keep the order of the file, as the
// cell sort is applied to generated scenes only. A file that cannot be opened throws.
scene read_cloud(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    // Dividing by 12 before multiplying by 3 keeps whole points: 100 bytes give 8 points, or 24
    // floats, and the last 4 bytes stay unread.
    scene s { "file", std::vector<float>(bytes / 12 * 3), {} };
    in.seekg(0);
    in.read(
        reinterpret_cast<char*>(s.xyz.data()), static_cast<std::streamsize>(s.xyz.size() * sizeof(float)));
    s.normals.assign(s.xyz.size(), 0.0f);
    return s;
}

// A scene made on first use, so that a run of one benchmark holds only its own points.
class scene_source
{
public:
    scene_source(std::string name, std::size_t points, std::string file)
        : m_name(std::move(name))
        , m_points(points)
        , m_file(std::move(file))
    { }
    const std::string& name() const { return m_name; }
    // The first call generates or reads the scene and later calls return the same object, so the
    // reference is valid as long as the source lives. Nothing locks the creation, so two threads
    // must not make the first call together. The benchmarks call it before their timed loop to
    // keep the creation out of the result.
    const scene& get() const
    {
        if (!m_scene)
            m_scene = std::make_unique<scene>(m_file.empty() ? generate(m_points) : read_cloud(m_file));
        return *m_scene;
    }

private:
    std::string m_name;
    std::size_t m_points;
    std::string m_file;
    mutable std::unique_ptr<scene> m_scene;
};

// Copies the scene into a new cloud, so a filter can change the cloud while the scene stays as it
// was for the next run. With with_normals set, s.normals must hold three floats per point, or the
// layer is not fully filled.
std::unique_ptr<UnstructuredPointCloud> make_cloud(const scene& s, bool with_normals)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->setName(QString::fromStdString(s.name));
    cloud->resize(static_cast<std::uint32_t>(point_count(s)));
    std::memcpy(cloud->points(), s.xyz.data(), s.xyz.size() * sizeof(float));
    if (with_normals) {
        auto layer = std::make_unique<ColorType>(layername::INCLINATION, "3f");
        layer->allocateData(cloud->getNumPoints());
        std::memcpy(layer->readData(), s.normals.data(), s.normals.size() * sizeof(float));
        // release() hands the layer over to the cloud, so it must not be deleted here.
        cloud->addColor(layer.release());
    }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

// Worker counts of the parallel loops (Qt threads and Qt Concurrent) and of oneTBB.
class worker_limit
{
public:
    // Both limits last as long as this object. The old Qt count has to be read before the body
    // changes it, and the initialiser of m_previous does that.
    explicit worker_limit(int threads)
        : m_previous(QThreadPool::globalInstance()->maxThreadCount())
        , m_tbb(tbb::global_control::max_allowed_parallelism, std::size_t(threads))
    {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    }
    ~worker_limit() { QThreadPool::globalInstance()->setMaxThreadCount(m_previous); }

private:
    int m_previous;
    // oneTBB applies the limit while this control exists and drops it on destruction. When several
    // controls are alive, the smallest limit counts.
    tbb::global_control m_tbb;
};

void report(benchmark::State& state, const scene& s)
{
    // The counter holds the points of one iteration; the flag multiplies it by the number of
    // iterations and divides by the time.
    state.counters["points/s"]
        = benchmark::Counter(double(point_count(s)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(state.range(0));
}

// Runs `run` on a fresh cloud per iteration; making the cloud is not timed.
template<class Run>
void run_filter(benchmark::State& state, const scene_source& source, bool with_normals, Run run)
{
    // The scene is fetched before the worker limit is set and before the loop starts, so making it
    // is neither limited nor timed.
    const scene& s = source.get();
    const worker_limit limit(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto cloud = make_cloud(s, with_normals);
        state.ResumeTiming();
        if (!run(*cloud))
            state.SkipWithError("the filter failed");
        // The clock is stopped again so that freeing the cloud does not count as filter time.
        state.PauseTiming();
        cloud.reset();
        state.ResumeTiming();
    }
    report(state, s);
}

// Registers each filter once per scene, with one run per thread count. The registered functions
// keep references to the sources, so the scenes must outlive RunSpecifiedBenchmarks; main holds
// them until it returns.
void register_all(const std::vector<std::unique_ptr<scene_source>>& scenes, const std::vector<int>& threads)
{
    for (const auto& source : scenes) {
        const scene_source& s = *source;
        const auto reg = [&](const std::string& name, auto fn) {
            auto* b = benchmark::RegisterBenchmark((name + "/" + s.name()).c_str(), fn);
            for (const int t : threads)
                b->Arg(t);
            // Each run is a single iteration, since these filters are long. Real time is used
            // because the work is spread over several threads, which the CPU time of the calling
            // thread would miss.
            b->ArgName("threads")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
        };
        reg("outlier_remover_k64", [&s](benchmark::State& st) {
            run_filter(st, s, false, [](UnstructuredPointCloud& c) {
                return zk::filters::outlier_remover().process({ &c, 64, 0.9 }, nullptr).has_value();
            });
        });
        reg("statistical_outliers_remover_k128", [&s](benchmark::State& st) {
            run_filter(st, s, false, [](UnstructuredPointCloud& c) {
                return zk::filters::statistical_outliers_remover()
                    .process({ &c, 128, 2.0f, 10000 }, nullptr)
                    .has_value();
            });
        });
        for (const int k : { 64, 1024 })
            reg("normals_k" + std::to_string(k), [&s, k](benchmark::State& st) {
                run_filter(st, s, false, [k](UnstructuredPointCloud& c) {
                    zk::filters::upc_normals::parameters p { &c, k, false,
                        zk::filters::upc_normals::towards_origin };
                    return zk::filters::upc_normals().process(p, nullptr).has_value();
                });
            });
        reg("normals_consistent_k64", [&s](benchmark::State& st) {
            run_filter(st, s, false, [](UnstructuredPointCloud& c) {
                zk::filters::upc_normals::parameters p { &c, 64, false,
                    zk::filters::upc_normals::consistent_across_neighbours };
                return zk::filters::upc_normals().process(p, nullptr).has_value();
            });
        });
        reg("point_radius", [&s](benchmark::State& st) {
            run_filter(st, s, false, [](UnstructuredPointCloud& c) {
                return zk::filters::point_radius().process({ &c, 0.03f }, nullptr).has_value();
            });
        });
        // This filter gets a cloud with normals that has been saved to a file, and a job handler.
        // All of that is prepared anew in each iteration while the clock is stopped. The capture
        // is renamed so that s can stand for the scene inside.
        reg("backpack_noise_filter", [&source = s](benchmark::State& st) {
            const scene& s = source.get();
            const worker_limit limit(int(st.range(0)));
            QTemporaryDir dir;
            for (auto _ : st) {
                st.PauseTiming();
                auto cloud = make_cloud(s, true);
                cloud->setFilePath(dir.filePath("denoise.rup"));
                cloud->save(true);
                zk::job_system::job_handler handler;
                zk::algorithms::filtering::ambrel_params p;
                p.cloud = cloud.get();
                st.ResumeTiming();
                if (!zk::filters::ambrel_noise_remover().process(p, &handler))
                    st.SkipWithError("the filter failed");
            }
            report(st, s);
        });
        reg("density_leveller_2files", [&source = s](benchmark::State& st) {
            const scene& s = source.get();
            const worker_limit limit(int(st.range(0)));
            QTemporaryDir dir;
            // Two files of half the scene each, the second moved by 1 m.
            QStringList files;
            for (int part = 0; part < 2; ++part) {
                scene half { s.name, {}, {} };
                // With an odd count the second part takes the extra point: 5 points are split into
                // 0 to 2 and 2 to 5.
                const std::size_t n = point_count(s), from = part * (n / 2), to = part == 0 ? n / 2 : n;
                half.xyz.assign(
                    s.xyz.begin() + std::ptrdiff_t(3 * from), s.xyz.begin() + std::ptrdiff_t(3 * to));
                auto cloud = make_cloud(half, false);
                Eigen::Affine3d pose = Eigen::Affine3d::Identity();
                pose.translation().x() = part;
                cloud->safeSetGlobalModelViewMatrix(pose);
                files.push_back(dir.filePath(QString("part%1.rup").arg(part)));
                cloud->setFilePath(files.back());
                cloud->save(true);
            }
            // The two input files are written once, before the loop, and are not timed. Each
            // iteration writes its result to the same path in the temporary directory, which is
            // removed with dir.
            for (auto _ : st) {
                zk::filters::point_clusterer leveller;
                if (!leveller.level_3d_density(files, dir.filePath("levelled.rup"), 0.02, {},
                        zk::filters::point_clusterer::level_3d_parameters::closest_to_center))
                    st.SkipWithError("the leveller failed");
            }
            report(st, s);
        });
    }
}

// Splits a list such as "1,4,8" into 1, 4 and 8. An item that does not start with a number makes
// stoi throw.
std::vector<int> parse_threads(const std::string& list)
{
    std::vector<int> out;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        // Without a further comma, comma is npos and the length becomes huge; substr cuts it at
        // the end of the string, so the last item is read whole.
        out.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string cloud_file;
    // When LUMORA_THREADS is set, bench_threads has already lowered Qt's count before main starts,
    // so the second default is that limit rather than the number of cores.
    std::vector<int> threads { 1, QThreadPool::globalInstance()->maxThreadCount() };
    // Arguments not handled here go on to the benchmark library. The loop starts at 0 because
    // Initialize expects the program name first.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--cloud=", 0) == 0)
            cloud_file = arg.substr(8);
        else if (arg.rfind("--threads=", 0) == 0)
            threads = parse_threads(arg.substr(10));
        else
            rest.push_back(argv[i]);
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());

    std::vector<std::unique_ptr<scene_source>> scenes;
    // With a file, the point count is not used, so 0 is passed; the generated scenes pass an empty
    // path, which is what makes get() generate them.
    if (!cloud_file.empty())
        scenes.push_back(std::make_unique<scene_source>("file", 0, cloud_file));
    else
        for (const std::size_t n : { 1'000'000ull, 10'000'000ull })
            scenes.push_back(
                std::make_unique<scene_source>(std::to_string(n / 1'000'000) + "M", n, std::string()));
    register_all(scenes, threads);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
