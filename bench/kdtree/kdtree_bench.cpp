// Build time and query rate of the cloud k-d tree at 10 M points, with the points in random order
// and sorted along a Morton curve (the order a scan or a spatially sorted file gives).
//   kdtree_bench [--threads=N,M,...] [benchmark options]
// --threads lists the worker counts the build is measured with (oneTBB's limit; default 1 and all
// cores); the searches run on one thread.

#include <W5Core/PointCloud.h>

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
constexpr std::uint32_t kPoints = 10'000'000;

// Moves bit n of v to bit 3n, leaving two zero bits after each for the other two axes: 5 (binary
// 101) becomes 65 (binary 1000001).
std::uint64_t spread_bits(std::uint64_t v)
{
    // Three axes of 21 bits make 63, which fits the 64-bit key; higher bits would run into other
    // groups in the shifts below.
    v &= 0x1fffff;
    // Each step copies the upper part of every group upwards and masks out the leftovers, so the
    // groups shrink until each holds one bit. The order of the steps cannot change.
    v = (v | v << 32) & 0x1f00000000ffffull;
    v = (v | v << 16) & 0x1f0000ff0000ffull;
    v = (v | v << 8) & 0x100f00f00f00f00full;
    v = (v | v << 4) & 0x10c30c30c30c30c3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

// Builds each of the two clouds on first use and keeps it for the rest of the program, with any
// tree made on it. Both start from the same seed, so they hold the same points and differ only in
// order.
UnstructuredPointCloud& cloud(bool morton)
{
    static std::unique_ptr<UnstructuredPointCloud> clouds[2];
    auto& c = clouds[morton ? 1 : 0];
    if (c)
        return *c;
    c = std::make_unique<UnstructuredPointCloud>();
    c->resize(kPoints);
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> coord(0.0f, 100.0f);
    float* p = c->points();
    for (std::size_t i = 0; i < 3ull * kPoints; ++i)
        p[i] = coord(rng);
    if (morton) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(kPoints);
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            // Scales 0..100 to the 21-bit range 0..2097151 and truncates: 50.0 gives cell 1048575.
            // A cell is about 0.00005 wide.
            const auto q
                = [&](int d) { return static_cast<std::uint64_t>(p[3ull * i + d] / 100.0f * 2097151.0f); };
            // x takes bits 0, 3, 6 and so on, y the next ones and z the ones after: cell (1, 1, 0)
            // has key 3 and cell (0, 0, 1) key 4.
            keys[i] = { spread_bits(q(0)) | spread_bits(q(1)) << 1 | spread_bits(q(2)) << 2, i };
        }
        // Pairs with equal keys are ordered by index, so the result is the same on every run.
        std::sort(keys.begin(), keys.end());
        // A second buffer is needed: reordering in place would overwrite points still to be
        // copied.
        std::vector<float> sorted(3ull * kPoints);
        for (std::uint32_t i = 0; i < kPoints; ++i)
            std::copy_n(p + 3ull * keys[i].second, 3, sorted.data() + 3ull * i);
        std::copy(sorted.begin(), sorted.end(), p);
    }
    return *c;
}

void BM_Build(benchmark::State& state)
{
    auto& c = cloud(state.range(0) != 0);
    // The limit holds only while this object lives, so it must stay in scope around the loop.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(state.range(1)));
    for (auto _ : state)
        c.recomputeKdtree(Model::NOT_DRAWABLE);
    state.counters["points"] = kPoints;
    state.counters["threads"] = double(state.range(1));
}

void BM_Knn(benchmark::State& state)
{
    auto& c = cloud(state.range(0) != 0);
    // The tree is made ready before the loop, so only the searches are timed.
    c.loadKdtree(Model::NOT_DRAWABLE);
    const auto* tree = c.kdtree();
    const std::size_t k = static_cast<std::size_t>(state.range(1));
    // Sized for k results once and reused, so the loop itself allocates nothing for them.
    std::vector<std::uint32_t> idx(k);
    std::vector<float> dist(k);
    std::uint32_t i = 0;
    for (auto _ : state) {
        // Queries in cloud order, as the filters walk the points.
        tree->knnSearch(c.points() + 3ull * i, k, idx.data(), dist.data());
        benchmark::DoNotOptimize(idx.data());
        // The registered 1,000,000 iterations cover the first tenth of the cloud. In Morton order
        // successive queries lie close together, in random order they jump about the cube.
        i = (i + 1) % kPoints;
    }
    state.counters["queries/s"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Radius(benchmark::State& state)
{
    auto& c = cloud(state.range(0) != 0);
    c.loadKdtree(Model::NOT_DRAWABLE);
    const auto* tree = c.kdtree();
    std::vector<std::pair<std::uint32_t, float>> found;
    std::uint32_t i = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        // The search takes the squared radius. With 10 points per unit volume a sphere of radius
        // 0.25 holds about 0.65 others, so with the query point itself "found" should be near 1.6.
        tree->radiusSearch(c.points() + 3ull * i, 0.25f * 0.25f, found, nanoflann::SearchParams());
        total += found.size();
        i = (i + 1) % kPoints;
    }
    state.counters["queries/s"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The maximum keeps the division defined when no iteration has run.
    state.counters["found"] = static_cast<double>(total) / std::max<std::int64_t>(1, state.iterations());
}
} // namespace

BENCHMARK(BM_Knn)
    ->ArgNames({ "morton", "k" })
    ->Args({ 0, 8 })
    ->Args({ 1, 8 })
    ->Args({ 0, 64 })
    ->Args({ 1, 64 })
    ->Iterations(1000000);
BENCHMARK(BM_Radius)->ArgNames({ "morton" })->Arg(0)->Arg(1)->Iterations(1000000);

// Takes --threads out of the arguments and leaves the rest to the benchmark library. BM_Build is
// registered here, not statically, because its thread counts are known only now.
int main(int argc, char** argv)
{
    std::vector<int> threads { 1, tbb::this_task_arena::max_concurrency() };
    std::vector<char*> rest { argv[0] };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--threads=", 0) == 0) {
            threads.clear();
            std::istringstream list(arg.substr(10));
            // Items that are not positive numbers are skipped: "1,x,8" gives 1 and 8.
            for (std::string item; std::getline(list, item, ',');)
                if (const int n = std::atoi(item.c_str()); n > 0)
                    threads.push_back(n);
        } else {
            rest.push_back(argv[i]);
        }
    }
    auto* build = benchmark::RegisterBenchmark("BM_Build", BM_Build);
    // Wall time is needed because the build works on several threads, and the default CPU time
    // covers only the main one.
    build->ArgNames({ "morton", "threads" })->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
    for (const int morton : { 0, 1 })
        for (const int t : threads)
            build->Args({ morton, t });
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
