// The uniform triangle grid on 1.3 M triangles (an icosphere subdivided 8 times): build time, and
// closest-point and ray queries per second on one thread and on four (the most a measurement on a
// shared machine should take), beside Open3D's RaycastingScene on the same triangles and queries
// (run by /usr/bin/python3 when Open3D is installed; its counters are -1 otherwise).

#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <thread>

namespace {
// Compares the triangle grid with Open3D on identical input. A sphere mesh and a fixed set of
// random points and directions are made once and shared by both runs. The benchmark builds the
// grid, then spreads the queries over the asked number of threads, and afterwards hands the same
// data to a Python process through temporary files. The seconds from both sides are turned into
// queries per second, for which this constant is the numerator.
constexpr int kQueries = 50'000;

// The points fill a cube reaching 15 units from the centre along each axis, larger than the
// sphere, so queries start both inside and outside it. The fixed seed keeps them the same between
// runs.
struct scene
{
    std::unique_ptr<TriangleMeshes> mesh { TriangleMeshes::makeSphere(10.0, 8) };
    std::vector<Eigen::Vector3d> points, directions;
    scene()
    {
        std::mt19937 rng(4);
        std::uniform_real_distribution<double> u(-15.0, 15.0), d(-1.0, 1.0);
        for (int i = 0; i < kQueries; ++i) {
            points.emplace_back(u(rng), u(rng), u(rng));
            directions.push_back(Eigen::Vector3d(d(rng), d(rng), d(rng)).normalized());
        }
    }
};

// Built on first use and kept, so the runs with one and four threads share the same mesh and
// queries.
scene& the_scene()
{
    static scene s;
    return s;
}

// Seconds for the same work in Open3D: build, closest points, rays (tmin 0, both counted).
std::array<double, 3> open3d_seconds(const scene& s, int threads)
{
    QTemporaryDir dir;
    const IndexedMesh& m = *s.mesh->mesh(0);
    // The stream is a temporary, closed at the end of the statement, so each file is complete
    // before Python starts.
    const auto dump = [&](const char* name, const void* data, std::size_t bytes) {
        std::ofstream(dir.filePath(QString::fromLatin1(name)).toStdString(), std::ios::binary)
            .write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    };
    // 12 bytes are three 4-byte values, read back as float32 for vertices and uint32 for
    // triangles. Points and directions are three doubles, 24 bytes, which the script narrows to
    // float32.
    dump("v", m.getRawVertexes().data(), m.getRawVertexes().size() * 12);
    dump("t", m.getTriangleVertexes().data(), m.getTriangleVertexes().size() * 12);
    dump("p", s.points.data(), s.points.size() * 24);
    dump("d", s.directions.data(), s.directions.size() * 24);
    QProcess python;
    // The script's build time includes a distance query for one point, so that work Open3D puts
    // off until the first query counts as building.
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, time, numpy as np, open3d as o3d\n"
                           "f = sys.argv[1]\n"
                           "v = np.fromfile(f + '/v', np.float32).reshape(-1, 3)\n"
                           "t = np.fromfile(f + '/t', np.uint32).reshape(-1, 3)\n"
                           "p = np.fromfile(f + '/p', np.float64).reshape(-1, 3).astype(np.float32)\n"
                           "d = np.fromfile(f + '/d', np.float64).reshape(-1, 3).astype(np.float32)\n"
                           "c = time.perf_counter(); sc = o3d.t.geometry.RaycastingScene(nthreads=int(sys.argv[2]))\n"
                           "sc.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(t)); sc.compute_distance(o3d.core.Tensor(p[:1]))\n"
                           "b = time.perf_counter() - c\n"
                           "c = time.perf_counter(); sc.compute_closest_points(o3d.core.Tensor(p)); q = time.perf_counter() - c\n"
                           "rays = o3d.core.Tensor(np.hstack([p, d]))\n"
                           "c = time.perf_counter(); sc.cast_rays(rays); r = time.perf_counter() - c\n"
                           "print(b, q, r)\n"),
            dir.path(), QString::number(threads) });
    // Waits up to ten minutes. A failed import of Open3D also ends in a non-zero exit code, so a
    // machine without it gets the -1 values.
    if (!python.waitForFinished(600000) || python.exitCode() != 0)
        return { -1, -1, -1 };
    const QList<QByteArray> parts = python.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 3)
        return { -1, -1, -1 };
    return { parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble() };
}

// Seconds for every query, split over threads.
template<class Query> double timed(int threads, Query&& query)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Thread t takes every threads-th query: of four, thread 1 does 1, 5, 9 and so on.
            // Each index is done exactly once, and query must bear concurrent calls. t is captured
            // by value because the loop outside goes on changing it.
            for (int i = t; i < kQueries; i += threads)
                query(i);
        });
    for (std::thread& t : pool)
        t.join();
    // Read after the joins, so the time covers starting the threads and the slowest of them.
    return timer.nsecsElapsed() * 1e-9;
}

void BM_TriangleGrid1M(benchmark::State& state)
{
    scene& s = the_scene();
    const int threads = static_cast<int>(state.range(0));
    double build = 0, closest = 0, rays = 0;
    for (auto _ : state) {
        UniformTriangleGrid grid;
        QElapsedTimer timer;
        timer.start();
        grid.setModel(s.mesh.get(), 0, false);
        build = timer.nsecsElapsed() * 1e-9;
        closest = timed(threads, [&](int i) {
            // Each call has its own query object, so the threads share only the grid and the
            // input.
            UniformTriangleGrid::query q;
            benchmark::DoNotOptimize(grid.squared_distance_to_closest(s.points[i], q));
        });
        // Rays from the points along their directions: the nearest hit along the line.
        rays = timed(threads, [&](int i) {
            UniformTriangleGrid::query q;
            benchmark::DoNotOptimize(grid.intersect_line(s.points[i], s.directions[i], q));
        });
        state.counters["triangles"] = static_cast<double>(grid.getNumTriangles());
    }
    // Runs after the timed loop, so the Python process does not count in the benchmark's own time.
    const auto theirs = open3d_seconds(s, threads);
    state.counters["build_s"] = build;
    state.counters["closest_per_s"] = kQueries / closest;
    state.counters["lines_per_s"] = kQueries / rays;
    state.counters["open3d_build_s"] = theirs[0];
    // A failed run arrives as -1 and is passed on as such instead of being divided; 0.05 s would
    // give 1,000,000 per second.
    state.counters["open3d_closest_per_s"] = theirs[1] > 0 ? kQueries / theirs[1] : -1;
    state.counters["open3d_rays_per_s"] = theirs[2] > 0 ? kQueries / theirs[2] : -1;
}
// The arguments 1 and 4 are the thread counts read through state.range(0).
BENCHMARK(BM_TriangleGrid1M)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
