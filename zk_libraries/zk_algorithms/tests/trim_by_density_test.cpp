/*
 * Checks the trimming of a mesh by a value per vertex: what lies above the level is kept, and
 * triangles that cross it are cut. The tests build a small flat mesh with its values, pass both
 * through the trimming, and compare vertex counts, areas and positions with numbers that can be
 * worked out by hand. Each feature is first switched off in the parameters and then enabled by the
 * test that needs it.
 */
#include "meshing/trim_by_density.hpp"

#include <W5Core/TriangleMeshes.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using zk::meshing::poisson_mesher;

// The input of one trimming run. `values` holds one entry per vertex of the first sub-mesh, in the
// same order.
struct trim_case
{
    std::unique_ptr<TriangleMeshes> meshes = std::make_unique<TriangleMeshes>();
    std::vector<float> values;
};

// A unit square whose two triangles share the diagonal 0-2. The four colours differ, so an
// interpolated colour tells which edge was cut.
trim_case square_pair(const std::vector<float>& values, bool normals = true, bool colours = true)
{
    trim_case c;
    IndexedMesh* m = c.meshes->addMesh("poisson_mesh");
    m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    m->getTriangleVertexes() = { { { 0, 1, 2 } }, { { 0, 2, 3 } } };
    if (normals)
        m->getRawNormals().assign(4, Eigen::Vector3f(0, 0, 1));
    if (colours)
        m->getVertexColors() = { { 10, 20, 30 }, { 40, 50, 60 }, { 70, 80, 90 }, { 100, 110, 120 } };
    c.values = values;
    return c;
}

// Moves the meshes and values out of the case and puts the result back in. The reference points
// into `c`, which must stay alive while it is used, and `c.values` is spent afterwards.
IndexedMesh& trimmed(trim_case& c, const poisson_mesher::parameters& p)
{
    auto result = zk::meshing::trim_by_density({ std::move(c.meshes), std::move(c.values) }, p);
    EXPECT_TRUE(result.has_value());
    c.meshes = std::move(*result);
    return *c.meshes->mesh(0);
}

// The meshes here are flat with their normals along +z, so a negative z would mean a flipped
// triangle.
double area_of(const IndexedMesh& m)
{
    double a = 0;
    for (const auto& t : m.getTriangleVertexes()) {
        const Eigen::Vector3d p0 = m.getRawVertexes()[t[0]].cast<double>();
        const Eigen::Vector3d n = (m.getRawVertexes()[t[1]].cast<double>() - p0)
                                      .cross(m.getRawVertexes()[t[2]].cast<double>() - p0);
        EXPECT_GE(n.z(), 0.0); // orientation kept
        a += 0.5 * n.norm();
    }
    return a;
}

// With no island limit and no smoothing, the level alone decides the result.
poisson_mesher::parameters level(float trim)
{
    poisson_mesher::parameters p;
    p.trim_value = trim;
    p.island_area_ratio = 0;
    p.smoothing_iterations = 0;
    return p;
}

} // namespace

TEST(TrimByDensityTest, AllAboveKeepsTrianglesAndDropsUnusedVertices)
{
    trim_case c;
    IndexedMesh* m = c.meshes->addMesh("poisson_mesh");
    m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 9, 9, 9 }, { 0, 1, 0 }, { 1, 1, 0 } };
    m->getTriangleVertexes() = { { { 0, 1, 3 } }, { { 1, 4, 3 } } };
    c.values = { 1, 1, 1, 1, 1 };
    IndexedMesh* other = c.meshes->addMesh("other");
    other->getRawVertexes() = { { 5, 5, 5 } };
    // `out` is the first sub-mesh. The second one has no values of its own and must come through
    // untouched.
    const IndexedMesh& out = trimmed(c, level(0));
    ASSERT_EQ(out.getRawVertexes().size(), 4u);
    ASSERT_EQ(out.getTriangleVertexes().size(), 2u);
    // Dropping the unused vertex 2 moves 3 to 2 and 4 to 3, so (0, 1, 3) becomes (0, 1, 2) and (1,
    // 4, 3) becomes (1, 3, 2).
    const std::uint32_t expected[2][3] = { { 0, 1, 2 }, { 1, 3, 2 } };
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out.getTriangleVertexes()[t][k], expected[t][k]);
    EXPECT_FLOAT_EQ(out.getRawVertexes()[3].x(), 1.0f);
    EXPECT_TRUE(out.getRawNormals().empty());
    EXPECT_TRUE(out.getVertexColors().empty());
    EXPECT_EQ(c.meshes->mesh(1)->getRawVertexes().size(), 1u);
}

TEST(TrimByDensityTest, EveryColourByteSurvivesAnUncutVertex)
{
    trim_case c;
    IndexedMesh* m = c.meshes->addMesh("poisson_mesh");
    // One separate triangle per byte value, all three corners in the same colour. Blue runs the
    // other way, so mixed-up channels would show.
    for (int b = 0; b < 256; ++b) {
        const auto base = static_cast<std::uint32_t>(m->getRawVertexes().size());
        m->getRawVertexes().insert(m->getRawVertexes().end(), { { float(b), 0, 0 }, { b + 1.0f, 0, 0 }, { float(b), 1, 0 } });
        const auto byte = static_cast<unsigned char>(b);
        m->getVertexColors().insert(m->getVertexColors().end(), 3, { byte, byte, static_cast<unsigned char>(255 - b) });
        m->getTriangleVertexes().push_back({ { base, base + 1, base + 2 } });
    }
    // All values are 2, above the level of 1, so no triangle is cut and no colour is interpolated.
    c.values.assign(m->getRawVertexes().size(), 2.0f);
    const IndexedMesh& out = trimmed(c, level(1));
    ASSERT_EQ(out.getVertexColors().size(), 768u);
    for (std::size_t i = 0; i < 768; ++i) {
        // Relies on the vertices keeping their order: i = 400 belongs to byte 133, with a blue of
        // 122.
        ASSERT_EQ(out.getVertexColors()[i].r, i / 3) << i;
        ASSERT_EQ(out.getVertexColors()[i].b, 255 - i / 3) << i;
    }
}

TEST(TrimByDensityTest, LevelCuts)
{
    // Values at or below the level count as below: nothing is left, and the vectors that existed
    // are emptied rather than left stale.
    {
        auto c = square_pair({ 0.5f, 0.5f, 0.1f, 0.0f });
        const IndexedMesh& out = trimmed(c, level(0.5f));
        EXPECT_TRUE(out.getRawVertexes().empty());
        EXPECT_TRUE(out.getTriangleVertexes().empty());
        EXPECT_TRUE(out.getRawNormals().empty());
        EXPECT_TRUE(out.getVertexColors().empty());
    }
    // One corner above: a triangle with two cut vertices at the interpolated places.
    {
        auto c = square_pair({ 0.0f, 0.0f, 1.0f, 0.0f });
        auto& m = *c.meshes->mesh(0);
        m.getTriangleVertexes().resize(1);
        const IndexedMesh& out = trimmed(c, level(0.25f));
        ASSERT_EQ(out.getTriangleVertexes().size(), 1u);
        ASSERT_EQ(out.getRawVertexes().size(), 3u);
        // The cuts lie at (1 - 0.25) / (1 - 0) = 0.75 of the way from vertex 2, so the triangle
        // shrinks by 0.75 in both directions, to an area of 0.28125.
        EXPECT_NEAR(area_of(out), 0.5 * 0.75 * 0.75, 1e-6);
        EXPECT_EQ(out.getRawNormals().size(), 3u);
        ASSERT_EQ(out.getVertexColors().size(), 3u);
        // The cut on the edge 2 -> 0 lies at t = 0.75 from vertex 2: colour 70 + 0.75 x (10 - 70).
        bool found = false;
        for (const auto& col : out.getVertexColors())
            found = found || col.r == 25;
        // Vertex 2 itself has red 70 and the other cut lies near 47, so 25 can come only from the
        // edge 2 -> 0.
        EXPECT_TRUE(found);
    }
    // Two corners above: a quadrilateral split by its smaller squared areas.
    {
        auto c = square_pair({ 1.0f, 1.0f, 0.0f, 0.0f });
        c.meshes->mesh(0)->getTriangleVertexes().resize(1);
        const IndexedMesh& out = trimmed(c, level(0.5f));
        EXPECT_EQ(out.getTriangleVertexes().size(), 2u);
        EXPECT_EQ(out.getRawVertexes().size(), 4u);
        // The cuts halve both edges at vertex 2, which removes a corner of a quarter of the area,
        // 0.125 of 0.5.
        EXPECT_NEAR(area_of(out), 0.5 - 0.125, 1e-6);
    }
}

TEST(TrimByDensityTest, NeighboursShareCutVerticesAndJoinComponents)
{
    // The level line x = 0.5 crosses the diagonal that both triangles share.
    auto c = square_pair({ 1.0f, 0.0f, 0.0f, 1.0f });
    auto p = level(0.5f);
    // Left of the line, the lower triangle contributes 0.125 and the upper one 0.375. If the two
    // pieces were not joined through the shared cut vertex, 0.125 would fall below the limit of
    // 0.3 and change sides.
    p.island_area_ratio = 0.3f;
    const IndexedMesh& out = trimmed(c, p);
    // Kept corners 0 and 3, cut vertices on the edges 0-1, 0-2 (shared) and 2-3.
    EXPECT_EQ(out.getRawVertexes().size(), 5u);
    EXPECT_NEAR(area_of(out), 0.5, 1e-6);
    // Joined, each side is half the area, above the island limit: nothing changes sides.
    for (const auto& v : out.getRawVertexes())
        EXPECT_LE(v.x(), 0.5f + 1e-6f);
}

TEST(TrimByDensityTest, IslandsChangeSides)
{
    // Both sides of the cut are half the area; with a limit above that, both swap.
    auto c = square_pair({ 1.0f, 0.0f, 0.0f, 1.0f });
    auto p = level(0.5f);
    // Each half has a share of 0.5, below 0.6, so the kept half is dropped and the dropped one is
    // kept.
    p.island_area_ratio = 0.6f;
    const IndexedMesh& out = trimmed(c, p);
    EXPECT_NEAR(area_of(out), 0.5, 1e-6);
    // The area is 0.5 with or without the swap; the x positions show that the right half is now
    // the one kept.
    for (const auto& v : out.getRawVertexes())
        EXPECT_GE(v.x(), 0.5f - 1e-6f);
}

// Runs the same triangle with and without a smoothing pass, so that the area shows whether the
// smoothed values reached the cut.
TEST(TrimByDensityTest, SmoothingRunsBeforeTheCut)
{
    // (0, 0, 3) averaged with the neighbours gives 1 everywhere: the triangle stays whole.
    for (const int passes : { 0, 1 }) {
        auto c = square_pair({ 0.0f, 0.0f, 3.0f, 0.0f });
        c.meshes->mesh(0)->getTriangleVertexes().resize(1);
        auto p = level(0.5f);
        p.smoothing_iterations = passes;
        const IndexedMesh& out = trimmed(c, p);
        ASSERT_EQ(out.getTriangleVertexes().size(), 1u);
        // Without smoothing the cuts lie at (3 - 0.5) / 3 = 5/6 from vertex 2, leaving an area of
        // about 0.347. After one pass all three values are (0 + 0 + 3) / 3 = 1, above 0.5, and the
        // full 0.5 remains.
        EXPECT_NEAR(area_of(out), passes ? 0.5 : 0.5 * (5.0 / 6.0) * (5.0 / 6.0), 1e-6) << passes;
    }
}
