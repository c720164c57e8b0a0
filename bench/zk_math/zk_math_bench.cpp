/*
 * Times the concave hull of 100000 random points and the triangulation of a 10000-vertex star.
 * Inputs come from fixed seeds and are built before the timed loops, so runs compare like with
 * like and only construction, computation and size queries are measured.
 */
#include <zk_math/concave_hull.hpp>
#include <zk_math/triangulator.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<Eigen::Vector2f> random_points(std::size_t n, bool l_shape)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(0.f, 100.f);
    std::vector<Eigen::Vector2f> pts;
    pts.reserve(n);
    // Rejection keeps n exact: the L drops points with both coordinates at 40 or above, 36% of the
    // square, so it takes about 1.56 n draws.
    while (pts.size() < n) {
        const float x = u(rng), y = u(rng);
        if (!l_shape || x < 40.f || y < 40.f)
            pts.emplace_back(x, y);
    }
    return pts;
}

void concave_hull_random(benchmark::State& state)
{
    const auto pts = random_points(100000, state.range(1) != 0);
    const auto k = static_cast<std::uint64_t>(state.range(0));
    std::size_t outline = 0;
    for (auto _ : state) {
        zk::math::concave_hull hull(pts.data(), pts.data() + pts.size(), k);
        benchmark::DoNotOptimize(hull.compute());
        outline = hull.hull().size();
    }
    state.counters["outline"] = static_cast<double>(outline);
}
// The first argument is k; the second picks the square (0) or the L (1).
BENCHMARK(concave_hull_random)
    ->Args({ 10, 0 })
    ->Args({ 20, 0 })
    ->Args({ 10, 1 })
    ->Unit(benchmark::kMillisecond);

// A star of n vertices with random radii: many reflex vertices, so many split and merge events.
std::vector<Eigen::Vector2d> star_polygon(std::size_t n)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> r(0.3, 1.0);
    std::vector<Eigen::Vector2d> p;
    p.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Angles grow strictly with i through one turn, so the outline runs counter-clockwise and
        // never crosses itself, whatever the radii.
        const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        const double rad = r(rng);
        p.emplace_back(rad * std::cos(a), rad * std::sin(a));
    }
    return p;
}

void triangulate_polygon(benchmark::State& state)
{
    const auto poly = star_polygon(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        zk::math::polygon_2d::triangulator t(poly.data(), poly.data() + poly.size());
        benchmark::DoNotOptimize(t.compute());
        benchmark::DoNotOptimize(t.triangulation().size());
    }
}
BENCHMARK(triangulate_polygon)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
