/*
 * Checks how PLY files of odometer changes are imported, with and without voxel averaging, and how
 * unsuitable files are refused. Each test builds a file in memory, writes it to disk and runs it
 * through the fixture's import. The results are then read from the recording handler and the
 * captured log. Both live as long as the test, so clouds, calls and messages add up over its
 * imports.
 */
#include "ambrel_ply_importer.h"
#include "ambrel_test_support.h"

#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using ambrel_test::layout_props;
using ambrel_test::make_header;
using ambrel_test::record_of;
using zk::utils::logging::log_level;

namespace {

class OdometerChangesTest : public ambrel_test::ply_file_test
{
protected:
    // Each call gets a new importer, so only the handler and the log carry state from one import
    // to the next.
    void import(const QString& path, std::optional<float> voxel)
    {
        ambrel::ply_importer importer;
        importer.import_track_odo_file(path, &handler, voxel);
    }

    ambrel_test::recording_handler handler;
    zk::test_support::log_capture log;
};

// Each record holds x, y, z, three colour values and the change, in that order. The header's point
// count comes from the number of records, so bytes cut off afterwards leave a header that promises
// more than the file holds.
QByteArray changes_file(const std::vector<std::vector<double>>& records)
{
    const auto props = layout_props("xyz_rgb_d");
    QByteArray bytes = make_header("binary_little_endian", props, static_cast<std::int64_t>(records.size()));
    for (const auto& r : records)
        bytes += record_of(props, r);
    return bytes;
}

} // namespace

TEST_F(OdometerChangesTest, MeansPerVoxelAndNoColours)
{
    // x = 0.5 joins voxel 1 and x = -0.5 voxel -1; 0.4 and 0.6 fall apart.
    const QString path = write("odo.ply",
        changes_file({ { 0.6, 0, 0, 9, 9, 9, 1 }, { 0.5, 0, 0, 0, 0, 0, 2 }, { 1.4, 0, 0, 1, 2, 3, 3 },
            { 1.2, 0, 0, 0, 0, 0, 6 }, { 0.4, 0, 0, 0, 0, 0, 5 }, { -0.5, 0, 0, 0, 0, 0, 7 } }));
    import(path, 1.0f);
    ASSERT_EQ(handler.clouds.size(), 1u);
    const auto& c = handler.clouds[0];
    // The records carry colours, yet only the change and the voxel count become layers.
    EXPECT_EQ(c.layerNames, (QStringList { "Changes", "VoxCount" }));
    EXPECT_EQ(c.layerSemantics["Changes"], 2);
    EXPECT_TRUE(c.layerScaleValid["Changes"]);
    // Voxels come in order of first appearance: 1 (x = 0.6, 0.5, 1.4, 1.2), then 0 (0.4), then -1
    // (-0.5).
    EXPECT_EQ(c.layers["VoxCount"], (std::vector<double> { 4, 1, 1 }));
    // 0.25 + 0.5 + 0.75 + 1.5 = 3, the mean of changes 1, 2, 3 and 6.
    EXPECT_DOUBLE_EQ(c.layers["Changes"][0], 1.0f / 4 + 2.0f / 4 + 3.0f / 4 + 6.0f / 4);
    EXPECT_EQ(c.layers["Changes"][1], 5.0);
    EXPECT_FLOAT_EQ(c.points[0], 0.6f / 4 + 0.5f / 4 + 1.4f / 4 + 1.2f / 4);
    // Points are packed as three floats, so index 6 is the x of the third voxel.
    EXPECT_FLOAT_EQ(c.points[6], -0.5f);
    EXPECT_TRUE(log.contains(log_level::user_info,
        QStringLiteral("Point cloud changes read from Ambrel Point Cloud file \"%1\"")
            .arg(path)
            .toStdString()));

    // Without this the second import would leave two clouds and the size check would fail.
    handler.clouds.clear();
    import(path, std::nullopt);
    ASSERT_EQ(handler.clouds.size(), 1u);
    // Without a voxel size the points keep file order and their counts stay 0.
    EXPECT_EQ(handler.clouds[0].layers["Changes"], (std::vector<double> { 1, 2, 3, 6, 5, 7 }));
    EXPECT_EQ(handler.clouds[0].layers["VoxCount"], std::vector<double>(6, 0.0));
}

TEST_F(OdometerChangesTest, RefusalsAndReports)
{
    const auto props = layout_props("xyz_rgb_d");
    auto wrong = props;
    wrong.back().type = QStringLiteral("double");
    QByteArray face = changes_file({ { 1, 2, 3, 4, 5, 6, 7 } });
    // Declaring a face element, even with no faces, is enough for the refusal.
    face.replace("end_header", "element face 0\nend_header");
    const QString prefix
        = QStringLiteral("Error while importing Ambrel Point Cloud Changes file \"%1\": %2"); // %2 ends its sentence
    const QString faced = write("face.ply", face);
    const QString empty = write("empty.ply", make_header("binary_little_endian", props, 0));
    const QString shortFile = write("short.ply", changes_file({ { 1, 2, 3, 4, 5, 6, 7 } }).chopped(3));
    const QString other
        = write("other.ply", make_header("binary_little_endian", wrong, 1) + QByteArray(23, '\0'));
    const QString eight = write(
        "eight.ply", make_header("binary_little_endian", layout_props("xyz_n"), 1) + QByteArray(24, '\0'));

    import(faced, std::nullopt);
    import(empty, std::nullopt);
    import(shortFile, 0.5f);
    import(other, std::nullopt);
    import(eight, std::nullopt);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(log.contains(log_level::user_error,
        prefix
            .arg(faced,
                QStringLiteral("The Ambrel Point Cloud file \"%1\" does not contain a point cloud.")
                    .arg(faced))
            .toStdString()));
    EXPECT_TRUE(log.contains(log_level::user_error,
        prefix.arg(empty, QStringLiteral("The Ambrel Point Cloud file \"%1\" is empty.").arg(empty))
            .toStdString()));
    // The count spans all five imports above.
    EXPECT_EQ(
        log.containing("Error while reading Ambrel Point cloud file at point 0: wanted to read").size(), 3u);
    for (const QString& path : { other, eight })
        EXPECT_TRUE(log.contains(log_level::user_error,
            QStringLiteral("Unsupported point cloud format for file \"%1\".").arg(path).toStdString()));

    // The file is valid, so only the cancellation keeps the handler from being called.
    handler.cancelProcess();
    import(write("ok.ply", changes_file({ { 1, 2, 3, 4, 5, 6, 7 } })), 1.0f);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_EQ(log.containing("The operation was canceled by the user.").size(), 3u);
}
