/*
 * Runs the grid mesher on small planar clouds built in memory and checks the mesh, its texture
 * coordinates and the TIFF written beside the scan. Position and colour of each point follow from
 * its column and row, so the expected values can be worked out by hand. One parameters object is
 * changed between calls on the same mesher. It carries a raw grid pointer, so the grid has to
 * outlive the calls that use it.
 */
#include <zk_algorithms/meshing/multires_grid_meshing.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Thread.h>
#include <W5Core/TriangleMeshes.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Planar grid in a folder, point (c, r) at (c, -r, 1) with the colour (10 c, 10 r, 200).
std::unique_ptr<GridPointCloud> coloured_grid(int w, int h, const QString& folder, const QString& layer_name)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(w, h);
    // The texture file is expected in this folder, named from the base name and the layer:
    // scan.xml with layer rgb gives scan-rgb.tif.
    grid->setFilePath(folder + "/scan.xml");
    float* p = grid->points();
    auto layer = std::make_unique<ColorType>(layer_name, "3b");
    layer->allocateData(std::uint32_t(w * h));
    auto* v = static_cast<unsigned char*>(layer->readData());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const std::size_t i = std::size_t(r) * w + c;
            p[3 * i] = float(c);
            p[3 * i + 1] = float(-r);
            p[3 * i + 2] = 1.0f;
            // The byte holds 10 c up to column 25 (250); a wider or higher grid would wrap and
            // colours would repeat.
            v[3 * i] = static_cast<unsigned char>(10 * c);
            v[3 * i + 1] = static_cast<unsigned char>(10 * r);
            v[3 * i + 2] = 200;
        }
    // release() gives up ownership to the grid, so the layer must be filled through v before this
    // point.
    grid->addColor(layer.release());
    grid->recompute_num_valid_points();
    return grid;
}

} // namespace

TEST(MultiresGridMeshingTest, TexturedPlanarGrid)
{
    QTemporaryDir dir;
    // 17 x 9 points make 16 x 8 cells, which blocks of 2^3 = 8 cells a side cover exactly, two
    // next to each other.
    auto grid = coloured_grid(17, 9, dir.path(), "rgb");
    zk::meshing::multires_grid_meshing mesher;
    zk::meshing::multires_grid_meshing::parameters p;
    p.grid = grid.get();
    p.file_path = "/tmp/mesh.rtm";
    p.max_level = 3;
    p.max_error = 1e-4;
    p.textured = true;
    std::unique_ptr<TriangleMeshes> meshes(mesher.process(p));
    ASSERT_TRUE(meshes);
    EXPECT_EQ(meshes->getFilePath(), "/tmp/mesh.rtm");
    const IndexedMesh& m = *meshes->mesh(0);
    EXPECT_EQ(m.objectName(), "GridMesh");
    EXPECT_TRUE(m.m_flags.hasTexture);
    // Two blocks of 8 x 8 cells, two triangles each; only their corners become vertices.
    ASSERT_EQ(m.getTriangleVertexes().size(), 4u);
    // Corners lie at columns 0, 8, 16 and rows 0, 8: 3 x 2 = 6, with the middle pair shared by
    // both blocks.
    ASSERT_EQ(m.getRawVertexes().size(), 6u);
    // First use order: the first triangle is the upper-left half (TL, BL, TR) of the first block.
    const Eigen::Vector3f first[3] = { { 0, 0, 1 }, { 0, -8, 1 }, { 8, 0, 1 } };
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(double((m.getRawVertexes()[k] - first[k]).norm()), 0.0, 1e-6) << k;
    ASSERT_EQ(m.getTextureCoordinates().size(), 6u);
    // Coordinates aim at pixel centres, hence the added 0.5, and y runs upwards, so row 0 sits
    // near 1. Vertex 2 is at column 8, giving 8.5 / 17.
    EXPECT_NEAR(m.getTextureCoordinates()[0].x(), 0.5 / 17, 1e-7);
    EXPECT_NEAR(m.getTextureCoordinates()[0].y(), 1 - 0.5 / 9, 1e-7);
    EXPECT_NEAR(m.getTextureCoordinates()[2].x(), 8.5 / 17, 1e-7);
    EXPECT_EQ(m.getVertexColors()[2].r, 80);
    EXPECT_EQ(m.getVertexColors()[1].g, 80);

    const QString tif = dir.filePath("scan-rgb.tif");
    EXPECT_EQ(m.getTexturePath(), tif);
    QImage image(tif);
    ASSERT_FALSE(image.isNull()) << tif.toStdString();
    ASSERT_EQ(image.width(), 17);
    ASSERT_EQ(image.height(), 9);
    // Column 3, row 5 must read (30, 50, 200); a flipped or transposed image would give other
    // values.
    const QRgb px = image.pixel(3, 5);
    EXPECT_EQ(qRed(px), 30);
    EXPECT_EQ(qGreen(px), 50);
    EXPECT_EQ(qBlue(px), 200);

    // The second call's parameters replace the first's.
    p.textured = false;
    std::unique_ptr<TriangleMeshes> plain(mesher.process(p));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->mesh(0)->getTextureCoordinates().empty());
    EXPECT_FALSE(plain->mesh(0)->m_flags.hasTexture);
}

TEST(MultiresGridMeshingTest, RefusalsAndAContainedTextureName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("scans"));
    const QString folder = dir.filePath("scans");
    zk::meshing::multires_grid_meshing mesher;
    zk::meshing::multires_grid_meshing::parameters p;
    EXPECT_EQ(mesher.process(p), nullptr);

    // Joined to the folder unchanged, this layer name would lead up into dir.path(), which is why
    // both folders are listed below.
    auto grid = coloured_grid(9, 9, folder, "../x");
    p.grid = grid.get();
    p.color_index = 1;
    EXPECT_EQ(mesher.process(p), nullptr); // no such layer

    p.color_index = 0;
    p.textured = true;
    std::unique_ptr<TriangleMeshes> meshes(mesher.process(p));
    ASSERT_TRUE(meshes);
    EXPECT_TRUE(QDir(dir.path()).entryList({ "*.tif" }, QDir::Files).isEmpty());
    const QStringList written = QDir(folder).entryList({ "*.tif" }, QDir::Files);
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(QFileInfo(meshes->mesh(0)->getTexturePath()).absolutePath(), QFileInfo(folder).absoluteFilePath());

    // A cancel request is honoured after the triangulation: no mesh.
    W5Thread thread;
    thread.cancelProcess();
    zk::meshing::multires_grid_meshing canceled(&thread);
    p.textured = false;
    EXPECT_EQ(canceled.process(p), nullptr);
}
