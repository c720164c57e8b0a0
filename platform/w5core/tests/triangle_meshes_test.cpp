/*
 * Triangle meshes are built in code, saved as a description with a folder of array files, reopened
 * through the object factory and compared value by value. Opening reads the description alone, and
 * load() then fills the arrays, so damage can show at either step. The tests edit arrays through
 * references and must mark the model as modified before saving again. Further tests compare built
 * primitives with their analytic area and shape, and carry a PLY file through import, save and
 * reopening.
 */
#include <W5Core/ObjectFactory.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/TriangleMeshes.h>

#include "../src/ArrayIO.h"
#include "log_capture.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Three sub-meshes: normals and colours; coordinates and a texture inside the folder; a bare one with
// a transform. The model has a pose with a global reference.
std::unique_ptr<TriangleMeshes> make_three_meshes(const QString& folder)
{
    // A rotation by 0.4 radians fills the matrix with values that have no short decimal form, so
    // the exact comparison after reopening also shows lost digits.
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.linear() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(3.0, -1.0, 0.5);
    auto meshes = std::make_unique<TriangleMeshes>(zk::Pose(pose, OffsetReference(600000.0, 5100000.0, 200.0)));
    meshes->setName(QStringLiteral("Three"));
    // The sub-meshes get 20, 30 and 40 vertices and so 18, 28 and 38 triangles. Different sizes
    // make a mix-up between them visible.
    for (int m = 0; m < 3; ++m) {
        IndexedMesh* mesh = meshes->addMesh(QStringLiteral("part %1").arg(m));
        const int n = 20 + 10 * m;
        // For i = 5 and m = 1 the vertex is (5, 4.25, 2), as 25 % 7 is 4 and the sub-mesh adds
        // 0.25.
        for (int i = 0; i < n; ++i)
            mesh->getRawVertexes().emplace_back(float(i), float(i * i % 7) + 0.25f * m, float(i % 3));
        // Each run of three consecutive vertices forms a triangle, which gives n - 2 of them.
        for (int i = 0; i + 2 < n; ++i)
            mesh->getTriangleVertexes().push_back({ { std::uint32_t(i), std::uint32_t(i + 1), std::uint32_t(i + 2) } });
        if (m == 0) {
            mesh->computeNormals();
            // With 20 vertices the largest doubled value is 38, so no colour byte wraps. The three
            // channels differ, which would show a swapped order.
            for (int i = 0; i < n; ++i)
                mesh->getVertexColors().push_back({ std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(255 - i) });
            // The colours go straight into the array, so the flag that announces them is set by
            // hand.
            mesh->m_flags.hasVertexColors = true;
        } else if (m == 1) {
            for (int i = 0; i < n; ++i)
                mesh->getTextureCoordinates().emplace_back(0.01f * i, 1.0f - 0.01f * i);
            // The path is absolute here and lies below the folder the model is saved in, which is
            // what lets it be stored relative. No image is written there, as only the path is
            // tested.
            mesh->setTexturePath(folder + QStringLiteral("/textures/wall.png"));
            mesh->m_flags.hasTexture = true;
            mesh->setColor(Eigen::Vector4f(0.1f, 0.2f, 0.3f, 0.75f));
        } else {
            Eigen::Affine3d t = Eigen::Affine3d::Identity();
            t.translation() = Eigen::Vector3d(10.0, 0.0, -2.0);
            t.linear() = Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
            // Only this sub-mesh has a transform of its own, the other two keep the one they were
            // created with.
            mesh->setTransform(t);
        }
    }
    // The vertices were added through references, so the box is computed once all of them are in
    // place.
    meshes->computeBoundingBox();
    return meshes;
}

// Values are compared exactly, without a tolerance, since saving must not change a bit of them. A
// failed ASSERT leaves this helper only, and the caller goes on with the next sub-mesh.
void expect_same_mesh(const IndexedMesh& a, const IndexedMesh& b)
{
    EXPECT_EQ(a.objectName(), b.objectName());
    EXPECT_EQ(a.m_flags.hasTexture, b.m_flags.hasTexture);
    EXPECT_EQ(a.m_flags.hasVertexColors, b.m_flags.hasVertexColors);
    EXPECT_EQ(a.m_flags.hasNormals, b.m_flags.hasNormals);
    EXPECT_EQ(a.getTexturePath(), b.getTexturePath());
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(a.getColor()[k], b.getColor()[k]);
    // Both matrices have the same storage order, so the 16 raw values can be compared one by one.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(a.getTransform().matrix().data()[k], b.getTransform().matrix().data()[k]);
    // The sizes are asserted before the loops, which index both sides with the length of the
    // first.
    ASSERT_EQ(a.getRawVertexes().size(), b.getRawVertexes().size());
    ASSERT_EQ(a.getTriangleVertexes().size(), b.getTriangleVertexes().size());
    ASSERT_EQ(a.getRawNormals().size(), b.getRawNormals().size());
    ASSERT_EQ(a.getVertexColors().size(), b.getVertexColors().size());
    ASSERT_EQ(a.getTextureCoordinates().size(), b.getTextureCoordinates().size());
    // ASSERT inside the loops stops at the first difference instead of reporting thousands.
    for (std::size_t i = 0; i < a.getRawVertexes().size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(a.getRawVertexes()[i][k], b.getRawVertexes()[i][k]);
    for (std::size_t i = 0; i < a.getTriangleVertexes().size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(a.getTriangleVertexes()[i][k], b.getTriangleVertexes()[i][k]);
    for (std::size_t i = 0; i < a.getRawNormals().size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(a.getRawNormals()[i][k], b.getRawNormals()[i][k]);
    for (std::size_t i = 0; i < a.getVertexColors().size(); ++i)
        ASSERT_TRUE(a.getVertexColors()[i].r == b.getVertexColors()[i].r
            && a.getVertexColors()[i].g == b.getVertexColors()[i].g
            && a.getVertexColors()[i].b == b.getVertexColors()[i].b);
    for (std::size_t i = 0; i < a.getTextureCoordinates().size(); ++i)
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(a.getTextureCoordinates()[i][k], b.getTextureCoordinates()[i][k]);
}

void expect_same_meshes(const TriangleMeshes& a, const TriangleMeshes& b)
{
    EXPECT_EQ(a.name(), b.name());
    EXPECT_TRUE(a.getModelView() == b.getModelView());
    // With unequal counts the loop would ask b for a sub-mesh it does not have.
    ASSERT_EQ(a.getNumMeshes(), b.getNumMeshes());
    for (int m = 0; m < a.getNumMeshes(); ++m)
        expect_same_mesh(*a.mesh(m), *b.mesh(m));
}

// Returns null both when the factory gives no object and when the object is of another class. The
// arrays are not loaded yet, so callers that need them must call load().
std::unique_ptr<TriangleMeshes> open_meshes(const QString& path)
{
    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(path));
    auto* meshes = qobject_cast<TriangleMeshes*>(object.get());
    if (!meshes)
        return nullptr;
    // Ownership moves only after the cast has succeeded. In the failing case the first pointer
    // still deletes the object, and here releasing it prevents a second delete.
    object.release();
    return std::unique_ptr<TriangleMeshes>(meshes);
}

// For "/tmp/three.rtm" this lists the files in "/tmp/three_data", sorted by name. A folder that
// does not exist gives an empty list.
QStringList data_files(const QString& rtm)
{
    QFileInfo info(rtm);
    return QDir(info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_data"))
        .entryList(QDir::Files, QDir::Name);
}

// Replaces each occurrence of the pattern, not just the first one.
void rewrite(const QString& path, const QByteArray& from, const QByteArray& to)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray content = f.readAll();
    f.close();
    // A pattern that is absent would leave the file whole, and the damage test would then prove
    // nothing.
    ASSERT_TRUE(content.contains(from)) << from.toStdString();
    content.replace(from, to);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file object closes at the end of the function, so the new content is on disk before the
    // caller opens it again.
    f.write(content);
}

} // namespace

TEST(TriangleMeshesTest, ThreeSubMeshesReopenEqualAndLoadLazily)
{
    QTemporaryDir dir;
    auto meshes = make_three_meshes(dir.path());
    const QString path = dir.filePath(QStringLiteral("three.rtm"));
    // The path must be set before save(), which takes no path of its own.
    meshes->setFilePath(path);
    ASSERT_TRUE(meshes->save());

    auto read = open_meshes(path);
    ASSERT_NE(read, nullptr);
    // The description alone gives names, counts and the box.
    EXPECT_EQ(read->getStatus(), Model::Unloaded);
    EXPECT_EQ(read->getNumMeshes(), 3);
    EXPECT_EQ(read->getNumVertices(), meshes->getNumVertices());
    EXPECT_EQ(read->getNumTriangles(), meshes->getNumTriangles());
    EXPECT_EQ(read->getNumVertices(), 20u + 30u + 40u);
    EXPECT_TRUE(read->getLocalBoundingBox().isApprox(meshes->getLocalBoundingBox()));
    EXPECT_EQ(read->mesh(1)->objectName(), QStringLiteral("part 1"));
    // The pointer is taken before loading so that the check after it can show that the sub-mesh
    // object was not replaced.
    IndexedMesh* held = read->mesh(2);
    ASSERT_TRUE(read->load());
    EXPECT_EQ(read->mesh(2), held); // loading fills the sub-meshes callers hold
    expect_same_meshes(*meshes, *read);
    EXPECT_TRUE(read->validTriangleNormals()); // triangle normals come back on load
    // The area is a floating-point sum, so it gets a tolerance where the stored values do not.
    EXPECT_NEAR(read->computeArea(), meshes->computeArea(), 1e-9);

    // The texture inside the folder is stored relative to the description.
    QFile description(path);
    ASSERT_TRUE(description.open(QIODevice::ReadOnly));
    EXPECT_TRUE(description.readAll().contains("texture=\"textures/wall.png\""));

    read->unload();
    EXPECT_EQ(read->getStatus(), Model::Unloaded);
    // Unloading empties the arrays but keeps the counts, so the model can still describe itself.
    EXPECT_TRUE(read->mesh(0)->getRawVertexes().empty());
    EXPECT_EQ(read->getNumTriangles(), meshes->getNumTriangles());
}

TEST(TriangleMeshesTest, SaveRewritesOnlyChangedArraysAndFailedSavesKeepTheOldVersion)
{
    QTemporaryDir dir;
    auto meshes = make_three_meshes(dir.path());
    const QString path = dir.filePath(QStringLiteral("m.rtm"));
    meshes->setFilePath(path);
    ASSERT_TRUE(meshes->save());
    const QStringList first = data_files(path);
    // Nine files: six for the vertices and triangles of three sub-meshes, and one each for
    // normals, colours and texture coordinates.
    ASSERT_EQ(first.size(), 2 + 3 + 2 + 2); // vertices and triangles of each, normals, colours, coordinates

    auto read = open_meshes(path);
    ASSERT_TRUE(read && read->load());
    read->mesh(1)->getRawVertexes()[3].x() += 1.0f;
    // The edit above went through a reference that the model cannot observe, so it has to be told.
    // The mark covers the whole model, yet just the array that differs may get a new file.
    read->setModifiedBinaries();
    ASSERT_TRUE(read->save(false));
    const QStringList second = data_files(path);
    // A changed array is stored under a new name. The equal count shows that the file it replaces
    // is gone.
    ASSERT_EQ(second.size(), first.size());
    QStringList changed;
    for (const QString& f : second)
        if (!first.contains(f))
            changed << f;
    EXPECT_EQ(changed.size(), 1) << changed.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(changed.value(0).startsWith(QStringLiteral("mesh1_vertices"))) << changed.value(0).toStdString();

    // A save failing at any one file leaves the version before it whole.
    auto expected = open_meshes(path);
    // This copy is read from disk before the failing saves begin and is the reference for all of
    // them.
    ASSERT_TRUE(expected && expected->load());
    // Each round makes the save fail one write later: the first at write 1, the second at write 2.
    // When failAt exceeds the number of writes, nothing fails, the save succeeds and the loop
    // ends.
    for (int failAt = 1;; ++failAt) {
        int writes = 0;
        w5core_io::set_write_fault_hook([&](const QString&) { return ++writes == failAt; });
        // Array and name change in every round, so a failed save has both new data and a new
        // description that could wrongly reach the disk.
        read->mesh(0)->getRawVertexes()[0].y() += 1.0f;
        read->setName(QStringLiteral("renamed %1").arg(failAt));
        read->setModifiedBinaries();
        const bool saved = read->save(true);
        // The hook refers to the local counter, so it must be removed before this round ends,
        // whether the save succeeded or not.
        w5core_io::set_write_fault_hook({});
        if (saved) {
            // Succeeding only after round 5 means that failures at each of the first five writes
            // were tried.
            EXPECT_GT(failAt, 5);
            break;
        }
        auto after = open_meshes(path);
        ASSERT_TRUE(after && after->load()) << failAt;
        expect_same_meshes(*expected, *after);
        // A save that fails in every round would otherwise loop forever.
        ASSERT_LT(failAt, 50);
    }
}

TEST(TriangleMeshesTest, DamagedFilesFailCleanly)
{
    QTemporaryDir dir;
    w5test::log_capture log;
    // Most cases contradict or break the description, such as 21 vertices against an array of 20,
    // or 19 normals for 20 vertices. These must be refused when opening. A missing array file is
    // noticed only by load().
    const struct
    {
        const char* name;
        QByteArray from; // in the description, or the data file's first bytes with "data:" names
        QByteArray to;
        bool failsAtOpen;
    } cases[] = {
        { "wrong_count", "vertices=\"20\"", "vertices=\"21\"", true },
        { "forged_count", "count=\"20\"", "count=\"4000000000\"", true },
        { "bad_xml", "<Meshes", "<Meshes <", true },
        { "unknown_class", "class=\"TriangleMeshes\"", "class=\"TriangleSoup\"", true },
        { "bad_transform", "transform=\"1 0 0", "transform=\"nan 0 0", true },
        { "mismatched_normals", "normals=\"20\"", "normals=\"19\"", true },
        { "missing_data", "file=\"mesh0_vertices.1.arr\"", "file=\"nowhere.1.arr\"", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is built and saved anew under the name of the case, so that each file carries
        // one kind of damage.
        auto meshes = make_three_meshes(dir.path());
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".rtm"));
        meshes->setFilePath(path);
        ASSERT_TRUE(meshes->save());
        rewrite(path, c.from, c.to);
        auto read = open_meshes(path);
        if (c.failsAtOpen) {
            EXPECT_EQ(read, nullptr);
        } else {
            ASSERT_NE(read, nullptr);
            EXPECT_FALSE(read->load());
        }
    }

    // Truncated arrays and a triangle that names a vertex beyond the sub-mesh's.
    auto meshes = make_three_meshes(dir.path());
    // Sub-mesh 2 has vertices 0 to 39, so 40 is the first index out of range. The triangle was (5,
    // 6, 7) before.
    meshes->mesh(2)->getTriangleVertexes()[5][1] = 40;
    const QString path = dir.filePath(QStringLiteral("bad_index.rtm"));
    meshes->setFilePath(path);
    // Saving accepts the bad index. It is load() that has to refuse it, and the log then names the
    // triangle, the sub-mesh and its vertex count.
    ASSERT_TRUE(meshes->save());
    auto read = open_meshes(path);
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(read->load());
    EXPECT_FALSE(log.containing("triangle 5 of sub-mesh 2 refers to a vertex beyond its 40").empty());

    // Index 4 is in range again, which leaves the truncation below as the one reason for the load
    // to fail.
    meshes->mesh(2)->getTriangleVertexes()[5][1] = 4;
    meshes->setModifiedBinaries();
    ASSERT_TRUE(meshes->save(true));
    for (const QString& f : data_files(path)) {
        QFile file(dir.filePath(QStringLiteral("bad_index_data/") + f));
        // The description stays whole, so the model still opens, and the short arrays are found
        // when loading.
        ASSERT_TRUE(file.resize(file.size() / 2));
    }
    read = open_meshes(path);
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(read->load());
}

TEST(TriangleMeshesTest, BuiltPrimitivesHaveTheirAnalyticShape)
{
    std::unique_ptr<TriangleMeshes> sphere(TriangleMeshes::makeSphere(1.0, 5));
    ASSERT_EQ(sphere->getNumMeshes(), 1);
    // The 20 starting faces are split into four at each of 5 levels, and 4 to the power of 5 is
    // 1024.
    EXPECT_EQ(sphere->getNumTriangles(), 20u * 1024u);
    EXPECT_TRUE(sphere->validTriangleNormals());
    // Flat facets only approximate the sphere's area of about 12.566, hence a relative tolerance
    // of 5e-4.
    EXPECT_NEAR(sphere->computeArea(), 4.0 * M_PI, 4.0 * M_PI * 5e-4);
    const IndexedMesh& s = *sphere->mesh(0);
    // The largest angle, in degrees, between a vertex normal and the direction from the centre to
    // that vertex, which is the true normal of a sphere.
    double worst = 0.0;
    for (std::size_t i = 0; i < s.getRawVertexes().size(); ++i) {
        const double c = s.getRawNormals()[i].cast<double>().dot(s.getRawVertexes()[i].cast<double>().normalized());
        // Rounding can lift the cosine slightly above 1, where acos gives NaN. std::max would then
        // keep the old worst value and hide it, so the cosine is capped.
        worst = std::max(worst, std::acos(std::min(1.0, c)) * 180.0 / M_PI);
    }
    EXPECT_LT(worst, 1.0);

    // A closed cylinder: sides and caps of the inscribed 64-gon.
    std::unique_ptr<TriangleMeshes> cylinder(TriangleMeshes::makeCylinder(1.0, 1.0, 2.0, 64, true));
    // An edge of the 64-gon in a unit circle is about 0.0981 long. The sides add 64 * 0.0981 * 2,
    // about 12.561, and the two caps about 6.273.
    const double side = 2.0 * std::sin(M_PI / 64);
    EXPECT_NEAR(cylinder->computeArea(), 64 * side * 2.0 + 2 * 64 * 0.5 * std::sin(2 * M_PI / 64), 1e-5);
    EXPECT_TRUE(cylinder->getLocalBoundingBox().isApprox(
        Eigen::AlignedBox3d(Eigen::Vector3d(-1, -1, -1), Eigen::Vector3d(1, 1, 1)), 1e-6));
    // An open cone has no degenerate triangles: one per segment.
    std::unique_ptr<TriangleMeshes> cone(TriangleMeshes::makeCylinder(1.0, 0.0, 1.0, 32, false));
    // With a top radius of 0, the second triangle of each segment would collapse at the tip, so it
    // must be left out.
    EXPECT_EQ(cone->getNumTriangles(), 32u);
    for (std::uint32_t t = 0; t < 32; ++t)
        EXPECT_GT(cone->mesh(0)->getTransformedTriangleNormal(t).norm(), 0.99);

    // A degenerate triangle gets a zero normal and does not make the normals invalid.
    TriangleMeshes flat;
    IndexedMesh* m = flat.addMesh(QStringLiteral("flat"));
    // The first three vertices lie on one line, so triangle 0 has no area. Triangle 1 lies in the
    // plane z = 0 and runs counterclockwise, so its normal is (0, 0, 1).
    m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, { 0, 1, 0 } };
    m->getTriangleVertexes() = { { { 0, 1, 2 } }, { { 0, 1, 3 } } };
    // No triangle normals have been computed yet, which counts as invalid.
    EXPECT_FALSE(flat.validTriangleNormals());
    flat.computeNormals();
    EXPECT_TRUE(flat.validTriangleNormals());
    EXPECT_EQ(m->getTriangleNormals()[0].norm(), 0.0f);
    EXPECT_NEAR(m->getTriangleNormals()[1].z(), 1.0f, 1e-7);
    // The sub-mesh has vertices 0 to 3, so index 4 must make the normals invalid although they
    // were computed before.
    m->getTriangleVertexes()[1][2] = 4;
    EXPECT_FALSE(flat.validTriangleNormals());
}

TEST(TriangleMeshesTest, PlyFacesImportAsAMesh)
{
    QTemporaryDir dir;
    // A unit square cut along the diagonal from vertex 0 to vertex 2: two triangles of area 0.5
    // each, with one colour per vertex.
    const QByteArray ply = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                           "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                           "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
                           "0 0 0 255 0 0\n1 0 0 0 255 0\n1 1 0 0 0 255\n0 1 0 9 9 9\n3 0 1 2\n3 0 2 3\n";
    const QString path = dir.filePath(QStringLiteral("square.ply"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ply);
    // Closing flushes the text to disk before the filter reads the same path.
    f.close();
    auto read = PlyImportFilter::read(path);
    ASSERT_TRUE(read);
    const std::unique_ptr<TriangleMeshes> meshes = PlyImportFilter::meshesOf(*read);
    ASSERT_EQ(meshes->getNumMeshes(), 1);
    EXPECT_EQ(meshes->getNumTriangles(), 2u);
    EXPECT_NEAR(meshes->computeArea(), 1.0, 1e-12);
    EXPECT_TRUE(meshes->validTriangleNormals());
    // The fourth vertex has the colour 9 9 9, so this checks that the last row of the vertex list
    // arrived.
    EXPECT_EQ(meshes->mesh(0)->getVertexColors()[3].g, 9);
    // The name is taken from the file name without its extension.
    EXPECT_EQ(meshes->name(), QStringLiteral("square"));
    // It saves and reopens like any mesh.
    meshes->setFilePath(dir.filePath(QStringLiteral("square.rtm")));
    ASSERT_TRUE(meshes->save());
    auto reopened = open_meshes(dir.filePath(QStringLiteral("square.rtm")));
    ASSERT_TRUE(reopened && reopened->load());
    expect_same_meshes(*meshes, *reopened);
}
