// 2.5-D Delaunay meshing (points laid over their x, y) and the convex hull of a cloud.
//
//   delaunay_bench [--cloud=points.f32] [--points=N]
//
// The file holds float32 triples, one per point; without it N points (1 000 000 by default) of a
// generated terrain are used.
#include <zk_algorithms/meshing/delaunay_mesher.hpp>

#include <W5Core/TriangleMeshes.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Filled by main before the benchmarks run and only read by them; entry i of g_projected is the x,
// y of entry i of g_points.
zk::meshing::delaunay_mesher::points3_t g_points;
zk::meshing::delaunay_mesher::points2_t g_projected;

// Appends one point for every 12 bytes; an incomplete triple at the end is dropped, so 30 bytes
// give two points.
void read_cloud(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    float v[3];
    while (in.read(reinterpret_cast<char*>(v), sizeof v))
        g_points.emplace_back(v[0], v[1], v[2]);
}

// Scatters n points over a 1000 x 1000 square with heights between -20 and 20; the fixed seed
// gives the same terrain on every run.
void make_terrain(std::size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    g_points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = u(rng), y = u(rng);
        g_points.emplace_back(x, y, 20.0 * std::sin(0.01 * x) * std::cos(0.013 * y));
    }
}

void BM_Delaunay25D(benchmark::State& state)
{
    zk::meshing::delaunay_mesher mesher;
    std::uint64_t triangles = 0;
    for (auto _ : state) {
        std::unique_ptr<TriangleMeshes> mesh(mesher.compute_mesh_from_projected_points(g_points, g_projected));
        // A null mesh counts as 0 triangles. A full Delaunay triangulation of n points, h of them
        // on the hull, has 2n - 2 - h, just under 2,000,000 by default.
        triangles = mesh ? mesh->getNumTriangles() : 0;
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["points"] = static_cast<double>(g_points.size());
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_Delaunay25D)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Hull(benchmark::State& state)
{
    zk::meshing::delaunay_mesher mesher;
    double volume = 0.0;
    for (auto _ : state) {
        // The volume comes back through the second argument; the counter shows the last
        // iteration's value.
        std::unique_ptr<TriangleMeshes> mesh(mesher.compute_hull(g_points, volume));
        benchmark::DoNotOptimize(mesh.get());
    }
    state.counters["volume"] = volume;
}
BENCHMARK(BM_Hull)->Unit(benchmark::kSecond)->Iterations(1);

// Matches "--name=value" and stores what follows the sign, possibly nothing. Testing arg[n] for
// '=' keeps "--clouds=x" from matching "--cloud"; the read is in range because the first n
// characters have already matched.
bool take(const char* arg, const char* name, std::string& value)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string cloud, count;
    std::vector<char*> rest { argv[0] };
    for (int i = 1; i < argc; ++i)
        if (!take(argv[i], "--cloud", cloud) && !take(argv[i], "--points", count))
            rest.push_back(argv[i]);
    // A given file wins over --points, which then has no effect.
    if (!cloud.empty())
        read_cloud(cloud);
    else
        make_terrain(count.empty() ? 1000000 : std::stoul(count));
    // Projected once here, after the points are complete, so that BM_Delaunay25D does not time it.
    g_projected.reserve(g_points.size());
    for (const auto& p : g_points)
        g_projected.push_back(p.head<2>());
    std::printf("%zu points\n", g_points.size());
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
