/*
 * Writes PLY files, reads them through ambrel::ply_importer and checks what reaches the recording
 * handler and what is logged. The header is parsed first, then its vertex properties are matched
 * against the known layouts, and the records are turned into layers, merged by voxel if a size is
 * given. A file that is refused, damaged or cancelled must leave its message in the log and never
 * call the handler. Handler and log belong to the fixture and collect over all reads of one test,
 * so tests clear the clouds or count calls across several files. The conversion helpers are also
 * tested directly, without a file.
 */
#include "ambrel_ply_importer.h"
#include "ambrel_test_support.h"

#include <W5Core/Format.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using ambrel_test::layout_props;
using ambrel_test::make_header;
using ambrel_test::ply_prop;
using ambrel_test::random_records;
using ambrel_test::record_of;
using ambrel_test::recording_handler;

namespace {

// Only the importer is new for each read. The handler and the log keep their contents until the
// test ends, which lets a test read many files and then check once that the handler was never
// called.
class PlyReaderTest : public ambrel_test::ply_file_test
{
protected:
    // Reads the file with a fresh reader; returns the handler's copies.
    void read(const QString& path, std::optional<float> voxel = std::nullopt, const QVariantMap& options = {})
    {
        ambrel::ply_importer importer;
        importer.read_point_cloud(path, &handler, options, voxel);
    }

    // One full stop at the end, also after a reason that ends its own sentence ("read 8.43 KiB.").
    std::string report(const QString& path, const QString& text) const
    {
        // Both arguments are filled in by one call, so a percent sign in the path is not mistaken
        // for the second placeholder.
        return QStringLiteral("Error while importing Ambrel Point Cloud file \"%1\": %2")
            .arg(path, text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.'))
            .toStdString();
    }

    recording_handler handler;
    zk::test_support::log_capture log;
};

using zk::utils::logging::log_level;

} // namespace

TEST_F(PlyReaderTest, EveryLayoutGivesItsLayersInOrder)
{
    const std::vector<std::pair<QString, QStringList>> expected {
        { "xyz", { "VoxCount" } },
        { "xyz_n", { "Inclination", "VoxCount" } },
        { "xyz_rgb", { "Color", "VoxCount" } },
        { "xyz_rgb_d", { "Color", "Distance", "VoxCount" } },
        { "xyz_r_t", { "Reflectance", "Timestamps", "VoxCount" } },
        { "xyz_n_rgb", { "Inclination", "Color", "VoxCount" } },
        { "xyz_n_rgb_t", { "Inclination", "Color", "Timestamps", "VoxCount" } },
        { "xyz_n_rgb_t_r_c",
            { "Inclination", "Color", "Timestamps", "Reflectance", "AMBREL_Confidence", "VoxCount" } },
        { "xyz_n_rgb_t_r_h_d",
            { "Inclination", "Color", "Timestamps", "Reflectance", "HitCount", "Distance", "VoxCount" } },
        { "xyz_n_rgb_t_r_h_d_c",
            { "Inclination", "Color", "Timestamps", "Reflectance", "HitCount", "Distance",
                "AMBREL_Confidence", "VoxCount" } },
    };
    // The digit is the number of values per point and the letter their type, so "3f" is three
    // floats and "1d" one double.
    const QMap<QString, QString> tags { { "Inclination", "3f" }, { "Color", "3b" }, { "Timestamps", "1d" },
        { "Reflectance", "1f" }, { "HitCount", "1i" }, { "Distance", "1f" }, { "AMBREL_Confidence", "1f" },
        { "VoxCount", "1i" } };
    // Bytes per record, in the order of the layouts above. For example xyz_r_t takes 12 for the
    // coordinates, 1 for the reflectance and 8 for the time, 21 in all; records are packed without
    // padding.
    const std::vector<int> sizes { 12, 24, 15, 19, 21, 27, 35, 40, 44, 48 };
    int index = 0;
    for (const auto& [layout, layers] : expected) {
        const auto props = layout_props(layout);
        const auto vertex = ambrel::ply_element { "vertex", 1, {} };
        ambrel::ply_element element = vertex;
        for (const auto& p : props)
            element.properties.push_back({ p.name, ambrel::ply_type_table().at(p.type), 0, 0 });
        // Matching is tried on an element built by hand first, so a layout missing from the table
        // shows up here and not as a failed file read.
        const auto matched = ambrel::match_vertex_layout(element);
        ASSERT_TRUE(matched.has_value()) << layout.toStdString();
        EXPECT_EQ(ambrel::record_size(*matched), sizes[index]);
        // A chunk is the number of whole records that fit into 512 MiB. At 12 bytes that is
        // 536870912 / 12, cut down to 44739242.
        EXPECT_EQ(ambrel::records_per_chunk(*matched), (std::int64_t { 1 } << 29) / sizes[index]);
        ++index;

        // Clears the clouds but not the call counter, which is why the total after the loop is 10.
        handler.clouds.clear();
        const QString path = write(
            layout + ".ply", make_header("binary_little_endian", props, 7) + random_records(props, 7, 11));
        read(path);
        ASSERT_EQ(handler.clouds.size(), 1u) << layout.toStdString();
        const auto& cloud = handler.clouds.back();
        // A random colour layer is not grey, so it is kept as it is.
        EXPECT_EQ(cloud.layerNames, layers) << layout.toStdString();
        for (const QString& name : cloud.layerNames)
            EXPECT_EQ(cloud.layerTags[name], tags[name]) << name.toStdString();
        EXPECT_EQ(cloud.points.size(), 21u);
        // Without a voxel size nothing is merged, and the VoxCount layer is still present but
        // filled with zeros.
        for (double v : cloud.layers["VoxCount"])
            EXPECT_EQ(v, 0.0);
        for (std::uint32_t s : cloud.status)
            EXPECT_EQ(s, 0u);
        EXPECT_TRUE(cloud.boxComputed);
        EXPECT_TRUE(cloud.filePath.contains(layout)) << cloud.filePath.toStdString();
    }
    EXPECT_EQ(handler.calls, 10);
    EXPECT_TRUE(handler.lastFlag);
    EXPECT_EQ(handler.lastParent, nullptr);
}

TEST_F(PlyReaderTest, PropertyListsOfNoLayoutAreNotRead)
{
    const auto xyz = layout_props("xyz");
    // A layout matches only with the same names, the same types and the same order. The lists here
    // swap x and y, widen x to double or add a property at the end.
    std::vector<std::vector<ply_prop>> lists {
        { { "y", "float" }, { "x", "float" }, { "z", "float" } },
        { { "x", "double" }, { "y", "float" }, { "z", "float" } },
        { { "x", "float" }, { "y", "float" }, { "z", "float" }, { "w", "float" } },
        layout_props("xyz_n_rgb_t_r_c", true), // only xyz_r_t takes a signed reflectance
        layout_props("xyz_n_rgb_t_r_h_d", true),
        layout_props("xyz_n_rgb_t_r_h_d_c", true),
    };
    auto alpha = layout_props("xyz_rgb");
    alpha.push_back({ "alpha", "uchar" });
    lists.push_back(alpha);
    auto wrongDistance = layout_props("xyz_rgb_d");
    wrongDistance.back().type = "double";
    lists.push_back(wrongDistance);
    int i = 0;
    for (const auto& props : lists) {
        const QString path = write(QStringLiteral("n%1.ply").arg(i++),
            make_header("binary_little_endian", props, 3) + random_records(props, 3, 5));
        read(path);
        EXPECT_TRUE(log.contains(log_level::error,
            QStringLiteral("Unsupported point cloud format for file \"%1\".").arg(path).toStdString()))
            << path.toStdString();
    }
    EXPECT_EQ(handler.calls, 0);
    // One user_error for each refused file and no more. This has to be checked before the next
    // read, which adds entries to the same log.
    EXPECT_TRUE(log.at_level(log_level::user_error).size() == lists.size());

    // A signed reflectance is read as its byte, like an unsigned one.
    const auto signedProps = layout_props("xyz_r_t", true);
    // The value -1 is stored as the byte 0xFF. Read as unsigned it is 255 and scales to 1.0; read
    // as signed it would be negative, and the logged range could not be 0 to 255.
    const QString path = write("signed.ply",
        make_header("binary_little_endian", signedProps, 2) + record_of(signedProps, { 1, 2, 3, -1, 5 })
            + record_of(signedProps, { 1, 2, 3, 0, 6 }));
    read(path);
    ASSERT_EQ(handler.clouds.size(), 1u);
    EXPECT_FLOAT_EQ(handler.clouds[0].layers["Reflectance"][0], 1.0f);
    EXPECT_EQ(handler.clouds[0].layers["Reflectance"][1], 0.0);
    EXPECT_TRUE(log.contains(log_level::user_info, "Reflectance min 0 max 255"));
}

TEST_F(PlyReaderTest, FormatsOtherThanLittleEndianAreLoggedNotRead)
{
    const auto props = layout_props("xyz");
    const struct
    {
        const char* format;
        const char* message;
    } cases[] = { { "ascii", "The Ambrel Point Cloud file \"%1\" is in ASCII format." },
        { "binary_big_endian", "The Ambrel Point Cloud file \"%1\" is binary with big-endian encoding." } };
    for (const auto& c : cases) {
        // The data does not matter here: its 6 bytes are fewer than the 12 of one xyz record, yet
        // the message is about the format.
        const QString path = write(
            QString::fromLatin1(c.format) + ".ply", make_header(c.format, props, 1) + QByteArray("1 2 3\n"));
        read(path);
        EXPECT_TRUE(
            log.contains(log_level::user_info, QString::fromLatin1(c.message).arg(path).toStdString()));
        EXPECT_TRUE(log.contains(log_level::user_error,
            QStringLiteral("Unsupported point cloud format for file \"%1\".").arg(path).toStdString()));
    }
    // make_header writes a format line in any case, so a placeholder format is passed and its line
    // cut out again.
    QByteArray noFormat = make_header("x", props, 1);
    noFormat.replace("format x 1.0\n", "");
    const QString path = write("noformat.ply", noFormat + QByteArray(12, '\0'));
    read(path);
    // Unlike the two formats above, this message goes to the level info and not to user_info.
    EXPECT_TRUE(log.contains(log_level::info,
        QStringLiteral("No format defined for Ambrel Point Cloud %1.").arg(path).toStdString()));
    EXPECT_EQ(handler.calls, 0);

    // The layout reader itself refuses them with the format code.
    ambrel::ply_importer importer;
    // The path is still that of the file without a format line, so its format code is the one for
    // undefined, which the message prints as 3.
    importer.open(path);
    importer.read_header();
    try {
        // The caller owns the returned cloud. Nothing is expected to come back, but if it did, the
        // delete would free it before the failure is recorded.
        delete importer.read_known_layout(&handler, std::nullopt);
        ADD_FAILURE();
    } catch (const QString& message) {
        EXPECT_EQ(message, QStringLiteral("Unsupported format for file \"%1\" (type 3).").arg(path));
    }
}

// Each damaged file gives its message and nothing reaches the handler. The counts of the header are
// checked against the cloud's limit and the file's length before any memory is sized by them.
TEST_F(PlyReaderTest, DamagedFilesAreReportedWithoutAnImport)
{
    const auto props = layout_props("xyz");
    // Ten records of 12 bytes: a complete file needs 120 bytes after this header.
    const QByteArray header10 = make_header("binary_little_endian", props, 10);
    const QByteArray tenRecords = random_records(props, 10, 3);
    auto mem = [](qint64 n) { return zk::Format::memory_string_localized(static_cast<quint64>(n)); };
    // The message gives the first point of the failed read, the bytes wanted and the bytes found.
    // The sizes use the same formatting function with the current locale, so the comparison does
    // not depend on the decimal sign.
    auto shortRead = [&](qint64 done, qint64 wanted, qint64 got) {
        return QStringLiteral(
            "Error while reading Ambrel Point cloud file at point %1: wanted to read %2, read %3.")
            .arg(QString::number(done), mem(wanted), mem(got));
    };
    // The vertices are intact here; the face element alone makes the file something other than a
    // point cloud.
    QByteArray faceHeader = header10;
    faceHeader.replace("end_header", "element face 1\nproperty list uchar int vertex_indices\nend_header");
    // The camera element has one float record, for which the case below puts four zero bytes
    // before the vertices. The file is consistent and is refused for the order of its elements.
    QByteArray cameraFirst = header10;
    cameraFirst.replace("element vertex", "element camera 1\nproperty float k\nelement vertex");

    // 4294967295 is the largest count that passes the limit, 4294967296 the first that does not.
    // With the former, the first chunk wants 44739242 records of 12 bytes and finds 120 bytes. In
    // the truncated files 113 bytes are nine records and five bytes of the tenth, and 100 bytes
    // are eight records and four bytes. An incomplete file is refused as a whole, with or without
    // voxels; the complete records are not imported.
    const struct
    {
        const char* name;
        QByteArray bytes;
        std::optional<float> voxel;
        QString message; // %1 is the path
    } cases[] = {
        { "magic", "PLY\n" + tenRecords, std::nullopt,
            "Error while reading Ambrel Point Cloud file \"%1\": unexpected file header." },
        { "no end_header",
            QByteArray("ply\nformat binary_little_endian 1.0\nelement vertex 10\n") + tenRecords,
            std::nullopt,
            "Error while reading Ambrel Point Cloud file \"%1\": the header ends before its \"end_header\" "
            "line." },
        { "face", faceHeader + tenRecords, std::nullopt,
            "The Ambrel Point Cloud file \"%1\" does not contain a point cloud." },
        { "vertex not first", cameraFirst + QByteArray(4, '\0') + tenRecords, std::nullopt,
            "Unsupported structure for file \"%1\" (element \"vertex\" is not the first element)" },
        { "zero", make_header("binary_little_endian", props, 0), std::nullopt,
            "The Ambrel Point Cloud file \"%1\" is empty." },
        { "negative", make_header("binary_little_endian", props, -5) + tenRecords, std::nullopt,
            "The Ambrel Point Cloud file \"%1\" declares -5 points, which one cloud cannot hold." },
        { "above 32 bits", make_header("binary_little_endian", props, 4294967296LL) + tenRecords,
            std::nullopt,
            "The Ambrel Point Cloud file \"%1\" declares 4294967296 points, which one cloud cannot hold." },
        // Declares a 48 GiB data section: refused from the file's length, before a 512 MiB chunk.
        { "count beyond the data", make_header("binary_little_endian", props, 4294967295LL) + tenRecords,
            std::nullopt, shortRead(0, 44739242LL * 12, 120) },
        { "truncated last record", header10 + tenRecords.left(113), std::nullopt, shortRead(0, 120, 113) },
        { "truncated with voxels", header10 + tenRecords.left(100), 0.5f, shortRead(0, 120, 100) },
        { "voxel zero", header10 + tenRecords, 0.0f,
            "The voxel size 0 for the Ambrel Point Cloud file \"%1\" is not a positive number." },
        { "voxel NaN", header10 + tenRecords, std::numeric_limits<float>::quiet_NaN(),
            "The voxel size nan for the Ambrel Point Cloud file \"%1\" is not a positive number." },
        { "voxel negative", header10 + tenRecords, -1.0f,
            "The voxel size -1 for the Ambrel Point Cloud file \"%1\" is not a positive number." },
    };
    for (const auto& c : cases) {
        const QString path = write(QString::fromLatin1(c.name).replace(' ', '_') + ".ply", c.bytes);
        read(path, c.voxel);
        // The short read messages name no path and are already complete. Calling arg() on a text
        // without a placeholder would only produce a Qt warning.
        const QString message = c.message.contains(QLatin1String("%1")) ? c.message.arg(path) : c.message;
        // The same text is expected twice, once as error and once as user_error.
        EXPECT_TRUE(log.contains(log_level::error, report(path, message))) << c.name << "\n"
                                                                           << report(path, message);
        EXPECT_TRUE(log.contains(log_level::user_error, report(path, message))) << c.name;
    }
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(PlyReaderTest, CoordinatesBeyondTheVoxelGridAreRefused)
{
    const auto props = layout_props("xyz");
    // At a size of 0.001 the far point would get the voxel index 3e9, which is more than a signed
    // 32-bit number can hold (2147483647). At 0.01 the index is 3e8 and fits.
    const QString path = write("far.ply",
        make_header("binary_little_endian", props, 2) + record_of(props, { 0, 0, 0 })
            + record_of(props, { 3.0e6, 0, 0 }));
    read(path, 0.001f);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_EQ(log.at_level(log_level::user_error).size(), 1u);
    // The first entry with this text has the level error; the entry for the user is counted
    // separately above.
    EXPECT_EQ(
        log.containing("lies outside the voxel grid of size 0.001").front().level, int(log_level::error));
    read(path, 0.01f);
    ASSERT_EQ(handler.calls, 1);
    // Two points with three coordinates each: they lie far apart, so the merge leaves both.
    EXPECT_EQ(handler.clouds[0].points.size(), 6u);
}

TEST_F(PlyReaderTest, CancelledReadingImportsNothing)
{
    const auto props = layout_props("xyz_n");
    const QString path
        = write("c.ply", make_header("binary_little_endian", props, 50) + random_records(props, 50, 1));
    // The cancel request is set before reading starts and stays set for both passes of the loop,
    // one without voxels and one with them.
    handler.cancelProcess();
    for (const std::optional<float> voxel : { std::optional<float>(), std::optional<float>(1.0f) }) {
        read(path, voxel);
        EXPECT_EQ(handler.calls, 0);
    }
    const std::string text = QStringLiteral(
        "Error while importing Ambrel Point Cloud file \"%1\": The operation was canceled by the user.")
                                 .arg(path)
                                 .toStdString();
    // Cancelling is logged as a warning, not as an error. Each of the two reads adds one entry at
    // either level.
    EXPECT_EQ(log.count(log_level::warning, text), 2u);
    EXPECT_EQ(log.count(log_level::user_warning, text), 2u);
}

// Merging by voxel: keys rounded half away from zero, voxels in order of first appearance, means of
// the coordinates, normals, reflectance and confidence, the earliest timestamp and the smallest
// distance (0 is unset), colour means over non-black records, one count per merged record.
TEST_F(PlyReaderTest, VoxelMergeRules)
{
    // This layout has all the properties that take part in merging, so one small file covers all
    // the rules. The voxel of each record is its coordinate divided by 0.5 and rounded: 0.25 gives
    // 0.5 and goes to 1, -0.25 goes to -1, and 0.2 gives 0.4 and goes to 0.
    const auto props = layout_props("xyz_n_rgb_t_r_h_d_c");
    // x y z nx ny nz r g b t refl hit d conf
    const std::vector<std::vector<double>> records {
        { 0.25, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0.2 }, // voxel (1, 0, 0)
        { -0.25, 0, 0, 0, 0, 1, 10, 10, 10, 9, 10, 5, 3, 1 }, // voxel (-1, 0, 0)
        { 0.26, 0, 0, 0, 1, 0, 200, 100, 50, 7, 255, 5, 2.5, 0.4 }, // (1, 0, 0)
        { 0.2, 0.1, 0, 0, 0, 0, 1, 2, 3, 4, 4, 4, 4, 0 }, // (0, 0, 0)
        { -0.26, 0, 0, 0, 0, 1, 20, 20, 21, 7, 20, 5, 1, 0 }, // (-1, 0, 0)
        { 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0 }, // (1, 0, 0): no time, no distance
    };
    QByteArray bytes = make_header("binary_little_endian", props, static_cast<std::int64_t>(records.size()));
    for (const auto& r : records)
        bytes += record_of(props, r);
    read(write("merge.ply", bytes), 0.5f);
    ASSERT_EQ(handler.clouds.size(), 1u);
    const auto& c = handler.clouds[0];
    // Six records fall into three voxels, so there are nine coordinates. The voxel (1, 0, 0) comes
    // first because the first record opened it.
    ASSERT_EQ(c.points.size(), 9u);
    // The point is the mean of its records, 0.27, and not the centre of the voxel at 0.5. Each
    // value is divided by the count before adding, and the expected value is written in the same
    // way.
    EXPECT_FLOAT_EQ(c.points[0], 0.25f / 3 + 0.26f / 3 + 0.3f / 3);
    EXPECT_FLOAT_EQ(c.points[3], -0.25f / 2 - 0.26f / 2);
    EXPECT_FLOAT_EQ(c.points[6], 0.2f);
    EXPECT_FLOAT_EQ(c.points[7], 0.1f);
    const auto& n = c.layers["Inclination"];
    // The normals (1, 0, 0), (0, 1, 0) and (0, 0, 0) are averaged over all three records, and the
    // result is not brought back to length 1.
    EXPECT_FLOAT_EQ(n[0], 1.0f / 3);
    EXPECT_FLOAT_EQ(n[1], 1.0f / 3);
    EXPECT_FLOAT_EQ(n[5], 1.0f);
    // In the first voxel two of three records are black, so 200, 100, 50 stays as it is instead of
    // being divided by 3. In the second, blue is (10 + 21) / 2 = 15.5 and rounds up to 16.
    const std::vector<double> colours { 200, 100, 50, 15, 15, 16, 1, 2, 3 };
    EXPECT_EQ(c.layers["Color"], colours);
    // The times 0, 7 and 0 give 7, because 0 means that no time is set. The second voxel has 9 and
    // 7 and keeps the earlier one.
    const std::vector<double> times { 7, 7, 4 };
    EXPECT_EQ(c.layers["Timestamps"], times);
    // Here a zero does count: (0 + 255 + 0) / 3 is 85, which scales to one third. Black colours
    // are left out of their mean, but zero reflectance is not.
    EXPECT_FLOAT_EQ(c.layers["Reflectance"][0], (255.0f / 3) * (1.0f / 255));
    EXPECT_FLOAT_EQ(c.layers["Reflectance"][1], 15.0f / 255);
    // The hit counts in the file, 5 and 4, are not carried over; after merging, the layer holds
    // the number of records per voxel, the same as VoxCount.
    EXPECT_EQ(c.layers["HitCount"], (std::vector<double> { 3, 2, 1 }));
    EXPECT_EQ(c.layers["VoxCount"], (std::vector<double> { 3, 2, 1 }));
    // The distances 0, 2.5 and 0 give 2.5, since the zeros are unset and must not win as the
    // smallest value.
    EXPECT_EQ(c.layers["Distance"], (std::vector<double> { 2.5, 1, 4 }));
    EXPECT_FLOAT_EQ(c.layers["AMBREL_Confidence"][0], 0.2f / 3 + 0.4f / 3);
    EXPECT_TRUE(log.contains(log_level::info, "Cleared color vector"));
}

TEST_F(PlyReaderTest, LayerSelectionAndGreyColours)
{
    const auto full = layout_props("xyz_n_rgb_t_r_h_d_c");
    const QString fullPath
        = write("full.ply", make_header("binary_little_endian", full, 5) + random_records(full, 5, 9));
    // An absent option keeps all layers, while an empty list drops the optional ones. Inclination,
    // Reflectance and VoxCount stay without being named. Names are compared with their case, so
    // "color" does not keep the Color layer.
    const struct
    {
        std::optional<QStringList> keep;
        QStringList layers;
    } selections[] = {
        { std::nullopt,
            { "Inclination", "Color", "Timestamps", "Reflectance", "HitCount", "Distance",
                "AMBREL_Confidence", "VoxCount" } },
        { QStringList {}, { "Inclination", "Reflectance", "VoxCount" } },
        { QStringList { "color", "Distance" }, { "Inclination", "Reflectance", "Distance", "VoxCount" } },
        { QStringList { "Color", "Timestamps" },
            { "Inclination", "Color", "Timestamps", "Reflectance", "VoxCount" } },
    };
    for (const auto& s : selections) {
        handler.clouds.clear();
        QVariantMap options;
        if (s.keep)
            options.insert(QStringLiteral("LayersToImport"), *s.keep);
        read(fullPath, std::nullopt, options);
        ASSERT_EQ(handler.clouds.size(), 1u);
        EXPECT_EQ(handler.clouds[0].layerNames, s.layers);
    }

    // Grey colours become reflectance when there is none; black colours are dropped.
    const auto nrgb = layout_props("xyz_n_rgb");
    const auto nrgbtrc = layout_props("xyz_n_rgb_t_r_c");
    // With xyz_n_rgb there is no reflectance, so grey values move into a new layer, placed after
    // VoxCount, and 7 becomes 7 / 255. Black counts as grey there and gives zeros. With a
    // reflectance in the file, grey colours stay as they are and a fully black layer is removed;
    // the reflectance remains the stored 51 / 255.
    const struct
    {
        std::vector<ply_prop> props;
        std::vector<int> grey;
        QStringList layers;
        std::vector<double> reflectance;
    } colours[] = {
        { nrgb, { 7, 200 }, { "Inclination", "VoxCount", "Reflectance" }, { 7 / 255.0, 200 / 255.0 } },
        { nrgb, { 0, 0 }, { "Inclination", "VoxCount", "Reflectance" }, { 0, 0 } },
        { nrgbtrc, { 7, 200 },
            { "Inclination", "Color", "Timestamps", "Reflectance", "AMBREL_Confidence", "VoxCount" },
            { 51 / 255.0, 51 / 255.0 } },
        { nrgbtrc, { 0, 0 }, { "Inclination", "Timestamps", "Reflectance", "AMBREL_Confidence", "VoxCount" },
            { 51 / 255.0, 51 / 255.0 } },
    };
    int i = 0;
    for (const auto& c : colours) {
        handler.clouds.clear();
        QByteArray bytes = make_header("binary_little_endian", c.props, 2);
        for (int g : c.grey) {
            // One list serves both layouts. xyz_n_rgb has nine properties, so the time, the
            // reflectance 51 and the confidence at the end concern the longer layout only.
            std::vector<double> v { 1, 2, 3, 0, 0, 1, double(g), double(g), double(g), 5, 51, 0.5 };
            bytes += record_of(c.props, v);
        }
        read(write(QStringLiteral("grey%1.ply").arg(i++), bytes));
        ASSERT_EQ(handler.clouds.size(), 1u);
        const auto& cloud = handler.clouds[0];
        EXPECT_EQ(cloud.layerNames, c.layers) << i;
        ASSERT_EQ(cloud.layers["Reflectance"].size(), 2u);
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(cloud.layers["Reflectance"][k], c.reflectance[k], 1e-6) << i;
        // The stored minimum is on the scale from 0 to 1 like the layer itself, not in the byte
        // range of the file.
        EXPECT_NEAR(
            cloud.reflectanceMin, *std::min_element(c.reflectance.begin(), c.reflectance.end()), 1e-6);
    }
}

TEST(PlyConversionsTest, ReflectanceScaleColourRoundingAndVoxelHash)
{
    // The range is scaled in place, and its end pointer lies one past the last value.
    std::vector<float> r { 255, 0, 127.5f };
    ambrel::scale_reflectance(r.data(), r.data() + r.size());
    EXPECT_EQ(r[0], 1.0f);
    EXPECT_EQ(r[1], 0.0f);
    // Halves round up, so 127.5 gives 128 and 0.5 gives 1, while 255.4 stays at 255. There is no
    // clamping: 256.0 wraps to 0, so the sums passed in have to stay below 255.5.
    const std::vector<float> sums { 127.5f, 12.49f, 255.4f, 256.0f, 0.5f, 0.0f };
    std::vector<std::uint8_t> bytes(sums.size());
    ambrel::colours_to_bytes(sums.data(), sums.data() + sums.size(), bytes.data());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t> { 128, 12, 255, 0, 1, 0 }));

    // With a key of zeros no bits are mixed in, so the hash is the start value after eight
    // multiplications.
    std::uint64_t zero = 14695981039346656037ull;
    for (int b = 0; b < 8; ++b)
        zero *= 1099511628211ull;
    EXPECT_EQ(ambrel::voxel_key_hash(0, 0, 0), zero);
    // Different voxels can share a hash, as these two do. Equal hashes therefore do not prove
    // equal voxels; the keys themselves have to be compared.
    EXPECT_EQ(ambrel::voxel_key_hash(1, 0, 0), ambrel::voxel_key_hash(0, 65536, 0));
    // The position of a coordinate and its sign both enter the hash, so these neighbours of the
    // origin are told apart.
    EXPECT_NE(ambrel::voxel_key_hash(1, 0, 0), ambrel::voxel_key_hash(0, 0, 1));
    EXPECT_NE(ambrel::voxel_key_hash(-1, 0, 0), ambrel::voxel_key_hash(1, 0, 0));
}

// A file of several read slices: every record lands at its own index, and the reflectance range
// is reported once for the whole chunk, not per slice.
TEST_F(PlyReaderTest, RecordsAcrossReadSlicesKeepTheirPlaceAndOneRangePerChunk)
{
    // 900000 records of 21 bytes are 18900000 bytes, and two slices of 8 MiB hold 16777216, so a
    // third slice is needed. The whole file is still far below one chunk of 512 MiB.
    const auto props = layout_props("xyz_r_t");
    constexpr std::int64_t count = 900000; // 21-byte records: more than two slices of 8 MiB
    QByteArray records;
    records.reserve(static_cast<int>(count * 21));
    for (std::int64_t i = 0; i < count; ++i) {
        // The extremes sit in the first and the last slice only.
        const int reflectance = i == 5 ? 3 : i == count - 2 ? 250 : 100 + static_cast<int>(i % 50);
        // All the values can be compared exactly: whole numbers up to 899999 and halves fit into a
        // float without rounding, and the times fit into a double.
        records += record_of(props,
            { double(i), double(-i), double(i % 1000) * 0.5, double(reflectance), 1.6e9 + double(i) });
    }
    read(write("slices.ply", make_header("binary_little_endian", props, count) + records));
    ASSERT_EQ(handler.clouds.size(), 1u);
    const auto& cloud = handler.clouds[0];
    ASSERT_EQ(cloud.points.size(), std::size_t(3 * count));
    const auto& reflectance = cloud.layers["Reflectance"];
    const auto& times = cloud.layers["Timestamps"];
    const auto& voxCount = cloud.layers["VoxCount"];
    // Counts faulty records instead of checking each value with its own macro, so a shifted slice
    // gives one number and not hundreds of thousands of failures.
    std::int64_t wrong = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const int byte = i == 5 ? 3 : i == count - 2 ? 250 : 100 + static_cast<int>(i % 50);
        // The condition adds 1 for a record with any wrong value. The reflectance is multiplied by
        // 1.0f / 255.0f in float, as the importer's result must match to the last bit; dividing by
        // 255 could differ there.
        wrong += cloud.points[3 * at] != float(i) || cloud.points[3 * at + 1] != float(-i)
            || cloud.points[3 * at + 2] != float(double(i % 1000) * 0.5)
            || reflectance[at] != double(float(byte) * (1.0f / 255.0f)) || times[at] != 1.6e9 + double(i)
            || voxCount[at] != 0.0 || cloud.status[at] != 0u;
    }
    EXPECT_EQ(wrong, 0);
    // The minimum 3 is in the first slice and the maximum 250 in the last, so this text can only
    // come from a range joined over all slices.
    EXPECT_EQ(log.count(log_level::user_info, "Reflectance min 3 max 250"), 1u);
    // Counts all messages that start this way, whatever their numbers. A report for the middle
    // slice, such as 100 to 149, would pass the exact comparison above but raise this count.
    std::size_t ranges = 0;
    for (const std::string& text : log.texts(log_level::user_info))
        ranges += text.rfind("Reflectance min", 0) == 0;
    EXPECT_EQ(ranges, 1u);
}
