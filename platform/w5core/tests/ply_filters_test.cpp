/*
 * Sends point clouds through PlyExportFilter and PlyImportFilter and checks that coordinates,
 * normals, colours, scalar layers, triangles and global references come back from ascii and binary
 * files. Round trips start from a generated cloud with deleted points and compare the result with
 * its drawable points in order, while other tests assemble headers and data by hand to cover
 * foreign layouts, damaged files and awkward property names. PlyImportFilter::read returns either
 * the content or an error text, so its result is tested before the cloud is used; importFile and
 * exportEntity report through callback handlers instead. Where Open3D is installed, a Python
 * script acts as a second reader and writer.
 */
#include <W5Core/CallbackHandlers.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include "log_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include <csignal>
#include <sys/resource.h>

namespace {

// One point in ten is deleted, so an export of this cloud holds 450 points.
constexpr std::uint32_t ply_test_points = 500;

// Points with normals, colours, a scalar layer with a blank in its name, and every tenth point deleted.
std::unique_ptr<UnstructuredPointCloud> make_ply_test_cloud(const OffsetReference& reference = {})
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(ply_test_points);
    cloud->setGlobalReference(reference);
    auto* normals = cloud->addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
    // Being added second gives this layer index 1, the number the options test passes as
    // "ColorIndex".
    auto* colours = cloud->addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
    auto* scalar = cloud->addColor(new ColorType(QStringLiteral("Scan angle"), QStringLiteral("1f")));
    // A fixed seed makes each call build the same points, so a failure can be repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-20.0f, 20.0f);
    float* p = cloud->points();
    auto* n = static_cast<float*>(normals->readData());
    auto* c = static_cast<std::uint8_t*>(colours->readData());
    auto* s = static_cast<float*>(scalar->readData());
    for (std::uint32_t i = 0; i < ply_test_points; ++i) {
        Eigen::Vector3f v(coord(rng), coord(rng), coord(rng));
        for (int k = 0; k < 3; ++k) {
            p[3 * i + k] = v[k];
            // The normal is the direction from the origin to the point, so it has unit length and
            // differs from point to point; a shifted or swapped normal would not go unnoticed.
            n[3 * i + k] = v.normalized()[k];
            // Point 1 gets 7, 98 and 189. The step between channels makes exchanged channels
            // visible, and the modulo keeps the value in a byte.
            c[3 * i + k] = static_cast<std::uint8_t>((i * 7 + k * 91) % 256);
        }
        // Multiples of a half are exact in a float, so the tests can compare them without a
        // tolerance.
        s[i] = 0.5f * static_cast<float>(i);
        // Deletes points 3, 13 and so on up to 493. From point 3 onwards the index in a written
        // file therefore differs from the index in the cloud.
        if (i % 10 == 3)
            cloud->setPointStatus(i, Model::PointStatus { 0x2 });
    }
    ImportCallbackHandler::standardUpcCleaning(cloud.get());
    return cloud;
}

// Replaces a file of the same name, so tests can use one name in a loop. The file is closed when
// the function returns, before the caller opens the path to read it.
QString write_bytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Reads the raw float64 values that the Python script dumps, in the byte order of the machine. The
// bytes are copied, since a byte array gives no promise of alignment for doubles. A file that
// cannot be opened yields an empty vector, which the callers' size checks report.
std::vector<double> read_doubles(const QString& path)
{
    const QByteArray bytes = read_bytes(path);
    std::vector<double> values(static_cast<std::size_t>(bytes.size()) / sizeof(double));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(double));
    return values;
}

// Null means that the cloud has no such layer, and the tests use this as their check for presence.
// The cast does not look at the type tag, so the caller has to know that the layer holds floats.
const float* layer_floats(const UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    return layer ? static_cast<const float*>(layer->readData()) : nullptr;
}

// The counterpart for layers of bytes, with the same meaning of null and the same unchecked cast.
const std::uint8_t* layer_bytes(const UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    return layer ? static_cast<const std::uint8_t*>(layer->readData()) : nullptr;
}

// Compares the drawable points of source with the points read back, in order.
void expect_same_drawable_points(const UnstructuredPointCloud& source, const UnstructuredPointCloud& read,
    bool normals, bool colours, double tolerance)
{
    // Maps a position in the file to an index in the source: with point 3 deleted, position 3
    // belongs to source point 4. The index k is used for what was read and i for the source
    // throughout.
    const std::vector<std::uint32_t>& kept = source.drawablePointIndexes();
    ASSERT_EQ(read.getNumPoints(), kept.size());
    const float* sn = layer_floats(source, layername::INCLINATION);
    const std::uint8_t* sc = layer_bytes(source, layername::COLOR);
    const float* rn = layer_floats(read, layername::INCLINATION);
    const std::uint8_t* rc = layer_bytes(read, layername::COLOR);
    // The flags demand absence as much as presence: with normals false, a file that brings back a
    // normal layer fails here. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(rn != nullptr, normals);
    ASSERT_EQ(rc != nullptr, colours);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::uint32_t i = kept[k];
        // Both sides are turned into global coordinates first, because the reader may choose a
        // reference other than the source's, and then the local values differ though the points
        // are the same.
        const Eigen::Vector3d expected
            = source.safeLocalToGlobal(Eigen::Vector3d(source.points()[3 * i], source.points()[3 * i + 1],
                source.points()[3 * i + 2]));
        const Eigen::Vector3d got = read.safeLocalToGlobal(
            Eigen::Vector3d(read.points()[3 * k], read.points()[3 * k + 1], read.points()[3 * k + 2]));
        for (int c = 0; c < 3; ++c) {
            // A tolerance of 0 asks for exact equality, which the exports of local floats are held
            // to.
            ASSERT_NEAR(got[c], expected[c], tolerance) << "point " << k;
            if (normals) {
                ASSERT_EQ(rn[3 * k + c], sn[3 * i + c]) << "normal " << k;
            }
            if (colours) {
                ASSERT_EQ(rc[3 * k + c], sc[3 * i + c]) << "colour " << k;
            }
        }
    }
}

bool open3d_available()
{
    // The static is filled once, so the slow import of the Python module is paid for by the first
    // caller only. An interpreter that is missing, crashes, fails to import or needs more than two
    // minutes counts as not available.
    static const bool available = [] {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), QStringLiteral("import open3d") });
        return python.waitForFinished(120000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    }();
    return available;
}

// Open3D as an independent reader and writer: "read <ply> <out>" dumps points, normals and colours
// (float64); "cloud <ply> <ascii|binary> <out>" and "mesh <ply> <ascii|binary> <out>" write a file and
// dump what they wrote (triangles as float64 too).
const char* open3d_script = R"(
import sys
import numpy as np
import open3d as o3d
mode, path = sys.argv[1], sys.argv[2]
def dump(out, name, array):
    np.ascontiguousarray(np.asarray(array, dtype=np.float64)).tofile(out + '.' + name)
if mode == 'read':
    pc = o3d.io.read_point_cloud(path, format='ply')
    out = sys.argv[3]
    dump(out, 'points', pc.points); dump(out, 'normals', pc.normals); dump(out, 'colors', pc.colors)
else:
    ascii, out = sys.argv[3] == 'ascii', sys.argv[4]
    rng = np.random.default_rng(5)
    if mode == 'cloud':
        pts = rng.uniform(-30.0, 30.0, (400, 3))
        nrm = pts / np.linalg.norm(pts, axis=1)[:, None]
        col = rng.integers(0, 256, (400, 3)) / 255.0
        pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
        pc.normals = o3d.utility.Vector3dVector(nrm)
        pc.colors = o3d.utility.Vector3dVector(col)
        assert o3d.io.write_point_cloud(path, pc, write_ascii=ascii)
        dump(out, 'points', pts); dump(out, 'normals', nrm); dump(out, 'colors', col)
    else:
        mesh = o3d.geometry.TriangleMesh.create_sphere(radius=2.0, resolution=6)
        mesh.compute_vertex_normals()
        mesh.vertex_colors = o3d.utility.Vector3dVector(rng.integers(0, 256, (len(mesh.vertices), 3)) / 255.0)
        assert o3d.io.write_triangle_mesh(path, mesh, write_ascii=ascii)
        dump(out, 'points', mesh.vertices); dump(out, 'normals', mesh.vertex_normals)
        dump(out, 'colors', mesh.vertex_colors); dump(out, 'triangles', mesh.triangles)
)";

// With -c, Python sets sys.argv[0] to "-c", so the first argument given here is argv[1], the mode.
// A failed assert in the script ends Python with a non-zero code, which makes this function return
// false.
bool run_open3d(const QStringList& arguments)
{
    QProcess python;
    // Forwards Python's error output to that of the test, so a traceback can be read beside the
    // failure.
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("/usr/bin/python3"),
        QStringList { QStringLiteral("-c"), QString::fromLatin1(open3d_script) } + arguments);
    return python.waitForFinished(120000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

// Keeps what an import hands over, so that a test can look at it afterwards. The -1 in finished
// separates an import that never reported its end from one that ended with no model.
struct recording_import_handler : ImportCallbackHandler
{
    QStringList names;
    std::vector<std::uint32_t> counts;
    int finished = -1;
    TreeItem* handleImportedModel(QObject* object, bool, TreeItem*) override
    {
        // An object that is not a point cloud is recorded with an empty name and 0 points, so it
        // still shows up in both lists.
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(object);
        names << (cloud ? cloud->name() : QString());
        counts.push_back(cloud ? cloud->getNumPoints() : 0);
        return nullptr;
    }
    void importFinished(int importedCount) override { finished = importedCount; }
};

} // namespace

TEST(PlyFiltersTest, ExportedFilesReadBackInEveryStorageMode)
{
    QTemporaryDir dir;
    // Local coordinates as floats; global ones as doubles, read back with the reference restored.
    const struct
    {
        // Storage 1 is binary and 0 is ascii, as the file names say. The local cases have no
        // tolerance; the global ones go from float to double, back to float against another
        // offset, and so may move by a tiny amount.
        const char* name;
        int storage;
        bool global;
        double tolerance;
    } cases[] = {
        { "binary.ply", 1, false, 0.0 },
        { "ascii.ply", 0, false, 0.0 },
        { "global_binary.ply", 1, true, 1e-5 },
        { "global_ascii.ply", 0, true, 1e-5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cloud = make_ply_test_cloud(
            c.global ? OffsetReference(512345.0, 5412345.0, 312.0) : OffsetReference());
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        // The colour layer is chosen by its name here and by a number in the options test; both
        // are accepted under the same key. The enriched option is what brings the scalar layer
        // into the file.
        const QVariantMap options { { QStringLiteral("StorageMode"), c.storage },
            { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), QStringLiteral("Color") },
            { QStringLiteral("ExportGlobalCoordinates"), c.global },
            { QStringLiteral("EnrichedPLYforAmbrel"), true } };
        ASSERT_TRUE(PlyExportFilter::write(*cloud, path, options));
        auto read = PlyImportFilter::read(path);
        ASSERT_TRUE(read) << read.error().toStdString();
        // The cloud takes the file name without its folder and last suffix, so "binary.ply"
        // becomes "binary".
        EXPECT_EQ(read->cloud->name(), QFileInfo(path).completeBaseName());
        EXPECT_TRUE(read->triangles.empty());
        expect_same_drawable_points(*cloud, *read->cloud, true, true, c.tolerance);
        if (c.global) { // the reference is the first point rounded, so local values stay small
            // The northing of about 5.4 million alone lifts the norm over 1e6, so the check fails
            // if the reader puts the large numbers into the float points instead of the offset.
            EXPECT_GT(read->cloud->getGlobalReference().getOffset().norm(), 1e6);
        }
        // The one-component layers come back under their property names.
        const float* angle = layer_floats(*read->cloud, QStringLiteral("Scan_angle"));
        // The blank of "Scan angle" cannot stand in a property name and has become an underscore.
        ASSERT_NE(angle, nullptr);
        EXPECT_EQ(angle[0], 0.0f);
        EXPECT_EQ(angle[3], 0.5f * 4); // point 3 was deleted, so the fourth written is point 4
    }
}

// The enriched export carries the cloud's targets (the walked places of a reference map) as an element
// "trajectory_point" after the vertices, in the vertices' frame; a plain export has none, and the
// file still reads back as the same points.
TEST(PlyFiltersTest, EnrichedExportCarriesTheTargetsAfterTheVertices)
{
    QTemporaryDir dir;
    const OffsetReference reference(512345.0, 5412345.0, 312.0);
    // These values are sums of powers of two, so they are exact both as doubles and in decimal
    // text, and the comparison below needs no tolerance.
    const Eigen::Vector3d local[] = { { 1.25, -3.5, 0.75 }, { -7.125, 2.0, 1.5 } };
    const struct
    {
        const char* name;
        int storage;
        bool global;
        bool enriched;
    } cases[] = {
        { "local_binary.ply", 1, false, true },
        { "local_ascii.ply", 0, false, true },
        { "global_binary.ply", 1, true, true },
        { "global_ascii.ply", 0, true, true },
        { "plain.ply", 1, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cloud is built for each case, as the targets are appended and would otherwise add
        // up from case to case.
        const auto cloud = make_ply_test_cloud(reference);
        for (const Eigen::Vector3d& p : local) {
            auto target = std::make_shared<Model::TargetPoint>();
            target->position = p;
            target->name = QStringLiteral("Trajectory point");
            cloud->targets().push_back(target);
        }
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(PlyExportFilter::write(*cloud, path,
            { { QStringLiteral("StorageMode"), c.storage }, { QStringLiteral("ExportGlobalCoordinates"), c.global },
                { QStringLiteral("EnrichedPLYforAmbrel"), c.enriched } }));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The offset of the first data byte, right after the line that ends the header.
        const int end = bytes.indexOf("end_header\n") + int(qstrlen("end_header\n"));
        const QByteArray header = bytes.left(end);
        // The element has to be the last one declared, which puts its data at the very end of the
        // file. Its coordinates are doubles in local exports too, although the vertices are floats
        // there.
        const QByteArray element = "element trajectory_point 2\nproperty double x\nproperty double y\n"
                                   "property double z\nend_header\n";
        if (!c.enriched) {
            EXPECT_FALSE(header.contains("trajectory_point"));
        } else {
            ASSERT_TRUE(header.endsWith(element)) << header.toStdString();
            std::vector<double> values;
            if (c.storage == 1) {
                // Two targets of three doubles of 8 bytes make 48 bytes, read here from the end of
                // the file so that the size of the vertex records does not matter.
                ASSERT_GE(bytes.size(), end + 48);
                values.resize(6);
                std::memcpy(values.data(), bytes.constData() + bytes.size() - 48, 48);
            } else {
                // In ascii each target is a line of its own, so the last two lines hold the six
                // numbers.
                const QList<QByteArray> lines = bytes.trimmed().split('\n');
                for (const QByteArray& line : lines.mid(lines.size() - 2))
                    for (const QByteArray& word : line.split(' '))
                        values.push_back(word.toDouble());
            }
            ASSERT_EQ(values.size(), 6u);
            for (int t = 0; t < 2; ++t) {
                // A local export must hold the target's own values and a global one the values
                // with the reference added, the same frame as the vertices.
                const Eigen::Vector3d want = c.global ? cloud->safeLocalToGlobal(local[t]) : local[t];
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(values[3 * t + k], want[k]) << t << " " << k;
            }
            // This sum does not go through safeLocalToGlobal, so an error shared by the writer and
            // the expected value above would still show: the first x must be 512346.25.
            if (c.global) // the reference is in the file's values, not only the local offsets
                EXPECT_NEAR(values[0], 512345.0 + 1.25, 1e-9);
        }
        auto read = PlyImportFilter::read(path);
        ASSERT_TRUE(read) << read.error().toStdString();
        // The extra element must not be taken for vertices, so the count stays that of the valid
        // points alone.
        EXPECT_EQ(read->cloud->getNumPoints(), cloud->numValidPoints());
    }
}

// The ascii export writes the shortest text that reads back as the same float; for the largest
// floats that text lies a little beyond the float's range as a decimal number, and still reads back.
TEST(PlyFiltersTest, AsciiFloatsAtTheEdgeOfTheirRangeReadBack)
{
    QTemporaryDir dir;
    constexpr float largest = std::numeric_limits<float>::max();
    // The two ends of the float range, its smallest positive value and an ordinary number, each of
    // which must come back unchanged.
    const float values[] = { largest, -largest, std::numeric_limits<float>::denorm_min(), 1.0f };
    UnstructuredPointCloud cloud;
    cloud.resize(4);
    auto* layer = cloud.addColor(new ColorType(QStringLiteral("Scan angle"), QStringLiteral("1f")));
    auto* v = static_cast<float*>(layer->readData());
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k)
            cloud.points()[3 * i + k] = float(i + k);
        v[i] = values[i];
    }
    cloud.computeBoundingBox();
    const QString path = dir.filePath(QStringLiteral("edge.ply"));
    ASSERT_TRUE(PlyExportFilter::write(cloud, path,
        { { QStringLiteral("StorageMode"), 0 }, { QStringLiteral("EnrichedPLYforAmbrel"), true } }));
    const auto back = PlyImportFilter::read(path);
    ASSERT_TRUE(back) << back.error().toStdString();
    const float* read = layer_floats(*back->cloud, QStringLiteral("Scan_angle"));
    ASSERT_NE(read, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read[i], values[i]) << i;

    // Written by others: what rounds to the largest float is that float, what rounds beyond it is refused.
    const struct
    {
        // The largest float is about 3.40282347e38, and numbers up to about 3.40282357e38 still
        // round to it. So 3.40282356e38 is accepted although it is larger than any float, while
        // 3.4028236e38 lies past the halfway point and is refused.
        const char* text;
        bool accepted;
        float value;
    } cases[] = {
        { "3.4028235e+38", true, largest },
        { "-3.40282356e38", true, -largest },
        { "3.4028236e38", false, 0.0f },
        { "-1e39", false, 0.0f },
    };
    for (const auto& c : cases) {
        // One vertex with a fourth property, so the number under test lands in a layer and not in
        // a coordinate, where a reference might change it.
        const QByteArray content = QByteArray("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                                              "property float y\nproperty float z\nproperty float intensity\n"
                                              "end_header\n1 2 3 ")
            + c.text + "\n";
        const auto result = PlyImportFilter::read(write_bytes(dir, QStringLiteral("value.ply"), content));
        ASSERT_EQ(bool(result), c.accepted) << c.text;
        if (result) {
            const float* intensity = layer_floats(*result->cloud, QStringLiteral("intensity"));
            ASSERT_NE(intensity, nullptr);
            EXPECT_EQ(intensity[0], c.value) << c.text;
        } else {
            EXPECT_TRUE(result.error().contains(QStringLiteral("out of range"))) << result.error().toStdString();
        }
    }
}

TEST(PlyFiltersTest, ExportOptionsChooseWhatIsWritten)
{
    QTemporaryDir dir;
    const auto cloud = make_ply_test_cloud();
    const QString path = dir.filePath(QStringLiteral("options.ply"));
    // Colour by index, normals off, no enrichment.
    ASSERT_TRUE(PlyExportFilter::write(*cloud, path,
        { { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), 1 },
            { QStringLiteral("ExportNormals"), false } }));
    auto read = PlyImportFilter::read(path);
    ASSERT_TRUE(read);
    expect_same_drawable_points(*cloud, *read->cloud, false, true, 0.0);
    // Without the enriched option the scalar layer stays out of the file, and with normals
    // switched off the colours are the only layer left.
    EXPECT_EQ(read->cloud->getNumColors(), 1);
    // "PreferredColor" when no index is given; a colour layer that does not exist is an error.
    ASSERT_TRUE(PlyExportFilter::write(*cloud, path,
        { { QStringLiteral("ExportColor"), true }, { QStringLiteral("PreferredColor"), QStringLiteral("Color") } }));
    // No "ExportNormals" is given this time and the normals are expected, so they are written
    // unless switched off.
    read = PlyImportFilter::read(path);
    ASSERT_TRUE(read);
    expect_same_drawable_points(*cloud, *read->cloud, true, true, 0.0);
    // The content is kept to show that a refused export leaves the file alone: the cloud has three
    // layers, so index 7 names none of them.
    const QByteArray before = read_bytes(path);
    EXPECT_FALSE(PlyExportFilter::write(
        *cloud, path, { { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), 7 } }));
    EXPECT_EQ(read_bytes(path), before);
}

TEST(PlyFiltersTest, LayersNamedLikeEachOtherOrLikeTheCoordinatesGetPropertiesOfTheirOwn)
{
    QTemporaryDir dir;
    // Beside "Scan angle" of the test cloud: its spelling as a property, and the names the writer
    // gives the coordinates, normals and colours.
    const QString extra[] = { QStringLiteral("Scan_angle"), QStringLiteral("x"), QStringLiteral("nx"),
        QStringLiteral("red"), QStringLiteral("blue"), QStringLiteral("x_2") };
    const auto cloud = make_ply_test_cloud();
    // Each added layer starts at its own hundred: "Scan_angle" begins with 100 and "x_2" with 600,
    // while "Scan angle" begins with 0. The layers can thus be told apart by their values once the
    // writer has renamed them.
    for (int k = 0; k < int(std::size(extra)); ++k) {
        auto* layer = cloud->addColor(new ColorType(extra[k], QStringLiteral("1f")));
        auto* v = static_cast<float*>(layer->readData());
        for (std::uint32_t i = 0; i < ply_test_points; ++i)
            v[i] = static_cast<float>(100 * (k + 1) + i);
    }
    for (const int storage : { 0, 1 }) {
        SCOPED_TRACE(storage);
        const QString path = dir.filePath(QStringLiteral("names.ply"));
        ASSERT_TRUE(PlyExportFilter::write(*cloud, path,
            { { QStringLiteral("StorageMode"), storage }, { QStringLiteral("ExportColor"), true },
                { QStringLiteral("ColorIndex"), QStringLiteral("Color") },
                { QStringLiteral("EnrichedPLYforAmbrel"), true } }));
        // Every property name of the header once.
        const QByteArray file = read_bytes(path);
        // Cuts the header off before its end line. The name is the last word of a property line,
        // as these vertex properties have only a type before it.
        const QList<QByteArray> lines = file.left(file.indexOf("end_header")).split('\n');
        QStringList properties;
        for (const QByteArray& line : lines)
            if (line.startsWith("property "))
                properties << QString::fromUtf8(line.split(' ').last());
        // A set drops repeated names, so a smaller size than that of the list means that two
        // properties share a name.
        const QStringList unique(QSet<QString>(properties.begin(), properties.end()).values());
        EXPECT_EQ(properties.size(), unique.size()) << properties.join(QLatin1Char(' ')).toStdString();
        // Our own reader takes the file, with the points, normals and colours where they were.
        auto read = PlyImportFilter::read(path);
        ASSERT_TRUE(read) << read.error().toStdString();
        expect_same_drawable_points(*cloud, *read->cloud, true, true, 0.0);
        // Each one-component layer comes back whole under a name of its own.
        const std::vector<std::uint32_t>& kept = cloud->drawablePointIndexes();
        for (ColorType* source : cloud->getColorList()) {
            // Passes over normals and colours, which have three components and were compared
            // above.
            if (source->getNumChannels() != 1)
                continue;
            SCOPED_TRACE(source->getColorName().toStdString());
            // The layers are matched by their values and not by name, since the test does not fix
            // which new name the writer picks. Exactly one match rules out both a lost layer and
            // one that was written twice.
            int found = 0;
            for (ColorType* layer : read->cloud->getColorList()) {
                const auto* v = static_cast<const float*>(layer->readData());
                // The tag is tested before a value is read, because the pointer was cast to float
                // whatever the layer holds.
                if (layer->getTypeTag() != QStringLiteral("1f") || !v)
                    continue;
                bool same = true;
                // Source values are taken through the list of kept points, since the file has no
                // records for deleted ones. The loop stops at the first difference.
                for (std::size_t k = 0; same && k < kept.size(); ++k)
                    same = v[k] == source->cast<float>(kept[k]);
                found += same ? 1 : 0;
            }
            EXPECT_EQ(found, 1);
        }
        // Normals and colours, the "Scan angle" layer and the six added ones make 9.
        EXPECT_EQ(read->cloud->getNumColors(), 2 + 1 + int(std::size(extra)));
    }
}

// A layer of doubles is written as a double property and read back as doubles: 900 times a tenth of
// a second apart around 1.7e9 s, which a float would round to a handful of values, come back exact,
// beside a float layer that stays float.
TEST(PlyFiltersTest, DoubleLayersStayDoublesThroughTheFile)
{
    QTemporaryDir dir;
    constexpr std::uint32_t count = 900;
    UnstructuredPointCloud cloud;
    cloud.resize(count);
    auto* times = cloud.addColor(new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d")));
    auto* angles = cloud.addColor(new ColorType(QStringLiteral("Scan angle"), QStringLiteral("1f")));
    auto* t = static_cast<double*>(times->readData());
    auto* a = static_cast<float*>(angles->readData());
    for (std::uint32_t i = 0; i < count; ++i) {
        // Puts the points on a grid of 30 by 30, so that no two coincide: point 31 lies at (1, 1,
        // 0.5).
        cloud.points()[3 * i] = float(i % 30);
        cloud.points()[3 * i + 1] = float(i / 30);
        cloud.points()[3 * i + 2] = 0.5f;
        // The small term of up to 6 microseconds fills the lower digits of the double, so a writer
        // that rounds to a tenth of a second would be found out.
        t[i] = 1.7e9 + 0.1 * i + 1e-6 * (i % 7);
        a[i] = 0.25f * float(i);
    }
    ImportCallbackHandler::standardUpcCleaning(&cloud);
    // Floats near 1.7e9 are 128 apart, and the times span only about 90 seconds, so nearly all of
    // them would fall on the same value.
    EXPECT_LT(std::set<float>(t, t + count).size(), 20u); // as floats the times would collapse
    for (const int storage : { 0, 1 }) {
        for (const bool global : { false, true }) {
            SCOPED_TRACE(std::to_string(storage) + (global ? " global" : " local"));
            const QString path = dir.filePath(QStringLiteral("times.ply"));
            ASSERT_TRUE(PlyExportFilter::write(cloud, path,
                { { QStringLiteral("StorageMode"), storage }, { QStringLiteral("EnrichedPLYforAmbrel"), true },
                    { QStringLiteral("ExportGlobalCoordinates"), global } }));
            const QByteArray file = read_bytes(path);
            const QByteArray header = file.left(file.indexOf("end_header"));
            // The line breaks on both sides pin the whole line, so the type and the complete name
            // have to match.
            EXPECT_TRUE(header.contains("\nproperty double Timestamps\n")) << header.toStdString();
            EXPECT_TRUE(header.contains("\nproperty float Scan_angle\n")) << header.toStdString();
            auto read = PlyImportFilter::read(path);
            ASSERT_TRUE(read) << read.error().toStdString();
            const UnstructuredPointCloud& back = *read->cloud;
            // No point of this cloud was deleted, so positions in the file equal indices in the
            // source and the loop below can use one index for both.
            ASSERT_EQ(back.getNumPoints(), count);
            // The core's own "Timestamps" is the reader's to fill: the property's layer has a name of its own.
            const ColorType* backTimes = back.findColor(layername::ambrel::TIMESTAMPS + QStringLiteral(" (PLY)"));
            const ColorType* backAngles = back.findColor(QStringLiteral("Scan_angle"));
            ASSERT_NE(backTimes, nullptr);
            ASSERT_NE(backAngles, nullptr);
            EXPECT_EQ(backTimes->getTypeTag(), QStringLiteral("1d"));
            EXPECT_EQ(backAngles->getTypeTag(), QStringLiteral("1f"));
            std::set<double> distinct;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Exact equality is asked of the ascii file as well, so its text must carry enough
                // digits to restore the double.
                ASSERT_EQ(backTimes->cast<double>(i), t[i]) << i;
                ASSERT_EQ(backAngles->cast<float>(i), a[i]) << i;
                distinct.insert(backTimes->cast<double>(i));
            }
            // 900 different values show that the times did not merge on their way through the
            // file.
            EXPECT_EQ(distinct.size(), count);
        }
    }
}

TEST(PlyFiltersTest, UnwritableTargetKeepsTheOldFileAndReportsFailure)
{
    QTemporaryDir dir;
    const QString path = write_bytes(dir, QStringLiteral("old.ply"), "old content");
    const auto cloud = make_ply_test_cloud();
    PlyExportFilter filter;
    ExportCallbackHandler handler;
    std::vector<bool> reports;
    // Keeps only the success flag of each report. The list is cleared before each export, so its
    // length shows that one call reports once.
    QObject::connect(&handler, &ExportCallbackHandler::exported, [&](bool ok, const QString&) { reports.push_back(ok); });

    // A file-size limit below the export's size makes the write fail part-way, as a full disk would:
    // in the middle of the writes (ascii, 4096 bytes), or only when the last buffered bytes are
    // flushed as the file is finished (binary, 100 bytes: the whole file fits the file's buffer).
    for (const auto& [mode, limit] : { std::pair { 0, 4096 }, std::pair { 1, 100 } }) {
        SCOPED_TRACE(limit);
        reports.clear();
        rlimit previous {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        // By default SIGXFSZ ends the process when a file would pass its limit. Ignored, it lets
        // the write fail with an error that the filter can report.
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // Only the soft limit is lowered. The hard one stays as it was, so the process may raise
        // the soft limit again without special rights.
        small.rlim_cur = rlim_t(limit);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        {
            w5test::log_capture log;
            filter.exportEntity(cloud.get(), path, filter.fileFilterNames().front(), &handler,
                { { QStringLiteral("StorageMode"), mode } });
            // The message names the file without its folder, and one failed export must say so
            // exactly once.
            const auto said = log.containing("Cannot export \"old.ply\": ");
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said.front().level, 256);
        }
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_EQ(reports, std::vector<bool> { false });
        // The target still holds its old bytes, so a failed export must not have written over it
        // in place.
        EXPECT_EQ(read_bytes(path), QByteArray("old content"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("old.ply") });
    }

    // Without the limit the same call succeeds.
    reports.clear();
    // Empty options are valid, and this second run shows that the failures above came from the
    // limit and not from the cloud or the path.
    filter.exportEntity(cloud.get(), path, filter.fileFilterNames().front(), &handler, {});
    EXPECT_EQ(reports, (std::vector<bool> { true }));
    EXPECT_TRUE(PlyImportFilter::read(path));
}

TEST(PlyFiltersTest, ForeignLayoutsTypesAndByteOrdersAreRead)
{
    QTemporaryDir dir;
    // Big-endian doubles, a short colour, an int layer, a face list before a comment and extra element.
    QByteArray be = "ply\nformat binary_big_endian 1.0\ncomment scanner\nelement vertex 2\n"
                    "property double x\nproperty double y\nproperty double z\nproperty uchar red\n"
                    "property uchar green\nproperty uchar blue\nproperty int16 intensity\n"
                    "element face 1\nproperty list uchar int vertex_indices\n"
                    "element camera 1\nproperty float focal\nend_header\n";
    // Appends the bytes of a value from last to first, which turns the little-endian layout of the
    // machine into the big-endian one the header announces.
    const auto put_be = [&be](const void* value, int size) {
        const auto* bytes = static_cast<const char*>(value);
        for (int i = size - 1; i >= 0; --i)
            be.append(bytes[i]);
    };
    // These doubles are exact as floats too, so the points can be compared without a tolerance.
    const double coords[2][3] = { { 1.5, -2.25, 3.0 }, { 4.0, 5.0, -6.125 } };
    for (int v = 0; v < 2; ++v) {
        for (double c : coords[v])
            put_be(&c, 8);
        // The second vertex gets 11, 12 and 13, so byte 5 of the colour layer, its blue, must be
        // 13.
        be.append(char(10 * v + 1)).append(char(10 * v + 2)).append(char(10 * v + 3));
        // The values -300 and -299 need both bytes and the sign, so wrong byte order or a lost
        // sign changes them.
        const std::int16_t intensity = static_cast<std::int16_t>(-300 + v);
        put_be(&intensity, 2);
    }
    // The face record is one count byte followed by three indices of 4 bytes each.
    be.append(char(3));
    for (std::int32_t i : { 0, 1, 1 })
        put_be(&i, 4);
    // The camera element comes after the faces and means nothing to the reader, which still has to
    // accept its data.
    const float focal = 2.0f;
    put_be(&focal, 4);
    auto read = PlyImportFilter::read(write_bytes(dir, QStringLiteral("be.ply"), be));
    ASSERT_TRUE(read) << read.error().toStdString();
    ASSERT_EQ(read->cloud->getNumPoints(), 2u);
    for (int v = 0; v < 2; ++v)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(read->cloud->points()[3 * v + c], static_cast<float>(coords[v][c]));
    EXPECT_EQ(layer_bytes(*read->cloud, layername::COLOR)[5], 13);
    // Integer properties arrive as float layers under their own names.
    EXPECT_EQ(layer_floats(*read->cloud, QStringLiteral("intensity"))[1], -299.0f);
    EXPECT_EQ(read->triangles, (std::vector<std::uint32_t> { 0, 1, 1 }));
    // The file has no normals, and the reader must not add a layer for them.
    EXPECT_EQ(read->cloud->findColor(layername::INCLINATION), nullptr);

    // Ascii with a quad (two fan triangles), float colours, a lone "nx" (a plain layer) and mixed line ends.
    const QByteArray ascii = "ply\r\nformat ascii 1.0\nelement vertex 4\r\nproperty float x\nproperty float y\n"
                             "property float z\nproperty float nx\nproperty float red\nproperty float green\n"
                             "property float blue\nelement face 1\nproperty list uchar uint vertex_index\n"
                             "end_header\r\n0 0 0 0.5 1 0 0.5\r\n1 0 0 -1 0 1 0\n1 1 0 +2 0 0 1\r\n"
                             "0 1 0 1e-3 1 1 1\n4 0 1 2 3\r\n";
    read = PlyImportFilter::read(write_bytes(dir, QStringLiteral("quad.ply"), ascii));
    ASSERT_TRUE(read) << read.error().toStdString();
    ASSERT_EQ(read->cloud->getNumPoints(), 4u);
    // A polygon is cut into triangles that share its first corner: 0, 1, 2, 3 becomes 0, 1, 2 and
    // 0, 2, 3.
    EXPECT_EQ(read->triangles, (std::vector<std::uint32_t> { 0, 1, 2, 0, 2, 3 }));
    // Element 7 is the y of vertex 2, whose line ends in both a carriage return and a line feed.
    EXPECT_EQ(read->cloud->points()[7], 1.0f);
    // This value is written as "+2", so a leading plus sign has to be understood. A single "nx"
    // without its partners is no normal and stays a scalar layer.
    EXPECT_EQ(layer_floats(*read->cloud, QStringLiteral("nx"))[2], 2.0f);
    // Float colours run from 0 to 1 and are scaled to bytes with rounding: 0.5 * 255 = 127.5 gives
    // 128, where cutting off would give 127.
    EXPECT_EQ(layer_bytes(*read->cloud, layername::COLOR)[2], 128);
    EXPECT_EQ(layer_bytes(*read->cloud, layername::COLOR)[9], 255);
}

// The header's counts are what a reader goes by: records beyond them are left, and said so.
TEST(PlyFiltersTest, DataBeyondTheDeclaredVerticesIsLeftWithAWarning)
{
    QTemporaryDir dir;
    // The %1 is filled in below with the format, so the binary and ascii files share one header.
    const QByteArray head = "ply\nformat %1 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                            "property float z\nend_header\n";
    QByteArray binary = QByteArray(head).replace("%1", "binary_little_endian");
    // Writes five records under a header that declares three. Component c of vertex v is 10 * v +
    // c, so the last value to be read is 22.
    for (int v = 0; v < 5; ++v)
        for (int c = 0; c < 3; ++c) {
            const float f = float(10 * v + c);
            binary.append(reinterpret_cast<const char*>(&f), 4);
        }
    const QByteArray ascii = QByteArray(head).replace("%1", "ascii") + "0 1 2\n10 11 12\n20 21 22\n30 31 32\n40 41 42\n";
    // The right number of records with an empty line after them, which must not count as further
    // data.
    const QByteArray exact = QByteArray(head).replace("%1", "ascii") + "0 1 2\n10 11 12\n20 21 22\n\n";
    const struct
    {
        const char* name;
        QByteArray bytes;
        bool warned;
    } cases[] = { { "binary.ply", binary, true }, { "ascii.ply", ascii, true }, { "exact.ply", exact, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w5test::log_capture log;
        const auto read = PlyImportFilter::read(write_bytes(dir, QString::fromLatin1(c.name), c.bytes));
        ASSERT_TRUE(read) << read.error().toStdString();
        ASSERT_EQ(read->cloud->getNumPoints(), 3u);
        EXPECT_EQ(read->cloud->points()[8], 22.0f);
        const std::string said = "The file \"" + std::string(c.name)
            + "\" holds more data than its header says; only the records the header declares are read.";
        // The same text is expected at two levels, 8 and 128, and at neither of them for the file
        // that holds just what it declares.
        EXPECT_EQ(log.contains(8, said), c.warned);
        EXPECT_EQ(log.contains(128, said), c.warned);
    }
}

TEST(PlyFiltersTest, DamagedAndHostileFilesGiveAClearError)
{
    QTemporaryDir dir;
    const QByteArray head = "ply\nformat binary_little_endian 1.0\n";
    const QByteArray xyz = "property float x\nproperty float y\nproperty float z\n";
    // The second face's list ends early; every count before it fits the file.
    QByteArray truncated = head + "element vertex 3\n" + xyz
        + "element face 2\nproperty list uchar int vertex_indices\nend_header\n";
    // Three vertices take 36 bytes. The first face is complete with its count and 12 bytes of
    // indices; the second announces 3 corners but has only 4 of its 12 bytes.
    truncated.append(QByteArray(36, '\0')).append(char(3)).append(QByteArray(12, '\0')).append(char(3));
    truncated.append(QByteArray(4, '\0'));
    QByteArray listPastEnd = head + "element vertex 1\n" + xyz + "element face 1\nproperty list uint int vertex_indices\nend_header\n";
    listPastEnd.append(QByteArray(12, '\0'));
    // A list length of more than four billion, followed by just 8 bytes. The reader has to compare
    // it with what is left in the file before it reads or reserves anything.
    const std::uint32_t hugeList = 0xFFFFFFF0u;
    listPastEnd.append(reinterpret_cast<const char*>(&hugeList), 4);
    listPastEnd.append(QByteArray(8, '\0'));
    QByteArray badIndex = head + "element vertex 1\n" + xyz + "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    badIndex.append(QByteArray(12, '\0')).append(char(3));
    // The file has a single vertex, so index 0 is the only valid one and 5 refers to nothing.
    for (std::int32_t i : { 0, 0, 5 })
        badIndex.append(reinterpret_cast<const char*>(&i), 4);
    QByteArray negativeIndex = badIndex;
    const std::int32_t minusOne = -1;
    // Overwrites the last index of the copied file with -1, which leaves the rest of the face
    // valid.
    negativeIndex.replace(negativeIndex.size() - 4, 4, reinterpret_cast<const char*>(&minusOne), 4);

    const struct
    {
        const char* name;
        QByteArray content;
        // Only a part of the message, so its wording may grow around it. Every case must fail with
        // its own reason, which shows that the intended check refused the file and not an earlier
        // one.
        const char* reason;
    } cases[] = {
        { "empty", "", "not a PLY file" },
        { "not_ply", "solid cube\nfacet normal 0 0 1\n", "not a PLY file" },
        { "no_end", head + "element vertex 1\n" + xyz, "the header has no end" },
        { "no_format", "ply\nelement vertex 0\n" + xyz + "end_header\n", "no format line" },
        { "bad_format", "ply\nformat binary_middle_endian 1.0\nend_header\n", "unknown format" },
        { "unknown_type", head + "element vertex 1\nproperty float128 x\nend_header\n", "unknown property type" },
        { "float_list_count", head + "element face 1\nproperty list float int vertex_indices\nend_header\n",
            "unknown property type" },
        { "property_first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n", "property before any element" },
        { "twice", head + "element vertex 1\nproperty float x\nproperty float x\nend_header\n", "given twice" },
        { "huge_count", head + "element vertex 1000000000000\n" + xyz + "end_header\n" + QByteArray(64, '\0'),
            "more than the file holds" },
        { "huge_other", head + "element vertex 0\n" + xyz + "element note 1000000000000\nproperty list uchar int v\n"
                "end_header\n" + QByteArray(64, '\0'),
            "more than the file holds" },
        { "ascii_huge", "ply\nformat ascii 1.0\nelement vertex 999999999999\n" + xyz + "end_header\n1 2 3\n",
            "more than the file holds" },
        { "truncated", truncated, "runs past the end" },
        { "ascii_truncated", "ply\nformat ascii 1.0\nelement vertex 2\n" + xyz + "end_header\n1.000000 2.000000 3.000000\n4.000000 5.0",
            "the file ends early" },
        { "ascii_garbage", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz + "end_header\n1 x 3\n", "is not a number" },
        { "list_past_end", listPastEnd, "runs past the end" },
        { "bad_index", badIndex, "a face refers to vertex 5 of 1" },
        { "negative_index", negativeIndex, "bad vertex index" },
        { "no_xyz", head + "element vertex 1\nproperty float x\nproperty float y\nend_header\n" + QByteArray(8, '\0'),
            "no x, y and z" },
        { "no_vertices", head + "element face 0\nproperty list uchar int vertex_indices\nend_header\n",
            "no vertex element" },
        { "ascii_uchar_above", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n1 2 3 300 0 0\n",
            "out of range" },
        { "ascii_uchar_negative", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n1 2 3 -1 0 0\n",
            "out of range" },
        { "ascii_ushort_above", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "property ushort red\nproperty ushort green\nproperty ushort blue\nend_header\n1 2 3 0 1e12 0\n",
            "out of range" },
        { "ascii_float_above", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz + "end_header\n1 1e39 3\n",
            "out of range" },
        { "ascii_layer_above", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "property float intensity\nend_header\n1 2 3 -4e38\n",
            "out of range" },
        { "ascii_char_below", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "property char flag\nend_header\n1 2 3 -129\n",
            "out of range" },
        { "ascii_fractional_count", "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz
                + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3.5 0 1 2\n",
            "bad list length" },
        { "ascii_fractional_skipped_count", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz
                + "element note 1\nproperty list uchar int v\nend_header\n0 0 0\n0.5 1\n",
            "bad list length" },
    };
    for (const auto& c : cases) {
        const auto result = PlyImportFilter::read(write_bytes(dir, QString::fromLatin1(c.name), c.content));
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().contains(QString::fromLatin1(c.reason))) << c.name << ": "
                                                                            << result.error().toStdString();
    }
    // A path that does not exist and a path that is a directory have to come back as errors as
    // well.
    EXPECT_FALSE(PlyImportFilter::read(dir.filePath(QStringLiteral("missing.ply"))));
    EXPECT_FALSE(PlyImportFilter::read(dir.path()));
}

// Every layer name the core gives a meaning to, as the header declares them.
const QString* const core_layer_names[] = { &layername::REFLECTANCE, &layername::REFLECTANCE_3D, &layername::COLOR,
    &layername::INCLINATION, &layername::RADIUS, &layername::CONFIDENCE, &layername::CURVATURE,
    &layername::AMBIENT_LIGHT, &layername::SUPERVOXEL, &layername::ALTITUDES_ON_X_AXIS,
    &layername::ALTITUDES_ON_Y_AXIS, &layername::ALTITUDES_ON_Z_AXIS, &layername::RANGE, &layername::GPS_TIME,
    &layername::ambrel::CONFIDENCE, &layername::RGB, &layername::ambrel::RECOLORIZED, &layername::ambrel::TIMESTAMPS,
    &layername::ambrel::HIT_COUNT, &layername::ambrel::VOX_COUNT, &layername::ambrel::DISTANCE,
    &layername::ambrel::CHANGES, &layername::ambrel::CLOSEST_CAM, &layername::CHANGES_THRESHOLD,
    &layername::SUPERVOXEL_MEDIAN_INSPECTION, &layername::POS_NEG_CHANGES, &layername::ABS_CHANGES,
    &layername::CHANGES_REGIONS };

// Compares whole names, so a name with an added ending such as " (PLY)" is not a core name.
bool is_core_layer_name(const QString& name)
{
    return std::any_of(std::begin(core_layer_names), std::end(core_layer_names),
        [&](const QString* core) { return *core == name; });
}

// These core layers hold one float per point, the same shape as a float property, so a property of
// such a name may become the layer itself. For the other core names that would give the layer the
// wrong shape.
bool is_scalar_core_layer(const QString& name)
{
    return name == layername::REFLECTANCE || name == layername::REFLECTANCE_3D || name == layername::AMBIENT_LIGHT;
}

TEST(PlyFiltersTest, PropertiesNamedLikeCoreLayersNeverTakeTheirPlace)
{
    QTemporaryDir dir;
    // Two vertices at x = 0 and 1 with the layout's properties, then the property under test (7.5
    // and -2), in ascii and binary, with and without one face. A name with blanks cannot be a
    // property name: its blanks become underscores there.
    struct property
    {
        // The name is a borrowed pointer, so the bytes it points to must outlive the entry. The
        // values are floats for byte properties too and are narrowed when written.
        const char* name;
        bool byte; // uchar, else float
        float values[2];
    };
    const struct
    {
        const char* name;
        std::vector<property> properties;
    } layouts[] = {
        { "alone", {} },
        { "normals", { { "nx", false, { 0, 1 } }, { "ny", false, { 0, 0 } }, { "nz", false, { 1, 0 } } } },
        { "colours", { { "red", true, { 1, 4 } }, { "green", true, { 2, 5 } }, { "blue", true, { 3, 6 } } } },
        { "partial normals", { { "nx", false, { 0, 1 } }, { "nz", false, { 1, 0 } } } },
        { "intensity", { { "intensity", false, { 9, 8 } } } },
    };
    // No other property of these layouts has this pair of values, so the layer that holds the
    // property can be found by content alone.
    const float value[2] = { 7.5f, -2.0f };
    std::vector<QString> names;
    for (const QString* core : core_layer_names)
        names.push_back(QString(*core).replace(QLatin1Char(' '), QLatin1Char('_')));
    for (const QString& name : names) {
        for (const auto& layout : layouts) {
            for (const bool faces : { false, true }) {
                for (const bool binary : { false, true }) {
                    SCOPED_TRACE(name.toStdString() + ", " + layout.name + (faces ? ", faces" : "")
                        + (binary ? ", binary" : ", ascii"));
                    // Coordinates come first, then the layout's properties, then the one under
                    // test. Header and records are both written from this list, so they cannot
                    // disagree in order.
                    std::vector<property> all { { "x", false, { 0, 1 } }, { "y", false, { 0, 0 } },
                        { "z", false, { 0, 0 } } };
                    all.insert(all.end(), layout.properties.begin(), layout.properties.end());
                    // Kept in a variable because the list stores only a pointer to these bytes and
                    // uses it while the file is built.
                    const QByteArray nameBytes = name.toUtf8();
                    all.push_back({ nameBytes.constData(), false, { value[0], value[1] } });
                    QByteArray ply = binary ? "ply\nformat binary_little_endian 1.0\n" : "ply\nformat ascii 1.0\n";
                    ply += "element vertex 2\n";
                    for (const property& p : all)
                        ply += QByteArray("property ") + (p.byte ? "uchar " : "float ") + p.name + "\n";
                    if (faces)
                        ply += "element face 1\nproperty list uchar int vertex_indices\n";
                    ply += "end_header\n";
                    for (int v = 0; v < 2; ++v) {
                        // One record is the values of all properties in declared order: text with
                        // blanks between, a single byte, or the 4 bytes of a float.
                        for (const property& p : all) {
                            if (!binary)
                                ply += QByteArray::number(p.values[v]) + ' ';
                            else if (p.byte)
                                ply += char(p.values[v]);
                            else
                                ply.append(reinterpret_cast<const char*>(&p.values[v]), 4);
                        }
                        if (!binary)
                            ply += '\n';
                    }
                    // The face 0, 1, 1 has no area but is valid in its indices, which is all that
                    // a file with two vertices can offer.
                    if (faces && !binary)
                        ply += "3 0 1 1\n";
                    if (faces && binary) {
                        ply += char(3);
                        for (std::int32_t i : { 0, 1, 1 })
                            ply.append(reinterpret_cast<const char*>(&i), 4);
                    }
                    const QString path = write_bytes(dir, QStringLiteral("layout.ply"), ply);
                    auto read = PlyImportFilter::read(path);
                    ASSERT_TRUE(read) << read.error().toStdString();
                    const UnstructuredPointCloud& cloud = *read->cloud;
                    ASSERT_EQ(cloud.getNumPoints(), 2u);
                    // The only layers of core names are the reader's own, in their own layout.
                    const bool normals = std::string_view(layout.name) == "normals";
                    const bool colours = std::string_view(layout.name) == "colours";
                    for (ColorType* layer : cloud.getColorList()) {
                        // Each layer must have a value for each vertex, whatever property it came
                        // from.
                        EXPECT_EQ(layer->getNumPoints(), 2u) << layer->getColorName().toStdString();
                        if (!is_core_layer_name(layer->getColorName()))
                            continue;
                        // Where normals or colours are complete, the reader builds these two
                        // layers itself. A lone property of that name must not create them, and
                        // "partial normals" are not enough either.
                        if (layer->getColorName() == layername::INCLINATION) {
                            EXPECT_TRUE(normals);
                            EXPECT_EQ(layer->getTypeTag(), QStringLiteral("3f"));
                        } else if (layer->getColorName() == layername::COLOR) {
                            EXPECT_TRUE(colours);
                            EXPECT_EQ(layer->getTypeTag(), QStringLiteral("3b"));
                        } else if (is_scalar_core_layer(layer->getColorName())) {
                            // One float a point is these layers' own layout: the property is the layer.
                            EXPECT_EQ(layer->getColorName(), name);
                            EXPECT_EQ(layer->getTypeTag(), QStringLiteral("1f"));
                        } else {
                            ADD_FAILURE() << "a property became the core layer " << layer->getColorName().toStdString();
                        }
                    }
                    // Looks from the other side: the loop above would say nothing if a layer that
                    // should exist were missing.
                    EXPECT_EQ(cloud.findColor(layername::INCLINATION) != nullptr, normals);
                    EXPECT_EQ(cloud.findColor(layername::COLOR) != nullptr, colours);
                    if (normals) {
                        const float* n = layer_floats(cloud, layername::INCLINATION);
                        ASSERT_NE(n, nullptr);
                        // Three separate properties have been woven into one vector per point: (0,
                        // 0, 1) for the first vertex and (1, 0, 0) for the second.
                        EXPECT_EQ(std::vector<float>(n, n + 6), (std::vector<float> { 0, 0, 1, 1, 0, 0 }));
                    }
                    if (colours) {
                        const std::uint8_t* c = layer_bytes(cloud, layername::COLOR);
                        ASSERT_NE(c, nullptr);
                        // Likewise for the colours: 1, 2, 3 belong to the first vertex and 4, 5, 6
                        // to the second.
                        EXPECT_EQ(std::vector<int>(c, c + 6), (std::vector<int> { 1, 2, 3, 4, 5, 6 }));
                    }
                    // The property's values are kept, in one layer of a name of their own.
                    int holders = 0;
                    // Type and pointer are tested before the values are read. The name may have an
                    // ending after the property's own, so only its beginning is compared.
                    for (ColorType* layer : cloud.getColorList()) {
                        const auto* v = static_cast<const float*>(layer->readData());
                        if (layer->getTypeTag() == QStringLiteral("1f") && v && v[0] == value[0] && v[1] == value[1]) {
                            ++holders;
                            EXPECT_TRUE(layer->getColorName().startsWith(name)) << layer->getColorName().toStdString();
                        }
                    }
                    EXPECT_EQ(holders, 1);
                    if (faces) {
                        ASSERT_EQ(read->triangles.size(), 3u);
                        // Builds the meshes from the cloud and its triangles; the single face
                        // gives one mesh with a normal for each of the two vertices.
                        const auto meshes = PlyImportFilter::meshesOf(*read);
                        ASSERT_EQ(meshes->getNumMeshes(), 1);
                        const IndexedMesh* mesh = meshes->mesh(0);
                        ASSERT_EQ(mesh->getRawNormals().size(), 2u);
                        // Normals given in the file are used as they are. This matters for a face
                        // without area, from which none could be worked out.
                        if (normals)
                            EXPECT_EQ(mesh->getRawNormals()[1], Eigen::Vector3f(1, 0, 0));
                        if (colours) {
                            ASSERT_EQ(mesh->getVertexColors().size(), 2u);
                            EXPECT_EQ(int(mesh->getVertexColors()[1].b), 6);
                        }
                    }
                    // Through the filter, as "Add model files" does.
                    PlyImportFilter filter;
                    recording_import_handler handler;
                    // Goes the way of an import by the user, with the layers handed on to a
                    // handler; one model must be reported at the end.
                    filter.importFile(path, filter.fileFilterNames().front(), &handler);
                    EXPECT_EQ(handler.finished, 1);
                }
            }
        }
    }
}

// Names of different bytes stay layers of their own, each with its own values, however they decode:
// bytes that are not UTF-8 are read as Latin-1, and a name equal to an earlier one once decoded gets a
// name of its own.
TEST(PlyFiltersTest, PropertyNamesThatDecodeAlikeBecomeLayersOfTheirOwn)
{
    QTemporaryDir dir;
    const struct
    {
        const char* name;
        // Raw bytes as they stand in the header. Names with a NUL are built with an explicit
        // length, as a plain C string would end at that byte.
        QByteArray first, second;
        // The expected layer names in file order. When both names decode to the same text, the
        // first keeps it and the second gets " (PLY)" added.
        QString firstLayer, secondLayer;
    } cases[] = {
        { "two Latin-1 names", "caf\xe9", "caf\xe8", QStringLiteral("caf\u00e9"), QStringLiteral("caf\u00e8") },
        { "bytes above 0xfd", "a\xff", "a\xfe", QStringLiteral("a\u00ff"), QStringLiteral("a\u00fe") },
        { "UTF-8, then Latin-1 of the same text", "caf\xc3\xa9", "caf\xe9", QStringLiteral("caf\u00e9"),
            QStringLiteral("caf\u00e9 (PLY)") },
        { "Latin-1, then UTF-8 of the same text", "caf\xe9", "caf\xc3\xa9", QStringLiteral("caf\u00e9"),
            QStringLiteral("caf\u00e9 (PLY)") },
        { "an overlong sequence", "\xc0\xaf", "\xe0\x80\xaf", QStringLiteral("\u00c0\u00af"),
            QStringLiteral("\u00e0\u0080\u00af") },
        // Control bytes are shown by their names, a NUL among them: what follows it stays.
        { "names alike but for what follows a NUL", QByteArray("a\0" "1", 3), QByteArray("a\0" "2", 3),
            QStringLiteral("a<NUL>1"), QStringLiteral("a<NUL>2") },
        { "other control bytes", "b\x01\x1f", "b\x1b\x7f", QStringLiteral("b<SOH><US>"), QStringLiteral("b<ESC><DEL>") },
        { "a NUL, then the text it is shown as", QByteArray("a\0", 2), "a<NUL>", QStringLiteral("a<NUL>"),
            QStringLiteral("a<NUL> (PLY)") },
        // A name of NUL bytes has no text: the unnamed layer's name.
        { "names of NUL bytes only", QByteArray(1, '\0'), QByteArray(2, '\0'), QStringLiteral("unnamed"),
            QStringLiteral("unnamed (PLY)") },
    };
    for (const auto& c : cases) {
        for (const bool binary : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", ascii"));
            QByteArray ply = binary ? "ply\nformat binary_little_endian 1.0\n" : "ply\nformat ascii 1.0\n";
            ply += "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
            ply += "property float " + c.first + "\nproperty float " + c.second + "\nend_header\n";
            // The first three columns are coordinates and the last two belong to the properties,
            // so the first layer must read 4, 7, 1 and the second 5, 8, 2.
            const float rows[3][5] = { { 1, 2, 3, 4, 5 }, { 4, 5, 6, 7, 8 }, { 7, 8, 9, 1, 2 } };
            for (const auto& row : rows) {
                for (const float v : row) {
                    if (binary)
                        ply.append(reinterpret_cast<const char*>(&v), 4);
                    else
                        ply += QByteArray::number(v) + ' ';
                }
                if (!binary)
                    ply += '\n';
            }
            const QString path = write_bytes(dir, QStringLiteral("names.ply"), ply);
            auto read = PlyImportFilter::read(path);
            ASSERT_TRUE(read) << read.error().toStdString();
            const UnstructuredPointCloud& cloud = *read->cloud;
            // Compares the full list in order, which also shows that the coordinates do not turn
            // into layers.
            EXPECT_EQ(cloud.getColorNames(), QStringList({ c.firstLayer, c.secondLayer }));
            const float* first = layer_floats(cloud, c.firstLayer);
            const float* second = layer_floats(cloud, c.secondLayer);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            // Values are checked beside the names, since two layers with the right names could
            // still share or exchange their data.
            EXPECT_EQ(std::vector<float>(first, first + 3), (std::vector<float> { 4, 7, 1 }));
            EXPECT_EQ(std::vector<float>(second, second + 3), (std::vector<float> { 5, 8, 2 }));
        }
    }

    // The file of 170 bytes that "Add model files" read into freed memory.
    const QByteArray reported = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                "property float z\nproperty float caf\xe9\nproperty float caf\xe8\nend_header\n"
                                "1 2 3 4 5\n4 5 6 7 8\n7 8 9 1 2\n";
    // Fixes the exact size, so an accidental change to the text of this sample is noticed.
    ASSERT_EQ(reported.size(), 170);
    PlyImportFilter filter;
    recording_import_handler handler;
    filter.importFile(write_bytes(dir, QStringLiteral("reported.ply"), reported), filter.fileFilterNames().front(),
        &handler);
    EXPECT_EQ(handler.finished, 1);
    EXPECT_EQ(handler.counts, std::vector<std::uint32_t> { 3 });
}

// Tens of thousands of properties are read in a time linear in their number: names that differ only
// after a NUL byte, distinct names, and names whose UTF-8 and Latin-1 readings are pairs of the
// same text (each second one renamed). Each layer keeps its own values.
TEST(PlyFiltersTest, TensOfThousandsOfPropertiesAreReadInSeconds)
{
    QTemporaryDir dir;
    constexpr int count = 50000;
    const QByteArray digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Writes i as three digits to the base 62, enough for 238328 names. The number 100 is 1 * 62 +
    // 38 and becomes "01c". The fixed width keeps the names distinct whatever is put before them.
    const auto three = [&](int i) {
        const char name[3] = { digits[i / (62 * 62)], digits[i / 62 % 62], digits[i % 62] };
        return QByteArray(name, 3);
    };
    // The property function gives the bytes for the header and the layer function the name
    // expected after reading, both for property number i.
    struct names
    {
        const char* name;
        std::function<QByteArray(int)> property;
        std::function<QString(int)> layer;
    };
    const names cases[] = {
        { "alike but for what follows a NUL", [&](int i) { return QByteArray(1, '\0') + three(i); },
            [&](int i) { return QStringLiteral("<NUL>") + QString::fromLatin1(three(i)); } },
        { "distinct", [&](int i) { return three(i); }, [&](int i) { return QString::fromLatin1(three(i)); } },
        { "UTF-8 and Latin-1 of the same text",
            [&](int i) { return (i % 2 ? QByteArray("\xe9") : QByteArray("\xc3\xa9")) + three(i / 2); },
            [&](int i) {
                // Properties 2n and 2n + 1 decode to the same text, the first from UTF-8 and the
                // second from Latin-1, so each odd one gets the added ending.
                return QStringLiteral("\u00e9") + QString::fromLatin1(three(i / 2)) + (i % 2 ? QStringLiteral(" (PLY)") : QString());
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray ply = "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
                         "property float x\nproperty float y\nproperty float z\n";
        for (int i = 0; i < count; ++i)
            ply += "property char " + c.property(i) + '\n';
        ply += "end_header\n";
        // A line with a name of four bytes takes 19 bytes, so 50000 of them come to about 950000,
        // a little under the bound of 1048576.
        ASSERT_LT(ply.size(), 1 << 20); // within the header's limit
        // The property's number in decimal digits, two a vertex.
        const auto value = [](int i, int v) { return v == 0 ? i % 100 : v == 1 ? i / 100 % 100 : i / 10000; };
        // Property 12345 has the values 45, 23 and 1 at the three vertices. Together they spell
        // its number, so data given to the wrong layer can be traced, and no value exceeds what a
        // char holds.
        for (int v = 0; v < 3; ++v) {
            const float xyz[3] = { float(v), 0, 0 };
            ply.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
            for (int i = 0; i < count; ++i)
                ply += char(value(i, v));
        }
        const QString path = write_bytes(dir, QStringLiteral("many.ply"), ply);
        QElapsedTimer timer;
        timer.start();
        auto read = PlyImportFilter::read(path);
        ASSERT_TRUE(read) << read.error().toStdString();
        // Comparing each name with all earlier ones would need about 1.25 billion comparisons per
        // file. The time covers the reading alone and not the building of the file.
        EXPECT_LT(timer.elapsed(), 60000);
        const UnstructuredPointCloud& cloud = *read->cloud;
        ASSERT_EQ(cloud.getNumColors(), count);
        for (int i = 0; i < count; ++i) {
            // Layers are expected in the order of their properties, so the property's number is
            // also the layer's index.
            const ColorType* layer = cloud.getColor(i);
            ASSERT_EQ(layer->getColorName(), c.layer(i)) << i;
            for (int v = 0; v < 3; ++v)
                ASSERT_EQ(layer->cast<double>(std::uint32_t(v)), double(value(i, v))) << i;
        }
    }
}

// A layer's name of hundreds of bytes is kept whole; its files get a shortened name, so that the
// cloud saves and reads back, two such names alike in their first bytes each with its own values.
TEST(PlyFiltersTest, LongPropertyNamesSaveUnderShortenedFileNames)
{
    QTemporaryDir dir;
    const QByteArray longName(300, 'n');
    // Two-byte characters, and four-byte ones (each a surrogate pair in a QString): the cut keeps
    // them whole.
    const std::vector<char32_t> faces(100, U'\U0001F600');
    // The first two names differ only in their last byte, at position 301, so a shortened form has
    // to keep them apart by other means. The other two take 400 bytes each in UTF-8.
    const QByteArray properties[] = { longName + "1", longName + "2", QString(200, QChar(0x00e9)).toUtf8(),
        QString::fromUcs4(faces.data(), int(faces.size())).toUtf8() };
    QByteArray ply = "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n";
    for (const QByteArray& name : properties)
        ply += "property float " + name + '\n';
    ply += "end_header\n0 0 0 1 2 3 4\n1 0 0 5 6 7 8\n";
    auto read = PlyImportFilter::read(write_bytes(dir, QStringLiteral("long.ply"), ply));
    ASSERT_TRUE(read) << read.error().toStdString();
    UnstructuredPointCloud& cloud = *read->cloud;
    ASSERT_EQ(cloud.getNumColors(), 4);
    // The path has to be set before saving; the layer files then go into the folder "long_data"
    // beside it.
    cloud.setFilePath(dir.filePath(QStringLiteral("long.rup")));
    ASSERT_TRUE(cloud.save(true));
    // Common file systems limit a name to 255 bytes and not characters, so the encoded form is
    // measured.
    for (const QString& file : QDir(dir.filePath(QStringLiteral("long_data"))).entryList(QDir::Files))
        EXPECT_LE(QFile::encodeName(file).size(), 255) << file.toStdString();
    // Creates the object from the saved file alone. If the file described another type, the cast
    // would give null and the check below would stop the test.
    std::unique_ptr<UnstructuredPointCloud> reopened(
        qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(cloud.getFilePath())));
    ASSERT_NE(reopened, nullptr);
    // The point and layer data are loaded before the values are read.
    ASSERT_TRUE(reopened->load());
    for (int k = 0; k < 4; ++k) {
        const QString name = QString::fromUtf8(properties[k]);
        SCOPED_TRACE(k);
        // Looked up under the full name, so the shortened file name must not have replaced the
        // name of the layer.
        const float* values = layer_floats(*reopened, name);
        ASSERT_NE(values, nullptr);
        // Column k of the first vertex holds 1 + k and of the second 5 + k, so a layer that was
        // given another one's file shows a wrong number.
        EXPECT_EQ(values[0], float(1 + k));
        EXPECT_EQ(values[1], float(5 + k));
    }
}

TEST(PlyFiltersTest, MeshesTakeOnlyNormalsAndColoursInTheirOwnLayout)
{
    // A cloud handed in with one float of "Inclination" and of "Color" per point: the mesh keeps
    // the normals of its triangles and has no colours, instead of reading past the layers.
    PlyImportFilter::content file;
    // The content is filled by hand, since the reader itself would not produce these two layers
    // with one float per point.
    file.cloud = std::make_unique<UnstructuredPointCloud>();
    file.cloud->resize(3);
    // The three corners lie in the plane z = 0, so the normal worked out from the triangle points
    // along z.
    const float corners[9] = { 0, 0, 0, 1, 0, 0, 0, 1, 0 };
    std::copy(std::begin(corners), std::end(corners), file.cloud->points());
    for (const QString& name : { layername::INCLINATION, layername::COLOR }) {
        auto* v = static_cast<float*>(file.cloud->addColor(new ColorType(name, QStringLiteral("1f")))->readData());
        std::fill(v, v + 3, 0.25f);
    }
    file.triangles = { 0, 1, 2 };
    const auto meshes = PlyImportFilter::meshesOf(file);
    ASSERT_EQ(meshes->getNumMeshes(), 1);
    const IndexedMesh* mesh = meshes->mesh(0);
    ASSERT_EQ(mesh->getRawNormals().size(), 3u);
    // The absolute value leaves open which way the normal points. The 0.25 stored in the layer
    // would not pass here.
    for (const Eigen::Vector3f& n : mesh->getRawNormals())
        EXPECT_NEAR(std::abs(n.z()), 1.0f, 1e-6f);
    EXPECT_TRUE(mesh->getVertexColors().empty());
}

TEST(PlyFiltersTest, FaceBufferIsBoundedByTheFile)
{
    // Faces without corners take one byte each in the file; no triangle storage is set aside for them.
    QTemporaryDir dir;
    constexpr int faces = 200000;
    QByteArray ply = "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                     "property float x\nproperty float y\nproperty float z\nelement face "
        + QByteArray::number(faces) + "\nproperty list uchar int vertex_indices\nend_header\n";
    // One vertex of 12 zero bytes, then a count of 0 for each face, which makes a file of about
    // 200 kilobytes.
    ply.append(QByteArray(12, '\0')).append(QByteArray(faces, '\0'));
    auto read = PlyImportFilter::read(write_bytes(dir, QStringLiteral("empty_faces.ply"), ply));
    ASSERT_TRUE(read) << read.error().toStdString();
    EXPECT_TRUE(read->triangles.empty());
    // Checks the capacity and not the size, because memory set aside in advance stays even if
    // nothing is stored. Three indices for each declared face would be 2.4 megabytes.
    EXPECT_LE(read->triangles.capacity() * sizeof(std::uint32_t), static_cast<std::size_t>(ply.size()));
}

TEST(PlyFiltersTest, ImportFilterHandsTheCloudToTheHandlerOrReportsWhy)
{
    QTemporaryDir dir;
    const auto cloud = make_ply_test_cloud();
    // The blank in the file name has to reach the cloud's name unchanged.
    const QString path = dir.filePath(QStringLiteral("scan 1.ply"));
    ASSERT_TRUE(PlyExportFilter::write(*cloud, path, {}));
    PlyImportFilter filter;
    recording_import_handler handler;
    filter.importFile(path, filter.fileFilterNames().front(), &handler);
    EXPECT_EQ(handler.names, QStringList { QStringLiteral("scan 1") });
    // The handler gets the points that were written, 450, and not the 500 of the source.
    EXPECT_EQ(handler.counts, std::vector<std::uint32_t> { cloud->numValidPoints() });
    EXPECT_EQ(handler.finished, 1);

    recording_import_handler failing;
    w5test::log_capture log;
    filter.importFile(write_bytes(dir, QStringLiteral("bad.ply"), "ply\n"), filter.fileFilterNames().front(), &failing);
    // No model is handed over for a bad file, yet the end is still reported, with a count of 0, so
    // a caller waiting for it is not left hanging.
    EXPECT_TRUE(failing.names.isEmpty());
    EXPECT_EQ(failing.finished, 0);
    EXPECT_TRUE(log.contains(256, "Cannot import \"bad.ply\": the header has no end."));

    // A canceled handler stops the reader.
    recording_import_handler canceled;
    // Canceled before the import starts, so the reader must notice it and hand over nothing,
    // although the file itself is good.
    canceled.cancelProcess();
    filter.importFile(path, filter.fileFilterNames().front(), &canceled);
    EXPECT_TRUE(canceled.names.isEmpty());
}

TEST(PlyFiltersTest, Open3dReadsWhatWeWrite)
{
    if (!open3d_available())
        GTEST_SKIP() << "Open3D for /usr/bin/python3 is not installed (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    const auto cloud = make_ply_test_cloud();
    for (int storage : { 0, 1 }) {
        SCOPED_TRACE(storage);
        const QString path = dir.filePath(QStringLiteral("ours%1.ply").arg(storage));
        ASSERT_TRUE(PlyExportFilter::write(*cloud, path,
            { { QStringLiteral("StorageMode"), storage }, { QStringLiteral("ExportColor"), true },
                { QStringLiteral("ColorIndex"), QStringLiteral("Color") },
                { QStringLiteral("EnrichedPLYforAmbrel"), true } }));
        // A prefix and not a file: the script adds ".points", ".normals" and ".colors" to it.
        const QString out = dir.filePath(QStringLiteral("o3d%1").arg(storage));
        ASSERT_TRUE(run_open3d({ QStringLiteral("read"), path, out }));
        const std::vector<double> points = read_doubles(out + QStringLiteral(".points"));
        const std::vector<double> normals = read_doubles(out + QStringLiteral(".normals"));
        const std::vector<double> colours = read_doubles(out + QStringLiteral(".colors"));
        const std::vector<std::uint32_t>& kept = cloud->drawablePointIndexes();
        // Open3D must see only the kept points. Normals and colours of the same length show that
        // it recognised both under the property names the writer uses.
        ASSERT_EQ(points.size(), 3 * kept.size());
        ASSERT_EQ(normals.size(), 3 * kept.size());
        ASSERT_EQ(colours.size(), 3 * kept.size());
        const float* sn = layer_floats(*cloud, layername::INCLINATION);
        const std::uint8_t* sc = layer_bytes(*cloud, layername::COLOR);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            for (int c = 0; c < 3; ++c) {
                // The place of component c of the k-th written point within the source arrays,
                // which still contain the deleted points.
                const std::size_t s = 3 * kept[k] + c;
                // Open3D holds doubles. Cast back to float they must equal the source exactly, for
                // the ascii file too.
                ASSERT_EQ(static_cast<float>(points[3 * k + c]), cloud->points()[s]) << k;
                ASSERT_EQ(static_cast<float>(normals[3 * k + c]), sn[s]) << k;
                // Open3D gives colours from 0 to 1, so they are scaled back and rounded; cutting
                // off could lose one step where the product falls just short of a whole number.
                ASSERT_EQ(std::lround(colours[3 * k + c] * 255.0), sc[s]) << k;
            }
        }
    }
}

TEST(PlyFiltersTest, WeReadWhatOpen3dWrites)
{
    if (!open3d_available())
        GTEST_SKIP() << "Open3D for /usr/bin/python3 is not installed (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    for (const char* kind : { "cloud", "mesh" }) {
        for (const char* storage : { "ascii", "binary" }) {
            SCOPED_TRACE(std::string(kind) + " " + storage);
            const QString path = dir.filePath(QStringLiteral("%1_%2.ply").arg(QLatin1String(kind), QLatin1String(storage)));
            const QString out = path + QStringLiteral(".dump");
            // The order is mode, path, storage, prefix. Unlike the "read" mode, the prefix is the
            // fourth argument here.
            ASSERT_TRUE(run_open3d({ QLatin1String(kind), path, QLatin1String(storage), out }));
            auto read = PlyImportFilter::read(path);
            ASSERT_TRUE(read) << read.error().toStdString();
            const std::vector<double> points = read_doubles(out + QStringLiteral(".points"));
            const std::vector<double> normals = read_doubles(out + QStringLiteral(".normals"));
            const std::vector<double> colours = read_doubles(out + QStringLiteral(".colors"));
            // The number of points comes from our reader and is then checked against the script's
            // own dump, which was taken from its arrays and not from the file.
            const std::uint32_t n = read->cloud->getNumPoints();
            ASSERT_EQ(points.size(), 3u * n);
            ASSERT_GT(n, 0u);
            const float* rn = layer_floats(*read->cloud, layername::INCLINATION);
            const std::uint8_t* rc = layer_bytes(*read->cloud, layername::COLOR);
            ASSERT_NE(rn, nullptr);
            ASSERT_NE(rc, nullptr);
            for (std::size_t i = 0; i < points.size(); ++i) {
                // Open3D writes doubles (ascii with about 1e-6 relative precision); ours are floats.
                ASSERT_NEAR(read->cloud->points()[i], points[i], 1e-5 * std::max(1.0, std::abs(points[i]))) << i;
                // The normals were doubles and are floats now, so they are compared with a
                // tolerance, while the colours below are whole bytes and must be equal.
                ASSERT_NEAR(rn[i], normals[i], 1e-5) << i;
                ASSERT_EQ(rc[i], std::lround(colours[i] * 255.0)) << i;
            }
            if (std::string(kind) == "mesh") {
                const std::vector<double> triangles = read_doubles(out + QStringLiteral(".triangles"));
                // Equal sizes are checked before the loop, which uses one index for both lists.
                // The indices were dumped as float64, which holds them exactly.
                ASSERT_EQ(read->triangles.size(), triangles.size());
                for (std::size_t i = 0; i < triangles.size(); ++i)
                    ASSERT_EQ(read->triangles[i], static_cast<std::uint32_t>(triangles[i])) << i;
            } else {
                EXPECT_TRUE(read->triangles.empty());
            }
        }
    }
}

TEST(PlyFiltersTest, MapCoordinatesKeepAReferenceAndTheirCentimetresInTheCloudFile)
{
    QTemporaryDir dir;
    // Three vertices a few centimetres apart at map coordinates, in the layout Open3D writes
    // (x, y, z, then red, green, blue), as doubles and floats, binary and ascii.
    const Eigen::Vector3d first(431250.0, 4581320.0, 102.0);
    // The second vertex is only a centimetre away from the first in x, the distance that floats at
    // map coordinates cannot show.
    const Eigen::Vector3d global[3] = { first, first + Eigen::Vector3d(0.01, 0.0, 0.0),
        first + Eigen::Vector3d(0.25, 0.5, -1.5) };
    // Copies the bytes in the machine's own order, which is the announced little-endian one on the
    // platforms this test is written for.
    const auto put_le = [](QByteArray& out, const void* value, int size) {
        out.append(static_cast<const char*>(value), size);
    };
    const struct
    {
        const char* name;
        const char* type;
        bool ascii;
        bool centimetres; // the file itself holds the centimetre
    } cases[] = {
        { "binary doubles", "double", false, true },
        { "binary floats", "float", false, false },
        { "ascii doubles", "double", true, true },
        { "ascii floats", "float", true, true }, // the text has the digits a float has not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = QByteArray("ply\nformat ") + (c.ascii ? "ascii" : "binary_little_endian")
            + " 1.0\ncomment Created by Open3D\nelement vertex 3\nproperty " + c.type + " x\nproperty " + c.type
            + " y\nproperty " + c.type + " z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
            + "end_header\n";
        std::vector<Eigen::Vector3d> inFile; // what the file holds, as a reader sees it
        for (int v = 0; v < 3; ++v) {
            Eigen::Vector3d held = global[v];
            // Floats near 431250 are 1/32 apart, so 431250.01 becomes 431250 in a binary float
            // file. The expected values have to go through the same rounding.
            if (!c.ascii && std::string(c.type) == "float")
                held = global[v].cast<float>().cast<double>();
            inFile.push_back(held);
            if (c.ascii) {
                // Three decimals are enough to write all of these coordinates exactly, whatever
                // type the header declares.
                bytes += QByteArray::number(global[v].x(), 'f', 3) + ' ' + QByteArray::number(global[v].y(), 'f', 3)
                    + ' ' + QByteArray::number(global[v].z(), 'f', 3) + " 200 10 " + QByteArray::number(v) + '\n';
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                if (std::string(c.type) == "double") {
                    put_le(bytes, &global[v][k], 8);
                } else {
                    const float f = static_cast<float>(global[v][k]);
                    put_le(bytes, &f, 4);
                }
            }
            const char rgb[3] = { char(200), char(10), char(v) };
            bytes.append(rgb, 3);
        }
        const QString path = write_bytes(dir, QStringLiteral("%1.ply").arg(QString::fromLatin1(c.name).replace(' ', '_')), bytes);
        auto read = PlyImportFilter::read(path);
        ASSERT_TRUE(read) << read.error().toStdString();
        UnstructuredPointCloud& cloud = *read->cloud;
        ASSERT_EQ(cloud.getNumPoints(), 3u);
        // The first vertex rounded to whole metres is the reference; the points are relative to it.
        EXPECT_EQ(cloud.getGlobalReference().getOffset(), Eigen::Vector3d(431250.0, 4581320.0, 102.0));
        // Binary values lose nothing more on the way; ascii ones are parsed from their digits.
        for (int v = 0; v < 3; ++v)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(cloud.points()[3 * v + k], static_cast<float>(inFile[std::size_t(v)][k] - first[k]),
                    c.ascii ? 1e-6 : 0.0)
                    << v << " " << k;
        // The distance in x between the first two vertices, taken from the local values the cloud
        // works with.
        const double step = cloud.points()[3] - cloud.points()[0];
        if (c.centimetres)
            EXPECT_NEAR(step, 0.01, 1e-6);
        else
            EXPECT_EQ(step, 0.0); // a float cannot tell 431250.01 from 431250

        // The reference and the local box are in the cloud's file: read back before and after loading.
        cloud.setFilePath(dir.filePath(QStringLiteral("%1.rup").arg(QString::fromLatin1(c.name).replace(' ', '_'))));
        // The cloud is saved in its own format from here on; the PLY file is no longer used.
        ASSERT_TRUE(cloud.save(true));
        std::unique_ptr<UnstructuredPointCloud> reopened(
            qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(cloud.getFilePath())));
        ASSERT_NE(reopened, nullptr);
        // Checked before load is called, so the reference and the box must come from the cloud's
        // file itself and not from the point data.
        EXPECT_EQ(reopened->getGlobalReference().getOffset(), cloud.getGlobalReference().getOffset());
        EXPECT_TRUE(reopened->getLocalBoundingBox().isApprox(cloud.getLocalBoundingBox()));
        // The box is in local coordinates, where the points reach about 1.5 metres from the
        // origin. With the reference left in, the norm would be in the millions.
        EXPECT_LT(reopened->getLocalBoundingBox().max().norm(), 2.0);
        ASSERT_TRUE(reopened->load());
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(reopened->points()[i], cloud.points()[i]) << i;
        // Takes the second vertex back to map coordinates, which tests the reference and the local
        // values together.
        const Eigen::Vector3d back = reopened->safeLocalToGlobal(
            Eigen::Vector3d(reopened->points()[3], reopened->points()[4], reopened->points()[5]));
        // Compared with what the file held and not with the intended position, since the binary
        // float file had lost the centimetre before it was read.
        EXPECT_NEAR((back - inFile[1]).norm(), 0.0, 1e-6);
    }
}

