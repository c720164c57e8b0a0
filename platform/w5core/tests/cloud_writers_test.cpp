/*
 * Exports small synthetic point clouds to LAS and E57 and checks the bytes on disk with readers
 * written here, so the writers are not tested through their own reading code. A test usually
 * builds a cloud from a spec, works out which indices must appear in the file, writes with a map
 * of options, decodes the file and compares record k with the k-th expected index. The readers
 * return plain structs whose defaults or error text stand for a file that could not be decoded.
 * Failure, size-limit and cancel tests go through the export filters and a callback handler
 * instead, and look at the reports and at what is left in the folder. Helpers that touch
 * process-wide state, such as the file size limit, HOME and the application names, put it back in
 * their destructors.
 */
#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/Camera.h>
#include <W5Core/E57ExportFilter.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LasExportFilter.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include "log_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QPointer>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <csignal>
#include <sys/resource.h>

namespace {

// The clouds the writers are tested with: points around a georeferenced offset, colours, a
// reflectance in 0 ... 1, times, every seventh point deleted and one point that is not finite.
struct writer_cloud_spec
{
    std::uint32_t points = 1000;
    // Kept in the pose rather than in the points: near 5.4 million a float moves in steps of 0.5,
    // so the points stay small local floats and the offset is added in double.
    Eigen::Vector3d offset { 512345.0, 5412345.0, 312.0 };
    float spread = 50.0f;
    bool colours = true;
    bool reflectance = true;
    // Off by default because a time layer changes the LAS format the tests expect, from 2 to 7,
    // and adds a field to E57.
    bool times = false;
};

// The steps depend on each other: points and layers are filled first, then the deletions are
// marked, then the cleaning runs, and the NaN comes last. The fixed seed gives the same cloud on
// every run of a build, so a failing point index can be looked up again.
std::unique_ptr<UnstructuredPointCloud> make_writer_cloud(const writer_cloud_spec& spec)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(spec.points);
    Eigen::Affine3d view = Eigen::Affine3d::Identity();
    view.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    // Pretranslating puts the shift outside the rotation, so a point is first turned by 0.3 rad
    // about Z and then moved by exactly (2.5, -1.25, 0.5). A writer that swaps the two, or drops
    // the rotation, gives wrong global coordinates.
    view.pretranslate(Eigen::Vector3d(2.5, -1.25, 0.5));
    cloud->setModelView(zk::Pose(view, OffsetReference(spec.offset)));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-spec.spread, spec.spread);
    float* p = cloud->points();
    for (std::uint32_t i = 0; i < 3 * spec.points; ++i)
        p[i] = coord(rng);
    if (spec.colours) {
        auto* c = cloud->addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
        auto* bytes = static_cast<std::uint8_t*>(c->readData());
        // 37 shares no factor with 256, so the bytes run through every value before repeating.
        // Point 0 gets 0, 37, 74 and point 1 gets 111, 148, 185, so swapped channels or a shift by
        // one point show up.
        for (std::uint32_t i = 0; i < 3 * spec.points; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 37) % 256);
    }
    if (spec.reflectance) {
        auto* r = cloud->addColor(new ColorType(layername::REFLECTANCE, QStringLiteral("1f")));
        // Both ends of the unit range occur: point 0 has 0.0, point 100 has 1.0 and point 101
        // starts again at 0.0.
        for (std::uint32_t i = 0; i < spec.points; ++i)
            r->data<float>()[i] = static_cast<float>(i % 101) / 100.0f;
        // The Jet colours set here are what a test expects when this layer, and not the RGB one,
        // is asked for as the colour.
        r->pseudoColorize(0.0, 1.0, color_scale::Jet);
    }
    if (spec.times) {
        auto* t = cloud->addColor(new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d")));
        // Needs the double layer: floats near 1.7e9 lie 128 apart and would make the millisecond
        // steps vanish.
        for (std::uint32_t i = 0; i < spec.points; ++i)
            t->data<double>()[i] = 1.7e9 + 0.001 * i;
    }
    // Marks points 0, 7, 14 and so on. As point 0 is among them, the first record of a file
    // belongs to point 1, which exposes a writer that mixes up record numbers and point indices.
    for (std::uint32_t i = 0; i < spec.points; i += 7)
        cloud->setPointStatus(i, Model::PointStatus { 0x2 });
    // Point 10 is not one of the marked ones (10 % 7 = 3), and only its y becomes NaN below, so a
    // writer that looks at x alone would let it through. A cloud of ten points or fewer has no
    // such point.
    ImportCallbackHandler::standardUpcCleaning(cloud.get());
    // Written through the raw points after the cleaning, so the point stays drawable.
    if (spec.points > 10)
        p[3 * 10 + 1] = std::numeric_limits<float>::quiet_NaN();
    return cloud;
}

// The indices a writer must write, in order: drawable and finite.
std::vector<std::uint32_t> expected_indices(const UnstructuredPointCloud& cloud)
{
    // Reads the raw points, so the cloud must be loaded. Position k in the result is the record
    // number in the file and the value there is the point's index in the cloud; the tests use the
    // pair to compare records with layers.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        const float* p = cloud.points() + 3 * i;
        if (cloud.isPointDrawable(i) && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
            kept.push_back(i);
    }
    return kept;
}

QByteArray file_bytes(const QString& path)
{
    // A file that cannot be opened gives the same empty array as an empty one, so a comparison
    // with known old content also fails when the file is gone.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Copies with memcpy because fields of both formats sit at unaligned offsets, for example a double
// at byte 131 of a LAS header. The bytes are taken in the host's order, so this reads
// little-endian files on a little-endian host. A read past the end gives zero, and a truncated
// file then fails a comparison instead of reading foreign memory.
template<class T> T le_at(const QByteArray& bytes, std::size_t offset)
{
    T v {};
    if (offset + sizeof(T) <= static_cast<std::size_t>(bytes.size()))
        std::memcpy(&v, bytes.constData() + offset, sizeof(T));
    return v;
}

// An independent reading of a LAS 1.4 file: the header fields by their offsets in the standard's
// table and the point records of formats 2 and 7.
struct las_point
{
    // The integers as stored; they mean nothing without the scale and offset of the header, see
    // coordinate().
    std::array<std::int32_t, 3> xyz {};
    std::uint16_t intensity = 0;
    std::uint8_t returns = 0;
    // Stays 0 for a record format without times.
    double time = 0;
    std::array<std::uint16_t, 3> rgb {};
};

struct las_file
{
    std::string signature;
    int major = 0, minor = 0;
    std::uint16_t globalEncoding = 0;
    std::uint16_t headerSize = 0;
    std::uint32_t pointOffset = 0;
    std::uint32_t vlrCount = 0;
    // Stays -1 for a file too short to hold a header, which sets it apart from the valid format 0.
    int format = -1;
    std::uint16_t recordLength = 0;
    std::uint32_t legacyCount = 0;
    std::uint32_t legacyFirstReturns = 0;
    std::array<double, 3> scale {}, offset {}, max {}, min {};
    std::uint64_t count = 0;
    std::uint64_t firstReturns = 0;
    // Holds the records that really fit in the file, so its size can be smaller than count; the
    // tests compare both with the expected number before indexing.
    std::vector<las_point> points;
    std::size_t fileSize = 0;

    // A stored 12345678 with scale 0.0001 and offset 512000 gives 513234.5678.
    double coordinate(const las_point& p, int axis) const { return p.xyz[axis] * scale[axis] + offset[axis]; }
};

las_file read_las(const QString& path)
{
    const QByteArray b = file_bytes(path);
    las_file f;
    f.fileSize = static_cast<std::size_t>(b.size());
    // 375 bytes is the length of a LAS 1.4 header. A shorter file returns with just its size set,
    // and the signature and count checks then fail.
    if (b.size() < 375)
        return f;
    f.signature = std::string(b.constData(), 4);
    f.globalEncoding = le_at<std::uint16_t>(b, 6);
    f.major = le_at<std::uint8_t>(b, 24);
    f.minor = le_at<std::uint8_t>(b, 25);
    f.headerSize = le_at<std::uint16_t>(b, 94);
    f.pointOffset = le_at<std::uint32_t>(b, 96);
    f.vlrCount = le_at<std::uint32_t>(b, 100);
    f.format = le_at<std::uint8_t>(b, 104);
    f.recordLength = le_at<std::uint16_t>(b, 105);
    f.legacyCount = le_at<std::uint32_t>(b, 107);
    f.legacyFirstReturns = le_at<std::uint32_t>(b, 111);
    for (int c = 0; c < 3; ++c) {
        f.scale[c] = le_at<double>(b, 131 + 8 * c);
        f.offset[c] = le_at<double>(b, 155 + 8 * c);
        // The bounds alternate by axis, max x at 179, min x at 187, max y at 195, hence the step
        // of 16 bytes; scale and offset are each three doubles in a row.
        f.max[c] = le_at<double>(b, 179 + 16 * c);
        f.min[c] = le_at<double>(b, 187 + 16 * c);
    }
    // LAS 1.4 holds the counts twice: 64 bits wide here and 32 bits wide at 107 and 111 for older
    // readers. The entry at 255 is the first of the counts by return number.
    f.count = le_at<std::uint64_t>(b, 247);
    f.firstReturns = le_at<std::uint64_t>(b, 255);
    // Formats from 6 on share a 30-byte base record with the time at byte 22; format 2 has a
    // 20-byte base without time. The colour follows the base in formats 7 and 2, which gives the
    // two offsets used below.
    const bool extended = f.format >= 6;
    for (std::uint64_t k = 0; k < f.count; ++k) {
        // Steps by the record length the header states, not by the size of las_point, so extra
        // bytes in a record would not shift the next one.
        const std::size_t at = f.pointOffset + k * f.recordLength;
        if (at + f.recordLength > f.fileSize)
            break;
        las_point p;
        for (int c = 0; c < 3; ++c)
            p.xyz[c] = le_at<std::int32_t>(b, at + 4 * c);
        p.intensity = le_at<std::uint16_t>(b, at + 12);
        p.returns = le_at<std::uint8_t>(b, at + 14);
        if (extended)
            p.time = le_at<double>(b, at + 22);
        const std::size_t rgbAt = at + (extended ? 30 : 20);
        for (int c = 0; c < 3; ++c)
            p.rgb[c] = le_at<std::uint16_t>(b, rgbAt + 2 * c);
        f.points.push_back(p);
    }
    return f;
}

tl::expected<las_file, QString> write_and_read_las(
    UnstructuredPointCloud& cloud, const QString& path, const QVariantMap& options)
{
    // A failed write comes back as the writer's own message. The reading adds no error of its own,
    // so callers assert the result first and then check the fields.
    const auto written = LasExportFilter::write(cloud, path, options);
    if (!written)
        return tl::unexpected(written.error());
    return read_las(path);
}

// Widens the floats to double before the pose and its offset are applied; adding the offset in
// float would lose everything below half a metre.
Eigen::Vector3d global_of(const UnstructuredPointCloud& cloud, std::uint32_t i)
{
    const float* p = cloud.points() + 3 * i;
    return cloud.safeLocalToGlobal(Eigen::Vector3d(p[0], p[1], p[2]));
}

// The coordinates as stored, which is what a file holds when no global coordinates are asked for.
Eigen::Vector3d local_of(const UnstructuredPointCloud& cloud, std::uint32_t i)
{
    const float* p = cloud.points() + 3 * i;
    return Eigen::Vector3d(p[0], p[1], p[2]);
}

// The files of a folder, temporary ones included.
QStringList folder_entries(const QString& folder)
{
    // Hidden files are listed so that a leftover temporary file with a leading dot is seen. QDir
    // sorts by name unless told otherwise, and the tests compare with lists written in that order.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// A limit on the size of written files: writes past it fail as on a full disk.
class file_size_limit
{
public:
    // The limit holds for the whole process, so an object of this class should live just around
    // the export under test. Any other file written meanwhile is cut off as well.
    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Must come before the limit is lowered: the default action of SIGXFSZ ends the process,
        // while with the signal ignored the write returns an error that the writer can report.
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_previous;
        // Lowers the soft limit and keeps the hard one, because an ordinary process may raise its
        // soft limit back up to the hard limit but cannot raise a lowered hard limit.
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~file_size_limit()
    {
        // Undone in reverse order: the limit goes first, so there is no moment with the small
        // limit and the deadly signal together.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_previous {};
    void (*m_signal)(int) = nullptr;
};

} // namespace

// Header, counts and every record of a georeferenced cloud larger than one write block.
TEST(CloudWritersTest, LasHeaderAndRecordsFollowTheStandard)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 70000;
    const auto cloud = make_writer_cloud(spec);
    // Taken from the cloud and not from the file, so it is an independent statement of which
    // points belong there and in which order.
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    ASSERT_LT(kept.size(), cloud->numValidPoints()); // the NaN point is drawable but not written
    const QString path = dir.filePath(QStringLiteral("cloud.las"));
    // Besides the real options the map has a dialog switch and an unknown key; neither may make
    // the write fail or change the file.
    const auto las = write_and_read_las(*cloud, path,
        { { QStringLiteral("ExportGlobalCoordinates"), true }, { QStringLiteral("ExportColor"), true },
            { QStringLiteral("ColorIndex"), layername::COLOR }, { QStringLiteral("ShowDialog"), false },
            { QStringLiteral("NoSuchOption"), 12 } });
    ASSERT_TRUE(las) << las.error().toStdString();

    EXPECT_EQ(las->signature, "LASF");
    EXPECT_EQ(las->major, 1);
    EXPECT_EQ(las->minor, 4);
    EXPECT_EQ(las->headerSize, 375);
    EXPECT_EQ(las->pointOffset, 375u);
    EXPECT_EQ(las->vlrCount, 0u);
    EXPECT_EQ(las->format, 2);
    EXPECT_EQ(las->recordLength, 26);
    EXPECT_EQ(las->count, kept.size());
    // For formats below 6 the 32-bit counts must agree with the 64-bit ones, so both are checked.
    EXPECT_EQ(las->legacyCount, kept.size());
    EXPECT_EQ(las->firstReturns, kept.size());
    EXPECT_EQ(las->legacyFirstReturns, kept.size());
    // 26 bytes are the 20-byte base plus three 16-bit colours. The exact size also shows that
    // nothing follows the last record.
    EXPECT_EQ(las->fileSize, 375 + 26 * kept.size());
    ASSERT_EQ(las->points.size(), kept.size());

    // Starts beyond any coordinate so that the first point sets both ends. The extremes are
    // gathered from the decoded coordinates, after their rounding to 0.1 mm, because the header
    // must bound what the file holds and not the unrounded input.
    std::array<double, 3> lo { 1e300, 1e300, 1e300 }, hi { -1e300, -1e300, -1e300 };
    const ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    const auto* rgb = static_cast<const std::uint8_t*>(cloud->findColor(layername::COLOR)->readData());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const las_point& p = las->points[k];
        const Eigen::Vector3d expected = global_of(*cloud, kept[k]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_DOUBLE_EQ(las->scale[c], 1e-4);
            const double got = las->coordinate(p, c);
            // Rounding to a step of 1e-4 is off by at most half a step, 0.5e-4. The extra 1e-9
            // covers double arithmetic, whose spacing near 5.4 million is about 9.3e-10.
            ASSERT_NEAR(got, expected[c], 0.5e-4 + 1e-9) << "point " << k << " axis " << c;
            lo[c] = std::min(lo[c], got);
            hi[c] = std::max(hi[c], got);
            // Times 257 spreads 8 bits over 16 so that both ends are met: 255 becomes 65535 and 37
            // becomes 9509.
            ASSERT_EQ(p.rgb[c], rgb[3 * kept[k] + c] * 257) << "point " << k;
        }
        // The unit range maps to the whole 16 bits: a reflectance of 0.5 gives 32767.5, which
        // rounds to 32768.
        ASSERT_EQ(p.intensity, std::lround(reflectance->cast<double>(kept[k]) * 65535.0)) << "point " << k;
        // Return 1 of 1 in the old layout, where each number takes three bits: 1 + (1 << 3) = 9.
        ASSERT_EQ(p.returns, 0x09) << "point " << k;
    }
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(las->min[c], lo[c]);
        EXPECT_DOUBLE_EQ(las->max[c], hi[c]);
    }
}

// A cloud with times is written as format 7; an unloaded cloud is loaded for the write and
// unloaded again; a cloud wider than 0.1 mm integers reach gets a coarser step on that axis only.
TEST(CloudWritersTest, LasTimesUnloadedCloudsAndWideClouds)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.times = true;
    // With no offset the stored coordinates are small, and the scale chosen for them depends on
    // the extent alone.
    spec.offset = Eigen::Vector3d::Zero();
    const auto cloud = make_writer_cloud(spec);
    // Saving needs a path, and the saved file is what the writer reloads after unload(). Without
    // it there would be nothing to load the points from.
    cloud->setFilePath(dir.filePath(QStringLiteral("timed.rup")));
    ASSERT_TRUE(cloud->save(true));
    cloud->unload();
    ASSERT_EQ(cloud->getStatus(), Model::Unloaded);
    const auto las = write_and_read_las(*cloud, dir.filePath(QStringLiteral("timed.las")), {});
    ASSERT_TRUE(las) << las.error().toStdString();
    // The write must leave the cloud in the state it found, so the status is read before the test
    // itself loads the cloud again.
    EXPECT_EQ(cloud->getStatus(), Model::Unloaded);
    // The helpers below read raw points and layers, which need a loaded cloud.
    ASSERT_TRUE(cloud->load());
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    EXPECT_EQ(las->format, 7);
    EXPECT_EQ(las->recordLength, 36);
    EXPECT_EQ(las->globalEncoding & 0x10, 0x10); // required for formats 6-10
    // Formats from 6 on cannot be described to older readers, so the standard wants the 32-bit
    // counts at zero and the real number just in the 64-bit field.
    EXPECT_EQ(las->legacyCount, 0u);
    EXPECT_EQ(las->legacyFirstReturns, 0u);
    EXPECT_EQ(las->count, kept.size());
    EXPECT_EQ(las->fileSize, 375 + 36 * kept.size());
    ASSERT_EQ(las->points.size(), kept.size());
    ColorType* times = cloud->findColor(layername::ambrel::TIMESTAMPS);
    ASSERT_NE(times->readData(), nullptr);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // Compared exactly: without a conversion option the doubles must pass through unchanged.
        ASSERT_EQ(las->points[k].time, times->cast<double>(kept[k])) << "point " << k;
        // Return 1 of 1 again, but formats from 6 on give each number four bits: 1 + (1 << 4) =
        // 0x11, where format 2 has 0x09.
        ASSERT_EQ(las->points[k].returns, 0x11) << "point " << k;
        for (int c = 0; c < 3; ++c) // no global coordinates asked: the stored ones
            ASSERT_NEAR(las->coordinate(las->points[k], c), local_of(*cloud, kept[k])[c], 0.5e-4 + 1e-9);
    }

    // Reuses the spec without times for a second, small cloud.
    spec.times = false;
    spec.points = 200;
    auto wide = make_writer_cloud(spec);
    // Points 5 and 6 are not multiples of 7, so both extremes are written and count towards the
    // extent.
    wide->points()[3 * 5] = 300000.0f; // x spans more than 429 km
    wide->points()[3 * 6] = -300000.0f;
    const auto wideLas = write_and_read_las(*wide, dir.filePath(QStringLiteral("wide.las")), {});
    ASSERT_TRUE(wideLas);
    // 32-bit integers reach 2^32 steps, about 429 km at 0.1 mm. The 600 km between the two points
    // need the next step of 1 mm, which takes 6e8 steps. The y axis spans about 100 m and keeps
    // 0.1 mm.
    EXPECT_DOUBLE_EQ(wideLas->scale[0], 1e-3);
    EXPECT_DOUBLE_EQ(wideLas->scale[1], 1e-4);
    const std::vector<std::uint32_t> wideKept = expected_indices(*wide);
    ASSERT_EQ(wideLas->points.size(), wideKept.size());
    for (std::size_t k = 0; k < wideKept.size(); ++k)
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(wideLas->coordinate(wideLas->points[k], c), local_of(*wide, wideKept[k])[c],
                wideLas->scale[c] / 2 + 1e-9);
}

// What each option changes in a LAS file.
TEST(CloudWritersTest, LasOptionTable)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 300;
    // Times are present, so format 7 is the normal result in the table and format 2 shows that a
    // case turned them off.
    spec.times = true;
    const auto cloud = make_writer_cloud(spec);
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    const ColorType* colours = cloud->findColor(layername::COLOR);
    const ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    // Says where the expected colour of a case comes from; the comparison loop computes it from
    // the cloud's layers.
    enum colour_from { none, layer, reflectance_map, grey };
    struct option_case
    {
        const char* name;
        QVariantMap options;
        int format;
        // Whether the records must hold global coordinates or the stored ones.
        bool global;
        colour_from colour;
    };
    // Each row states the options and the whole outcome, so a new option needs one row. The layer
    // index 0 works as the RGB layer because make_writer_cloud adds that one first. A colour layer
    // that does not exist is no error: the write succeeds and the colours are black.
    const option_case cases[] = {
        { "defaults", {}, 7, false, none },
        { "global", { { "ExportGlobalCoordinates", true } }, 7, true, none },
        { "colour by name", { { "ExportColor", true }, { "ColorIndex", "Color" } }, 7, false, layer },
        { "colour by index", { { "ExportColor", true }, { "ColorIndex", 0 } }, 7, false, layer },
        { "colour of another layer", { { "ExportColor", true }, { "ColorIndex", "Reflectance" } }, 7, false,
            reflectance_map },
        { "colour without ColorIndex", { { "ExportColor", true }, { "PreferredColor", "Color" } }, 7, false,
            layer },
        { "colour layer missing", { { "ExportColor", true }, { "ColorIndex", "None" } }, 7, false, none },
        { "grey from reflectance", { { "ExportReflectanceAsColor", true } }, 7, false, grey },
        { "colour wins over grey",
            { { "ExportColor", true }, { "ColorIndex", "Color" }, { "ExportReflectanceAsColor", true } }, 7,
            false, layer },
        { "no times", { { "ExportTimestamps", false } }, 2, false, none },
        { "ignored keys",
            { { "ExportNormals", true }, { "BenacoRotation", true }, { "ExportE57Intensity", true },
                { "CameraStreamStep", 2.5 } },
            7, false, none },
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same name, so from the second one on an existing file is
        // replaced too.
        const auto las = write_and_read_las(*cloud, dir.filePath(QStringLiteral("options.las")), c.options);
        ASSERT_TRUE(las) << las.error().toStdString();
        EXPECT_EQ(las->format, c.format);
        ASSERT_EQ(las->points.size(), kept.size());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const std::uint32_t i = kept[k];
            const Eigen::Vector3d expected = c.global ? global_of(*cloud, i) : local_of(*cloud, i);
            // Starts as black, which is the expected value for cases without a colour: format 7
            // has colour fields whether or not something is put in them.
            zk::color_rgb<unsigned char> rgb {};
            if (c.colour == layer)
                rgb = colours->rgb_mapping(i);
            else if (c.colour == reflectance_map)
                rgb = reflectance->rgb_mapping(i);
            else if (c.colour == grey) {
                // The same scaling as for intensity but to 8 bits: 0.5 gives 127.5, rounded to
                // 128, and then 128 * 257 in the file.
                const auto g = static_cast<unsigned char>(std::lround(reflectance->cast<double>(i) * 255.0));
                rgb = { g, g, g };
            }
            for (int a = 0; a < 3; ++a)
                ASSERT_NEAR(las->coordinate(las->points[k], a), expected[a], 0.5e-4 + 1e-9) << k;
            ASSERT_EQ(las->points[k].rgb[0], rgb.r * 257) << k;
            ASSERT_EQ(las->points[k].rgb[1], rgb.g * 257) << k;
            ASSERT_EQ(las->points[k].rgb[2], rgb.b * 257) << k;
        }
    }
}

// A reflectance outside 0 ... 1 is spread over the intensity range by its own extremes.
TEST(CloudWritersTest, LasIntensityOfReflectanceOutsideTheUnitRange)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 50;
    const auto cloud = make_writer_cloud(spec);
    ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    // Replaces the reflectance with values rising by index, 100 for point 0 up to 590 for point
    // 49. The order is what lets the first and last kept points stand for the extremes below.
    for (std::uint32_t i = 0; i < spec.points; ++i)
        reflectance->data<float>()[i] = 100.0f + 10.0f * static_cast<float>(i);
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    const auto las = write_and_read_las(*cloud, dir.filePath(QStringLiteral("r.las")), {});
    ASSERT_TRUE(las);
    // Points 0 and 49 are deleted, so the range is that of the written points: 110 from point 1 to
    // 580 from point 48. Point 2 with 120 then gives 10 / 470 * 65535, about 1394. Using the whole
    // layer's 100 to 590 would fail.
    const double lo = reflectance->cast<double>(kept.front());
    const double hi = reflectance->cast<double>(kept.back());
    for (std::size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(las->points[k].intensity,
            std::lround((reflectance->cast<double>(kept[k]) - lo) / (hi - lo) * 65535.0));
    EXPECT_EQ(las->points.front().intensity, 0);
    EXPECT_EQ(las->points.back().intensity, 65535);
}

namespace {

// An application object for one test, with its home in a temporary folder; the names it sets are
// put back afterwards.
class writer_application
{
public:
    // The old HOME and names are saved in the initializers, before the body changes anything.
    writer_application()
        : m_home(qgetenv("HOME"))
        , m_names { QCoreApplication::applicationName(), QCoreApplication::organizationName(),
            QCoreApplication::organizationDomain(), QCoreApplication::applicationVersion() }
    {
        // The home, the test mode and the settings path must be in place before the application
        // object is made, so that what it reads or writes at start-up lands in the temporary
        // folder and not in the user's own.
        qputenv("HOME", m_dir.path().toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(
            QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + QStringLiteral("/.config"));
        m_app = std::make_unique<zk_application>(QStringLiteral("Lumora Test"), QStringLiteral("QuorvexTest"),
            QStringLiteral("example.org"), QStringList());
    }
    ~writer_application()
    {
        // The application goes first, while HOME still points to the temporary folder. Left to the
        // member's own destruction it would shut down with the real home restored.
        m_app.reset();
        QStandardPaths::setTestModeEnabled(false);
        qputenv("HOME", m_home);
        // The indices follow the order of the initializer list: application name, organization
        // name, domain, version.
        QCoreApplication::setApplicationName(m_names[0]);
        QCoreApplication::setOrganizationName(m_names[1]);
        QCoreApplication::setOrganizationDomain(m_names[2]);
        QCoreApplication::setApplicationVersion(m_names[3]);
    }
    zk_application& operator*() { return *m_app; }
    zk_application* operator->() { return m_app.get(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_home;
    QStringList m_names;
    std::unique_ptr<zk_application> m_app;
};

// Exports through the application by the target's suffix, as callers do, and records the
// handler's reports.
struct suffix_export
{
    bool result = false;
    // A vector and not a flag, so a test can see that exactly one report came; a second report, or
    // none, makes the comparison fail.
    std::vector<bool> reports;
    std::vector<std::string> userErrors;
};

// Takes the way from a file name to a writer: the suffix finds the filter, the filter's full
// description selects it again in exportObject, and the handler's signal and the log show what a
// user would be told.
suffix_export export_by_suffix(
    zk_application& app, QObject* object, const QString& target, const QVariantMap& options)
{
    suffix_export out;
    FileFilterName filter;
    IExportFilter* exporter = app.findFirstExportFilterBySuffix(QFileInfo(target).suffix(), filter);
    // An unknown suffix leaves the reports empty, which differs from a refused export with its
    // single false.
    if (!exporter)
        return out;
    ExportCallbackHandler handler;
    // The lambda holds a reference to the local result. That works because the handler is declared
    // after it and so is destroyed before it.
    QObject::connect(&handler, &ExportCallbackHandler::exported,
        [&out](bool ok, const QString&) { out.reports.push_back(ok); });
    // Capturing starts after the filter lookup, so just the lines logged during the export are
    // counted.
    w5test::log_capture log;
    out.result = app.exportObject(object, target, filter.getFullDescription(), &handler, options);
    for (const auto& line : log.at_level(256))
        out.userErrors.push_back(line.text);
    return out;
}

const char* const writer_suffixes[] = { "las", "e57" };

} // namespace

// Every write that fails is reported, and nothing is left under the target's name: no folder, a
// file where the folder should be, a disk that fills up part-way (before the first block, inside
// the points, at the last bytes), something other than a cloud.
TEST(CloudWritersTest, FailedWritesAreReportedAndLeaveNoFile)
{
    // Declared first and so destroyed last, after the clouds and the temporary folder of the test.
    writer_application app;
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 150000;
    spec.times = true;
    const auto cloud = make_writer_cloud(spec);
    // A plain file used as if it were a folder: a path below it cannot be created, which is a
    // different failure from a folder that does not exist.
    const QString blocker = dir.filePath(QStringLiteral("plain-file"));
    {
        // The inner scope closes the file, so its content is on disk before the exports begin.
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    for (const char* suffix : writer_suffixes) {
        SCOPED_TRACE(suffix);
        const QString name = QStringLiteral("cloud.") + QLatin1String(suffix);
        FileFilterName filter;
        ASSERT_NE(app->findFirstExportFilterBySuffix(QString::fromLatin1(suffix), filter), nullptr);
        EXPECT_EQ(filter.suffix(), QLatin1String(suffix));

        for (const QString& target :
            { dir.filePath(QStringLiteral("missing/") + name), blocker + "/" + name }) {
            SCOPED_TRACE(target.toStdString());
            const suffix_export e = export_by_suffix(*app, cloud.get(), target, {});
            EXPECT_FALSE(e.result);
            // One false and nothing else: a failure that is reported twice, or followed by a
            // success, fails here.
            EXPECT_EQ(e.reports, std::vector<bool> { false });
            EXPECT_EQ(e.userErrors.size(), 1u);
            EXPECT_FALSE(QFileInfo::exists(target));
        }
        // A bare QObject reaches the export by suffix alone and must be turned down with a report
        // instead of being used as a cloud.
        QObject notACloud;
        const suffix_export refused = export_by_suffix(*app, &notACloud, dir.filePath(name), {});
        EXPECT_FALSE(refused.result);
        EXPECT_EQ(refused.reports, std::vector<bool> { false });

        // The size of the whole file, so the limits below fail the first, a middle and the last write.
        const QString full = dir.filePath(QStringLiteral("full.") + QLatin1String(suffix));
        // A complete export serves as the measure for the limits. It also shows that the same
        // cloud and options succeed when nothing is in the way.
        const suffix_export done = export_by_suffix(*app, cloud.get(), full, {});
        EXPECT_TRUE(done.result);
        EXPECT_EQ(done.reports, std::vector<bool> { true });
        const auto fullSize = static_cast<rlim_t>(QFileInfo(full).size());
        // Makes sure the file has more than 1,536,000 bytes, so that half of it falls well inside
        // the point data and not in a header.
        EXPECT_GT(fullSize, rlim_t(128000 * 12));
        // Must go before the loop below, which expects just the target and the plain file in the
        // folder.
        ASSERT_TRUE(QFile::remove(full));

        // The old file stays as it was; no temporary file stays beside it.
        const QString target = dir.filePath(name);
        {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old content");
        }
        // 100 bytes is less than a LAS header or one E57 page, so the first write fails. Half the
        // size fails among the points. Ten bytes short fails at the very end, where an error seen
        // only on flush or close is easily lost.
        for (rlim_t limit : { rlim_t(100), fullSize / 2, fullSize - 10 }) {
            SCOPED_TRACE(limit);
            // Declared outside the scope of the limit, so the result can be checked after the
            // limit is lifted again.
            suffix_export e;
            {
                file_size_limit small(limit);
                e = export_by_suffix(*app, cloud.get(), target, {});
            }
            EXPECT_FALSE(e.result);
            EXPECT_EQ(e.reports, std::vector<bool> { false });
            EXPECT_EQ(e.userErrors.size(), 1u);
            // The old content can survive just when the writer keeps its unfinished data out of
            // the target until everything is written.
            EXPECT_EQ(file_bytes(target), QByteArray("old content"));
            EXPECT_EQ(folder_entries(dir.path()), (QStringList { name, QStringLiteral("plain-file") }));
        }
        // Clears the folder for the next suffix, whose listing would otherwise show this file too.
        ASSERT_TRUE(QFile::remove(target));
    }
}

namespace {

// CRC-32C bit by bit, as the standard defines it (reflected polynomial 0x82F63B78).
std::uint32_t bitwise_crc32c(const char* data, std::size_t size)
{
    // Starts with all bits set and inverts at the end. For the nine characters 123456789 the
    // result is 0xE3069283, the usual check value, which helps when this function is changed.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        // The cast matters where char is signed: a byte such as 0x80 would be extended with ones
        // and flip the upper 24 bits of the checksum.
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

// One field of a decoded E57 point record.
struct e57_field_values
{
    // With the namespace prefix where there is one, as in nor:normalX.
    QString name;
    QString type;
    QString precision;
    // Used for integer fields: they fix the number of bits per value, and the minimum is added
    // back on decoding.
    std::int64_t minimum = 0, maximum = 0;
    // One value per record, integers too; a double holds every integer up to 2^53 exactly.
    std::vector<double> values;
};

// An independent reading of an E57 file: pages and their checksums, the file header, the XML, the
// points of the first scan and the blobs.
struct e57_file
{
    // Empty after a complete reading. Otherwise the fields decoded up to that point are filled and
    // the rest keep their defaults, so tests look at this first.
    std::string error;
    std::size_t pages = 0;
    std::size_t badPages = 0;
    std::string signature;
    std::uint32_t major = 0, minor = 0;
    std::uint64_t physicalLength = 0, xmlOffset = 0, xmlLength = 0, pageSize = 0;
    // The file without the four checksum bytes at the end of each page. All decoding works on it,
    // as a value may run across a page border in the file.
    QByteArray logical;
    QByteArray xml;
    QDomDocument dom;
    std::uint64_t recordCount = 0;
    std::vector<e57_field_values> fields;
    std::uint64_t packets = 0;

    // Offsets inside the file count the checksums, positions in logical do not. Physical offset
    // 2058 is byte 10 of page 2 and becomes 2 * 1020 + 10 = 2050. The offset must not point at
    // checksum bytes.
    static std::uint64_t logical_of(std::uint64_t physical)
    {
        return physical / 1024 * 1020 + physical % 1024;
    }
    // Null for a field the file lacks. The pointer goes into the fields vector, so it lasts as
    // long as this object and its list stay unchanged.
    const e57_field_values* field(const QString& name) const
    {
        for (const auto& f : fields)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    QStringList fieldNames() const
    {
        QStringList names;
        for (const auto& f : fields)
            names << f.name;
        return names;
    }
    // The bytes of the blob section at a physical offset.
    QByteArray blob(std::uint64_t fileOffset, std::uint64_t length) const
    {
        // A blob section begins with 16 bytes: the section id 0 in the first and the section's
        // length, header included, at byte 8. If the id or the length does not fit the XML's
        // claim, the result is empty and the image checks fail.
        const std::uint64_t at = logical_of(fileOffset);
        if (at + 16 + length > static_cast<std::uint64_t>(logical.size()) || logical[int(at)] != 0
            || le_at<std::uint64_t>(logical, at + 8) != 16 + length)
            return {};
        return logical.mid(int(at + 16), int(length));
    }
};

// Follows the first child of each name, so vectorChild means the first scan or image. A step that
// does not exist gives a null element, and further steps from it stay null, so callers need no
// check on the way.
QDomElement e57_child(const QDomElement& parent, const char* path)
{
    QDomElement e = parent;
    for (const QString& name : QString::fromLatin1(path).split(QLatin1Char('/')))
        e = e.firstChildElement(name);
    return e;
}

// An element that does not exist reads as 0, so a test for which the difference matters must ask
// isNull() as well.
double e57_float(const QDomElement& parent, const char* path)
{
    return e57_child(parent, path).text().toDouble();
}

e57_file read_e57(const QString& path)
{
    e57_file f;
    const QByteArray b = file_bytes(path);
    // E57 files consist of whole pages of 1024 bytes, the last one included; anything else cannot
    // be split up below.
    if (b.isEmpty() || b.size() % 1024 != 0) {
        f.error = "the file is no whole number of pages";
        return f;
    }
    f.pages = static_cast<std::size_t>(b.size()) / 1024;
    for (std::size_t p = 0; p < f.pages; ++p) {
        const char* page = b.constData() + p * 1024;
        const auto* tail = reinterpret_cast<const unsigned char*>(page + 1020);
        // The page checksum is stored with its highest byte first, unlike the other numbers of the
        // file, so le_at cannot be used.
        const std::uint32_t stored = (std::uint32_t(tail[0]) << 24) | (std::uint32_t(tail[1]) << 16)
            | (std::uint32_t(tail[2]) << 8) | std::uint32_t(tail[3]);
        if (stored != bitwise_crc32c(page, 1020))
            ++f.badPages;
        // A page with a wrong checksum is counted but still decoded, so the test also shows what
        // else is wrong with the file.
        f.logical.append(page, 1020);
    }
    f.signature = std::string(f.logical.constData(), 8);
    f.major = le_at<std::uint32_t>(f.logical, 8);
    f.minor = le_at<std::uint32_t>(f.logical, 12);
    f.physicalLength = le_at<std::uint64_t>(f.logical, 16);
    f.xmlOffset = le_at<std::uint64_t>(f.logical, 24);
    f.xmlLength = le_at<std::uint64_t>(f.logical, 32);
    f.pageSize = le_at<std::uint64_t>(f.logical, 40);
    // The offset is physical and has to be converted; the length counts logical bytes and is used
    // as it is.
    f.xml = f.logical.mid(int(e57_file::logical_of(f.xmlOffset)), int(f.xmlLength));
    QString message;
    // The second argument turns on namespace processing; without it the prefixes and namespace
    // addresses read later would be empty.
    if (!f.dom.setContent(f.xml, true, &message)) {
        f.error = "XML: " + message.toStdString();
        return f;
    }
    const QDomElement points = e57_child(f.dom.documentElement(), "data3D/vectorChild/points");
    f.recordCount = points.attribute(QStringLiteral("recordCount")).toULongLong();
    // The order of the prototype's children is also the order of the byte streams in every packet,
    // so the fields are kept in that order.
    for (QDomElement e = points.firstChildElement(QStringLiteral("prototype")).firstChildElement();
         !e.isNull(); e = e.nextSiblingElement()) {
        e57_field_values v;
        v.name = e.prefix().isEmpty() ? e.tagName() : e.prefix() + QLatin1Char(':') + e.localName();
        v.type = e.attribute(QStringLiteral("type"));
        // Double is the standard's default when the attribute is left out.
        v.precision = e.attribute(QStringLiteral("precision"), QStringLiteral("double"));
        v.minimum = e.attribute(QStringLiteral("minimum")).toLongLong();
        v.maximum = e.attribute(QStringLiteral("maximum")).toLongLong();
        f.fields.push_back(v);
    }
    // The compressed vector section and its data packets.
    const std::uint64_t section
        = e57_file::logical_of(points.attribute(QStringLiteral("fileOffset")).toULongLong());
    if (le_at<std::uint8_t>(f.logical, section) != 1) {
        f.error = "no compressed vector section at the points' offset";
        return f;
    }
    // The section's length is at byte 8 and counts logical bytes; the start of its data at byte 16
    // is a physical offset and is converted.
    const std::uint64_t sectionEnd = section + le_at<std::uint64_t>(f.logical, section + 8);
    std::uint64_t at = e57_file::logical_of(le_at<std::uint64_t>(f.logical, section + 16));
    std::vector<QByteArray> streams(f.fields.size());
    while (at < sectionEnd) {
        if (le_at<std::uint8_t>(f.logical, at) != 1) {
            f.error = "a packet that is no data packet";
            return f;
        }
        // The stored 16-bit length is one less than the real one, so that a packet can have the
        // full 65536 bytes.
        const std::uint64_t length = le_at<std::uint16_t>(f.logical, at + 2) + 1u;
        const std::uint16_t count = le_at<std::uint16_t>(f.logical, at + 4);
        if (count != f.fields.size() || length % 4 != 0) {
            f.error = "a packet with the wrong stream count or length";
            return f;
        }
        // After the six header bytes come the 16-bit lengths of all streams, then the streams
        // themselves. With eight fields the data starts at byte 6 + 16 = 22 of the packet.
        std::uint64_t data = at + 6 + 2 * count;
        for (std::uint16_t k = 0; k < count; ++k) {
            // Pieces of one field from successive packets are joined here and decoded later as one
            // stream, since a packet need not hold the same number of records for every field.
            const std::uint16_t size = le_at<std::uint16_t>(f.logical, at + 6 + 2 * k);
            streams[k].append(f.logical.mid(int(data), size));
            data += size;
        }
        // A packet may be longer than its streams, as it is padded to a multiple of four, but not
        // shorter.
        if (data > at + length) {
            f.error = "streams longer than their packet";
            return f;
        }
        at += length;
        ++f.packets;
    }
    // The last packet must end exactly at the end of the section. For a cloud without points this
    // means the data start equals the section end.
    if (at != sectionEnd) {
        f.error = "packets that do not end with their section";
        return f;
    }
    for (std::size_t k = 0; k < f.fields.size(); ++k) {
        e57_field_values& v = f.fields[k];
        const QByteArray& s = streams[k];
        if (v.type == QLatin1String("Float")) {
            const bool single = v.precision == QLatin1String("single");
            for (std::uint64_t r = 0; r < f.recordCount; ++r)
                v.values.push_back(single ? double(le_at<float>(s, r * 4)) : le_at<double>(s, r * 8));
        } else {
            // The smallest width that holds every value from minimum to maximum: 0 to 255 takes 8
            // bits, 0 to 299 takes 9, and equal bounds take none, in which case every value is the
            // minimum.
            int bits = 0;
            while ((std::uint64_t(1) << bits) < std::uint64_t(v.maximum - v.minimum) + 1)
                ++bits;
            // Every packet's stream is read on from where the previous one ended: the writer fills
            // whole words in all packets but the last.
            std::uint64_t bit = 0;
            for (std::uint64_t r = 0; r < f.recordCount; ++r) {
                std::uint64_t value = 0;
                // Bits are read from the lowest up. With 9 bits, record 1 occupies bits 9 to 17
                // and so takes its bits from bytes 1 and 2.
                for (int j = 0; j < bits; ++j, ++bit) {
                    const auto byte = static_cast<unsigned char>(s.at(int(bit / 8)));
                    value |= std::uint64_t((byte >> (bit % 8)) & 1u) << j;
                }
                v.values.push_back(double(std::int64_t(value) + v.minimum));
            }
        }
    }
    return f;
}

bool xmllint_accepts(const QByteArray& xml, std::string& output)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("section.xml"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(xml) != xml.size())
        return false;
    // Closed before the program starts, so that the whole text is on disk when it is read.
    f.close();
    QProcess lint;
    lint.setProcessChannelMode(QProcess::MergedChannels);
    lint.start(QStringLiteral("xmllint"), { QStringLiteral("--noout"), path });
    // Also false when the program cannot be started, so a machine without xmllint fails the test,
    // with no output to show.
    if (!lint.waitForFinished(60000))
        return false;
    output = lint.readAll().toStdString();
    return lint.exitStatus() == QProcess::NormalExit && lint.exitCode() == 0;
}

tl::expected<e57_file, QString> write_and_read_e57(
    UnstructuredPointCloud& cloud, const QString& path, const QVariantMap& options)
{
    const auto written = E57ExportFilter::write(cloud, path, options);
    if (!written)
        return tl::unexpected(written.error());
    return read_e57(path);
}

// The checks every written E57 file must pass: pages, header, XML.
void expect_sound_e57(const e57_file& f, const QString& path)
{
    // Uses EXPECT throughout, so one run lists everything that is wrong with a file and the
    // calling test carries on.
    EXPECT_EQ(f.error, "");
    EXPECT_GT(f.pages, 0u);
    EXPECT_EQ(f.badPages, 0u);
    EXPECT_EQ(f.signature, "ASTM-E57");
    EXPECT_EQ(f.major, 1u);
    EXPECT_EQ(f.minor, 0u);
    EXPECT_EQ(f.pageSize, 1024u);
    // Compares with the file at this path as it is now, so the check must come before the next
    // write to the same name.
    EXPECT_EQ(f.physicalLength, static_cast<std::uint64_t>(QFileInfo(path).size()));
    std::string lint;
    EXPECT_TRUE(xmllint_accepts(f.xml, lint)) << lint;
    EXPECT_EQ(f.dom.documentElement().tagName(), QStringLiteral("e57Root"));
    EXPECT_EQ(f.dom.documentElement().namespaceURI(),
        QStringLiteral("http://www.astm.org/COMMIT/E57/2010-e57-v1.0"));
}

Eigen::Affine3d e57_pose(const QDomElement& parent)
{
    const QDomElement pose = parent.firstChildElement(QStringLiteral("pose"));
    // Eigen's constructor takes w first. The quaternion is not normalised here, so one that is not
    // of unit length shows as a distorted matrix. Without a pose element all numbers are 0, which
    // gives the identity, the meaning the standard gives to an absent pose.
    const Eigen::Quaterniond q(e57_float(pose, "rotation/w"), e57_float(pose, "rotation/x"),
        e57_float(pose, "rotation/y"), e57_float(pose, "rotation/z"));
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = q.toRotationMatrix();
    m.translation() = Eigen::Vector3d(
        e57_float(pose, "translation/x"), e57_float(pose, "translation/y"), e57_float(pose, "translation/z"));
    return m;
}

} // namespace

// Pages, checksums, header, XML and every record of a georeferenced cloud that needs several
// packets; the pose takes the stored coordinates to the global ones.
TEST(CloudWritersTest, E57PagesHeaderXmlAndRecordsFollowTheStandard)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 70000;
    spec.times = true;
    const auto cloud = make_writer_cloud(spec);
    // Characters with a meaning in XML: written without escaping they would break the document,
    // escaped twice they would read back differently.
    cloud->setName(QStringLiteral("Hall <north> & \"east\""));
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    const QString path = dir.filePath(QStringLiteral("cloud.e57"));
    const auto e57 = write_and_read_e57(*cloud, path,
        { { QStringLiteral("ExportGlobalCoordinates"), true }, { QStringLiteral("ExportColor"), true },
            { QStringLiteral("ColorIndex"), layername::COLOR },
            { QStringLiteral("ExportE57Intensity"), true }, { QStringLiteral("ShowDialog"), false },
            { QStringLiteral("NoSuchOption"), 3 } });
    ASSERT_TRUE(e57) << e57.error().toStdString();
    expect_sound_e57(*e57, path);
    EXPECT_GT(e57->packets, 1u);
    EXPECT_EQ(e57->recordCount, kept.size());
    // The order counts too, since QStringList compares element by element.
    EXPECT_EQ(e57->fieldNames(),
        (QStringList { "cartesianX", "cartesianY", "cartesianZ", "intensity", "colorRed", "colorGreen",
            "colorBlue", "timeStamp" }));
    const QDomElement scan = e57_child(e57->dom.documentElement(), "data3D/vectorChild");
    EXPECT_EQ(e57_child(scan, "name").text(), cloud->name());
    const Eigen::Affine3d pose = e57_pose(scan);

    const auto* rgb = static_cast<const std::uint8_t*>(cloud->findColor(layername::COLOR)->readData());
    const ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    const ColorType* times = cloud->findColor(layername::ambrel::TIMESTAMPS);
    const char* const colourNames[] = { "colorRed", "colorGreen", "colorBlue" };
    const char* const axisNames[] = { "cartesianX", "cartesianY", "cartesianZ" };
    // A default box is empty, so the first point sets both corners.
    Eigen::AlignedBox3d box;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::uint32_t i = kept[k];
        const Eigen::Vector3d stored(e57->field(axisNames[0])->values[k], e57->field(axisNames[1])->values[k],
            e57->field(axisNames[2])->values[k]);
        box.extend(stored);
        // Exact, because the stored floats must reach the file unrounded; unlike LAS, the position
        // in the world is left to the pose.
        ASSERT_EQ(stored, local_of(*cloud, i)) << k;
        const Eigen::Vector3d global = pose * stored;
        // The pose is applied in double to the stored coordinates and must agree with the cloud's
        // own conversion to a micrometre.
        ASSERT_LT((global - global_of(*cloud, i)).norm(), 1e-6) << k;
        // E57 colours keep their 8 bits, without the factor of 257 used for LAS.
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(e57->field(colourNames[c])->values[k], rgb[3 * i + c]) << k;
        ASSERT_EQ(e57->field("intensity")->values[k], reflectance->cast<float>(i)) << k;
        ASSERT_EQ(e57->field("timeStamp")->values[k], times->cast<double>(i)) << k;
    }
    const QDomElement bounds = scan.firstChildElement(QStringLiteral("cartesianBounds"));
    // One minimum and one maximum of different axes are checked, which also shows axes or ends
    // that were mixed up.
    EXPECT_EQ(e57_float(bounds, "xMinimum"), box.min().x());
    EXPECT_EQ(e57_float(bounds, "zMaximum"), box.max().z());
    EXPECT_EQ(e57_float(scan, "intensityLimits/intensityMaximum"), 1.0);
    EXPECT_EQ(e57_child(scan, "colorLimits/colorRedMaximum").text(), QStringLiteral("255"));
    EXPECT_TRUE(e57_child(e57->dom.documentElement(), "images2D").firstChildElement().isNull());
}

// What each option changes in an E57 file.
TEST(CloudWritersTest, E57OptionTable)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 300;
    spec.times = true;
    const auto cloud = make_writer_cloud(spec);
    // Added after the cloud is made, so the other tests have no normals.
    auto* normals = cloud->addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
    // The x, y and z parts differ in sign and size and z grows with the index, so swapped axes and
    // shifted records are both noticed.
    for (std::uint32_t i = 0; i < spec.points; ++i)
        normals->data<Eigen::Vector3f>()[i] = Eigen::Vector3f(0.6f, -0.8f, float(i) / 1000.0f).normalized();
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    const ColorType* colours = cloud->findColor(layername::COLOR);
    const ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    const QStringList xyz { "cartesianX", "cartesianY", "cartesianZ" };
    const QStringList rgb { "colorRed", "colorGreen", "colorBlue" };
    enum colour_from { none, layer, grey };
    struct option_case
    {
        const char* name;
        QVariantMap options;
        QStringList fields;
        bool globalPose;
        colour_from colour;
    };
    // Each row gives the complete field list, so a field too many fails as well as one that is
    // lacking. Unlike LAS, a case without colour has no colour fields at all. Asking for images
    // without handing over cameras is no error.
    const option_case cases[] = {
        { "defaults", {}, xyz + QStringList { "timeStamp" }, false, none },
        { "global pose", { { "ExportGlobalCoordinates", true } }, xyz + QStringList { "timeStamp" }, true,
            none },
        { "colour", { { "ExportColor", true }, { "ColorIndex", "Color" } },
            xyz + rgb + QStringList { "timeStamp" }, false, layer },
        { "grey", { { "ExportReflectanceAsColor", true } }, xyz + rgb + QStringList { "timeStamp" }, false,
            grey },
        { "colour layer missing", { { "ExportColor", true }, { "ColorIndex", "None" } },
            xyz + QStringList { "timeStamp" }, false, none },
        { "intensity", { { "ExportE57Intensity", true } }, xyz + QStringList { "intensity", "timeStamp" },
            false, none },
        { "no times", { { "ExportTimestamps", false } }, xyz, false, none },
        { "normals", { { "ExportNormals", true } },
            xyz + QStringList { "timeStamp", "nor:normalX", "nor:normalY", "nor:normalZ" }, false, none },
        { "ignored keys",
            { { "BenacoRotation", true }, { "CameraStreamStep", 2.5 }, { "ExportSharpFramesOnly", true },
                { "ExportInvalidPointsColor", true } },
            xyz + QStringList { "timeStamp" }, false, none },
        { "images asked for, none given",
            { { "ExportAmbrelCamera", true }, { "ExportProjectors", true }, { "ExportCameraStream", true } },
            xyz + QStringList { "timeStamp" }, false, none },
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("options.e57"));
        const auto e57 = write_and_read_e57(*cloud, path, c.options);
        ASSERT_TRUE(e57) << e57.error().toStdString();
        expect_sound_e57(*e57, path);
        EXPECT_EQ(e57->fieldNames(), c.fields);
        ASSERT_EQ(e57->recordCount, kept.size());
        const Eigen::Affine3d pose = e57_pose(e57_child(e57->dom.documentElement(), "data3D/vectorChild"));
        // The option changes just the pose; the coordinates stay as stored in both cases.
        const Eigen::Affine3d expectedPose = c.globalPose ? cloud->safeGetGlobalModelViewMatrix()
                                                          : cloud->getModelView().getLocalViewMatrix();
        // Near 5.4 million neighbouring doubles are about 9.3e-10 apart, so this tolerance needs
        // the pose written with practically all of its digits.
        EXPECT_LT((pose.matrix() - expectedPose.matrix()).norm(), 1e-9);
        if (e57->field("nor:normalX")) {
            // The prefix stands for the extension's namespace.
            const QDomElement prototype
                = e57_child(e57->dom.documentElement(), "data3D/vectorChild/points/prototype");
            EXPECT_FALSE(
                prototype
                    .elementsByTagNameNS(QStringLiteral("http://www.libe57.org/E57_NOR_surface_normals.txt"),
                        QStringLiteral("normalZ"))
                    .isEmpty());
            const char* const normalNames[] = { "nor:normalX", "nor:normalY", "nor:normalZ" };
            for (std::size_t k = 0; k < kept.size(); ++k)
                for (int a = 0; a < 3; ++a)
                    ASSERT_EQ(
                        e57->field(normalNames[a])->values[k], normals->data<Eigen::Vector3f>()[kept[k]][a])
                        << k;
        }
        // For these cases the comparison of the field names has already shown that there are no
        // colours; looking one up would give a null pointer.
        if (c.colour == none)
            continue;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            zk::color_rgb<unsigned char> expected = colours->rgb_mapping(kept[k]);
            if (c.colour == grey) {
                const auto g
                    = static_cast<unsigned char>(std::lround(reflectance->cast<double>(kept[k]) * 255.0));
                expected = { g, g, g };
            }
            ASSERT_EQ(e57->field("colorRed")->values[k], expected.r) << k;
            ASSERT_EQ(e57->field("colorGreen")->values[k], expected.g) << k;
            ASSERT_EQ(e57->field("colorBlue")->values[k], expected.b) << k;
        }
    }
}

// With "TimeToGpsSeconds" the times are GPS time: LAS says so in bit 0 of its global encoding and
// holds adjusted standard GPS time (GPS seconds less 1e9); E57 states the acquisition's start and end
// as GPS dates and each point's time in seconds since the start. Without the option neither changes.
TEST(CloudWritersTest, TimesAsGpsTime)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 300;
    spec.times = true;
    const auto cloud = make_writer_cloud(spec);
    const std::vector<std::uint32_t> kept = expected_indices(*cloud);
    ColorType* times = cloud->findColor(layername::ambrel::TIMESTAMPS);
    // Infinite start values let the first kept point set both ends. The range covers the written
    // points: the earliest time in the layer belongs to point 0, which is deleted, so the start is
    // that of point 1.
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (std::uint32_t i : kept) {
        first = std::min(first, times->cast<double>(i));
        last = std::max(last, times->cast<double>(i));
    }
    // With this value point 1, at 1700000000.001, has the GPS second 1600000018.001, and LAS
    // stores 600000018.001 after taking off 1e9.
    const double offset = -1e8 + 18.0;
    for (const bool gps : { false, true }) {
        SCOPED_TRACE(gps);
        QVariantMap options;
        if (gps)
            options.insert(QStringLiteral("TimeToGpsSeconds"), offset);
        const auto las = write_and_read_las(*cloud, dir.filePath(QStringLiteral("gps.las")), options);
        ASSERT_TRUE(las) << las.error().toStdString();
        // Bit 4 is set either way because the cloud has times and so uses format 7; bit 0 alone
        // says that the times are adjusted GPS time.
        EXPECT_EQ(las->globalEncoding, gps ? 0x11 : 0x10);
        ASSERT_EQ(las->points.size(), kept.size());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const double t = times->cast<double>(kept[k]);
            ASSERT_NEAR(las->points[k].time, gps ? t + offset - 1e9 : t, 1e-6) << k;
        }

        const QString path = dir.filePath(QStringLiteral("gps.e57"));
        const auto e57 = write_and_read_e57(*cloud, path, options);
        ASSERT_TRUE(e57) << e57.error().toStdString();
        expect_sound_e57(*e57, path);
        const QDomElement scan = e57_child(e57->dom.documentElement(), "data3D/vectorChild");
        // Checked with isNull() first, because e57_float cannot tell an absent date from 0.
        EXPECT_EQ(!e57_child(scan, "acquisitionStart").isNull(), gps);
        EXPECT_EQ(!e57_child(scan, "acquisitionEnd").isNull(), gps);
        if (gps) {
            EXPECT_NEAR(e57_float(scan, "acquisitionStart/dateTimeValue"), first + offset, 1e-6);
            EXPECT_NEAR(e57_float(scan, "acquisitionEnd/dateTimeValue"), last + offset, 1e-6);
        }
        const auto* stamps = e57->field(QStringLiteral("timeStamp"));
        ASSERT_NE(stamps, nullptr);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const double t = times->cast<double>(kept[k]);
            // Doubles near 1.7e9 lie about 2.4e-7 apart, so without the option this tolerance
            // means equality. With it the values are small seconds since the first written point.
            ASSERT_NEAR(stamps->values[k], gps ? t - first : t, 1e-9) << k;
        }
    }
}

// A grid scan carries its cells' rows and columns (bit-packed integers that no whole byte holds,
// over several packets); with "ExportInvalidPointsColor" every cell is written and the ones without
// a point say so.
TEST(CloudWritersTest, E57GridScansKeepTheirCells)
{
    QTemporaryDir dir;
    GridPointCloud grid;
    // Makes 75000 cells. Columns 0 to 299 need 9 bits and rows 0 to 249 need 8, so the column
    // values cross byte borders.
    const int width = 300, height = 250;
    grid.resize(width, height);
    auto* colours = grid.addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
    auto* c = static_cast<std::uint8_t*>(colours->readData());
    float* p = grid.points();
    for (int i = 0; i < width * height; ++i) {
        // Cells run row by row: cell 301 is row 1, column 1 and gets x = 2, y = 3. No x is 0, so a
        // 0 in the file clearly marks a cell without a point.
        p[3 * i] = 1.0f + static_cast<float>(i % width);
        p[3 * i + 1] = 2.0f + static_cast<float>(i / width);
        p[3 * i + 2] = 0.5f;
        for (int k = 0; k < 3; ++k)
            c[3 * i + k] = static_cast<std::uint8_t>((i + 50 * k) % 256);
        // 11 does not divide the width of 300, so the gaps lie in different columns from row to
        // row.
        if (i % 11 == 4)
            grid.setPointStatus(static_cast<std::uint32_t>(i), Model::INVALID);
    }
    ImportCallbackHandler::standardUpcCleaning(&grid);
    for (const bool allCells : { false, true }) {
        SCOPED_TRACE(allCells);
        const QString path = dir.filePath(QStringLiteral("grid.e57"));
        const auto e57 = write_and_read_e57(grid, path,
            { { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), layername::COLOR },
                { QStringLiteral("ExportInvalidPointsColor"), allCells } });
        ASSERT_TRUE(e57) << e57.error().toStdString();
        expect_sound_e57(*e57, path);
        EXPECT_GT(e57->packets, 1u);
        QStringList names { "cartesianX", "cartesianY", "cartesianZ", "colorRed", "colorGreen", "colorBlue",
            "rowIndex", "columnIndex" };
        if (allCells)
            names << "cartesianInvalidState";
        EXPECT_EQ(e57->fieldNames(), names);
        // The bounds come from the size of the grid, and they are also what fixes the bit width
        // used when decoding.
        EXPECT_EQ(e57->field("rowIndex")->maximum, height - 1);
        EXPECT_EQ(e57->field("columnIndex")->maximum, width - 1);
        const QDomElement scan = e57_child(e57->dom.documentElement(), "data3D/vectorChild");
        EXPECT_EQ(e57_child(scan, "indexBounds/columnMaximum").text(), QString::number(width - 1));
        // Counts records in the file while i counts cells; the two drift apart as soon as an
        // invalid cell is left out.
        std::uint64_t k = 0;
        for (int i = 0; i < width * height; ++i) {
            const bool valid = i % 11 != 4;
            if (!valid && !allCells)
                continue;
            // Stops the test before a file with too few records leads to reading past the end of
            // the value vectors.
            ASSERT_LT(k, e57->recordCount);
            ASSERT_EQ(e57->field("rowIndex")->values[k], i / width) << i;
            ASSERT_EQ(e57->field("columnIndex")->values[k], i % width) << i;
            ASSERT_EQ(e57->field("colorGreen")->values[k], c[3 * i + 1]) << i;
            if (allCells) {
                // 2 is the standard's value for a point without any valid coordinate, 0 for a
                // valid one.
                ASSERT_EQ(e57->field("cartesianInvalidState")->values[k], valid ? 0 : 2) << i;
            }
            // A cell without a point is written with x = 0 and not with the coordinate still held
            // in memory; its colour above is kept.
            ASSERT_EQ(e57->field("cartesianX")->values[k], valid ? p[3 * i] : 0.0f) << i;
            ++k;
        }
        // Both numbers equal means there are no extra records after the last cell.
        EXPECT_EQ(k, e57->recordCount);
    }
}

// The cameras handed in become images2D: JPEG blobs (a PNG is converted) with the image's size,
// the representation of the camera's projection, the camera's pose and the scan they belong to.
TEST(CloudWritersTest, E57ImagesOfTheCamerasHandedIn)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 100;
    const auto cloud = make_writer_cloud(spec);
    // Two images that differ in size, colour and file type, so each can be recognised after its
    // way through the file.
    QImage panorama(64, 32, QImage::Format_RGB888);
    panorama.fill(QColor(200, 30, 30));
    const QString jpegPath = dir.filePath(QStringLiteral("panorama.jpg"));
    ASSERT_TRUE(panorama.save(jpegPath, "JPG"));
    QImage photo(40, 30, QImage::Format_RGB888);
    photo.fill(QColor(10, 200, 10));
    const QString pngPath = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(photo.save(pngPath, "PNG"));

    SphereCamera sphere;
    sphere.setName(QStringLiteral("sphere"));
    sphere.getImage().setFilename(jpegPath);
    // A full sphere in degrees; with 64 by 32 pixels each pixel covers the same angle in both
    // directions.
    sphere.getProjection()->setHorizontalMin(-180.0);
    sphere.getProjection()->setHorizontalMax(180.0);
    sphere.getProjection()->setVerticalMin(-90.0);
    sphere.getProjection()->setVerticalMax(90.0);
    Eigen::Affine3d at = Eigen::Affine3d::Identity();
    at.translate(Eigen::Vector3d(3.0, 4.0, 1.5));
    at.rotate(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY()));
    sphere.setModelView(zk::Pose(at, OffsetReference(spec.offset)));
    PerspectiveCamera pinhole;
    pinhole.setName(QStringLiteral("pinhole"));
    pinhole.getImage().setFilename(pngPath);
    // The photograph's frame has an offset of its own: the file places it by the cloud's frame.
    pinhole.setModelView(zk::Pose(at, OffsetReference(spec.offset + Eigen::Vector3d(1000.0, -20.0, 0.0))));
    // Its image file does not exist. The camera must be left out without failing the export, so no
    // row of the table expects it.
    PerspectiveCamera missing;
    missing.getImage().setFilename(dir.filePath(QStringLiteral("none.jpg")));

    // The variants hold plain pointers to cameras on the stack, which live until the end of the
    // test; nothing here passes on ownership.
    const QVariantList projectors { QVariant::fromValue<QObject*>(&sphere),
        QVariant::fromValue<QObject*>(&missing) };
    const QVariantList frames { QVariant::fromValue<QObject*>(&pinhole) };
    struct image_case
    {
        const char* name;
        QVariantMap options;
        QStringList images;
        // Tells whether the images are placed in global coordinates or relative to the cloud's
        // offset.
        bool global = true;
    };
    // Two different keys open the list of cameras and a third one opens the list of stream frames.
    // The lists are put into every case's options, so the row without keys shows that handing them
    // over is not enough.
    const image_case cases[] = {
        { "both lists", { { "ExportAmbrelCamera", true }, { "ExportCameraStream", true } },
            { "sphere", "pinhole" } },
        { "projectors", { { "ExportProjectors", true } }, { "sphere" } },
        { "stream", { { "ExportCameraStream", true } }, { "pinhole" } },
        { "lists without their keys", {}, {} },
        { "in the cloud's frame", { { "ExportAmbrelCamera", true }, { "ExportCameraStream", true } },
            { "sphere", "pinhole" }, false },
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options = c.options;
        options.insert(QStringLiteral("E57Cameras"), projectors);
        options.insert(QStringLiteral("E57StreamFrames"), frames);
        options.insert(QStringLiteral("ExportGlobalCoordinates"), c.global);
        const QString path = dir.filePath(QStringLiteral("images.e57"));
        const auto e57 = write_and_read_e57(*cloud, path, options);
        ASSERT_TRUE(e57) << e57.error().toStdString();
        expect_sound_e57(*e57, path);
        const QString scanGuid = e57_child(e57->dom.documentElement(), "data3D/vectorChild/guid").text();
        QStringList names;
        for (QDomElement image = e57_child(e57->dom.documentElement(), "images2D/vectorChild");
             !image.isNull(); image = image.nextSiblingElement()) {
            const QString name = e57_child(image, "name").text();
            names << name;
            // Ties each image to the scan written in the same file through the scan's guid.
            EXPECT_EQ(e57_child(image, "associatedData3DGuid").text(), scanGuid);
            const bool spherical = name == QLatin1String("sphere");
            const QDomElement representation
                = image.firstChildElement(spherical ? QStringLiteral("sphericalRepresentation")
                                                    : QStringLiteral("pinholeRepresentation"));
            ASSERT_FALSE(representation.isNull());
            const QDomElement blob = representation.firstChildElement(QStringLiteral("jpegImage"));
            EXPECT_EQ(blob.attribute(QStringLiteral("type")), QStringLiteral("Blob"));
            const QByteArray jpeg = e57->blob(blob.attribute(QStringLiteral("fileOffset")).toULongLong(),
                blob.attribute(QStringLiteral("length")).toULongLong());
            // The three bytes that begin a JPEG file; a PNG passed through unconverted would fail
            // here.
            ASSERT_TRUE(jpeg.startsWith("\xFF\xD8\xFF"));
            if (spherical) {
                EXPECT_EQ(jpeg, file_bytes(jpegPath)); // a JPEG file goes in as it is
            }
            const QImage decoded = QImage::fromData(jpeg, "JPG");
            const QSize expectedSize = spherical ? panorama.size() : photo.size();
            EXPECT_EQ(decoded.size(), expectedSize);
            EXPECT_EQ(e57_child(representation, "imageWidth").text().toInt(), expectedSize.width());
            EXPECT_EQ(e57_child(representation, "imageHeight").text().toInt(), expectedSize.height());
            // JPEG changes colours slightly, so just the dominant channel is checked: it was 200
            // in both images and must stay above 150.
            const QRgb centre = decoded.pixel(decoded.width() / 2, decoded.height() / 2);
            EXPECT_GT(spherical ? qRed(centre) : qGreen(centre), 150);
            // The image's frame sits at the camera; its view axis is the camera's.
            const Eigen::Affine3d pose = e57_pose(image);
            // The file's frame: global, or the cloud's reference frame.
            const Eigen::Vector3d origin = c.global ? Eigen::Vector3d::Zero() : spec.offset;
            // The expected pose in the file's frame. Subtracting the cloud's offset leaves the
            // camera near the scan, and the pinhole keeps the 1000 m and -20 m by which its own
            // offset differs. The casts give both branches the common type Camera.
            const Eigen::Affine3d camera = Eigen::Translation3d(-origin)
                * (spherical ? static_cast<Camera&>(sphere) : static_cast<Camera&>(pinhole))
                      .safeGetGlobalModelViewMatrix();
            EXPECT_LT((pose.translation() - camera.translation()).norm(), 1e-9);
            // The cameras look along their negative Z axis. In the file the view direction is +X
            // for a spherical image and +Z for a pinhole one, so the written rotation must include
            // that change of axes.
            const Eigen::Vector3d ahead = camera.linear() * Eigen::Vector3d(0, 0, -1);
            const Eigen::Vector3d e57Ahead
                = pose.linear() * (spherical ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 0, 1));
            EXPECT_LT((ahead - e57Ahead).norm(), 1e-9);
            if (spherical) {
                EXPECT_NEAR(e57_float(representation, "pixelWidth"), 2 * M_PI / 64, 1e-12);
                EXPECT_NEAR(e57_float(representation, "pixelHeight"), M_PI / 32, 1e-12);
            } else {
                // Dividing by the pixel height turns the focal length into pixels, whatever length
                // unit the file uses: half of 30 rows over tan(30 degrees), about 25.98.
                const double focal
                    = e57_float(representation, "focalLength") / e57_float(representation, "pixelHeight");
                EXPECT_NEAR(focal, 15.0 / std::tan(M_PI / 6), 1e-9); // 60 degrees over 30 rows
            }
        }
        EXPECT_EQ(names, c.images);
    }
}

// Frames handed over one at a time by a source: each becomes an image of the file, in order, after the
// listed cameras, and the writer asks for the next frame only once the one before is gone. Without
// "ExportCameraStream" the source is not asked at all.
TEST(CloudWritersTest, E57StreamFramesFromASourceOneAtATime)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 50;
    const auto cloud = make_writer_cloud(spec);
    const QColor colours[] = { QColor(220, 20, 20), QColor(20, 220, 20), QColor(20, 20, 220) };
    for (const bool streamed : { true, false }) {
        SCOPED_TRACE(streamed ? "streamed" : "not streamed");
        int asked = 0;
        // A QPointer becomes null when its object is destroyed, so it tells whether the writer
        // still holds the frame handed over last.
        QPointer<Camera> previous;
        bool overlapped = false;
        const E57FrameSource source = [&]() -> std::unique_ptr<Camera> {
            // Keeps the finding from any call; without the "or" a later good call would hide an
            // earlier overlap.
            overlapped = overlapped || !previous.isNull();
            // The end of the stream is a null frame. It is counted like the others, which makes
            // four calls for three frames.
            if (asked == 3) {
                ++asked;
                return nullptr;
            }
            auto frame = std::make_unique<SphereCamera>();
            frame->setName(QStringLiteral("frame %1").arg(asked));
            QImage pixels(48, 24, QImage::Format_RGB888);
            pixels.fill(colours[asked]);
            frame->getImage().setImage(pixels);
            // Noted before the return hands the frame over to the writer; the QPointer does not
            // own it.
            previous = frame.get();
            ++asked;
            return frame;
        };
        SphereCamera listed;
        listed.setName(QStringLiteral("listed"));
        QImage pixels(32, 16, QImage::Format_RGB888);
        pixels.fill(Qt::white);
        listed.getImage().setImage(pixels);
        // The frame list and the source depend on the same key, so with it off neither the listed
        // camera nor the source may appear in the file.
        QVariantMap options { { "ExportCameraStream", streamed },
            { "E57StreamFrames", QVariantList { QVariant::fromValue<QObject*>(&listed) } },
            { "E57StreamFrameSource", QVariant::fromValue(source) } };
        const QString path = dir.filePath(QStringLiteral("stream.e57"));
        const auto e57 = write_and_read_e57(*cloud, path, options);
        ASSERT_TRUE(e57) << e57.error().toStdString();
        expect_sound_e57(*e57, path);
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(asked, streamed ? 4 : 0);
        QStringList names;
        int frame = 0;
        for (QDomElement image = e57_child(e57->dom.documentElement(), "images2D/vectorChild"); !image.isNull();
             image = image.nextSiblingElement()) {
            const QString name = e57_child(image, "name").text();
            names << name;
            const QDomElement blob = e57_child(image, "sphericalRepresentation/jpegImage");
            const QImage decoded = QImage::fromData(e57->blob(blob.attribute(QStringLiteral("fileOffset")).toULongLong(),
                                                        blob.attribute(QStringLiteral("length")).toULongLong()),
                "JPG");
            ASSERT_FALSE(decoded.isNull()) << name.toStdString();
            if (name == QLatin1String("listed")) {
                EXPECT_EQ(decoded.size(), QSize(32, 16));
                continue;
            }
            EXPECT_EQ(decoded.size(), QSize(48, 24));
            const QColor centre = decoded.pixelColor(24, 12);
            // Advances by one for each streamed image, so the colours also prove the order and not
            // just the names.
            const QColor& expected = colours[frame++];
            // Adds up the differences of the three channels. JPEG stays well below 30, while two
            // of the frames differ by 400, so they cannot be confused.
            EXPECT_LT(std::abs(centre.red() - expected.red()) + std::abs(centre.green() - expected.green())
                    + std::abs(centre.blue() - expected.blue()),
                30)
                << name.toStdString();
        }
        const QStringList expected
            = streamed ? QStringList { "listed", "frame 0", "frame 1", "frame 2" } : QStringList {};
        EXPECT_EQ(names, expected);
    }
}

// A cloud with no point to write still gives a sound file of each format; a canceled export leaves
// the old file and says it failed.
TEST(CloudWritersTest, EmptyCloudsAndCanceledExports)
{
    QTemporaryDir dir;
    writer_cloud_spec spec;
    spec.points = 20;
    auto cloud = make_writer_cloud(spec);
    // Done after the cloud was made and cleaned, so the count of valid points is out of date until
    // the next line renews it.
    cloud->setAllPointStatus(Model::PointStatus { 0x2 });
    cloud->recompute_num_valid_points();
    const auto las = write_and_read_las(*cloud, dir.filePath(QStringLiteral("empty.las")), {});
    ASSERT_TRUE(las) << las.error().toStdString();
    EXPECT_EQ(las->count, 0u);
    // Just the header, as there are no records to follow it.
    EXPECT_EQ(las->fileSize, 375u);
    const QString e57Path = dir.filePath(QStringLiteral("empty.e57"));
    const auto e57 = write_and_read_e57(*cloud, e57Path, { { QStringLiteral("ExportColor"), true } });
    ASSERT_TRUE(e57) << e57.error().toStdString();
    expect_sound_e57(*e57, e57Path);
    EXPECT_EQ(e57->recordCount, 0u);
    // The scan and its section must still be there, because the reader looks for the section's id;
    // it merely has no packets.
    EXPECT_EQ(e57->packets, 0u);

    spec.points = 100000;
    cloud = make_writer_cloud(spec);
    for (const QString& name : { QStringLiteral("canceled.las"), QStringLiteral("canceled.e57") }) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.filePath(name);
        {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old");
        }
        ExportCallbackHandler handler;
        std::vector<bool> reports;
        QObject::connect(&handler, &ExportCallbackHandler::exported,
            [&reports](bool ok, const QString&) { reports.push_back(ok); });
        // Canceled before the export starts, so the outcome does not depend on how fast the writer
        // runs.
        handler.cancelProcess();
        ASSERT_TRUE(handler.isProcessCanceled());
        if (name.endsWith(QLatin1String(".las")))
            LasExportFilter().exportEntity(cloud.get(), path, {}, &handler, {});
        else
            E57ExportFilter().exportEntity(cloud.get(), path, {}, &handler, {});
        // A canceled export counts as a failure and is reported once, with the old file left as it
        // was.
        EXPECT_EQ(reports, std::vector<bool> { false });
        EXPECT_EQ(file_bytes(path), QByteArray("old"));
    }
    // The listing shows hidden files too, so it also proves that the canceled writes left no
    // temporary file behind.
    EXPECT_EQ(folder_entries(dir.path()),
        (QStringList { "canceled.e57", "canceled.las", "empty.e57", "empty.las" }));
}
