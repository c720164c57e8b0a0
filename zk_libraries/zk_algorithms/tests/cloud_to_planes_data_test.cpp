/*
 * Checks how cloud_to_planes_data writes a plane segmentation to a binary file and reads it back.
 * The fixture fills an object with two planes, save() writes it, and a small byte reader that
 * shares no code with the class walks the result field by field, so a mistake made alike in save()
 * and load() still shows. Further tests patch single fields of a good file at computed offsets, or
 * build a header by hand, and compare the error that load() returns. The segmentation path has to
 * be set before either call, since it names the file.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>

#include "log_capture.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_utils/utils_error.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using zk::segmentation::cloud_to_planes_data;
using zk::segmentation::shape_on_plane;
using c2pd_plane = cloud_to_planes_data::result_plane;

// An independent reading of the file's layout.
class c2pdt_bytes
{
public:
    explicit c2pdt_bytes(QByteArray data)
        : m_data(std::move(data))
    { }
    std::string tag() { return std::string(take(8).constData(), 8); }
    // Copies the next bytes into a T as they stand, so T must be trivially copyable and the file
    // is expected in the byte order of the machine running the test.
    template<class T> T value()
    {
        T v {};
        const QByteArray b = take(sizeof(T));
        std::memcpy(&v, b.constData(), sizeof(T));
        return v;
    }
    QByteArray take(int n)
    {
        const QByteArray b = m_data.mid(m_at, n);
        m_at += n;
        return b;
    }
    // m_at moves on by n even when fewer bytes are left, so this is false after reading too far as
    // well as after stopping short.
    bool at_end() const { return m_at == m_data.size(); }

private:
    QByteArray m_data;
    int m_at = 0;
};

// A file that cannot be opened and an empty one both give an empty array.
QByteArray c2pdt_read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a function returning void, and its failure leaves this helper but not the
// calling test. The QFile destructor closes the file, so load() finds it complete.
void c2pdt_write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The shift makes the planes differ, so that swapped planes are noticed: 0.0 gives a translation x
// of 1.5 and half_extent_x of 0.75, 1.0 gives 2.5 and 1.75. The linear part swaps x and y, which
// has determinant -1.
c2pd_plane c2pdt_plane(double shift)
{
    c2pd_plane p;
    p.pose.linear() << 0, 1, 0, 1, 0, 0, 0, 0, 1; // a reflection, as the classifier makes them
    p.pose.translation() = Eigen::Vector3d(1.5 + shift, -2.25, 0.125);
    p.half_extent_x = 0.75 + shift;
    p.half_extent_y = 0.5;
    p.points_count = 999; // not stored: the list's length stands for it
    return p;
}

class cloud_to_planes_data_test : public ::testing::Test
{
protected:
    // The three lists are parallel: entry i of each belongs to plane i. The regions differ in
    // length (3 and 5), so a count taken from the wrong plane shows up. The cloud path is only
    // stored as text here, and its non-ASCII letters exercise the UTF-16 encoding.
    void fill(cloud_to_planes_data& data, const QString& name)
    {
        data.set_segmentation_filepath(QDir(m_dir.path()).filePath(name));
        data.set_cloud_filepath(QString::fromUtf8("/data/Zürich/nuage-é-漢字.rup"));
        data.m_result_planes = { c2pdt_plane(0.0), c2pdt_plane(1.0) };
        data.m_regions = { { 3, 1, 4 }, { 1, 5, 9, 2, 6 } };
        data.m_shapes = { shape_on_plane::triangle, shape_on_plane::other };
    }
    // googletest builds a new fixture for each test, so files of one test are not seen by another;
    // the folder is removed with the fixture.
    QTemporaryDir m_dir;
};

TEST_F(cloud_to_planes_data_test, file_has_the_documented_layout_and_round_trips)
{
    cloud_to_planes_data data;
    fill(data, QString::fromUtf8("segmentación-ü.bin"));
    zk::algorithms::testing::log_capture log;
    ASSERT_TRUE(data.save().has_value());
    const std::string saved
        = "Cloud into planes segmentation correctly saved to \"" + data.segmentation_filepath().toStdString() + "\".";
    EXPECT_EQ(log.count(saved, 4), 1u);
    EXPECT_EQ(log.count(saved, 64), 1u);

    c2pdt_bytes b(c2pdt_read(data.segmentation_filepath()));
    EXPECT_EQ(b.tag(), "PlaneSgm");
    EXPECT_EQ(b.value<std::int64_t>(), 2);
    EXPECT_EQ(b.tag(), "CloudFpt");
    // The length counts UTF-16 units, not bytes, hence the 2 * length below. It is asserted
    // because a wrong value would shift the fields after it.
    const auto length = b.value<std::int64_t>();
    ASSERT_EQ(length, data.cloud_filepath().size());
    const QByteArray path = b.take(int(2 * length));
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(path.constData()), int(length)), data.cloud_filepath());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(b.tag(), "RetPlane");
        // The matrix is stored column by column with its bottom row included: k = 1 is row 1 of
        // column 0, k = 4 is row 0 of column 1.
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(b.value<double>(), data.m_result_planes[i].pose.matrix()(k % 4, k / 4)) << k;
        EXPECT_EQ(b.value<double>(), data.m_result_planes[i].half_extent_x);
        EXPECT_EQ(b.value<double>(), 0.5);
        ASSERT_EQ(b.value<std::int32_t>(), std::int32_t(data.m_regions[i].size()));
        EXPECT_EQ(b.tag(), "PointSeq");
        for (std::uint32_t v : data.m_regions[i])
            EXPECT_EQ(b.value<std::uint32_t>(), v);
    }
    EXPECT_EQ(b.tag(), "ShapesNF");
    // One 32-bit value per plane: triangle is stored as 1 and other as 2.
    EXPECT_EQ(b.value<std::int32_t>(), 1);
    EXPECT_EQ(b.value<std::int32_t>(), 2);
    EXPECT_EQ(b.tag(), "EndPlSgm");
    EXPECT_TRUE(b.at_end());

    cloud_to_planes_data back;
    back.set_segmentation_filepath(data.segmentation_filepath());
    // Hulls have no field in the file, so load() must drop those left from earlier content, as
    // they would not belong to the loaded planes.
    back.m_convex_hulls = { { 1, 2, 3 } };
    ASSERT_TRUE(back.load().has_value());
    EXPECT_TRUE(back.m_convex_hulls.empty());
    EXPECT_EQ(back.cloud_filepath(), data.cloud_filepath());
    ASSERT_EQ(back.planes_count(), 2u);
    EXPECT_EQ(back.m_regions, data.m_regions);
    EXPECT_EQ(back.m_shapes, data.m_shapes);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(back.plane(i).pose.matrix() == data.m_result_planes[i].pose.matrix());
        // Loaded as 3 and 5, the region lengths, not as the 999 set in memory.
        EXPECT_EQ(back.plane(i).points_count, std::int32_t(data.m_regions[i].size()));
    }
    EXPECT_THROW(back.plane(2), std::out_of_range);
}

TEST_F(cloud_to_planes_data_test, empty_segmentation_and_shapes_of_another_length)
{
    cloud_to_planes_data empty;
    empty.set_segmentation_filepath(QDir(m_dir.path()).filePath("empty.bin"));
    empty.set_cloud_filepath("c.rup");
    ASSERT_TRUE(empty.save().has_value());
    c2pdt_bytes b(c2pdt_read(empty.segmentation_filepath()));
    EXPECT_EQ(b.tag(), "PlaneSgm");
    EXPECT_EQ(b.value<std::int64_t>(), 0);
    EXPECT_EQ(b.tag(), "CloudFpt");
    EXPECT_EQ(b.value<std::int64_t>(), 5);
    // Skips the path: 5 characters of 2 bytes.
    b.take(10);
    // Zero shapes match zero planes, so the tag is written with no values behind it.
    EXPECT_EQ(b.tag(), "ShapesNF");
    EXPECT_EQ(b.tag(), "EndPlSgm");
    EXPECT_TRUE(b.at_end());
    cloud_to_planes_data back;
    back.set_segmentation_filepath(empty.segmentation_filepath());
    ASSERT_TRUE(back.load().has_value());
    EXPECT_EQ(back.planes_count(), 0u);

    cloud_to_planes_data data;
    fill(data, "short_shapes.bin");
    // One shape for two planes: save() still succeeds but leaves the whole shapes section out.
    data.m_shapes.pop_back();
    ASSERT_TRUE(data.save().has_value());
    const QByteArray bytes = c2pdt_read(data.segmentation_filepath());
    EXPECT_EQ(bytes.indexOf("ShapesNF"), -1);
    EXPECT_TRUE(bytes.endsWith("EndPlSgm"));
    cloud_to_planes_data reader;
    reader.set_segmentation_filepath(data.segmentation_filepath());
    // Without a shapes section load() does not touch m_shapes, so the earlier value is expected to
    // survive, unlike the hulls.
    reader.m_shapes = { shape_on_plane::other };
    ASSERT_TRUE(reader.load().has_value());
    EXPECT_EQ(reader.m_shapes, (std::vector<shape_on_plane> { shape_on_plane::other }));
}

TEST_F(cloud_to_planes_data_test, damaged_files_give_the_error_of_their_field)
{
    cloud_to_planes_data data;
    fill(data, "good.bin");
    ASSERT_TRUE(data.save().has_value());
    const QByteArray good = c2pdt_read(data.segmentation_filepath());
    // The offsets follow the layout: 32 bytes of tags, plane count and path length, then the path.
    // A plane takes 8 + 128 + 16 bytes up to its positions count, then 4 for the count, 8 for the
    // tag and 4 per position. The 27-character path takes 54 bytes, so plane0 is 86 and count0 is
    // 238. A change to fill() or to the layout has to be followed here.
    const int path_bytes = 2 * int(data.cloud_filepath().size());
    const int plane0 = 32 + path_bytes; // first "RetPlane"
    const int count0 = plane0 + 8 + 128 + 16;
    const int plane1 = count0 + 4 + 8 + 12;
    const int count1 = plane1 + 8 + 128 + 16;
    const int shapes = count1 + 4 + 8 + 20;
    // Overwrites bytes of a copy with the same number of bytes, so the fields behind them keep
    // their offsets and one field is damaged at a time.
    const auto with = [&](int at, const QByteArray& bytes) {
        QByteArray b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    const auto int64 = [](std::int64_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 8); };
    const auto int32 = [](std::int32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    using zk::algorithms_error;
    struct row
    {
        const char* what;
        QByteArray bytes;
        algorithms_error error;
    };
    // Counts have no error of their own: a wrong one is reported as a tag missing further on. The
    // first plane's count gives the missing tag of the second plane, the last plane's count the
    // missing end tag. A negative plane count is an error too, not an empty segmentation.
    const row rows[] = {
        { "start tag", with(0, "PlaneSgX"), algorithms_error::segmentation_start_tag_missing },
        { "huge plane count", with(8, int64(std::int64_t(1) << 60)), algorithms_error::result_plane_tag_missing },
        { "negative plane count", with(8, int64(-3)), algorithms_error::result_plane_tag_missing },
        { "path tag", with(16, "CloudFpX"), algorithms_error::cloud_filepath_tag_missing },
        { "huge path length", with(24, int64(std::int64_t(1) << 40)), algorithms_error::result_plane_tag_missing },
        { "plane tag", with(plane1, "RetPlanX"), algorithms_error::result_plane_tag_missing },
        { "positions tag", with(count0 + 4, "PointSeX"), algorithms_error::point_sequence_tag_missing },
        { "huge first count", with(count0, int32(1 << 30)), algorithms_error::result_plane_tag_missing },
        { "huge last count", with(count1, int32(1 << 30)), algorithms_error::segmentation_end_tag_missing },
        { "end tag", with(shapes + 8 + 8, "EndPlSgX"), algorithms_error::segmentation_end_tag_missing },
        { "truncated", good.left(good.size() - 12), algorithms_error::segmentation_end_tag_missing },
    };
    for (const row& r : rows) {
        const QString path = QDir(m_dir.path()).filePath("damaged.bin");
        c2pdt_write(path, r.bytes);
        // A new object for each row, so that the sizes checked below come from this load alone.
        cloud_to_planes_data back;
        back.set_segmentation_filepath(path);
        const auto result = back.load();
        ASSERT_FALSE(result.has_value()) << r.what;
        EXPECT_EQ(result.error(), zk::make_error_code(r.error)) << r.what;
        // Nothing was sized from a count the file cannot hold.
        EXPECT_LE(back.planes_count(), 2u) << r.what;
        // The longer of the two real regions has 5 positions.
        for (const auto& region : back.m_regions)
            EXPECT_LE(region.size(), 5u) << r.what;
        if (std::string(r.what) == "end tag") {
            EXPECT_EQ(back.m_shapes, data.m_shapes); // read before the damaged tag
        }
    }
}

// A path length the file could hold but no path has: the file is made sparse to that size, so that
// only the length bounds the read.
TEST_F(cloud_to_planes_data_test, path_lengths_beyond_any_path_are_refused)
{
    const auto int64 = [](std::int64_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 8); };
    struct row
    {
        std::int64_t planes;
        std::int64_t length;
        zk::algorithms_error error;
    };
    using zk::algorithms_error;
    // 1'500'000'000 characters are 3'000'000'000 bytes, more than a 32-bit int holds, and 2^31 + 3
    // does not fit one even as a count. 4097 is one above the longest accepted path. The expected
    // error is the tag due after the path: the end tag with no planes, a plane tag with one.
    const row rows[] = {
        { 0, 1'500'000'000, algorithms_error::segmentation_end_tag_missing },
        { 0, (std::int64_t(1) << 31) + 3, algorithms_error::segmentation_end_tag_missing },
        { 1, 4097, algorithms_error::result_plane_tag_missing },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        const QString path = QDir(m_dir.path()).filePath("long_path.bin");
        {
            // The inner scope closes the file before load() opens it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("PlaneSgm" + int64(r.planes) + "CloudFpt" + int64(r.length));
            // Leaves room for the path, an end tag and 1000 bytes per plane, so the file is not
            // too short for its length field: the last row gives 32 + 8194 + 8 + 1000 = 9234
            // bytes.
            ASSERT_TRUE(f.resize(f.size() + 2 * r.length + 8 + r.planes * 1000));
        }
        cloud_to_planes_data back;
        back.set_segmentation_filepath(path);
        const auto result = back.load();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(r.error));
        EXPECT_TRUE(back.cloud_filepath().isEmpty());
        // The files have a nominal size of up to about 4 GB, so each goes before the next is made.
        QFile::remove(path);
    }

    // The longest path loads back; a longer one is not written, so that every written file loads.
    cloud_to_planes_data data;
    fill(data, "longest.bin");
    data.set_cloud_filepath(QString(4096, QLatin1Char('p')));
    ASSERT_TRUE(data.save().has_value());
    cloud_to_planes_data back;
    back.set_segmentation_filepath(data.segmentation_filepath());
    ASSERT_TRUE(back.load().has_value());
    EXPECT_EQ(back.cloud_filepath(), data.cloud_filepath());
    // fill() also resets the cloud path, so the long one has to be set after it.
    fill(data, "too_long.bin");
    data.set_cloud_filepath(QString(4097, QLatin1Char('p')));
    const auto saved = data.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::filename_too_long));
    // The name is new in this folder, so its absence shows that the refused save() left no file
    // behind.
    EXPECT_FALSE(QFile::exists(data.segmentation_filepath()));
}

TEST_F(cloud_to_planes_data_test, paths_that_cannot_be_used_are_reported)
{
    cloud_to_planes_data data;
    fill(data, "x.bin");
    data.set_segmentation_filepath("");
    EXPECT_EQ(data.save().error(), zk::make_error_code(zk::utils_error::file_not_found));
    // The parent folders do not exist and opening a file does not create them, so save() and
    // load() both end in io_error.
    data.set_segmentation_filepath(QDir(m_dir.path()).filePath("missing/dir/x.bin"));
    EXPECT_EQ(data.save().error(), std::make_error_code(std::errc::io_error));
    EXPECT_EQ(data.load().error(), std::make_error_code(std::errc::io_error));
}

} // namespace
