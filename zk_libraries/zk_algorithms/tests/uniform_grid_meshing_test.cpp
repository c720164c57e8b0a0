/*
 * Checks how uniform_grid_meshing turns a grid point cloud into a triangle mesh: vertex and
 * triangle counts, turning direction, colours, and the inputs that give no triangles or no result
 * at all. The input comes from planar_grid, which computes coordinates and colours from column and
 * row, so the expected values follow from a point's index. mesh_grid runs a mesher with a fixed
 * path and flag where only geometry or refusal matters; the first test calls process itself
 * because it also compares the path and the model view.
 */
#include <zk_algorithms/meshing/uniform_grid_meshing.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// A planar grid, point (c, r) at (c, -r, 0), with a colour layer of (c, r, 7).
std::unique_ptr<GridPointCloud> planar_grid(int w, int h)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->setName("scan A");
    grid->resize(w, h);
    float* p = grid->points();
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const std::size_t i = std::size_t(r) * w + c;
            p[3 * i] = float(c);
            // Rows run towards negative y, so the first row is on top when seen from +z, and a
            // triangle turned counter-clockwise in that view has a normal with positive z.
            p[3 * i + 1] = float(-r);
            p[3 * i + 2] = 0.0f;
        }
    auto layer = std::make_unique<ColorType>("rgb", "3b");
    layer->allocateData(grid->getNumPoints());
    auto* v = static_cast<unsigned char*>(layer->readData());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const std::size_t i = std::size_t(r) * w + c;
            v[3 * i] = static_cast<unsigned char>(c);
            v[3 * i + 1] = static_cast<unsigned char>(r);
            v[3 * i + 2] = 7;
        }
    // release() ends the unique_ptr's hold, so the layer is not deleted on return while the grid
    // still refers to it.
    grid->addColor(layer.release());
    // The coordinates were written through the raw pointer, so the count is brought up to date
    // after the last of them.
    grid->recompute_num_valid_points();
    return grid;
}

std::unique_ptr<TriangleMeshes> mesh_grid(GridPointCloud& grid, std::optional<int> colour = std::nullopt)
{
    zk::meshing::uniform_grid_meshing mesher;
    // The raw result is owned by the caller from here on. A null result becomes an empty
    // unique_ptr, which the tests read as a refusal.
    return std::unique_ptr<TriangleMeshes>(mesher.process(&grid, colour, "/tmp/none.rtm", false));
}

} // namespace

TEST(UniformGridMeshingTest, FullGridGivesTwoTurnedAlikeTrianglesPerCell)
{
    auto grid = planar_grid(5, 4);
    // A translated model view differs from identity, so the comparison below shows that it was
    // really carried over to the mesh.
    grid->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(3, 4, 5))));
    zk::meshing::uniform_grid_meshing mesher;
    std::unique_ptr<TriangleMeshes> meshes(mesher.process(grid.get(), 0, "/tmp/x.rtm", true));
    ASSERT_TRUE(meshes);
    ASSERT_EQ(meshes->getNumMeshes(), 1);
    EXPECT_EQ(meshes->name(), "scan A");
    EXPECT_EQ(meshes->getFilePath(), "/tmp/x.rtm");
    EXPECT_TRUE(meshes->getModelView() == grid->getModelView());
    const IndexedMesh& m = *meshes->mesh(0);
    EXPECT_EQ(m.objectName(), "GridMesh");
    EXPECT_TRUE(m.m_flags.hasVertexColors);
    EXPECT_FALSE(m.m_flags.hasNormals);
    EXPECT_FALSE(m.m_flags.hasTexture);
    EXPECT_TRUE(m.getRawNormals().empty());
    ASSERT_EQ(m.getRawVertexes().size(), 20u);
    ASSERT_EQ(m.getTriangleVertexes().size(), 2u * 4 * 3);
    // Vertex 7 is column 2 of row 1, since 7 = 1 * 5 + 2, so its colour must be (2, 1, 7).
    EXPECT_EQ(m.getVertexColors()[7].r, 2);
    EXPECT_EQ(m.getVertexColors()[7].g, 1);
    EXPECT_EQ(m.getVertexColors()[7].b, 7);
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (const auto& t : m.getTriangleVertexes()) {
        const Eigen::Vector3f n = (m.getRawVertexes()[t[1]] - m.getRawVertexes()[t[0]])
                                      .cross(m.getRawVertexes()[t[2]] - m.getRawVertexes()[t[0]]);
        EXPECT_GT(n.z(), 0.0f);
        for (int k = 0; k < 3; ++k)
            ++directed[{ t[k], t[(k + 1) % 3] }];
    }
    // Every directed edge once: an interior edge is walked once each way by its two triangles.
    int interior = 0;
    // A border edge has no reverse in the map. The 24 triangles give 72 directed edges, 14 of them
    // on the border, so 58 have a reverse; each inner edge is met from both sides, and halving
    // gives 8 + 9 + 12 = 29.
    for (const auto& [e, count] : directed) {
        EXPECT_EQ(count, 1);
        interior += directed.count({ e.second, e.first }) ? 1 : 0;
    }
    EXPECT_EQ(interior / 2, 4 * 2 + 3 * 3 + 4 * 3); // horizontal + vertical + diagonal inner edges
}

// A full cell is split along TL-BR, three corners leave one triangle, and two or fewer leave none.
// Triangles are compared corner by corner, so the starting corner counts as well as the turning
// direction.
TEST(UniformGridMeshingTest, CellTable)
{
    // Corner order TL, TR, BL, BR = points 0, 1, 2, 3 of a 2 x 2 grid.
    const struct
    {
        bool corner[4];
        std::vector<std::array<std::uint32_t, 3>> triangles; // in point indices
    } rows[] = {
        { { true, true, true, true }, { { 0, 3, 1 }, { 0, 2, 3 } } },
        { { true, true, true, false }, { { 0, 2, 1 } } },
        { { true, true, false, true }, { { 0, 3, 1 } } },
        { { true, false, true, true }, { { 0, 2, 3 } } },
        { { false, true, true, true }, { { 1, 2, 3 } } },
        { { true, true, false, false }, {} },
        { { false, false, true, true }, {} },
        { { true, false, false, true }, {} },
        { { false, false, false, false }, {} },
    };
    for (const auto& row : rows) {
        auto grid = planar_grid(2, 2);
        for (std::uint32_t i = 0; i < 4; ++i)
            if (!row.corner[i])
                grid->setPointStatus(i, Model::NOT_MESHABLE);
        auto meshes = mesh_grid(*grid);
        ASSERT_TRUE(meshes);
        const IndexedMesh& m = *meshes->mesh(0);
        // Left-out points get no vertex, so vertex numbers are packed and point_of leads back to
        // point indices. Without TL it is {1, 2, 3}, and the triangle stored as 0, 1, 2 stands for
        // points 1, 2, 3.
        std::vector<std::uint32_t> point_of;
        for (std::uint32_t i = 0; i < 4; ++i)
            if (row.corner[i])
                point_of.push_back(i);
        ASSERT_EQ(m.getRawVertexes().size(), point_of.size());
        ASSERT_EQ(m.getTriangleVertexes().size(), row.triangles.size());
        for (std::size_t t = 0; t < row.triangles.size(); ++t)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(point_of[m.getTriangleVertexes()[t][k]], row.triangles[t][k]);
        for (const auto& c : m.getVertexColors())
            EXPECT_TRUE(c.r == 255 && c.g == 0 && c.b == 0); // red without a layer
    }
}

TEST(UniformGridMeshingTest, DegenerateGridsAndBadLayers)
{
    // A single row or column has no cell, so the six points become vertices but form no triangle.
    for (const auto& [w, h] : { std::pair { 1, 6 }, std::pair { 6, 1 } }) {
        auto grid = planar_grid(w, h);
        auto meshes = mesh_grid(*grid, 0);
        ASSERT_TRUE(meshes);
        EXPECT_EQ(meshes->mesh(0)->getRawVertexes().size(), 6u);
        EXPECT_TRUE(meshes->mesh(0)->getTriangleVertexes().empty());
    }
    auto hidden = planar_grid(3, 3);
    hidden->setAllPointStatus(Model::NOT_MESHABLE);
    // A grid with no meshable point is not a failure: the result holds a mesh without vertices,
    // unlike the null for a bad layer below.
    auto empty = mesh_grid(*hidden);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->mesh(0)->getRawVertexes().empty());
    EXPECT_TRUE(empty->mesh(0)->getTriangleVertexes().empty());

    auto grid = planar_grid(3, 3);
    // The only colour layer has index 0, so 1 is just past the end and -1 before the start. Both
    // must give null, not the red used when no layer is asked for.
    EXPECT_FALSE(mesh_grid(*grid, 1));
    EXPECT_FALSE(mesh_grid(*grid, -1));
}
