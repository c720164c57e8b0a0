/*
 * Loads the shapefile filter as a real Qt plugin and checks its metadata, interfaces, exports and
 * log messages. The export tests build polylines, send them through the application's generic
 * export or straight to the filter, and then judge what lands in a temporary folder. Files are
 * checked in two ways: shapelib's shpdump program turns them back into types, bounds and parts,
 * and small byte readers compare fixed offsets of the .shp and .shx files. The plugin object is
 * shared by the whole process and joins the application's export filters when it is first asked
 * for, so an application object must exist before that.
 */
#include <W5Core/Application.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPlugin.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Pose.h>

#include <zk_test_support/log_capture.hpp>
#include <zk_utils/logger.hpp>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPluginLoader>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

namespace {

// Messages logged while it exists.
class shp_log_capture : public zk::test_support::log_capture
{
public:
    bool has(int level, const std::string& text) const { return contains(level, text); }
};

constexpr int level_debug = 2;
// An export that cannot open a file must log the same text at this level and at level_user_info.
constexpr int level_info = 4;
constexpr int level_user_info = 64;

// Loads the module on the first call and registers its export filter once, since both statics are
// initialised a single time. The result is kept even when loading fails, so later calls then
// return null again without another attempt.
QObject* plugin_object()
{
    // Static storage also lets the lambda below use the loader without capturing it.
    static QPluginLoader loader(QStringLiteral(GIS_SHAPE_FILTER_MODULE));
    static QObject* object = [] {
        QObject* o = loader.instance();
        if (o) {
            if (auto* exporter = qobject_cast<IExportFilter*>(o))
                zk_application::instance()->addExportFilter(exporter);
        }
        return o;
    }();
    return object;
}

// Gives the text by which the generic export picks this filter. Calling plugin_object() here also
// makes sure the filter is registered.
QString shp_description()
{
    return qobject_cast<IExportFilter*>(plugin_object())->fileFilterNames().value(0).getFullDescription();
}

// The description is an argument, so it is evaluated before exportObject runs; the filter is
// therefore in the application's list by then, whichever test comes first.
bool export_through_application(QObject* entity, const QString& path)
{
    return zk_application::instance()->exportObject(entity, path, shp_description(), nullptr, {});
}

// A file that cannot be opened reads as empty, so a missing output shows up as a wrong size in the
// caller.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper, not the test
// that called it. The file is closed on return, so the caller finds the bytes on disk.
void write_all(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The format mixes byte orders: file code, lengths, offsets and record numbers are big-endian,
// while version, shape type, counts and coordinates are little-endian. The byte offset is not
// checked against the array, so the tests assert a size before they read.
std::int32_t big32(const QByteArray& b, int at)
{
    return qFromBigEndian<std::int32_t>(b.constData() + at);
}
std::int32_t little32(const QByteArray& b, int at)
{
    return qFromLittleEndian<std::int32_t>(b.constData() + at);
}
// Goes through an integer and memcpy, so it gives the right value on a host of either byte order
// and at offsets such as 36 that are not multiples of eight.
double little64(const QByteArray& b, int at)
{
    const auto bits = qFromLittleEndian<std::uint64_t>(b.constData() + at);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// What shapelib's shpdump reads from a .shp/.shx pair.
struct dumped_shape
{
    QString type;
    // Stays -1 until a header line has been parsed, so a run without output cannot pass for a file
    // with one shape.
    int shapes = -1;
    std::vector<double> fileBounds; // minX minY minZ minM maxX maxY maxZ maxM
    std::vector<double> shapeBounds;
    std::vector<std::vector<Eigen::Vector3d>> parts;
    QString complaints; // what shapelib says about a record it refuses
};

// Parses the text line by line. The pointer to the current bounds is the one state carried between
// lines: a line with "Bounds" gives four minima and the "to" line after it gives four maxima for
// the same vector. A timeout or a non-zero exit code returns the defaults, which fail the callers'
// checks.
dumped_shape run_shpdump(const QString& path)
{
    dumped_shape d;
    QProcess p;
    // A double can need 17 significant digits to survive the trip through text, as 1/3 does.
    p.start(QStringLiteral(SHPDUMP_PROGRAM), { QStringLiteral("-precision"), QStringLiteral("17"), path });
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return d;
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    d.complaints = QString::fromUtf8(p.readAllStandardError()).trimmed();
    const QStringList lines = out.split(QLatin1Char('\n'));
    static const QRegularExpression header(QStringLiteral(R"(Shapefile Type: (\S+)\s+# of Shapes: (\d+))"));
    static const QRegularExpression tuple(QStringLiteral(R"(\(([^)]*)\))"));
    std::vector<double>* bounds = nullptr;
    for (const QString& line : lines) {
        // The first letter is left out so that "Corrupt" and "corrupt" both match.
        if (line.contains(QLatin1String("orrupt")) || line.contains(QLatin1String("Unable")))
            d.complaints += line;
        if (const auto m = header.match(line); m.hasMatch()) {
            d.type = m.captured(1);
            d.shapes = m.captured(2).toInt();
            continue;
        }
        // "Shape:0 (ArcZ) ..." introduces the record; its parenthesis is no coordinate.
        const auto m = tuple.match(line);
        if (!m.hasMatch() || line.startsWith(QLatin1String("Shape:")))
            continue;
        std::vector<double> values;
        for (const QString& v : m.captured(1).split(QLatin1Char(',')))
            values.push_back(v.trimmed().toDouble());
        if (line.startsWith(QLatin1String("File Bounds")))
            bounds = &d.fileBounds;
        else if (line.trimmed().startsWith(QLatin1String("Bounds")))
            bounds = &d.shapeBounds;
        // The pointer is never reset, so vertex lines after the bounds are told apart by their
        // text alone: they hold no "Bounds" and do not begin with "to".
        if (bounds
            && (line.contains(QLatin1String("Bounds")) || line.trimmed().startsWith(QLatin1String("to")))) {
            bounds->insert(bounds->end(), values.begin(), values.end());
            continue;
        }
        // A vertex; "+" or the first vertex of the shape begins a part.
        if (d.parts.empty() || line.trimmed().startsWith(QLatin1Char('+')))
            d.parts.emplace_back();
        // Takes X, Y and Z and drops a fourth value, the measure. With fewer than three numbers
        // at() throws, which fails the test instead of reading past the end.
        d.parts.back().emplace_back(values.at(0), values.at(1), values.at(2));
    }
    return d;
}

struct export_case
{
    const char* name;
    std::vector<PolyLine::string_t> strings;
    // Zero means an identity pose; any other value also brings in a rotation, see make_polyline.
    Eigen::Vector3d translation;
};

PolyLine make_polyline(const export_case& c)
{
    PolyLine line;
    // A moved line is also turned by 0.5 rad about Z, so X and Y mix and a writer that applied
    // just the translation would be caught. The bounding box is computed last, once pose and
    // strings are set.
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear()
        = Eigen::AngleAxisd(c.translation.isZero() ? 0.0 : 0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.translation() = c.translation;
    line.setModelView(zk::Pose(m));
    line.getStrings() = c.strings;
    line.computeBoundingBox();
    return line;
}

} // namespace

TEST(ShapefilePluginTest, MetadataInfoAndInterfaceCasts)
{
    // A second loader for the same module. It can read the metadata before anything is loaded, and
    // Qt keeps one root object per library, which the instance() comparison below relies on.
    QPluginLoader loader(QStringLiteral(GIS_SHAPE_FILTER_MODULE));
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value(QStringLiteral("IID")).toString(),
        QStringLiteral("com.quorvex.software.lumora.plugins.filters.shapefileplugin"));
    EXPECT_EQ(meta.value(QStringLiteral("className")).toString(), QStringLiteral("ShapefilePlugin"));
    EXPECT_TRUE(meta.value(QStringLiteral("MetaData")).toObject().isEmpty());

    QObject* object = plugin_object();
    ASSERT_NE(object, nullptr) << loader.errorString().toStdString();
    EXPECT_EQ(loader.instance(), object); // one object per process

    // qt_metacast returns a void pointer already adjusted to the requested base, so it may be cast
    // back to exactly that interface and no other. Import and export are separate bases with
    // separate addresses, while the plugin interface shares the address of the object. The
    // interface id and the class name must lead to the same pointer.
    void* asPlugin = object->qt_metacast(IPlugin_iid);
    void* asImport = object->qt_metacast(IImportFilter_iid);
    void* asExport = object->qt_metacast(IExportFilter_iid);
    EXPECT_EQ(asPlugin, static_cast<void*>(object));
    ASSERT_NE(asImport, nullptr);
    ASSERT_NE(asExport, nullptr);
    EXPECT_NE(asImport, asExport);
    EXPECT_EQ(object->qt_metacast("ShapefilePlugin"), static_cast<void*>(object));
    EXPECT_EQ(object->qt_metacast("IImportFilter"), asImport);
    EXPECT_EQ(object->qt_metacast("IExportFilter"), asExport);
    EXPECT_EQ(object->qt_metacast("QObject"), static_cast<void*>(object));
    EXPECT_EQ(object->qt_metacast("IPresetFactory"), nullptr);

    // Each part is a working interface: both list the one shapefile filter.
    const auto importNames = static_cast<IImportFilter*>(asImport)->fileFilterNames();
    const auto exportNames = static_cast<IExportFilter*>(asExport)->fileFilterNames();
    ASSERT_EQ(importNames.size(), 1);
    ASSERT_EQ(exportNames.size(), 1);
    EXPECT_EQ(importNames.front().mimeType().type(), QStringLiteral("model/vnd.shapefile.shp"));
    EXPECT_EQ(exportNames.front().suffixes(), QStringList { QStringLiteral("shp") });
    EXPECT_EQ(exportNames.front().openFolder(), W5::FolderName(1));
    EXPECT_EQ(exportNames.front().saveFolder(), W5::FolderName(8));

    const PluginInfo info = static_cast<IPlugin*>(asPlugin)->pluginInfo();
    EXPECT_EQ(info.name, QStringLiteral("Esri Shapefile filter"));
    EXPECT_EQ(info.description, QStringLiteral("Importer/exporter for Esri Shapefile data format."));
    EXPECT_EQ(info.version, QStringLiteral("1.0"));
    EXPECT_EQ(info.vendor, QStringLiteral("Quorvex"));
}

TEST(ShapefilePluginTest, ExportedPolylinesReadBackWithAnIndependentReader)
{
    // Between them the cases cover a flat and a closed line, a single vertex, a moved pose, large
    // coordinates with a fraction, and empty strings at the start, middle and end.
    const std::vector<export_case> cases = {
        { "open_2d", { { { 0, 0, 0 }, { 1, 2, 0 }, { 4, -1, 0 } } }, Eigen::Vector3d::Zero() },
        { "closed_3d", { { { 0, 0, 1 }, { 3, 0, 2 }, { 3, 4, 5 }, { 0, 0, 1 } } }, Eigen::Vector3d::Zero() },
        { "one_vertex", { { { 7.25, -8.5, 9.125 } } }, Eigen::Vector3d::Zero() },
        { "translated", { { { 0, 0, 0 }, { 1, 2, 3 } } }, Eigen::Vector3d(100, 200, 10) },
        { "strings_2_0_3",
            { { { 0, 0, 0 }, { 1, 1, 1 } }, {}, { { 2, 0, 0 }, { 3, 1, -1 }, { 1.0 / 3.0, 2, 0.1 } } },
            Eigen::Vector3d(500000.5, 5000000.25, 0) },
        { "empty_first_and_last", { {}, { { 0, 0, 0 }, { 1, 1, 1 } }, {} }, Eigen::Vector3d::Zero() },
    };
    export_case many { "many_vertices", { {} }, Eigen::Vector3d(-3, 4, 5) };
    // A spiral with radius i and height up to 1.999. Its record takes 76 + 4 + 64000 = 64080
    // bytes, or 32040 words.
    for (int i = 0; i < 2000; ++i)
        many.strings[0].emplace_back(std::cos(i * 0.01) * i, std::sin(i * 0.01) * i, 0.001 * i);
    std::vector<export_case> all = cases;
    all.push_back(many);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const export_case& c : all) {
        SCOPED_TRACE(c.name);
        const PolyLine line = make_polyline(c);
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".shp"));
        ASSERT_TRUE(export_through_application(const_cast<PolyLine*>(&line), path));

        // Expected values computed here from the pose, independently of the writer. An empty string
        // is no part: both common readers refuse a part that starts where the next one does.
        const Eigen::Affine3d m = line.safeGetGlobalModelViewMatrix();
        std::vector<std::vector<Eigen::Vector3d>> expected;
        // Starts inverted, with min above max, and has a meaning after the first extend; each case
        // here has at least one vertex.
        Eigen::AlignedBox3d box;
        for (const auto& s : c.strings) {
            if (s.empty())
                continue;
            expected.emplace_back();
            for (const auto& v : s) {
                // The box grows over transformed points, not over the corners of a transformed
                // local box. In "translated" the point (1, 2, 3) lands near (99.92, 202.23, 13),
                // so X ends at 100, whereas the turned corner (1, 0) would stretch it to 100.88.
                expected.back().push_back(m * v);
                box.extend(m * v);
            }
        }

        const dumped_shape d = run_shpdump(path);
        EXPECT_EQ(d.type, QStringLiteral("ArcZ"));
        EXPECT_EQ(d.shapes, 1);
        EXPECT_TRUE(d.complaints.isEmpty()) << d.complaints.toStdString();
        // The zeros are the measure range, in the order shpdump prints: all minima, then all
        // maxima.
        const std::vector<double> bounds { box.min().x(), box.min().y(), box.min().z(), 0, box.max().x(),
            box.max().y(), box.max().z(), 0 };
        ASSERT_EQ(d.fileBounds.size(), 8u);
        // The tolerance grows with the value: 1e-9 near zero, about 0.005 at a coordinate of
        // 5000000.
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(d.fileBounds[i], bounds[i], 1e-9 * (1 + std::abs(bounds[i]))) << i;
        ASSERT_EQ(d.parts.size(), expected.size());
        for (std::size_t p = 0; p < expected.size(); ++p) {
            ASSERT_EQ(d.parts[p].size(), expected[p].size());
            for (std::size_t i = 0; i < expected[p].size(); ++i)
                EXPECT_LT((d.parts[p][i] - expected[p][i]).norm(), 1e-9 * (1 + expected[p][i].norm()));
        }
        ASSERT_EQ(d.shapeBounds.size(), 8u);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(d.shapeBounds[i], bounds[i], 1e-9 * (1 + std::abs(bounds[i]))) << i;

        // The raw pair: lengths agree with the sizes and the index header matches the main one.
        const QByteArray shp = read_all(path);
        const QByteArray shx = read_all(dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".shx")));
        // 152 bytes reach past the point count at offset 148, so the fixed offsets below can be
        // read.
        ASSERT_GE(shp.size(), 108 + 44);
        ASSERT_EQ(shx.size(), 108);
        const int parts = static_cast<int>(expected.size());
        int points = 0;
        for (const auto& s : expected)
            points += static_cast<int>(s.size());
        // Lengths count 16-bit words. The 76 bytes are type, box and two counts (44) plus the Z
        // and M ranges (32); a part adds 4 bytes and a point 32. For "strings_2_0_3" this is (76 +
        // 8 + 160) / 2 = 122.
        const int words = (76 + 4 * parts + 32 * points) / 2;
        // 54 words are the 100-byte file header and the 8-byte record header. The index has the
        // same length in total: its header and one 8-byte entry.
        EXPECT_EQ(big32(shp, 24), 54 + words);
        EXPECT_EQ(shp.size(), 2 * (54 + words));
        EXPECT_EQ(big32(shx, 24), 54);
        // The two headers may differ in bytes 24 to 27, the file length, and nowhere else.
        EXPECT_EQ(shx.left(24), shp.left(24));
        EXPECT_EQ(shx.mid(28, 72), shp.mid(28, 72));
        // The record begins at word 50, which is byte 100, right after the header.
        EXPECT_EQ(big32(shx, 100), 50);
        EXPECT_EQ(big32(shx, 104), words);
        EXPECT_EQ(big32(shp, 100), 1);
        EXPECT_EQ(big32(shp, 104), words);
        EXPECT_EQ(little32(shp, 144), parts);
        EXPECT_EQ(little32(shp, 148), points);
        // Part starts are point indices, not bytes: 0 and 2 for "strings_2_0_3", as the empty
        // string leaves no entry.
        int start = 0;
        for (int p = 0; p < parts; ++p) {
            EXPECT_EQ(little32(shp, 152 + 4 * p), start);
            start += static_cast<int>(expected[p].size());
        }
    }
}

TEST(ShapefilePluginTest, TwoVertexLineHasTheDocumentedLayout)
{
    QTemporaryDir dir;
    PolyLine line;
    line.getStrings() = { { { 0, 0, 0 }, { 1, 2, 3 } } };
    // With two dots in the name, the index must replace just the last suffix.
    const QString path = dir.filePath(QStringLiteral("plan.final.shp"));
    ASSERT_TRUE(export_through_application(&line, path));
    const QByteArray shp = read_all(path);
    const QByteArray shx = read_all(dir.filePath(QStringLiteral("plan.final.shx")));
    // 100 header + 8 record header + 76 fixed + 4 for one part + 64 for two points.
    ASSERT_EQ(shp.size(), 252);
    ASSERT_EQ(shx.size(), 108);
    EXPECT_EQ(big32(shp, 0), 9994);
    for (int at = 4; at < 24; at += 4)
        EXPECT_EQ(big32(shp, at), 0);
    EXPECT_EQ(big32(shp, 24), 126);
    EXPECT_EQ(little32(shp, 28), 1000);
    EXPECT_EQ(little32(shp, 32), 13);
    // The file stores min X, min Y, max X, max Y and then the Z and M ranges, unlike shpdump's
    // order. Small whole numbers are exact in a double, so no tolerance is needed.
    const double header[] = { 0, 0, 1, 2, 0, 3, 0, 0 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(little64(shp, 36 + 8 * i), header[i]) << i;
    EXPECT_EQ(big32(shx, 24), 54);
    EXPECT_EQ(big32(shx, 100), 50);
    EXPECT_EQ(big32(shx, 104), 72);
    // Record: type, box, counts, part start, X/Y pairs, Z range, Z, M range, M.
    const int r = 108;
    EXPECT_EQ(little32(shp, r), 13);
    const double rest[] = { 0, 0, 1, 2 };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(little64(shp, r + 4 + 8 * i), rest[i]);
    EXPECT_EQ(little32(shp, r + 36), 1);
    EXPECT_EQ(little32(shp, r + 40), 2);
    EXPECT_EQ(little32(shp, r + 44), 0);
    // Twelve doubles starting at byte 156 end at 252, the end of the file.
    const double tail[] = { 0, 0, 1, 2, 0, 3, 0, 3, 0, 0, 0, 0 };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(little64(shp, r + 48 + 8 * i), tail[i]) << i;
}

// No vertex at all (no string, or only empty ones): a shape without parts and a zero extent, which
// the reader takes as an empty record instead of a layer spanning +-1.8e308.
TEST(ShapefilePluginTest, PolylineWithoutVerticesHasAZeroExtent)
{
    QTemporaryDir dir;
    const std::vector<PolyLine::string_t> noStrings;
    const std::vector<PolyLine::string_t> emptyStrings { {}, {} };
    int n = 0;
    for (const auto* strings : { &noStrings, &emptyStrings }) {
        SCOPED_TRACE(strings->size());
        PolyLine line;
        line.getStrings() = *strings;
        const QString path = dir.filePath(QStringLiteral("empty%1.shp").arg(++n));
        ASSERT_TRUE(export_through_application(&line, path));
        const QByteArray shp = read_all(path);
        ASSERT_EQ(shp.size(), 100 + 8 + 76);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(little64(shp, 36 + 8 * i), 0.0) << i;
        EXPECT_EQ(little32(shp, 108 + 36), 0);
        EXPECT_EQ(little32(shp, 108 + 40), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(little64(shp, 108 + 4 + 8 * i), 0.0);
        // Without parts and points the Z range follows the counts directly, where the first part
        // start would otherwise be.
        EXPECT_EQ(little64(shp, 108 + 44), 0.0);
        EXPECT_EQ(little64(shp, 108 + 52), 0.0);

        const dumped_shape d = run_shpdump(path);
        EXPECT_EQ(d.shapes, 1);
        EXPECT_TRUE(d.complaints.isEmpty()) << d.complaints.toStdString();
        EXPECT_TRUE(d.parts.empty());
        EXPECT_EQ(d.fileBounds, std::vector<double>(8, 0.0));
    }
}

TEST(ShapefilePluginTest, OtherEntitiesWriteNothingAndImportOnlyLogs)
{
    QTemporaryDir dir;
    UnstructuredPointCloud cloud;
    W5Entity entity;
    for (QObject* other : { static_cast<QObject*>(&cloud), static_cast<QObject*>(&entity) }) {
        const QString path = dir.filePath(QString::fromLatin1(other->metaObject()->className()) + ".shp");
        EXPECT_FALSE(export_through_application(other, path));
        EXPECT_FALSE(QFile::exists(path));
    }
    // Catches a stray index file too, which the check on the .shp path would miss.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());

    // Must exist before the import, as it holds just what is logged during its lifetime.
    shp_log_capture log;
    auto* importer = qobject_cast<IImportFilter*>(plugin_object());
    ASSERT_NE(importer, nullptr);
    importer->importFile(
        dir.filePath(QStringLiteral("any.shp")), importer->fileFilterNames().front(), nullptr);
    EXPECT_TRUE(log.has(level_debug, "ShapefilePlugin import file"));
}

TEST(ShapefilePluginTest, UnwritableTargetsLeaveExistingFilesIntact)
{
    QTemporaryDir dir;
    PolyLine line;
    line.getStrings() = { { { 0, 0, 0 }, { 1, 2, 3 } } };
    const QByteArray old("old content");

    // An existing pair is replaced by the new export.
    const QString replaced = dir.filePath(QStringLiteral("replaced.shp"));
    write_all(replaced, old);
    ASSERT_TRUE(export_through_application(&line, replaced));
    EXPECT_EQ(read_all(replaced).size(), 252);

    struct failure_case
    {
        const char* name;
        QString target;
        // The path the log message must name. It differs from the target when the index is what
        // cannot be opened.
        QString reported;
        // Run right before its own case. The lambdas capture locals by reference, which outlive
        // the list.
        std::function<void()> prepare;
    };
    const QString readOnly = dir.filePath(QStringLiteral("readonly.shp"));
    const QString blockedMain = dir.filePath(QStringLiteral("blocked.shp"));
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/plan.shp"));
    const std::vector<failure_case> failures = {
        { "missing folder", missing, missing, [] {} },
        { "read-only main file", readOnly, readOnly,
            [&] {
                write_all(readOnly, old);
                QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ReadUser);
            } },
        // The index cannot be written (its name is taken by a folder): the main file stays as it was.
        { "index blocked", blockedMain, dir.filePath(QStringLiteral("blocked.shx")),
            [&] {
                write_all(blockedMain, old);
                ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("blocked.shx")));
            } },
    };
    for (const failure_case& f : failures) {
        SCOPED_TRACE(f.name);
        f.prepare();
        // A fresh capture for each case, so a message from an earlier one cannot satisfy the
        // checks.
        shp_log_capture log;
        // The line gains a vertex each round, so the 252-byte check for two vertices has to come
        // before this loop.
        line.getStrings()[0].emplace_back(5, 5, 5);
        QObject* entity = &line;
        qobject_cast<IExportFilter*>(plugin_object())->exportEntity(entity, f.target, {}, nullptr, {});
        const std::string message = "Failed to open file " + f.reported.toStdString() + " for writing";
        EXPECT_TRUE(log.has(level_info, message));
        EXPECT_TRUE(log.has(level_user_info, message));
        if (QFile::exists(f.target))
            EXPECT_EQ(read_all(f.target), old);
    }
    // The failed export must not have created the missing folders either.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("no"))));
}
