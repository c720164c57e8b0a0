// The small files of an acquisition and a workspace that the camera and survey imports read before
// anything else: the streaming calibration in "config.json", the single-shot "timestamps.log", the
// frame filter flags, and a control-point set's pose file; whole, damaged and hostile.

#include "AmbrelCameraImport.h"
#include "AmbrelCommands.h"
#include "ambrel_file_limits.h"
#include "hostile_files.h"

#include <zk_test_support/log_capture.hpp>

#include <W5Core/Units.h>

#include <W5Db/TreeItemModel.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace acquisition_files_cases {

using Ambrel::camera_frame_filter;
using Ambrel::camera_frame_filters;
using Ambrel::camera_model;

// Makes the bytes the whole content of the file and hands the path back, so a case can write and
// name its file in one expression. Truncation matters because the tables below write the same path
// again and again: a short case must not keep the tail of a longer one before it.
QString write_to(const QString& path, const QByteArray& bytes)
{
    // QFile makes no folders when it opens a file for writing, and several cases use a subfolder
    // of a fresh temporary directory.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    return path;
}

// A configuration whose streaming camera is turned by 90 degrees about z and moved by (0.1, 0.2, 0.3).
QByteArray streaming_config(const QByteArray& calibration, const QByteArray& shift = "\" 0.125 \"")
{
    // Both arguments are pasted in as raw JSON values, so a caller brings the quotes of a string
    // itself: passing 12 yields a number where the text of a matrix belongs. The default shift is
    // a string padded with spaces, which the reader has to accept.
    return R"({"acquisitionConfiguration": {"SensorsManager-Parameters": {"Velodyne-IMU-Camera":
        {"StreamingCamera-Parameters": {"calibration": )"
        + calibration + R"(, "timeshift": )" + shift + "}}}}}";
}

// The matrix is a JSON string that holds JSON again, hence the escaped quotes. Its nine numbers go
// row by row: 0 -1 0, then 1 0 0, then 0 0 1.
const QByteArray turned = R"("{\"rotation\": [0, -1, 0, 1, 0, 0, 0, 0, 1], \"translation\": [0.1, 0.2, 0.3]}")";

TEST(AcquisitionFiles, StreamingCalibrationIsReadOnlyFromAWholeConfiguration)
{
    QTemporaryDir dir;
    const QByteArray whole = streaming_config(turned);
    struct calibration_case
    {
        const char* what;
        QByteArray bytes;
        bool read;
    };
    // The first 120 bytes end before the calibration value, so that case leaves its braces open.
    // The case of eight values is valid JSON one number short of a 3 x 3 matrix, so it takes a
    // check of the count to refuse it.
    const calibration_case cases[] = {
        { "whole", whole, true },
        { "with comments", "// the sensors\n/* block */" + whole, true },
        { "cut short", whole.left(120), false },
        { "a root array", "[" + whole + "]", false },
        { "eight values", streaming_config(R"("{\"rotation\": [0, -1, 0, 1, 0, 0, 0, 0], \"translation\": [0, 0, 0]}")"),
            false },
        { "a number for the matrix", streaming_config("12"), false },
        { "no camera", R"({"acquisitionConfiguration": {}})", false },
        { "deep nesting", QByteArray(100000, '['), false },
        { "invalid UTF-8", "\xff\xfe" + whole, false },
        { "empty", "", false },
    };
    for (const calibration_case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = write_to(dir.filePath("config.json"), c.bytes);
        // A value that no case holds, so the 0.125 expected below must come from the file. After a
        // refusal the transform is compared, the shift is not.
        double shift = -7.0;
        Eigen::Affine3d transform = Eigen::Affine3d::Identity();
        // Neither the identity nor the file's translation, so a reader that resets the transform
        // before it fails is caught as well.
        transform.translation() = Eigen::Vector3d(9, 9, 9);
        const Eigen::Affine3d untouched = transform;
        EXPECT_EQ(zk::ambrel::readStreamingCalibration(path, shift, transform), c.read);
        if (!c.read) {
            // A precision of 0 makes isApprox demand equal coefficients.
            EXPECT_TRUE(transform.isApprox(untouched, 0)) << "a refused file leaves the transform as it was";
            continue;
        }
        // 0.125 is 1/8 and exact in binary, so the comparison needs no tolerance.
        EXPECT_EQ(shift, 0.125);
        EXPECT_TRUE(transform.translation().isApprox(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-12));
        EXPECT_NEAR(std::abs(transform.linear().determinant()), 1.0, 1e-12);
    }
    // Each case above writes its file first, so the absent file is tried on its own.
    double shift = 0.0;
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    EXPECT_FALSE(zk::ambrel::readStreamingCalibration(dir.filePath("missing.json"), shift, transform));
}

// Eleven lines go in and five names come out: six lines are whole records, and a_0001.jpg occurs
// in two of them. Folders in front of a name are cut off, which is why img/a_0001.jpg and
// a_0001.jpg meet under one key.
TEST(AcquisitionFiles, ImageTimesKeepWholeRecordsOnly)
{
    QTemporaryDir dir;
    const QByteArray log = "img/a_0001.jpg,1.5\n"
                           "img/a_0002.jpg, 2.25\n"
                           "/abs/a_0003.jpg,3\n"
                           "\n"
                           "a.jpg,1,2\n"       // three fields
                           ",4\n"              // no name
                           "b.jpg,x\n"         // no number
                           "img/,5\n"          // a folder, no file name
                           "a_0001.jpg,7.5\n"  // a later record of a name replaces the earlier one
                           "\xff\xfe.jpg,9\n"  // invalid UTF-8 is decoded, not refused
                           "last.jpg,11";      // no line end
    write_to(dir.filePath("SSCamera/timestamps.log"), log);
    const QMap<QString, double> times = zk::ambrel::readImageTimestamps(dir.filePath("SSCamera"));
    EXPECT_EQ(times.value("a_0001.jpg"), 7.5);
    EXPECT_EQ(times.value("a_0002.jpg"), 2.25);
    EXPECT_EQ(times.value("a_0003.jpg"), 3.0);
    EXPECT_EQ(times.value("last.jpg"), 11.0);
    // value() gives 0 for an unknown name too, so absence is asked for with contains().
    EXPECT_FALSE(times.contains("a.jpg"));
    EXPECT_FALSE(times.contains("b.jpg"));
    // The total also catches a record kept under an empty name, from the lines ",4" or "img/,5",
    // which the lookups above would miss.
    EXPECT_EQ(times.size(), 5) << "the four names above and the one of invalid UTF-8";
    EXPECT_TRUE(zk::ambrel::readImageTimestamps(dir.filePath("none")).isEmpty());
    // 65536 commas without a line end make a single line of empty fields, which must yield no
    // record.
    write_to(dir.filePath("cut/timestamps.log"), QByteArray(1 << 16, ','));
    EXPECT_TRUE(zk::ambrel::readImageTimestamps(dir.filePath("cut")).isEmpty());
}

TEST(AcquisitionFiles, FilterFlagsCountOnlyWhenTheyAreTrue)
{
    QTemporaryDir dir;
    const camera_frame_filters all
        = camera_frame_filter::solid | camera_frame_filter::duplicate | camera_frame_filter::warping;
    struct flags_case
    {
        const char* what;
        QByteArray bytes;
        camera_frame_filters left; // of all three asked for a streaming file
    };
    // Warping needs a warp map, which this acquisition has not: what is left of nothing applied.
    const camera_frame_filters none_applied = camera_frame_filter::solid | camera_frame_filter::duplicate;
    // In the first case solid goes because its flag is true, while warping would go even without
    // its flag for want of a map, so duplicate is left. The other cases hold no flag that is the
    // JSON value true, so solid and duplicate both stay.
    const flags_case cases[] = {
        { "solid and warping applied", R"({"solid": true, "duplicate": false, "warping": true})",
            camera_frame_filter::duplicate },
        { "values of other types", R"({"solid": 1, "duplicate": "true", "warping": null})", none_applied },
        { "a root array", "[true]", none_applied },
        { "cut short", R"({"solid": tr)", none_applied },
        { "deep nesting", QByteArray(100000, '{'), none_applied },
        { "invalid UTF-8", "\xff\xfe{\"solid\": true}", none_applied },
    };
    for (const flags_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_to(dir.filePath("data/filter_flags_scamraw.json"), c.bytes);
        EXPECT_EQ(zk::ambrel::resolveCameraFrameFilters(all, camera_model::garmin_stream, dir.path()).first, c.left);
    }
}

// A control-point set's pose file becomes the current UCS only when it is a whole pose.
TEST(AcquisitionFiles, ControlPointPosesAreAppliedOnlyWhole)
{
    QTemporaryDir dir;
    // The matrix is written row by row, so the shift (500000, 4000000, 100) stands at the end of
    // the first three rows.
    const QByteArray whole = R"(<Document><Pose GeoreferencingSystem="1" zone="33" hemisphere="1">)"
                             R"(<Matrix>1 0 0 500000 0 1 0 4000000 0 0 1 100 0 0 0 1</Matrix></Pose></Document>)";
    struct pose_case
    {
        const char* what;
        QByteArray bytes;
        bool applied;
    };
    // The cut starts counting at the opening tag: 7 characters of "Matrix>" and 13 of "1 0 0
    // 500000 " make the 20, so exactly one of the four rows survives.
    const pose_case cases[] = {
        { "whole", whole, true },
        { "cut inside the matrix", whole.left(whole.indexOf("Matrix") + 20), false },
        { "not XML", "not <xml", false },
        { "empty", "", false },
        { "deep nesting", QByteArray(20000, '<'), false },
    };
    // The units belong to one process-wide object, so they are put back after each case; otherwise
    // a case could change what later tests start from.
    const UnitsOfMeasure::UMSettings units = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    for (const pose_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case, so a UCS applied by one cannot pass for the starting UCS of
        // the next.
        TreeItemModel model;
        const QString path = write_to(dir.filePath("cp/set.pose"), c.bytes);
        const UCSItem* before = model.get_current_ucs();
        const zk::ambrel::control_points_ucs state = zk::ambrel::apply_control_points_ucs(path, "set", &model);
        EXPECT_EQ(state.applied, c.applied);
        if (!c.applied)
            EXPECT_EQ(model.get_current_ucs(), before);
        // Restoring is called after a refusal as well, where it must leave the current UCS as it
        // was.
        zk::ambrel::restore_control_points_ucs(state, &model);
        EXPECT_EQ(model.get_current_ucs(), before);
        UnitsOfMeasure::instance()->setUnitsOfMeasure(units);
    }
}

// A FIFO, a link to one, a link loop or a file over the limit where an acquisition's small file is
// expected: each reader answers at once, refuses it as it refuses a damaged file, and the log says why
// (a regular file of the same name is read, as the tests above show).
TEST(AcquisitionFiles, HostileEntriesAreRefusedAtOnceWithTheReason)
{
    QTemporaryDir dir;
    const camera_frame_filters all
        = camera_frame_filter::solid | camera_frame_filter::duplicate | camera_frame_filter::warping;
    const UnitsOfMeasure::UMSettings units = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    struct reader_case
    {
        // The path must name the very file that the function reads, because the entry is made at
        // the path while the reader finds the file by its own rules, mostly from a folder.
        const char* what;
        QString path;
        qint64 limit;
        std::function<bool()> refused; // reads the file; true when it is refused
    };
    const reader_case readers[] = {
        { "the streaming calibration", dir.filePath("config.json"), ambrel_limits::acquisition_config_bytes,
            [&] {
                double shift = 0.0;
                Eigen::Affine3d transform = Eigen::Affine3d::Identity();
                return !zk::ambrel::readStreamingCalibration(dir.filePath("config.json"), shift, transform);
            } },
        { "the image times", dir.filePath("SSCamera/timestamps.log"), ambrel_limits::image_timestamps_bytes,
            [&] { return zk::ambrel::readImageTimestamps(dir.filePath("SSCamera")).isEmpty(); } },
        { "the frame filter flags", dir.filePath("data/filter_flags_scamraw.json"), ambrel_limits::filter_flags_bytes,
            [&] {
                // This reader has no failure result. A refused file counts as one without flags,
                // so solid and duplicate remain and warping falls away for lack of a map.
                return zk::ambrel::resolveCameraFrameFilters(all, camera_model::garmin_stream, dir.path()).first
                    == (camera_frame_filter::solid | camera_frame_filter::duplicate);
            } },
        { "a control-point pose", dir.filePath("cp/set.pose"), ambrel_limits::pose_file_bytes,
            [&] {
                // The model is made and the UCS and units are restored inside the function,
                // because it runs once for each kind of entry.
                TreeItemModel model;
                const UCSItem* before = model.get_current_ucs();
                const auto state = zk::ambrel::apply_control_points_ucs(dir.filePath("cp/set.pose"), "set", &model);
                const bool refused = !state.applied && model.get_current_ucs() == before;
                zk::ambrel::restore_control_points_ucs(state, &model);
                UnitsOfMeasure::instance()->setUnitsOfMeasure(units);
                return refused;
            } },
    };
    for (const reader_case& reader : readers) {
        for (const ambrel_test::hostile_entry entry : ambrel_test::hostile_entries) {
            SCOPED_TRACE(std::string(reader.what) + " as " + ambrel_test::name_of(entry));
            ambrel_test::make_hostile(reader.path, entry, reader.limit);
            // Capturing starts after the entry is made, so the records searched below stem from
            // the read alone.
            zk::test_support::log_capture log;
            // Starts as false, so a reader that does not come back fails this expectation too.
            bool refused = false;
            // Opening a FIFO for reading normally blocks until some process opens it for writing,
            // and nobody does here; without the time limit such a reader would hang the whole test
            // run.
            EXPECT_TRUE(ambrel_test::returns_in_time(reader.path, [&] { refused = reader.refused(); }))
                << "the reader waited for a writer";
            EXPECT_TRUE(refused);
            bool told = false;
            // The path and the reason must stand in the same record: a reason logged without its
            // file does not count.
            for (const auto& record : log.containing(QDir::toNativeSeparators(reader.path).toStdString()))
                told = told || record.text.find(ambrel_test::reason_of(entry)) != std::string::npos;
            EXPECT_TRUE(told) << "the log names the file and says that it " << ambrel_test::reason_of(entry);
        }
    }
}

} // namespace acquisition_files_cases
