#include "meshing/multires_grid_triangulation.hpp"

#include <W5Core/GridPointCloud.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

namespace {

using zk::meshing::multires_grid_triangulation;

// Planar grid, point (c, r) at (100 + c, 100 - r, 0).
std::unique_ptr<GridPointCloud> flat_grid(int w, int h)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(w, h);
    float* p = grid->points();
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const std::size_t i = std::size_t(r) * w + c;
            p[3 * i] = 100.0f + c;
            p[3 * i + 1] = 100.0f - r;
            p[3 * i + 2] = 0.0f;
        }
    grid->recompute_num_valid_points();
    return grid;
}

struct coverage
{
    double area = 0;
    std::size_t inner_unpaired = 0; // edges off the region's border without a neighbour walking them back
    bool turned_alike = true;
};

// A crack shows as an edge that no neighbour walks back although it is not on the border: on the
// grid's outline, or around the one hole point when there is one.
coverage cover(const GridPointCloud& grid, const std::vector<multires_grid_triangulation::triangle>& ts,
    int hole = -1)
{
    const int w = grid.getWidth(), h = grid.getHeight();
    const auto on_border = [&](std::uint32_t a, std::uint32_t b) {
        const int ax = int(a) % w, ay = int(a) / w, bx = int(b) % w, by = int(b) / w;
        if ((ax == 0 && bx == 0) || (ax == w - 1 && bx == w - 1) || (ay == 0 && by == 0) || (ay == h - 1 && by == h - 1))
            return true;
        if (hole < 0)
            return false;
        const int hx = hole % w, hy = hole / w;
        return std::abs(ax - hx) <= 1 && std::abs(ay - hy) <= 1 && std::abs(bx - hx) <= 1 && std::abs(by - hy) <= 1;
    };
    coverage c;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    const float* p = grid.points();
    for (const auto& t : ts) {
        const auto at = [&](std::uint32_t i) { return Eigen::Vector3d(p[3 * i], p[3 * i + 1], p[3 * i + 2]); };
        const Eigen::Vector3d n = (at(t[1]) - at(t[0])).cross(at(t[2]) - at(t[0]));
        c.turned_alike = c.turned_alike && n.z() > 0;
        c.area += 0.5 * n.norm();
        for (int k = 0; k < 3; ++k)
            ++directed[{ t[k], t[(k + 1) % 3] }];
    }
    for (const auto& [e, n] : directed)
        c.inner_unpaired += directed.count({ e.second, e.first }) || on_border(e.first, e.second) ? 0 : 1;
    return c;
}

zk::meshing::grid_triangulation_parameters flat_params(int max_level)
{
    zk::meshing::grid_triangulation_parameters p;
    p.max_level = max_level;
    p.min_quality = 0.3;
    p.max_error = 1e-4;
    return p;
}

} // namespace

TEST(MultiresGridTriangulationTest, TriangleQuality)
{
    using Eigen::Vector3f;
    EXPECT_NEAR(multires_grid_triangulation::triangle_quality(
                    Vector3f(0, 0, 0), Vector3f(1, 0, 0), Vector3f(0.5f, std::sqrt(3.0f) / 2, 0)),
        0.5, 1e-6);
    EXPECT_NEAR(multires_grid_triangulation::triangle_quality(Vector3f(0, 0, 0), Vector3f(1, 0, 0), Vector3f(0, 1, 0)),
        std::sqrt(2.0) - 1.0, 1e-6);
    EXPECT_EQ(multires_grid_triangulation::triangle_quality(Vector3f(0, 0, 0), Vector3f(1, 0, 0), Vector3f(2, 0, 0)), 0.0);
    EXPECT_TRUE(std::isnan(
        multires_grid_triangulation::triangle_quality(Vector3f(0, 0, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0))));
}

TEST(MultiresGridTriangulationTest, PlanarGridsTakeTheLargestBlocks)
{
    const struct
    {
        int w, h, max_level;
        std::size_t triangles; // 0: only the coverage is checked
    } rows[] = {
        { 33, 17, 4, 4 }, // two blocks of 16 x 16 cells
        { 17, 17, 3, 8 }, // four of 8 x 8
        { 5, 4, 0, 24 }, // full resolution: two per cell
        { 20, 17, 4, 0 }, // a strip of 3 columns right of the block
        { 23, 29, 4, 0 },
    };
    for (const auto& r : rows) {
        auto grid = flat_grid(r.w, r.h);
        multires_grid_triangulation tri;
        ASSERT_TRUE(tri.build_triangulation(*grid, flat_params(r.max_level)));
        if (r.triangles)
            EXPECT_EQ(tri.triangles().size(), r.triangles) << r.w << "x" << r.h;
        const auto c = cover(*grid, tri.triangles());
        EXPECT_NEAR(c.area, double(r.w - 1) * (r.h - 1), 1e-6) << r.w << "x" << r.h;
        EXPECT_EQ(c.inner_unpaired, 0u) << r.w << "x" << r.h;
        EXPECT_TRUE(c.turned_alike);
    }
    for (const auto& [w, h] : { std::pair { 1, 9 }, std::pair { 9, 1 } }) {
        auto grid = flat_grid(w, h);
        multires_grid_triangulation tri;
        ASSERT_TRUE(tri.build_triangulation(*grid, flat_params(4)));
        EXPECT_TRUE(tri.triangles().empty());
    }
}

TEST(MultiresGridTriangulationTest, InvalidPointForcesFansWithoutCracks)
{
    auto grid = flat_grid(17, 17);
    const std::uint32_t bad = 6 * 17 + 5;
    grid->setPointStatus(bad, Model::NOT_MESHABLE);
    // A point at the origin and a removed point never become corners either.
    const std::uint32_t origin = 12 * 17 + 12, removed = 2 * 17 + 13;
    float* p = grid->points();
    p[3 * origin] = p[3 * origin + 1] = p[3 * origin + 2] = 0.0f;
    grid->setPointStatus(removed, Model::REMOVED);
    multires_grid_triangulation tri;
    auto params = flat_params(4);
    params.min_quality = 0.0;
    params.max_error = 1e9; // the origin point is far off the plane: flatness is not the question here
    ASSERT_TRUE(tri.build_triangulation(*grid, params));
    for (const auto& t : tri.triangles())
        for (const auto c : t) {
            ASSERT_NE(c, bad);
            ASSERT_NE(c, origin);
            ASSERT_NE(c, removed);
        }

    // Flat case with the one invalid point: six cell halves around it go, the rest stays conforming.
    auto flat = flat_grid(17, 17);
    flat->setPointStatus(bad, Model::NOT_MESHABLE);
    multires_grid_triangulation fans;
    ASSERT_TRUE(fans.build_triangulation(*flat, flat_params(4)));
    const auto c = cover(*flat, fans.triangles(), int(bad));
    EXPECT_NEAR(c.area, 256.0 - 3.0, 1e-6);
    EXPECT_EQ(c.inner_unpaired, 0u);
    EXPECT_TRUE(c.turned_alike);
    EXPECT_GT(fans.triangles().size(), 20u);
}
