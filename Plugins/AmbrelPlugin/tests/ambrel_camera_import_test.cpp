/*
 * Drives the camera import from generated input to finished tree items. The fixture opens a new
 * project for each test; the helpers write trajectories, calibrations and frame streams into a
 * temporary folder, importCameras runs on them, and the tests compare the trajectory items, the
 * project's images folder and the captured log. A few tests call the readers for filter flags,
 * calibrations and frame names directly. Trajectories move at 1 m/s, so a time minus the
 * trajectory's start is also the distance along it. They have to be imported before the cameras,
 * since frames are handed out by the trajectories' time ranges.
 */
#include "AmbrelCameraImport.h"
#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_test_support.h"
#include "ambrel_camera_preset.h"

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/Trajectory.h>

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/cloud_colorizer.hpp>
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_test_support/log_capture.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <random>
#include <set>

namespace {

using ambrel_test::jpeg_of;
using ambrel_test::test_image;
using Ambrel::camera_frame_filter;
using Ambrel::camera_frame_filters;
using Ambrel::camera_model;
using zk::utils::logging::log_level;

// Trajectory clock: Unix seconds of the first trajectory's start.
constexpr double T0 = 1.6e9;

const camera_frame_filters all_filters
    = camera_frame_filter::solid | camera_frame_filter::duplicate | camera_frame_filter::warping;

// A project with a survey and one cloud; trajectories are imported from generated text files, the
// camera files written next to them.
struct camera_import_fixture : ::testing::Test
{
    // Declared first and so destroyed last: the folder outlives the plugin, whose project lies in
    // it.
    QTemporaryDir dir;
    // Filled by SetUp, as are the item pointers below. They point into the open project, so they
    // are of use only until TearDown closes it.
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    UnstructuredPointCloudItem* cloud = nullptr;

    // A failed ASSERT ends SetUp and makes the test framework skip the test body, so the tests may
    // use the members unchecked. TearDown still runs then, possibly with a null model.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        auto* points = new UnstructuredPointCloud();
        // One point is enough: the cloud's sole use in these tests is as an argument of
        // importTrajectory.
        points->resize(1);
        points->computeBoundingBox();
        points->setName("cloud");
        QDir().mkpath(dir.filePath("site/PointClouds"));
        points->setFilePath(dir.filePath("site/PointClouds/cloud.rup"));
        ASSERT_TRUE(points->save(true));
        cloud = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, survey));
        ASSERT_NE(cloud, nullptr);
        // stream() opens its file without making folders, so the input folder must be there
        // beforehand. A test that puts a stream into a subfolder has to make that one itself.
        QDir().mkpath(dir.filePath("input/data"));
    }
    void TearDown() override { ambrel_test::close_project(model, plugin); }

    AmbrelCommands* commands() const { return plugin->commands(); }
    QString input(const QString& name) const { return dir.filePath("input/" + name); }
    // Asked of the application instead of being built from dir, so the tests look where the open
    // project keeps its images.
    QString images_folder() const { return zk_application::instance()->getFolderPath(W5::FolderName(2)); }

    QString write(const QString& path, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // The writing happens inside the expectation, so this line is more than a check. The file
        // is closed when the function returns, before a caller can hand the path on.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }

    // A straight trajectory along x at 1 m/s from start to end, one sample a second, turned by yaw.
    AmbrelTrajectoryItem* trajectory(const QString& name, double start, double end, double yaw = 0.0)
    {
        QByteArray text;
        // Whole seconds are exact in a double of this size, so T0 to T0 + 10 gives 11 samples with
        // both bounds among them. The line for T0 + 3 has the position (3, 2, 0), which is what
        // makes distance equal to elapsed time.
        for (double t = start; t <= end + 1e-9; t += 1.0)
            text += QByteArray::number(t, 'f', 3) + " " + QByteArray::number(yaw) + " 0 0 "
                + QByteArray::number(t - start, 'f', 3) + " 2 0\n";
        const QString path = write(input(name + ".txt"), text);
        // The cast gives null when the import fails or yields another kind of item, so callers
        // assert the result before they use it.
        return qobject_cast<AmbrelTrajectoryItem*>(commands()->importTrajectory(path, name, survey, cloud, 1.0, 1));
    }

    // The streaming calibration file: a camera-to-IMU transform and the clock shift as a string.
    QString calibration(const QString& name, const QString& shift = "0.25", QString matrixText = {}) const
    {
        const QJsonObject matrix { { "rotation", QJsonArray { 0, -1, 0, 1, 0, 0, 0, 0, 1 } },
            { "translation", QJsonArray { 0.1, 0.2, 0.3 } } };
        // Only a null string, the default, is replaced by the good matrix; a caller's own text
        // goes into the file as it is, which is how the damaged cases get in. The matrix is
        // serialised by itself first because the file holds it as a string with JSON inside.
        if (matrixText.isNull())
            matrixText = QString::fromUtf8(QJsonDocument(matrix).toJson(QJsonDocument::Compact));
        const QJsonObject stream { { "calibration", matrixText }, { "timeshift", shift } };
        const QJsonObject root { { "acquisitionConfiguration",
            QJsonObject { { "SensorsManager-Parameters",
                QJsonObject { { "Velodyne-IMU-Camera", QJsonObject { { "StreamingCamera-Parameters", stream } } } } } } } };
        return write(input(name), QJsonDocument(root).toJson());
    }

    // A camera stream with one frame at each time; flat frames where asked, repeats of the frame before
    // where asked.
    QString stream(const QString& name, const std::vector<double>& times, const std::set<int>& flat = {},
        const std::set<int>& repeats = {}) const
    {
        const QString path = input(name);
        zk::ambrel_camera_processing::DataFileWriter writer(path);
        EXPECT_TRUE(writer.open());
        QByteArray last;
        for (std::size_t i = 0; i < times.size(); ++i) {
            // A repeat takes over the bytes of the frame before, flat or not, so the two are
            // identical. Other frames get the seed i + 1 and thereby differ from each other. Frame
            // 0 must not be a repeat, as there is nothing before it and the payload would be
            // empty.
            const QByteArray payload = repeats.count(int(i)) ? last
                                                              : jpeg_of(test_image(160, 90, std::uint32_t(i + 1),
                                                                  flat.count(int(i)) > 0));
            EXPECT_GT(writer.appendFrame(times[i], 0.0, payload), 0);
            // Set for repeats as well, so several repeats in a row all carry the same picture.
            last = payload;
        }
        // Closed before the path is returned, so the import finds a complete file.
        writer.close();
        return path;
    }

    // Imports one camera for all the given trajectories. The number 3 is arbitrary, but the
    // settings and the pairs must share it, since it is what ties a camera to its trajectories;
    // without a match the camera is skipped with a warning.
    void import_stream(camera_model which, const QString& data, const QString& calib, double offset,
        const QList<AmbrelTrajectoryItem*>& items, camera_frame_filters filters = {})
    {
        QList<QPair<int, AmbrelTrajectoryItem*>> pairs;
        for (AmbrelTrajectoryItem* item : items)
            pairs.append({ 3, item });
        Ambrel::CameraImportSettingsMap cameras;
        cameras.insert(3, { which, data, calib, 1.0, offset });
        commands()->importCameras(cameras, pairs, filters, nullptr);
    }

    QStringList stream_files() const
    {
        // Sorted by name, so the result can be compared with a literal list.
        return QDir(images_folder()).entryList({ "*.scamraw", "*.scamrawIndex" }, QDir::Files, QDir::Name);
    }
};

} // namespace

// Frames are matched by the time the device wrote, both bounds included, and not by the shifted
// time. With the offset of 0.15 s applied first, the frame at T0 + 10 would fall behind the end,
// and the first trajectory would hold two frames instead of three.
TEST_F(camera_import_fixture, StreamFramesGoToTheTrajectoriesWhoseTimeRangesHoldThemWithDeviceTimesKept)
{
    AmbrelTrajectoryItem* first = trajectory("first", T0, T0 + 10);
    AmbrelTrajectoryItem* second = trajectory("second", T0 + 20, T0 + 30);
    AmbrelTrajectoryItem* idle = trajectory("idle", T0 + 40, T0 + 50);
    ASSERT_TRUE(first && second && idle);
    // Before, at the bounds, between the two and after; frame 2 is flat and frame 3 repeats it, which
    // the QK8 model keeps whatever was asked.
    const std::vector<double> times
        = { T0 - 1, T0, T0 + 5.25, T0 + 10, T0 + 10.00001, T0 + 15, T0 + 20, T0 + 30, T0 + 31 };
    const QString data = stream("cam.scamraw", times, { 2 }, { 3 });
    zk::test_support::log_capture log;
    import_stream(camera_model::qk8_video, data, calibration("cam.json", "0.25"), -0.1, { first, second, idle },
        all_filters);

    EXPECT_TRUE(log.contains(log_level::info, "Filters to apply: solid=false; duplicate=false; warping=false."));
    EXPECT_TRUE(log.contains(log_level::info, "Importing streaming camera."));
    ASSERT_TRUE(first->getAmbrelTrajectory()->hasStreamingCamera());
    ASSERT_TRUE(second->getAmbrelTrajectory()->hasStreamingCamera());
    EXPECT_FALSE(idle->getAmbrelTrajectory()->hasStreamingCamera());
    // The first trajectory gets T0, T0 + 5.25 and T0 + 10, the second T0 + 20 and T0 + 30. The
    // frame at T0 + 10.00001 shows that the upper bound has no slack, and the flat and the
    // repeated frame are among the first three.
    EXPECT_EQ(first->getAmbrelTrajectory()->streamingCameraTimestamps().size(), 3u);
    EXPECT_EQ(second->getAmbrelTrajectory()->streamingCameraTimestamps().size(), 2u);
    // The calibration's shift plus the record's offset.
    EXPECT_NEAR(first->getAmbrelTrajectory()->streamingCameraTimeOffset(), 0.15, 1e-12);
    // Element (0, 1) fixes the reading order of the nine numbers: taken column by column, the
    // matrix would have +1 there.
    const Eigen::Matrix3d rotation = first->getAmbrelTrajectory()->streamingCameraToImu().linear();
    EXPECT_NEAR(rotation(0, 1), -1.0, 1e-12);
    EXPECT_NEAR(first->getAmbrelTrajectory()->streamingCameraToImu().translation().z(), 0.3, 1e-12);
    // The idle trajectory leaves no file behind.
    EXPECT_EQ(stream_files(),
        (QStringList { "first.scamraw", "first.scamrawIndex", "second.scamraw", "second.scamrawIndex" }));

    // The script gets the source stream followed by four arguments for each trajectory: data file,
    // index file and the first and last time. Fixed notation is needed for the times, because
    // QString::number would otherwise shorten 1600000020 to 1.6e+09 and lose the bounds.
    QStringList arguments { data };
    for (AmbrelTrajectoryItem* item : { first, second }) {
        const AmbrelTrajectory* entity = item->getAmbrelTrajectory();
        EXPECT_EQ(entity->streamingCameraIndexPath(), entity->streamingCameraDataPath() + "Index");
        arguments << entity->streamingCameraDataPath() << entity->streamingCameraIndexPath()
                  << QString::number(entity->trajectory()->getFirstTime(), 'f', 6)
                  << QString::number(entity->trajectory()->getLastTime(), 'f', 6);
    }
    QString output;
    EXPECT_EQ(ambrel_test::run_script("scamraw_check.py", arguments, &output), 0) << output.toStdString();
}

// Checks the rules of resolveCameraFrameFilters without running an import. The flags work in
// opposite directions: for a stream a true flag takes a requested filter away because it has run
// already, while for single shots a true flag adds the filter.
TEST_F(camera_import_fixture, FrameFiltersFollowTheModelTheRequestAndTheFlagsFileBesideTheData)
{
    struct filter_case
    {
        const char* what;
        camera_model model;
        camera_frame_filters requested;
        const char* flags; // the flags file's text; null: no file
        QStringList warpmaps;
        camera_frame_filters expected;
        const char* warpmap; // file name of the expected warp map; null: none
    };
    const camera_frame_filters solidDuplicate = camera_frame_filter::solid | camera_frame_filter::duplicate;
    // Two cases worked through: a stream asked for solid and duplicate with solid flagged true
    // keeps duplicate, and single shots asked for nothing with warping flagged true get warping. A
    // warp map counts only under the ending of its own kind, "_scamraw.warpmap" or
    // "_singleShot.warpmap", so the ".bak" file and the other kind's map are passed over.
    const filter_case cases[] = {
        { "QK8 video is never filtered", camera_model::qk8_video, all_filters, nullptr, { "x_scamraw.warpmap" }, {},
            nullptr },
        { "QK8 single shots are never filtered", camera_model::qk8_singleshot, all_filters,
            R"({"warping": true})", {}, {}, nullptr },
        { "below the streaming models nothing", camera_model::garmin_old, all_filters, nullptr, {}, {}, nullptr },
        { "stream without flags file keeps the request", camera_model::garmin_stream, solidDuplicate, nullptr, {},
            solidDuplicate, nullptr },
        { "stream filtered for solid already", camera_model::garmin_stream, solidDuplicate, R"({"solid": true})",
            {}, camera_frame_filter::duplicate, nullptr },
        { "stream filtered for everything", camera_model::garmin_stream, solidDuplicate,
            R"({"solid": true, "duplicate": true, "warping": true})", {}, {}, nullptr },
        { "stream with nothing asked stays unfiltered", camera_model::garmin_stream, {}, R"({"solid": false})", {},
            {}, nullptr },
        { "an unreadable flags file counts as empty", camera_model::garmin_stream, solidDuplicate, "not json", {},
            solidDuplicate, nullptr },
        { "warping without a warp map is dropped", camera_model::garmin_stream, all_filters, nullptr,
            { "x_singleShot.warpmap", "scamraw.warpmap.bak" }, solidDuplicate, nullptr },
        { "warping with the stream's warp map", camera_model::garmin_stream, all_filters, nullptr,
            { "x_singleShot.warpmap", "AmbrelID_scamraw.warpmap" }, all_filters, "AmbrelID_scamraw.warpmap" },
        { "single shots take warping from the flags file", camera_model::garmin_singleshot, {},
            R"({"warping": true})", { "AmbrelID_singleShot.warpmap" }, camera_frame_filter::warping,
            "AmbrelID_singleShot.warpmap" },
        { "single shots ignore false keys", camera_model::garmin_singleshot, camera_frame_filter::solid,
            R"({"duplicate": false})", {}, camera_frame_filter::solid, nullptr },
    };
    // Numbers the folders, so no case finds the flags or warp maps of an earlier one.
    int index = 0;
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Streaming: base is the folder of the ".scamraw" file, flags in its "data"; single shots: base
        // is the images folder, flags in its parent.
        const QString root = dir.filePath(QStringLiteral("filters%1").arg(index++));
        const bool streaming = c.model == camera_model::garmin_stream || c.model == camera_model::qk8_video;
        const QString base = streaming ? root : root + "/images";
        const QString filterFolder = streaming ? root + "/data" : root;
        QDir().mkpath(base);
        QDir().mkpath(filterFolder);
        // A null pointer means that there is no flags file at all, which is a different case from
        // a file with unusable text.
        if (c.flags)
            write(filterFolder + "/filter_flags_scamraw.json", c.flags);
        for (const QString& name : c.warpmaps)
            write(filterFolder + "/" + name, "warpmap");
        const auto [filters, warpmap] = zk::ambrel::resolveCameraFrameFilters(c.requested, c.model, base);
        EXPECT_EQ(int(filters), int(c.expected));
        if (c.warpmap) {
            // An ASSERT, because reading the empty optional in the next line would be undefined.
            ASSERT_TRUE(warpmap.has_value());
            EXPECT_EQ(QFileInfo(*warpmap).fileName(), QString::fromUtf8(c.warpmap));
        } else {
            EXPECT_FALSE(warpmap.has_value());
        }
    }
}

// With six frames, the first case loses the repeated one alone and keeps 5. The second has no
// flags, so the two flat frames and the repeat go and 3 are left. Both ask for the same filters,
// and the count tells which of them really ran.
TEST_F(camera_import_fixture, StreamingFiltersDropFlatAndRepeatedFramesInTheJobOrItsSequentialFallback)
{
    // Frames 1 and 4 are flat, 3 repeats 2; the flags file says the solid filter ran already, so only
    // the duplicate filter is left to run.
    const std::vector<double> times = { T0 + 1, T0 + 2, T0 + 3, T0 + 4, T0 + 5, T0 + 6 };
    struct fallback_case
    {
        const char* what;
        bool dataFolder;
        const char* flags;
        std::size_t kept;
    };
    const fallback_case cases[] = {
        { "filtering job, duplicates only", true, R"({"solid": true})", 5 },
        { "no data folder: the job fails, sequential solid and duplicate", false, nullptr, 3 },
    };
    int index = 0;
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = QStringLiteral("fallback%1").arg(index++);
        // Made before stream(), which does not create it. The data folder is left out in the
        // second case on purpose, since its absence is what makes the filtering job fail.
        QDir().mkpath(input(folder));
        if (c.dataFolder)
            QDir().mkpath(input(folder + "/data"));
        if (c.flags)
            write(input(folder + "/data/filter_flags_scamraw.json"), c.flags);
        // The calibration and the trajectory text go beside this folder and not into it, so the
        // folder check at the end sees only what the import itself left there.
        const QString data = stream(folder + "/cam.scamraw", times, { 1, 4 }, { 3 });
        AmbrelTrajectoryItem* item = trajectory(folder, T0, T0 + 10);
        ASSERT_NE(item, nullptr);
        zk::test_support::log_capture log;
        import_stream(camera_model::garmin_stream, data, calibration(folder + ".json"), 0.0, { item },
            camera_frame_filter::solid | camera_frame_filter::duplicate);
        EXPECT_EQ(log.containing("Camera streaming images filtering FAILED. Error code: 11.").size(),
            c.dataFolder ? 0u : 1u);
        // Asked in both cases: a failed filtering job must not cost the user the stream.
        ASSERT_TRUE(item->getAmbrelTrajectory()->hasStreamingCamera());
        EXPECT_EQ(item->getAmbrelTrajectory()->streamingCameraTimestamps().size(), c.kept);
        // The temporary folder beside the data is gone.
        EXPECT_EQ(QDir(input(folder)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            c.dataFolder ? QStringList { "data" } : QStringList {});
    }
}

// Reads the same calibration twice, from a plain file and from one with comments, and demands
// identical results.
TEST_F(camera_import_fixture, StreamingCalibrationIsReadFromAConfigurationWithComments)
{
    // The acquisition's "config.json" may carry comments, line and block ones alike.
    const QByteArray plain = ambrel_test::read_file(calibration("plain.json", " 0.125 "));
    QByteArray commented = "// written by the acquisition software\n" + plain;
    // Lands behind the root's opening brace, so one comment stands before the JSON value and one
    // inside it.
    commented.insert(commented.indexOf("\"acquisitionConfiguration\""), "/* the sensors */ ");
    const QString withComments = write(input("config.json"), commented);
    double plainShift = 0;
    double shift = 0;
    Eigen::Affine3d plainTransform = Eigen::Affine3d::Identity();
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    ASSERT_TRUE(zk::ambrel::readStreamingCalibration(input("plain.json"), plainShift, plainTransform));
    zk::test_support::log_capture log;
    ASSERT_TRUE(zk::ambrel::readStreamingCalibration(withComments, shift, transform));
    EXPECT_TRUE(log.containing("calibration file").empty());
    EXPECT_EQ(shift, 0.125);
    EXPECT_EQ(shift, plainShift);
    // Equality to the last bit, as both files hold the same number texts.
    EXPECT_TRUE(transform.isApprox(plainTransform, 0));
    // Without this line the test would also pass if both reads left their transforms at the
    // identity.
    EXPECT_FALSE(transform.isApprox(Eigen::Affine3d::Identity()));
}

TEST_F(camera_import_fixture, DamagedStreamingInputsAreReportedAndImportNothingOrWhatIsWhole)
{
    AmbrelTrajectoryItem* item = trajectory("walk", T0, T0 + 10);
    ASSERT_NE(item, nullptr);
    const QString good = stream("good.scamraw", { T0 + 1, T0 + 2, T0 + 3 });
    const QString calib = calibration("good.json");
    const QByteArray whole = ambrel_test::read_file(good);
    // The replacement line is 38 bytes long with its line end, as many as are taken off, so the
    // frames behind it keep their offsets and only the first line is wrong.
    const QString noMagic = write(input("nomagic.scamraw"), "KWB-OWQ-DAMIK-STREAMINGCAMERADATA-0.9\n" + whole.mid(38));
    // Cut in the middle of the third frame's payload.
    const QString cut = write(input("cut.scamraw"), whole.left(whole.size() - 100));
    // Ten zero bytes after the last whole frame: too few for a further record header, while the
    // three frames before them are intact.
    const QString headerCut = write(input("headercut.scamraw"), whole + QByteArray(10, '\0'));
    const QString noMatrix = calibration("nomatrix.json", "0.25", "no matrix here");
    const QString notJson = write(input("notjson.json"), "calibration = 1");

    struct damaged_case
    {
        const char* what;
        QString data;
        QString calibration;
        std::string message;
        std::size_t frames;
    };
    // The log shows paths with the platform's separators, so the expected messages are built the
    // same way.
    const auto native = [](const QString& path) { return QDir::toNativeSeparators(path).toStdString(); };
    // The frame counts show how much each damage costs. A bad calibration or an unrecognised data
    // file imports nothing; a file cut inside the third payload still gives the two frames before
    // it, and stray bytes after the third frame cost none.
    const damaged_case cases[] = {
        { "calibration missing", good, input("missing.json"),
            "Failed to read ambrel calibration file " + native(input("missing.json")) + ".", 0 },
        { "calibration not JSON", good, notJson,
            "Ambrel calibration file " + native(notJson) + " contains no valid calibration data.", 0 },
        { "calibration without matrix", good, noMatrix,
            "Ambrel calibration file " + native(noMatrix) + " contains an invalid calibration matrix.", 0 },
        { "data file missing", input("none.scamraw"), calib,
            "The camera raw file \"" + native(input("none.scamraw")) + "\" was not found. Camera data will not be "
                                                                        "imported.",
            0 },
        { "no magic line", noMagic, calib,
            "The camera raw file \"" + native(noMagic) + "\" is invalid. Camera data will not be imported.", 0 },
        { "cut mid-frame", cut, calib,
            "An error occurred while reading image data from the raw camera file. The imported cameras may be "
            "incomplete.",
            2 },
        { "cut in a record header", headerCut, calib,
            "The camera raw file \"" + native(headerCut) + "\" ends in an incomplete frame; the frames before it "
                                                           "are imported.",
            3 },
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one trajectory, so the result and the files of the previous case are
        // removed first. Otherwise a case that should import nothing would find the frames of the
        // one before.
        item->getAmbrelTrajectory()->clearStreamingCamera();
        for (const QString& name : stream_files())
            QFile::remove(images_folder() + "/" + name);
        zk::test_support::log_capture log;
        import_stream(camera_model::qk8_video, c.data, c.calibration, 0.0, { item });
        EXPECT_EQ(log.count(0, c.message), 2u) << "logged for the log and for the user";
        // A calibration that cannot be used brings a second message from the import, which names
        // the file again.
        if (c.calibration != calib) {
            EXPECT_TRUE(log.contains(0, "Failed to read camera calibration file " + native(c.calibration)));
        }
        EXPECT_EQ(item->getAmbrelTrajectory()->streamingCameraTimestamps().size(), c.frames);
        // An imported stream consists of two files, the data and its index; a refused one must not
        // leave either of them.
        EXPECT_EQ(stream_files().size(), c.frames ? 2 : 0);
    }
}

TEST_F(camera_import_fixture, SingleShotsAreCopiedPlacedAndNamedWithTheirOwnFiles)
{
    // The trajectory is turned by 90 degrees, so a pose that leaves out the orientation or applies
    // it in the wrong order fails the matrix check below.
    AmbrelTrajectoryItem* item = trajectory("walk", T0, T0 + 20, 90.0);
    ASSERT_NE(item, nullptr);
    const QString folder = input("shots");
    // a.png and a.jpg share their base name, and both are stored as JPEG, so the import has to
    // find two different names for the copies.
    const QImage png = test_image(64, 32, 7);
    ASSERT_TRUE(QDir().mkpath(folder) && png.save(folder + "/a.png"));
    const QByteArray jpg = jpeg_of(test_image(80, 40, 8));
    write(folder + "/a.jpg", jpg);
    write(folder + "/c.jpg", jpeg_of(test_image(80, 40, 9)));
    write(folder + "/late.jpg", jpeg_of(test_image(80, 40, 10)));
    // A name already taken in the project: the copy gets a variant of it.
    write(images_folder() + "/c.jpg", "taken");
    // Each record aims at one rule: the folder x/ is cut off, missing.jpg has no file, late.jpg
    // lies 10 s behind the end of the trajectory, and the last line is no record at all. Three of
    // the six give a camera.
    write(folder + "/timestamps.log",
        QStringLiteral("x/a.png,%1\nx/a.jpg,%2\nc.jpg,%3\nmissing.jpg,%4\nlate.jpg,%5\nbroken line\n")
            .arg(T0 + 2.0, 0, 'f', 3)
            .arg(T0 + 4.5, 0, 'f', 3)
            .arg(T0 + 12.5, 0, 'f', 3)
            .arg(T0 + 5, 0, 'f', 3)
            .arg(T0 + 30, 0, 'f', 3)
            .toUtf8());
    const QString calib = calibration("shots.json");

    zk::test_support::log_capture log;
    Ambrel::CameraImportSettingsMap cameras;
    cameras.insert(1, { camera_model::garmin_singleshot, folder, calib, 1.0, -0.7 });
    commands()->importCameras(cameras, { { 1, item } }, {}, nullptr);

    EXPECT_TRUE(log.contains(log_level::warning, "Image missing.jpg will not be filtered/imported since the file was not found"));
    EXPECT_TRUE(log.contains(log_level::info,
        "Image late.jpg will not be filtered/imported since it wasn't acquired in the range of any of the available "
        "trajectories."));
    EXPECT_EQ(log.containing("is not an image record and is skipped").size(), 1u);

    const QList<BlueprintCameraItem*> made = item->blueprintCameras();
    // The order is by file name and not by time: a.jpg was taken at T0 + 4.5, after a.png at T0 +
    // 2. The checks by index below rely on it.
    ASSERT_EQ(made.size(), 3);
    // In file-name order: a.jpg, a.png, c.jpg.
    const QString imageFiles[] = { made[0]->getTypedCamera()->getImage().getFilename(),
        made[1]->getTypedCamera()->getImage().getFilename(), made[2]->getTypedCamera()->getImage().getFilename() };
    EXPECT_NE(imageFiles[0], imageFiles[1]);
    EXPECT_EQ(ambrel_test::read_file(imageFiles[0]), jpg) << "a JPG without warping is copied byte for byte";
    QImage decodedPng;
    ASSERT_TRUE(decodedPng.load(folder + "/a.png"));
    // The expected bytes are made here by decoding the PNG and encoding it with the same Qt
    // writer, so the two files can be compared byte for byte and no image tolerance is needed.
    QByteArray quality95;
    QBuffer quality95Buffer(&quality95);
    ASSERT_TRUE(quality95Buffer.open(QIODevice::WriteOnly) && decodedPng.save(&quality95Buffer, "jpg", 95));
    EXPECT_EQ(ambrel_test::read_file(imageFiles[1]), quality95) << "a PNG is re-encoded as JPEG of quality 95";
    EXPECT_EQ(QFileInfo(imageFiles[2]).fileName(), "c_v0.jpg");
    // The file that held the name first must be untouched; the new image gives way to it, not the
    // other way round.
    EXPECT_EQ(ambrel_test::read_file(images_folder() + "/c.jpg"), "taken");
    EXPECT_TRUE(QDir(images_folder()).entryList({ "temp*" }, QDir::AllEntries).isEmpty());
    // Nothing else was written: the three copies and the taken name.
    EXPECT_EQ(QDir(images_folder()).entryList(QDir::Files).size(), 4);

    const Trajectory& path = *item->getFlythrough()->trajectory();
    const double halfPi = M_PI / 2;
    // The translation and the first turn are those of the calibration file; the two turns after
    // them are the fixed change of axes that the import adds. The turns of 90 and -90 degrees
    // about z cancel here, so what remains is the translation with a quarter turn about x.
    const Eigen::Affine3d calibrationPose = Eigen::Affine3d(Eigen::Translation3d(0.1, 0.2, 0.3))
        * Eigen::AngleAxisd(halfPi, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-halfPi, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(halfPi, Eigen::Vector3d::UnitX());
    const double listed[] = { T0 + 4.5, T0 + 2.0, T0 + 12.5 };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const BlueprintCameraItem* camera = made[i];
        // The camera keeps the time from the log and carries the offset separately. The old model,
        // tested further down, stores the sum and an offset of 0.
        EXPECT_DOUBLE_EQ(camera->getTimestamp(), listed[i]);
        EXPECT_DOUBLE_EQ(camera->getTimeOffset(), -0.7);
        // Position and distance follow the shifted time: a.jpg at T0 + 4.5 with -0.7 s is placed
        // at T0 + 3.8, 3.8 m along the path, and is named "Camera  0 at 3.8 m". The number is
        // padded to two places, hence the double space.
        const double t = listed[i] - 0.7;
        EXPECT_NEAR(camera->getDistance(), t - T0, 1e-6);
        EXPECT_EQ(camera->name(), QStringLiteral("Camera %1 at %2 m").arg(i, 2).arg(t - T0, 0, 'g', 6));
        EXPECT_TRUE(camera->calibrationPose().isApprox(calibrationPose, 1e-12));
        const KeyPair sample = path.interpolateTime(t);
        const Eigen::Affine3d pose = Eigen::Translation3d(sample.position) * sample.orientation;
        // A view matrix is the inverse of a camera's pose. The pose is the trajectory's pose times
        // the calibration, so the inverses stand in the opposite order, and the flythrough's own
        // view matrix is applied first, at the right.
        const Eigen::Affine3d expected = calibrationPose.inverse() * pose.inverse()
            * item->getFlythrough()->safeGetGlobalCameraViewMatrix();
        EXPECT_TRUE(camera->getTypedCamera()->safeGetGlobalCameraViewMatrix().isApprox(expected, 1e-9));
        EXPECT_TRUE(camera->isHiddenInTree());
        EXPECT_TRUE(camera->isLocked());
        EXPECT_EQ(camera->checkState(), Qt::Unchecked);
    }
    // The first camera is a.jpg, 80 pixels wide, so the projection takes its size from the image
    // and not from the calibration.
    EXPECT_EQ(made[0]->getTypedCamera()->getProjection()->getResolutionWidth(), 80);
}

// Two acquisitions with the same pictures and flags feed one trajectory and differ only in the
// warp map. The good one must give one warped camera, the broken one none, without stopping the
// other.
TEST_F(camera_import_fixture, SingleShotFiltersDropFlatImagesAndWarpThroughTheMapOrStopOnABrokenOne)
{
    AmbrelTrajectoryItem* item = trajectory("walk", T0, T0 + 20);
    ASSERT_NE(item, nullptr);
    // A warp map that mirrors the columns of a 48 x 24 image.
    const int width = 48;
    const int height = 24;
    const QByteArray header = QJsonDocument(QJsonObject { { "version", "1.0" }, { "dataformat", "<f4" },
                                                { "height", height }, { "width", width }, { "depth", 2 } })
                                  .toJson(QJsonDocument::Compact);
    // The map file is the word "warpmap", the header's length as a 4-byte integer, the JSON header
    // and then the values as 32-bit floats.
    QByteArray map = "warpmap";
    const quint32 length = quint32(header.size());
    map.append(reinterpret_cast<const char*>(&length), 4).append(header);
    // The first plane holds the source column and the second the source row of each pixel. Column
    // 0 is to be taken from column 47 and column 47 from column 0, while the rows stay, which
    // mirrors the picture. Both planes together have 2 x 24 x 48 values of 4 bytes, 9216 bytes.
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float v = plane == 0 ? float(width - 1 - x) : float(y);
                map.append(reinterpret_cast<const char*>(&v), 4);
            }
    const QImage picture = test_image(width, height, 21);
    for (const char* acquisition : { "good", "broken" }) {
        const QString root = input(acquisition);
        write(root + "/images/pic.jpg", jpeg_of(picture));
        write(root + "/images/flat.png", QByteArray());
        ASSERT_TRUE(test_image(width, height, 0, true).save(root + "/images/flat.png"));
        write(root + "/images/timestamps.log",
            QStringLiteral("pic.jpg,%1\nflat.png,%2\n").arg(T0 + 3, 0, 'f', 3).arg(T0 + 4, 0, 'f', 3).toUtf8());
        // The flags and the map lie in the parent of the images folder, which is where single
        // shots look for them. Warping is switched on by this file alone; the request below names
        // only solid.
        write(root + "/filter_flags_scamraw.json", R"({"warping": true})");
        write(root + "/AmbrelID_singleShot.warpmap", QByteArray(acquisition) == "good" ? map : "warpmap");
    }
    zk::test_support::log_capture log;
    Ambrel::CameraImportSettingsMap cameras;
    cameras.insert(1, { camera_model::garmin_singleshot, input("good/images"), calibration("g.json"), 1.0, 0.0 });
    cameras.insert(2, { camera_model::garmin_singleshot, input("broken/images"), calibration("b.json"), 1.0, 0.0 });
    commands()->importCameras(cameras, { { 1, item }, { 2, item } }, camera_frame_filter::solid, nullptr);

    // Both acquisitions report their filters, because these are settled before the warp map is
    // read. The flat image is reported only once: the import of the broken acquisition ends at its
    // map, before it looks at an image.
    EXPECT_EQ(log.count(log_level::info, "Filters to apply: solid=true; duplicate=false; warping=true."), 2u);
    EXPECT_EQ(log.count(log_level::info, "Image flat.png will be skipped as a bad frame"), 1u);
    EXPECT_EQ(log.count(log_level::warning, "Unable to validate warpmap file."), 1u);
    const QList<BlueprintCameraItem*> made = item->blueprintCameras();
    ASSERT_EQ(made.size(), 1);
    QImage stored;
    ASSERT_TRUE(stored.load(made[0]->getTypedCamera()->getImage().getFilename()));
    ASSERT_EQ(stored.size(), picture.size());
    // Compared with the mirrored and with the plain picture, through the JPEG losses.
    const auto difference = [&stored](const QImage& other) {
        double sum = 0;
        for (int y = 0; y < stored.height(); ++y)
            for (int x = 0; x < stored.width(); ++x)
                sum += std::abs(qGray(stored.pixel(x, y)) - qGray(other.pixel(x, y)));
        return sum / (stored.width() * stored.height());
    };
    EXPECT_LT(difference(picture.mirrored(true, false)), 12.0);
    // Shows that the test picture is unlike its mirror image; if it were symmetric, the check
    // above would pass without any warping.
    EXPECT_GT(difference(picture), 40.0);
}

TEST_F(camera_import_fixture, OldModelCamerasUseTheCalibrationFileAndKeepTheOffsetInTheirTime)
{
    AmbrelTrajectoryItem* early = trajectory("early", T0, T0 + 10);
    AmbrelTrajectoryItem* later = trajectory("later", T0 + 20, T0 + 30);
    ASSERT_TRUE(early && later);
    const QString folder = input("old");
    write(folder + "/p.jpg", jpeg_of(test_image(90, 45, 3)));
    write(folder + "/q.jpg", jpeg_of(test_image(90, 45, 4)));
    write(folder + "/r.jpg", jpeg_of(test_image(90, 45, 5)));
    write(folder + "/timestamps.log",
        QStringLiteral("p.jpg,%1\nq.jpg,%2\nr.jpg,%3\n").arg(T0 + 5.5, 0, 'f', 3).arg(T0 + 25.5, 0, 'f', 3).arg(T0 + 15, 0, 'f', 3).toUtf8());
    write(images_folder() + "/p.jpg", "taken");

    zk::vision::spherical_camera_calibration spherical;
    spherical.width = 90;
    spherical.height = 45;
    spherical.trajectory_id = 1;
    spherical.trajectory_matrix = (Eigen::Affine3d(Eigen::Translation3d(0, 0, 1.5))).matrix();
    const QString calib = input("old.cal");
    ASSERT_TRUE(spherical.save_to_file(calib, 2));
    // A matrix of zeros is how a calibration without a trajectory pose is stored; the reader
    // reports it as missing.
    spherical.trajectory_matrix.setZero();
    const QString noPose = input("nopose.cal");
    ASSERT_TRUE(spherical.save_to_file(noPose, 2));

    zk::test_support::log_capture log;
    Ambrel::CameraImportSettingsMap cameras;
    cameras.insert(2, { camera_model::garmin_old, folder, noPose, 0.0, -0.5 });
    cameras.insert(5, { camera_model::garmin_old, folder, calib, 0.0, -0.5 });
    // Acquisition 2 shares a trajectory with acquisition 5 but has the calibration without a pose,
    // so the single camera expected on that trajectory below also shows that acquisition 2 added
    // none.
    commands()->importCameras(cameras, { { 5, early }, { 5, later }, { 2, early } }, {}, nullptr);
    EXPECT_EQ(log.count(0, "Trajectory pose parameter is missing from calibration " + QDir::toNativeSeparators(noPose).toStdString()), 2u);
    EXPECT_EQ(log.count(0, "Image r.jpg will not be imported since it wasn't acquired in the range of any of the "
                           "available trajectories."),
        2u);

    ASSERT_EQ(early->blueprintCameras().size(), 1);
    ASSERT_EQ(later->blueprintCameras().size(), 1);
    const BlueprintCameraItem* p = early->blueprintCameras().first();
    const BlueprintCameraItem* q = later->blueprintCameras().first();
    // The offset is already part of the stored time, T0 + 5.5 - 0.5, so the separate offset must
    // be 0, or it would be applied twice.
    EXPECT_DOUBLE_EQ(p->getTimestamp(), T0 + 5.0);
    EXPECT_DOUBLE_EQ(p->getTimeOffset(), 0.0);
    EXPECT_EQ(QFileInfo(p->getTypedCamera()->getImage().getFilename()).fileName(), "p_v0.jpg");
    EXPECT_EQ(p->name(), QStringLiteral("Camera  0 at 5 m"));
    // The number runs on over both trajectories, while the distance starts anew with each: T0 + 25
    // is 5 s, and so 5 m, after the start of the later one.
    EXPECT_EQ(q->name(), QStringLiteral("Camera  1 at 5 m"));
    // V0 S P(t)^-1 U with the current UCS at the identity.
    const std::unique_ptr<zk::vision::camera_calibration> loaded(zk::vision::camera_calibration::load_from_file(calib));
    ASSERT_NE(loaded, nullptr);
    // Both the loaded calibration and the camera it creates come as raw pointers that belong to
    // the caller, hence the two unique_ptr.
    const std::unique_ptr<W5Entity> reference(loaded->create_viewer_camera());
    // V0 is the view matrix that the calibration gives its own camera, S the pose stored in the
    // file, here 1.5 up along z.
    const Eigen::Affine3d viewAndPose
        = reference->safeGetGlobalCameraViewMatrix() * Eigen::Affine3d(Eigen::Translation3d(0, 0, 1.5));
    const KeyPair sample = later->getFlythrough()->trajectory()->interpolateTime(T0 + 25.0);
    const Eigen::Affine3d expected
        = viewAndPose * (Eigen::Translation3d(sample.position) * sample.orientation).inverse();
    EXPECT_TRUE(q->getTypedCamera()->safeGetGlobalCameraViewMatrix().isApprox(expected, 1e-9));
    EXPECT_TRUE(q->calibrationPose().isApprox(viewAndPose.inverse(), 1e-9));
}

// The settings belong to acquisition 4, the only trajectory to acquisition 0, so nothing ties the
// two together. The camera files were not written either, and still the missing trajectory is what
// the user is told.
TEST_F(camera_import_fixture, RecordsOfAnAcquisitionWithoutTrajectoryAreSkippedWithAWarning)
{
    AmbrelTrajectoryItem* item = trajectory("walk", T0, T0 + 10);
    ASSERT_NE(item, nullptr);
    zk::test_support::log_capture log;
    Ambrel::CameraImportSettingsMap cameras;
    cameras.insert(4, { camera_model::garmin_stream, input("x.scamraw"), input("x.json"), 1.0, 0.0 });
    commands()->importCameras(cameras, { { 0, item } }, {}, nullptr);
    EXPECT_EQ(log.count(log_level::warning,
                  "The cameras of acquisition 4 are not imported: the acquisition has no trajectory."),
        1u);
    EXPECT_TRUE(item->blueprintCameras().isEmpty());
}

// Sets the process's time zone for the life of the object.
struct time_zone_scope
{
    // Both members are initialised before the constructor's body runs, so they hold the zone from
    // before the change.
    QByteArray previous = qgetenv("TZ");
    // Tells a variable that was not set, and has to be removed again, from one that was set to an
    // empty text.
    bool had = qEnvironmentVariableIsSet("TZ");
    explicit time_zone_scope(const char* zone)
    {
        qputenv("TZ", zone);
        // Makes the C library take up the changed variable; without it, local time conversions
        // might go on using the old zone. The variable belongs to the whole process, so no other
        // thread should convert times while the object lives.
        tzset();
    }
    ~time_zone_scope()
    {
        if (had)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    }
};

// A name is a prefix of four characters, the date and time down to milliseconds, and the number of
// the image. The refusal value has to be -1, because 0 is a valid result, that of the start of
// 1970.
TEST(OccamFrameTimeTest, NamesOfTheFrameShapeGiveLocalTimeAndOthersMinusOne)
{
    // 2024-05-06 12:34:56.789 UTC
    constexpr double utc = 1714998896.789;
    {
        const time_zone_scope zone("UTC0");
        struct good_case
        {
            const char* name;
            double expected;
        };
        // Neither the text of the prefix nor the image number affects the time, so all images of a
        // frame share it. 29 February is accepted here for 2024 and refused below for 2023.
        for (const good_case& c : { good_case { "img_2024-05-06-12.34.56.789-0", utc },
                 good_case { "img_2024-05-06-12.34.56.789-4", utc }, good_case { "xxxx2024-05-06-12.34.56.789-0", utc },
                 good_case { "img_1970-01-01-00.00.00.000-0", 0.0 },
                 good_case { "img_2024-02-29-23.59.59.999-0", 1709251199.999 } })
            EXPECT_NEAR(zk::ambrel::parseOccamFrameTime(c.name), c.expected, 1e-6) << c.name;
        // In order: no milliseconds, a field too many, no image number, a part too many, then a
        // month, day, hour and minute out of range, letters among the digits, a missing prefix and
        // an empty name.
        for (const char* name : { "img_2024-05-06-12.34.56-0", "img_2024-05-06-12.34.56.789.1-0",
                 "img_2024-05-06-12.34.56.789", "img_2024-05-06-12.34.56.789-0-1", "img_2024-13-06-12.34.56.789-0",
                 "img_2023-02-29-12.34.56.789-0", "img_2024-05-06-24.00.00.000-0", "img_2024-05-06-12.60.00.000-0",
                 "img_20x4-05-06-12.34.56.789-0", "img_2024-05-06-12.34.56.7a9-0", "2024-05-06-12.34.56.789-0", "" })
            EXPECT_EQ(zk::ambrel::parseOccamFrameTime(name), -1.0) << name;
    }
    {
        // Three hours east of UTC: the same wall-clock time is three hours earlier.
        const time_zone_scope zone("<+03>-3");
        // In a TZ text the number is what must be added to local time to get UTC, so -3 means east
        // of Greenwich. 12:34 on that clock is 09:34 UTC, 10800 s less.
        EXPECT_NEAR(zk::ambrel::parseOccamFrameTime("img_2024-05-06-12.34.56.789-0"), utc - 3 * 3600.0, 1e-6);
    }
}

// The panoramic head's calibration for five small cameras turned 72 degrees apart.
QByteArray panoramic_calibration()
{
    // The values of this block are strings, even the numbers, and the matrices use brackets with
    // semicolons between the rows, so they are text to be parsed and not JSON arrays.
    QJsonObject returned { { "deviceID_string", "P1" }, { "sensor width", "64" }, { "sensor height", "48" } };
    for (int i = 0; i < 5; ++i) {
        const QString n = QString::number(i);
        const double a = i * 2.0 * M_PI / 5.0;
        returned.insert("D_" + n, "[0, 0, 0, 0, 0]");
        returned.insert("K_" + n, "[40, 0, 32; 0, 40, 24; 0, 0, 1]");
        returned.insert("T_" + n, "[0, 0, 0]");
        // A turn about the y axis with the rows (cos, 0, sin), (0, 1, 0), (-sin, 0, cos); the
        // cosine is used twice through the same marker. Camera 1 stands at 72 degrees with 0.309
        // and 0.951. Seventeen digits bring each double back unchanged, so the matrix stays a
        // rotation after parsing.
        returned.insert("R_" + n,
            QStringLiteral("[%1, 0, %2; 0, 1, 0; %3, 0, %1]")
                .arg(std::cos(a), 0, 'g', 17)
                .arg(std::sin(a), 0, 'g', 17)
                .arg(-std::sin(a), 0, 'g', 17));
    }
    // The head adds no turn and no shift, so the camera poses come from the five small cameras
    // alone. As with the streaming camera, this matrix is JSON inside a string.
    const QJsonObject pose { { "rotation", QJsonArray { 1, 0, 0, 0, 1, 0, 0, 0, 1 } },
        { "translation", QJsonArray { 0.0, 0.0, 0.0 } } };
    const QJsonObject root { { "acquisitionConfiguration",
        QJsonObject { { "SensorsManager-Parameters",
                          QJsonObject { { "Velodyne-IMU-Camera",
                              QJsonObject { { "Occam-Parameters",
                                  QJsonObject { { "pose_Camera_wrt_centralRef",
                                      QString::fromUtf8(QJsonDocument(pose).toJson(QJsonDocument::Compact)) } } } } } } },
            { "VelodyneIMU", QJsonObject { { "OccamReturnParameters", returned } } } } } };
    return QJsonDocument(root).toJson();
}

// A folder of five-image frames named by their local acquisition time: complete frames one metre
// and more apart, one within the image step of the frame before, an incomplete one, one whose name
// holds no date and one outside the trajectory. Written out of time order.
TEST_F(camera_import_fixture, PanoramicFramesBecomeOneCameraPerFrameAtTheImageStep)
{
    AmbrelTrajectoryItem* walk = trajectory("walk", T0, T0 + 10);
    ASSERT_NE(walk, nullptr);
    const QString folder = input("pano");
    QDir().mkpath(folder);
    // Local time, because the import reads the names as local time; a name made in UTC would move
    // the frames out of the trajectory on any machine in another zone.
    const auto frame_name = [](double seconds) {
        return QStringLiteral("img_")
            + QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::LocalTime)
                  .toString(QStringLiteral("yyyy-MM-dd-hh.mm.ss.zzz"));
    };
    std::uint32_t seed = 1;
    const auto write_frame = [&](const QString& stem, std::initializer_list<int> cameras) {
        for (int c : cameras)
            write(folder + QStringLiteral("/%1-%2.jpg").arg(stem).arg(c), jpeg_of(test_image(64, 48, seed++)));
    };
    // With an image step of 1.5 m the frame at 1 m is kept, the one at 2 m is only 1 m further and
    // is dropped, the one at 3 m is 2 m from the last kept one and stays, and so does the one at
    // 5.5 m. That leaves three cameras.
    write_frame(frame_name(T0 + 5.5), { 0, 1, 2, 3, 4 });
    write_frame(frame_name(T0 + 1.0), { 4, 3, 2, 1, 0 });
    write_frame(frame_name(T0 + 2.0), { 0, 1, 2, 3, 4 }); // 1 m after the first: dropped
    write_frame(frame_name(T0 + 3.0), { 0, 1, 2, 3, 4 });
    write_frame(frame_name(T0 + 4.0), { 0, 1, 2, 4 }); // incomplete
    write_frame(frame_name(T0 + 40.0), { 0, 1, 2, 3, 4 }); // after the trajectory
    write_frame(QStringLiteral("img_2024-13-45-12.34.56.789"), { 0, 1, 2, 3, 4 }); // no such date
    write(folder + "/notes.txt", "not an image");
    const QString calibration = write(input("pano.json"), panoramic_calibration());

    zk::test_support::log_capture log;
    Ambrel::CameraImportSettingsMap cameras;
    cameras.insert(0, { camera_model::occam, folder, calibration, 1.5, 0.25 });
    commands()->importCameras(cameras, { { 0, walk } }, {}, nullptr);

    // A frame is named in the messages by its image 0, even where another image is the one that is
    // missing.
    EXPECT_EQ(log.count(log_level::warning,
                  QStringLiteral("Ambrel project importer: camera frame starting with image %1-0.jpg is incomplete and "
                                 "will not be imported.")
                      .arg(frame_name(T0 + 4.0))
                      .toStdString()),
        1u);
    EXPECT_EQ(log.count(log_level::warning,
                  "Ambrel project importer: camera frame starting with image img_2024-13-45-12.34.56.789-0.jpg is not "
                  "valid and will not be imported."),
        1u);
    EXPECT_EQ(log.count(log_level::info,
                  QStringLiteral("Image %1-0.jpg will not be imported since it wasn't acquired in the range of any of "
                                 "the available trajectories.")
                      .arg(frame_name(T0 + 40.0))
                      .toStdString()),
        1u);
    EXPECT_EQ(log.count(log_level::info, "3 camera frames found. Processing..."), 1u);

    const QList<BlueprintCameraItem*> items = walk->blueprintCameras();
    ASSERT_EQ(items.size(), 3);
    // The colouriser's own camera for one of the frames, before any placement on the trajectory.
    AmbrelPreset reference;
    QStringList paths;
    for (int c = 0; c < 5; ++c)
        paths << folder + QStringLiteral("/%1-%2.jpg").arg(frame_name(T0 + 1.0)).arg(c);
    // The images are given in the order of the camera numbers, so each meets its own part of the
    // calibration.
    reference.setImages(paths);
    ASSERT_TRUE(reference.loadCalibration(calibration, 0));
    zk::vision::cloud_colorizer colorizer;
    colorizer.set_presets({ &reference });
    const std::vector<std::vector<Camera*>> made = colorizer.process_all();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].size(), 1u);
    // process_all hands out raw pointers, and this one is the caller's to delete.
    const std::unique_ptr<Camera> own(made[0][0]);
    const Eigen::Affine3d created = own->safeGetGlobalCameraViewMatrix();
    const Eigen::Affine3d ucs = model->getCurrentUCSglobalCameraView();

    // The times in the names plus the offset of 0.25 s. As with the old model, the sum is stored
    // and the separate offset is 0.
    const double times[] = { T0 + 1.25, T0 + 3.25, T0 + 5.75 };
    const char* names[] = { "Camera 0 at 1.25 m", "Camera 1 at 3.25 m", "Camera 2 at 5.75 m" };
    const Trajectory* path = walk->getFlythrough()->trajectory();
    for (int i = 0; i < 3; ++i) {
        const BlueprintCameraItem* item = items[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(item->name(), QString::fromLatin1(names[i]));
        EXPECT_DOUBLE_EQ(item->getTimestamp(), times[i]);
        EXPECT_DOUBLE_EQ(item->getTimeOffset(), 0.0);
        EXPECT_NEAR(item->getDistance(), times[i] - T0, 1e-9);
        const SphereCamera* camera = item->getTypedCamera();
        ASSERT_NE(camera, nullptr);
        // Holds whatever name the import gave the panorama: the item must point to a file that
        // exists.
        EXPECT_TRUE(QFileInfo::exists(camera->getImage().getFilename()));
        const KeyPair sample = path->interpolateTime(times[i]);
        const Eigen::Affine3d pose = Eigen::Translation3d(sample.position) * sample.orientation.normalized();
        // Read from the right: the view of the current UCS, then the inverse of the trajectory's
        // pose at the frame's time, then the view of the colouriser's camera before placement.
        EXPECT_TRUE(camera->safeGetGlobalCameraViewMatrix().isApprox(created * pose.inverse() * ucs, 1e-9));
    }
}

// A panoramic camera whose calibration holds a damaged number or a head pose that is no rotation
// imports nothing, and the user is told which file failed and why.
TEST_F(camera_import_fixture, PanoramicFramesWithADamagedCalibrationAreRefusedWithTheReason)
{
    AmbrelTrajectoryItem* walk = trajectory("walk", T0, T0 + 10);
    ASSERT_NE(walk, nullptr);
    const QString folder = input("pano_damaged");
    QDir().mkpath(folder);
    // A complete frame well inside the trajectory, so the calibration is the one thing that can
    // keep it out.
    const QString stem = QStringLiteral("img_")
        + QDateTime::fromMSecsSinceEpoch(qint64(std::llround((T0 + 2.0) * 1000.0)), Qt::LocalTime)
              .toString(QStringLiteral("yyyy-MM-dd-hh.mm.ss.zzz"));
    for (int c = 0; c < 5; ++c)
        write(folder + QStringLiteral("/%1-%2.jpg").arg(stem).arg(c), jpeg_of(test_image(64, 48, 7u + c)));

    const QByteArray good = panoramic_calibration();
    const QByteArray identity = R"([1,0,0,0,1,0,0,0,1])";
    // If the searched text were not there, replace() would change nothing and the case would run
    // with a good calibration. These two lines rule that out.
    ASSERT_TRUE(good.contains("[0, 0, 0, 0, 0]"));
    ASSERT_TRUE(good.contains(identity)) << good.toStdString();
    struct damaged
    {
        const char* name;
        QByteArray json;
        std::string reason;
    };
    // Each case works on a copy, since replace() changes the array in place. It replaces every
    // occurrence, so all five distortions are damaged, and the message names camera 0 as the first
    // of them. The rows of the second case are still at right angles to each other, but 1000 long,
    // which no rotation has.
    const damaged cases[] = {
        { "distortion of letters", QByteArray(good).replace("[0, 0, 0, 0, 0]", "[a, b, c, d, e]"),
            "the distortion \"[a, b, c, d, e]\" of camera 0 holds a value that is not a number." },
        { "head pose 1000 I", QByteArray(good).replace(identity, "[1000,0,0,0,1000,0,0,0,1000]"),
            "the head pose pose_Camera_wrt_centralRef is not a rotation and a translation." },
    };
    for (const damaged& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index, which gives each case its own file.
        const QString calibration = write(input(QStringLiteral("damaged_%1.json").arg(&c - cases)), c.json);
        zk::test_support::log_capture log;
        Ambrel::CameraImportSettingsMap cameras;
        cameras.insert(0, { camera_model::occam, folder, calibration, 1.5, 0.25 });
        commands()->importCameras(cameras, { { 0, walk } }, {}, nullptr);
        EXPECT_EQ(log.count(log_level::error,
                      "Failed to read camera calibration file " + QDir::toNativeSeparators(calibration).toStdString() + ": "
                          + c.reason),
            1u);
        EXPECT_TRUE(walk->blueprintCameras().isEmpty());
    }
}
