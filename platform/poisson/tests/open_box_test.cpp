#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "reconstruction.hpp"

using namespace poisson_test;

namespace {

// Floor and four walls of [0, 1] x [0, 1] x [0, height], no lid, sampled evenly by area, with the
// normals pointing into the box, as a scan from inside sees them.
Cloud open_box(std::size_t n, double height, unsigned seed)
{
    Cloud c;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double areas[5] = { 1.0, height, height, height, height };
    std::discrete_distribution<int> face(std::begin(areas), std::end(areas));
    for (std::size_t i = 0; i < n; ++i) {
        const double a = u(rng), b = u(rng);
        switch (face(rng)) {
        case 0:
            c.points.push_back({ a, b, 0.0 });
            c.normals.push_back({ 0, 0, 1 });
            break;
        case 1:
            c.points.push_back({ 0.0, a, b * height });
            c.normals.push_back({ 1, 0, 0 });
            break;
        case 2:
            c.points.push_back({ 1.0, a, b * height });
            c.normals.push_back({ -1, 0, 0 });
            break;
        case 3:
            c.points.push_back({ a, 0.0, b * height });
            c.normals.push_back({ 0, 1, 0 });
            break;
        default:
            c.points.push_back({ a, 1.0, b * height });
            c.normals.push_back({ 0, -1, 0 });
            break;
        }
    }
    return c;
}

} // namespace

// The surface of a box without a lid follows its floor and walls and ends near their top: no lid
// over the opening, nothing in the air inside, nothing far above the highest sample (the cube the
// kit works in reaches 14 cells above it).
TEST(PoissonOpenBox, NoLidOverTheOpening)
{
    const double height = 0.6;
    const Cloud cloud = open_box(20000, height, 5);
    Settings s;
    s.depth = 6;
    const Mesh mesh = reconstruct(cloud, s);
    ASSERT_GT(mesh.triangles.size(), 1000u);
    const double cell = mesh.cell;

    double top = 0;
    std::size_t in_the_air = 0;
    for (const auto& v : mesh.vertices) {
        top = std::max(top, v[2]);
        const bool inside = v[0] > 3 * cell && v[0] < 1 - 3 * cell && v[1] > 3 * cell && v[1] < 1 - 3 * cell;
        if (inside && v[2] > 2 * cell)
            ++in_the_air;
    }
    EXPECT_EQ(in_the_air, 0u) << "surface inside the box or over its opening";
    EXPECT_LT(top, height + 6 * cell) << "surface " << (top - height) / cell << " cells above the top";

    // Every part of the floor and of the walls up to just below the top has surface within a cell.
    std::size_t missing = 0, probes = 0;
    for (int i = 1; i < 10; ++i)
        for (int j = 1; j < 10; ++j) {
            const double a = i / 10.0, b = j / 10.0, h = b * (height - 2 * cell);
            const std::array<std::array<double, 3>, 5> probe { { { a, b, 0.0 }, { 0.0, a, h }, { 1.0, a, h },
                { a, 0.0, h }, { a, 1.0, h } } };
            for (const auto& p : probe) {
                double nearest = 1e9;
                for (const auto& v : mesh.vertices)
                    nearest = std::min(nearest, std::hypot(v[0] - p[0], v[1] - p[1], v[2] - p[2]));
                ++probes;
                missing += nearest > cell ? 1 : 0;
            }
        }
    EXPECT_EQ(missing, 0u) << "of " << probes << " probes on the floor and the walls";
}
