/*
 * Checks that several mesh models merge into one with the right names, poses, normals and log
 * messages, and that an input which cannot be loaded is left out and reported. The models are
 * built in memory by a helper, and a log capture created before the merge counts the messages by
 * text and level.
 */
#include "log_capture.hpp"

#include <zk_algorithms/meshing/triangle_clusterer.hpp>

#include <W5Core/Pose.h>
#include <W5Core/TriangleMeshes.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>

namespace {

// Sets a path without writing a file; its base name becomes the prefix of the merged names. The
// geometry is already in memory.
std::unique_ptr<TriangleMeshes> two_part_mesh(const QString& path)
{
    auto meshes = std::make_unique<TriangleMeshes>();
    meshes->setFilePath(path);
    for (const char* name : { "roof", "wall" }) {
        IndexedMesh* m = meshes->addMesh(name);
        m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
        m->getTriangleVertexes() = { { { 0, 1, 2 } } };
        m->getRawNormals().assign(3, Eigen::Vector3f(9, 9, 9)); // not to be carried over
        m->setTransform(Eigen::Affine3d(Eigen::Translation3d(0, 0, 5)));
    }
    return meshes;
}

} // namespace

TEST(TriangleClustererTest, MergesSubMeshesUnderTheirGlobalPoses)
{
    QTemporaryDir dir;
    // Equal file names in different folders, so the merged names repeat: four sub-meshes are
    // expected, not two.
    auto a = two_part_mesh(dir.filePath("a/part.rtm"));
    auto b = two_part_mesh(dir.filePath("b/part.rtm"));
    const Eigen::Affine3d pose = Eigen::Translation3d(1, 2, 3) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ());
    a->setModelView(zk::Pose(pose));
    zk::algorithms::testing::log_capture log;
    zk::meshing::triangle_clusterer clusterer;
    // The null entry is skipped without a warning, and the caller owns the model that comes back.
    std::unique_ptr<TriangleMeshes> merged(clusterer.aggregate({ a.get(), nullptr, b.get() }));
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->getNumMeshes(), 4);
    const char* names[] = { "part - roof", "part - wall", "part - roof", "part - wall" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(merged->mesh(i)->objectName(), names[i]);
    // The merged sub-mesh carries the whole placement in its own transform. The rotation about z
    // leaves the offset (0, 0, 5) alone, so the translation is (1, 2, 3) + (0, 0, 5) = (1, 2, 8).
    const Eigen::Affine3d expected = a->getModelView().getGlobalViewMatrix() * a->mesh(0)->getTransform();
    const Eigen::Affine3d got = merged->mesh(0)->getTransform();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got.matrix()(r, c), expected.matrix()(r, c), 1e-12);
    // The source normals (9, 9, 9) have a length of about 15.6, so unit length shows they were not
    // taken over.
    for (const auto& n : merged->mesh(1)->getRawNormals())
        EXPECT_NEAR(double(n.norm()), 1.0, 1e-5);
    EXPECT_EQ(log.count("Aggregation completed correctly.", 4), 1u);
    EXPECT_EQ(log.count("Aggregation completed correctly.", 64), 1u);

    // An empty list still gives a model, with no sub-meshes, and counts as a success: the message
    // total rises to 2.
    std::unique_ptr<TriangleMeshes> empty(clusterer.aggregate({}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getNumMeshes(), 0);
    EXPECT_EQ(log.count("Aggregation completed correctly.", 4), 2u);
}

TEST(TriangleClustererTest, InputsThatDoNotLoadAreReported)
{
    QTemporaryDir dir;
    const QString broken = dir.filePath("broken.rtm");
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("no mesh here");
    }
    // Has a path but no sub-meshes, so its content would have to come from the broken file.
    TriangleMeshes unreadable;
    unreadable.setFilePath(broken);
    auto good = two_part_mesh(dir.filePath("good.rtm"));
    zk::algorithms::testing::log_capture log;
    zk::meshing::triangle_clusterer clusterer;
    std::unique_ptr<TriangleMeshes> merged(clusterer.aggregate({ &unreadable, good.get() }));
    ASSERT_TRUE(merged);
    // Both come from the good model; one bad input does not stop the merge.
    EXPECT_EQ(merged->getNumMeshes(), 2);
    const std::string warning = "The mesh " + broken.toStdString() + " could not be loaded and is left out.";
    EXPECT_EQ(log.count(warning, 8), 1u);
    EXPECT_EQ(log.count(warning, 128), 1u);
    EXPECT_EQ(log.count("Aggregation completed without 1 mesh(es) that could not be loaded.", 8), 1u);
    // The success message must not appear next to the one that counts the failures.
    EXPECT_EQ(log.count("Aggregation completed correctly.", 4), 0u);
}
