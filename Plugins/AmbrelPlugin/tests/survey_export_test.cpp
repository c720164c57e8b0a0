// The survey export for outside services on a generated survey: two clouds on two trajectories, one
// with a camera stream, the other with single-shot cameras. The camera lists and trajectory files are
// read back with Python's csv module, GDAL's ogrinfo and pyproj.

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_export_commands.h"
#include "ambrel_export_survey_dialog.h"
#include "ambrel_survey_exporter.h"
#include "ambrel_test_support.h"
#include "e57_test_xml.h"

#include "CloudsPickerDialog.h"
#include <dialog_driver.h>

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Trajectory.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_utils/utils_error.hpp>

#include <zk_test_support/log_capture.hpp>

#include "W5DoubleSpinBox.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace survey_export_cases {

using zk::ambrel::survey_exporter;

constexpr double T0 = 1.6e9;
constexpr double E0 = 691000.0; // UTM zone 32 north, near 48.8 N 11.6 E
constexpr double N0 = 5410000.0;
constexpr double H0 = 420.0;

struct single_shot
{
    const char* file;
    int width;
    int height;
    double time; // after T0
};
// Quotients 1, 6 and 2 (true ratio 2.5); the second name has two dots.
const single_shot kSingleShots[] = {
    { "IMG_1.jpg", 300, 160, 21.0 },
    { "IMG_2.final.jpg", 600, 100, 23.0 },
    { "IMG_3.jpg", 500, 200, 25.0 },
};

struct survey_export_fixture : ::testing::Test
{
    QTemporaryDir dir;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    UnstructuredPointCloudItem* clouds[2] {};
    AmbrelTrajectoryItem* trajectories[2] {};
    std::vector<double> streamTimes;
    UnitsOfMeasure::UMSettings savedUnits;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedUnits = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
        UnitsOfMeasure::instance()->setUTMZone(32, zk::North);
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        QDir().mkpath(path("input"));
        QDir().mkpath(path("expected"));
        const char* names[] = { "north wing", "south wing" };
        for (int i = 0; i < 2; ++i) {
            clouds[i] = add_cloud(names[i], i == 0);
            ASSERT_NE(clouds[i], nullptr);
            trajectories[i] = add_trajectory(QStringLiteral("track%1").arg(i), clouds[i], T0 + 20.0 * i, T0 + 20.0 * i + 10);
            ASSERT_NE(trajectories[i], nullptr);
        }
        for (int k = 0; k < 10; ++k)
            streamTimes.push_back(T0 + 0.5 + k);
        add_stream(trajectories[0], streamTimes, {});
        for (const single_shot& shot : kSingleShots)
            add_single_shot(trajectories[1], shot);
    }
    void TearDown() override
    {
        ambrel_test::close_project(model, plugin);
        UnitsOfMeasure::instance()->setUnitsOfMeasure(savedUnits);
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    UnstructuredPointCloudItem* add_cloud(const QString& name, bool reflectance)
    {
        auto* points = new UnstructuredPointCloud();
        points->resize(4);
        if (reflectance) {
            auto* layer = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1f"));
            points->addColor(layer);
        }
        points->computeBoundingBox();
        points->setName(name);
        QDir().mkpath(path("site/PointClouds"));
        points->setFilePath(path("site/PointClouds/" + name + ".rup"));
        EXPECT_TRUE(points->save(true));
        return qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, survey));
    }

    // Along x at 1 m/s, one sample a second, at the project's UTM coordinates.
    AmbrelTrajectoryItem* add_trajectory(const QString& name, UnstructuredPointCloudItem* cloud, double start, double end)
    {
        QByteArray text;
        for (double t = start; t <= end + 1e-9; t += 1.0)
            text += QByteArray::number(t, 'f', 3) + " 0 0 0 " + QByteArray::number(E0 + (t - start), 'f', 3) + " "
                + QByteArray::number(N0, 'f', 3) + " " + QByteArray::number(H0, 'f', 3) + "\n";
        const QString file = path("input/" + name + ".txt");
        EXPECT_TRUE(ambrel_test::write_file(file, text));
        return qobject_cast<AmbrelTrajectoryItem*>(
            plugin->commands()->importTrajectory(file, name, survey, cloud, 1.0, 1));
    }

    // One frame per time; flat (no texture at all) where asked.
    void add_stream(AmbrelTrajectoryItem* item, const std::vector<double>& times, const std::set<int>& flat,
        const QString& name = QStringLiteral("camera"))
    {
        const QString data = path("input/" + name + ".scamraw");
        zk::ambrel_camera_processing::DataFileWriter writer(data);
        ASSERT_TRUE(writer.open());
        for (std::size_t i = 0; i < times.size(); ++i)
            ASSERT_GT(writer.appendFrame(times[i], 0.0,
                          ambrel_test::jpeg_of(ambrel_test::test_image(160, 80, std::uint32_t(i + 1), flat.count(int(i))))),
                0);
        writer.close();
        item->getAmbrelTrajectory()->setStreamingCamera(data, QString(), 0.0, Eigen::Affine3d::Identity());
        ASSERT_TRUE(item->hasStreamingCamera());
    }

    void add_single_shot(AmbrelTrajectoryItem* item, const single_shot& shot)
    {
        const QString file = path(QStringLiteral("input/shots/") + shot.file);
        QDir().mkpath(QFileInfo(file).absolutePath());
        ASSERT_TRUE(ambrel_test::test_image(shot.width, shot.height, 7).save(file));
        auto* camera = new SphereCamera();
        Eigen::Affine3d pose = Eigen::Affine3d::Identity();
        pose.translation() = Eigen::Vector3d(E0 + shot.time - 20.0, N0, H0 + 1.5);
        camera->safeSetGlobalModelViewMatrix(pose);
        camera->getImage().setFilename(file);
        auto* cameraItem = new BlueprintCameraItem(camera);
        cameraItem->setTimestamp(T0 + shot.time - 0.25);
        cameraItem->setTimeOffset(0.25);
        ASSERT_NE(model->addItem(cameraItem, item), nullptr);
    }

    // "name time x y z" per row, for the check script.
    QString expected_rows(const QString& name, const QStringList& lines) const
    {
        const QString file = path("expected/" + name);
        EXPECT_TRUE(ambrel_test::write_file(file, lines.join('\n').toUtf8() + '\n'));
        return file;
    }

    void check(const QStringList& arguments) const
    {
        QString output;
        EXPECT_EQ(ambrel_test::run_script("survey_export_check.py", arguments, &output), 0) << output.toStdString();
    }

    // Topcon Collage Web into the folder: each walk's GeoJSON line holds its samples at (E0 + k, N0, H0),
    // k = 0 ... 10, in WGS 84 (zone 32 north), as the check script converts them.
    void check_collage_geojson(const survey_exporter& exporter, const QString& folder) const
    {
        const QString destination = path(folder);
        ASSERT_TRUE(exporter.export_survey(survey, destination, 1, 3, 1.0, false).has_value());
        check_geojson_files(destination);
    }

    void check_geojson_files(const QString& destination) const
    {
        const QString folder = QDir(destination).dirName() + "/";
        // One line per walk, named after it.
        const QStringList files = QDir(destination).entryList({ "*.geojson" }, QDir::Files, QDir::Name);
        ASSERT_EQ(files, QStringList({ "north wing.geojson", "south wing.geojson" }));
        for (const QString& file : files) {
            QStringList positions;
            for (int k = 0; k <= 10; ++k)
                positions << QStringLiteral("%1 %2 %3").arg(E0 + k, 0, 'f', 6).arg(N0, 0, 'f', 6).arg(H0, 0, 'f', 6);
            check({ "geojson", destination + file, "32",
                expected_rows(QString(folder).remove('/') + "_" + file, positions) });
        }
    }

    // The rows both image sources give at a 2 m step: the stream's trigger frames 0.5, 2.5, ... 8.5 s and
    // the three single-shot cameras, in time order.
    QStringList camera_rows(const Eigen::Affine3d& ucs) const
    {
        QStringList rows;
        const AmbrelTrajectory* stream = trajectories[0]->getAmbrelTrajectory();
        for (int k = 0; k < 10; k += 2) {
            const double t = streamTimes[k];
            std::unique_ptr<SphereCamera> frame(stream->createStreamingCameraFrame(t));
            const Eigen::Vector3d p = ucs * frame->safeGetGlobalModelViewMatrix().translation();
            rows << QStringLiteral("frame_%1_%2_50 %3 %4 %5 %6")
                        .arg(trajectories[0]->getID())
                        .arg(static_cast<long long>(t))
                        .arg(t, 0, 'f', 6)
                        .arg(p.x(), 0, 'f', 6)
                        .arg(p.y(), 0, 'f', 6)
                        .arg(p.z(), 0, 'f', 6);
        }
        const char* bases[] = { "IMG_1", "IMG_2", "IMG_3" };
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector3d p = ucs * Eigen::Vector3d(E0 + kSingleShots[i].time - 20.0, N0, H0 + 1.5);
            rows << QStringLiteral("%1 %2 %3 %4 %5")
                        .arg(bases[i])
                        .arg(T0 + kSingleShots[i].time, 0, 'f', 6)
                        .arg(p.x(), 0, 'f', 6)
                        .arg(p.y(), 0, 'f', 6)
                        .arg(p.z(), 0, 'f', 6);
        }
        return rows;
    }
};

QSize image_size(const QString& file)
{
    return QImageReader(file).size();
}

// Each camera-list target on the whole survey: header, names, times in its time base and positions
// in global coordinates, the frame of the clouds; the images 2:1. No ".las"/".e57" writer is loaded in this program,
// so the clouds are reported as failed, not as exported.
TEST_F(survey_export_fixture, CameraListTargetsWriteImagesAndRowsOfBothSources)
{
    struct target_case
    {
        int target;
        const char* header;
        const char* timebase;
        const char* prefix;
        const char* suffix;
    };
    const target_case cases[] = {
        { 2, "Filename,Timestamp,X,Y,Z,Pan,Tilt,Roll", "gps", "", "" },
        { 4, "ID,Filename,Timestamp,X,Y,Z,Qw,Qx,Qy,Qz", "unix", "panorama/", ".jpg" },
        { 5, "Filename,Timestamp,X,Y,Z,Qx,Qy,Qz,Qw", "unix", "", ".jpg" },
    };
    const survey_exporter exporter;
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.target);
        const QString destination = path(QStringLiteral("out%1/").arg(c.target));
        const auto result = exporter.export_survey(survey, destination, c.target, 3, 2.0, false);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->cameras, 8);
        EXPECT_EQ(result->clouds, 2);
        EXPECT_EQ(result->failed_clouds, 0);
        // Orbit and Geo-plus take LAS clouds, Cintoo E57 ones.
        const QString suffix = c.target == 4 ? "e57" : "las";
        for (const char* name : { "north wing", "south wing" }) {
            const QByteArray cloud = ambrel_test::read_file(destination + name + "." + suffix);
            EXPECT_TRUE(cloud.startsWith(c.target == 4 ? "ASTM-E57" : "LASF")) << name;
        }

        QStringList rows = camera_rows(Eigen::Affine3d::Identity());
        for (QString& row : rows)
            row = QString::fromLatin1(c.prefix) + row.section(' ', 0, 0) + QString::fromLatin1(c.suffix) + ' '
                + row.section(' ', 1);
        const QString list = destination + survey_exporter::csv_filename_for_target(c.target);
        check({ "csv", list, c.header, expected_rows(QStringLiteral("rows%1").arg(c.target), rows), c.timebase });

        const QDir images(destination + "panorama");
        EXPECT_EQ(images.entryList(QDir::Files).size(), 8);
        EXPECT_EQ(image_size(images.filePath("IMG_1.jpg")), QSize(320, 160));
        EXPECT_EQ(image_size(images.filePath("IMG_2.jpg")), QSize(600, 300));
        EXPECT_EQ(image_size(images.filePath("IMG_3.jpg")), QSize(500, 200));
        EXPECT_EQ(image_size(images.filePath(QStringLiteral("frame_%1_1600000000_50.jpg").arg(trajectories[0]->getID()))),
            QSize(160, 80));
    }
}

// A destination that already holds the images folder or the camera list is refused before anything is
// written; the targets without either never refuse, and write next to what is there.
TEST_F(survey_export_fixture, DestinationHoldingTheTargetsOutputIsRefused)
{
    survey_exporter exporter;
    for (const char* taken : { "panorama", "panorama.csv" }) {
        const QString destination = path(QStringLiteral("taken_%1/").arg(taken));
        QDir().mkpath(destination);
        if (QString(taken).endsWith(".csv"))
            ASSERT_TRUE(ambrel_test::write_file(destination + taken, "keep"));
        else
            QDir().mkpath(destination + taken);
        const QStringList before = QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const auto result = exporter.export_survey(survey, destination, 4, 3, 1.0, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::directory_not_empty));
        EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
    const QString full = path("full/");
    QDir().mkpath(full + "panorama");
    ASSERT_TRUE(ambrel_test::write_file(full + "north wing.geojson", "keep"));
    for (int target : { 0, 1, 3 })
        EXPECT_TRUE(exporter.export_survey(survey, full, target, 3, 1.0, false).has_value()) << target;
    EXPECT_EQ(ambrel_test::read_file(full + "north wing.geojson"), QByteArray("keep"));
}

// A camera list that cannot be written is an error, not a count of rows nobody will find.
TEST_F(survey_export_fixture, UnwritableCameraListIsAnError)
{
    survey_exporter exporter;
    const QString notAFolder = path("plain_file");
    ASSERT_TRUE(ambrel_test::write_file(notAFolder, "x"));
    const auto rows = exporter.write_camera_list(
        { trajectories[1] }, notAFolder, "panorama.csv", "panorama", 1.0, 0x20FE, 1, false);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), zk::make_error_code(zk::utils_error::object_creation_failed));
}

// Benaco: one sub-folder per cloud, named after the item and kept inside the destination whatever the
// name holds, with the GPS-time trajectory CSV of that cloud's trajectory.
TEST_F(survey_export_fixture, BenacoWritesOneTrajectoryPerCloudFolder)
{
    clouds[1]->setName("../south wing");
    ASSERT_TRUE(clouds[1]->save());
    survey_exporter exporter;
    const QString destination = path("benaco/");
    const auto result = exporter.export_survey(survey, destination, 3, 3, 1.0, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(QFileInfo::exists(path("south wing")));
    const QStringList folders = QDir(destination).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 2) << folders.join(", ").toStdString();
    int images = 0;
    for (int i = 0; i < 2; ++i) {
        const QString folder = destination + (i == 0 ? QStringLiteral("north wing") : folders.filter("south").value(0));
        QStringList rows;
        for (int k = 0; k <= 10; ++k)
            rows << QStringLiteral("- %1 %2 %3 %4").arg(T0 + 20.0 * i + k, 0, 'f', 6).arg(E0 + k, 0, 'f', 6).arg(N0, 0, 'f', 6).arg(H0, 0, 'f', 6);
        check({ "csv", folder + "/trajectory.csv", "Timestamp_GPS,X,Y,Z,Qw,Qx,Qy,Qz",
            expected_rows(QStringLiteral("benaco%1").arg(i), rows), "gps" });
        const QStringList e57 = QDir(folder).entryList({ "*.e57" }, QDir::Files);
        ASSERT_EQ(e57.size(), 1) << folder.toStdString();
        images += ambrel_test::e57_xml(folder + "/" + e57.front()).count("<sphericalRepresentation");
    }
    EXPECT_EQ(result->clouds, 2);
    // No camera list, but the E57 files carry the images: those are the cameras reported.
    EXPECT_GT(images, 3);
    EXPECT_EQ(result->cameras, images);
}

// With the stream asked for, the E57 file of the walk's cloud carries the stream's frames of the
// sampling step, the same frames and names as the camera list's export; the other walk has no stream.
TEST_F(survey_export_fixture, E57FilesCarryTheirWalksStreamFrames)
{
    survey_exporter exporter;
    QDir().mkpath(path("reference/panorama"));
    const QList<survey_exporter::record> records
        = exporter.export_cameras_streaming(trajectories[0], path("reference"), "panorama", 3.0, false);
    ASSERT_EQ(records.size(), 4);
    for (int sources : { 2, 1 }) {
        SCOPED_TRACE(sources);
        const QString destination = path(QStringLiteral("stream%1/").arg(sources));
        const auto result = exporter.export_survey(survey, destination, 3, sources, 3.0, false);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->clouds, 2);
        const auto e57_in = [&](const QString& folder) {
            const QStringList files = QDir(destination + folder).entryList({ "*.e57" }, QDir::Files);
            EXPECT_EQ(files.size(), 1) << folder.toStdString();
            return ambrel_test::e57_xml(destination + folder + "/" + files.value(0));
        };
        const QString north = e57_in("north wing");
        const QString south = e57_in("south wing");
        ASSERT_FALSE(north.isEmpty());
        ASSERT_FALSE(south.isEmpty());
        EXPECT_EQ(north.count("<sphericalRepresentation"), sources == 2 ? 4 : 0) << north.toStdString();
        EXPECT_EQ(south.count("<sphericalRepresentation"), sources == 2 ? 0 : 3);
        // The north wing's reflectance is its intensity; the south wing has none.
        EXPECT_TRUE(north.contains("<intensity ")) << north.toStdString();
        EXPECT_FALSE(south.contains("<intensity "));
        for (const survey_exporter::record& r : records)
            EXPECT_EQ(north.contains(r.name), sources == 2) << r.name.toStdString();
        if (sources == 2)
            EXPECT_EQ(north.count("<imageWidth type=\"Integer\">160</imageWidth>"), 4) << north.toStdString();
    }
}

// The clouds are unloaded for the export; the one the view showed is loaded again, the one it did not
// show stays unloaded.
TEST_F(survey_export_fixture, CloudsShownBeforeTheExportAreLoadedAgain)
{
    ASSERT_TRUE(clouds[0]->load());
    ASSERT_TRUE(clouds[0]->isLoadedAndChecked());
    clouds[1]->unload();
    ASSERT_FALSE(clouds[1]->isLoadedAndChecked());
    survey_exporter exporter;
    const auto result = exporter.export_survey(survey, path("shown/"), 0, 3, 1.0, false);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->clouds, 2);
    EXPECT_TRUE(clouds[0]->isLoadedAndChecked());
    EXPECT_EQ(clouds[0]->getUpc()->getNumPoints(), 4u);
    EXPECT_FALSE(clouds[1]->isLoadedAndChecked());
}

// ATIS cloud takes the single-shot images inside the E57 file of their walk's cloud when they are asked
// for, and none otherwise.
TEST_F(survey_export_fixture, AtisCloudFilesCarryTheirWalksSingleShots)
{
    survey_exporter exporter;
    for (int sources : { 1, 0 }) {
        SCOPED_TRACE(sources);
        const QString destination = path(QStringLiteral("atis%1/").arg(sources));
        const auto result = exporter.export_survey(survey, destination, 0, sources, 1.0, false);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->clouds, 2);
        const QString north = ambrel_test::e57_xml(destination + "north wing.e57");
        const QString south = ambrel_test::e57_xml(destination + "south wing.e57");
        ASSERT_FALSE(north.isEmpty());
        ASSERT_FALSE(south.isEmpty());
        EXPECT_EQ(north.count("<sphericalRepresentation"), 0);
        EXPECT_EQ(south.count("<sphericalRepresentation"), sources ? 3 : 0) << south.toStdString();
    }
}

// A cloud whose file has gone is counted as failed; the others are still written.
TEST_F(survey_export_fixture, CloudThatCannotBeReadIsCountedAsFailed)
{
    clouds[1]->unload();
    ASSERT_TRUE(QFile::remove(path("site/PointClouds/south wing.rup")));
    survey_exporter exporter;
    const QString destination = path("atis/");
    const auto result = exporter.export_survey(survey, destination, 0, 3, 1.0, false);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->clouds, 1);
    EXPECT_EQ(result->failed_clouds, 1);
    EXPECT_TRUE(ambrel_test::read_file(destination + "north wing.e57").startsWith("ASTM-E57"));
    EXPECT_FALSE(QFileInfo::exists(destination + "south wing.e57"));
}

// Topcon Collage Web: a GeoJSON line per cloud in WGS 84 longitude and latitude, without "crs",
// converted from the project's UTM zone; ogrinfo reads it.
TEST_F(survey_export_fixture, CollageTrajectoryIsWgs84GeoJson)
{
    check_collage_geojson(survey_exporter(), "collage/");
}

// The dialog's image count with streaming images alone is what each target writes: image files in
// its images folder plus the images its E57 files carry, and so is the result box's count. Only the
// first walk (10 m at 1 m/s) has a camera stream: a frame every second at a 2 m step, and a frame
// every 1.5 s at a 1 m step, which keeps 7 frames where the walk's length over the step would say 10.
TEST_F(survey_export_fixture, DialogCountIsWhatEachTargetWrites)
{
    struct stream_case
    {
        double spacing; // seconds between frames, from 0.5 s
        double step; // metres
        int kept;
    };
    for (const stream_case& c : { stream_case { 1.0, 2.0, 5 }, stream_case { 1.5, 1.0, 7 } }) {
        SCOPED_TRACE(c.spacing);
        std::vector<double> times;
        for (double t = 0.5; t < 10.0; t += c.spacing)
            times.push_back(T0 + t);
        add_stream(trajectories[0], times, {}, QStringLiteral("every%1").arg(c.spacing));
        const survey_exporter exporter;
        for (int target = 0; target < 6; ++target) {
            SCOPED_TRACE(target);
            zk::gui::ambrel_export_survey_dialog dialog(survey, target);
            dialog.findChild<QCheckBox*>("check_box_export_single_shot")->setChecked(false);
            dialog.findChild<QGroupBox*>("group_box_export_streaming")->setChecked(true);
            dialog.findChild<W5DoubleSpinBox*>("spin_box_streaming_sampling_step")->setValue(c.step);
            const QString destination = path(QStringLiteral("count%1_%2/").arg(c.spacing).arg(target));
            const auto result = exporter.export_survey(
                survey, destination, target, dialog.image_sources(), dialog.streaming_sampling_step(), false);
            ASSERT_TRUE(result.has_value());
            int written = 0;
            QDirIterator files(destination, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                if (file.endsWith(".jpg"))
                    ++written;
                else if (file.endsWith(".e57"))
                    written += ambrel_test::e57_xml(file).count("<sphericalRepresentation");
            }
            EXPECT_EQ(written, c.kept);
            EXPECT_EQ(dialog.image_count(), written);
            // The result box counts the images written, in E57 clouds as in camera lists.
            EXPECT_EQ(result->cameras, written);
            EXPECT_TRUE(result->left_out.isEmpty()) << result->left_out.join("\n").toStdString();
        }
    }
}

// Single-shot cameras whose image is gone or cannot be read are left out and said so, with their
// reason, by every kind of target: in the E57 clouds (ATIS, Benaco) as in the camera lists (Orbit,
// Geo-plus); the counts are those of the images written, and the result box lists them.
TEST_F(survey_export_fixture, CamerasLeftOutAreListedWithTheirReason)
{
    ASSERT_TRUE(QFile::remove(path("input/shots/IMG_1.jpg")));
    ASSERT_TRUE(ambrel_test::write_file(path("input/shots/IMG_3.jpg"), "no picture"));
    for (const int target : { 0, 2, 3, 5 }) {
        SCOPED_TRACE(target);
        const QString destination = path(QStringLiteral("left%1/").arg(target));
        const auto result = survey_exporter().export_survey(survey, destination, target, 1, 2.0, false);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->cameras, 1);
        ASSERT_EQ(result->left_out.size(), 2) << result->left_out.join("\n").toStdString();
        // The item of a gone image is named after its file; the reasons name the files.
        EXPECT_TRUE(result->left_out[0].startsWith("IMG_1"));
        EXPECT_TRUE(result->left_out[0].contains("IMG_1.jpg"));
        EXPECT_TRUE(result->left_out[1].startsWith("IMG_3"));
        EXPECT_TRUE(result->left_out[1].contains("read")) << result->left_out[1].toStdString();

        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            icon = box->icon();
            box->button(QMessageBox::Close)->click();
        });
        zk::ambrel::show_export_success(*result, destination, "Export");
        EXPECT_TRUE(text.startsWith("2 point clouds and 1 cameras have been exported to")) << text.toStdString();
        EXPECT_TRUE(text.contains("2 cameras were left out:\n" + result->left_out.join('\n'))) << text.toStdString();
        EXPECT_EQ(icon, QMessageBox::Warning);
    }
}

// The files of a folder below it (name -> bytes), clouds left out: their files carry fresh GUIDs.
std::map<QString, QByteArray> delivery_files(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (!file.endsWith(".e57") && !file.endsWith(".las"))
            files[QDir(folder).relativeFilePath(file)] = ambrel_test::read_file(file);
    }
    return files;
}

// Under a user coordinate system (turned about a slanted axis, its origin beside the site) each
// survey command writes, byte for byte, what the export writes in global coordinates: the cameras
// and trajectories stay in the frame of the clouds, which are written in global coordinates. So the
// camera lists, trajectory files and images of Topcon, Orbit, Benaco, Cintoo and Geo-plus do not
// depend on the UCS, and Topcon's GeoJSON keeps its map positions.
TEST_F(survey_export_fixture, CommandsUnderAUcsWriteTheDeliveryOfTheGlobalFrame)
{
    auto* ucsObject = new UCS();
    ucsObject->setName("site frame");
    ucsObject->safeSetGlobalModelViewMatrix(Eigen::Translation3d(E0 - 5, N0 + 3, H0 - 2)
        * Eigen::AngleAxisd(EIGEN_PI / 6, Eigen::Vector3d(1, 2, 3).normalized()));
    auto* ucs = qobject_cast<UCSItem*>(model->addItem(ucsObject));
    ASSERT_NE(ucs, nullptr);
    model->set_current_ucs(ucs);
    ASSERT_FALSE(model->getCurrentUCSglobalCameraView().isApprox(Eigen::Affine3d::Identity()));
    model->setItemSelection(QList<TreeItem*> { survey });
    const QList<zk::Command*> commands = zk::ambrel::create_export_commands();
    for (zk::Command* c : commands)
        c->setWorkspaceManager(Lum3Controller::instance()->workspaceManager());

    for (int target = 1; target <= 5; ++target) {
        SCOPED_TRACE(target);
        int sources = 0;
        double step = 0.0;
        QString destination;
        QString result;
        const auto fill_dialog = [&](zk::gui::ambrel_export_survey_dialog* dialog) {
            dialog->findChild<QGroupBox*>("group_box_export_streaming")->setChecked(true);
            dialog->findChild<W5DoubleSpinBox*>("spin_box_streaming_sampling_step")->setValue(2.0);
            if (auto* both = dialog->findChild<QRadioButton*>("radio_export_cloud_and_images"))
                both->setChecked(true);
            auto* name = zkw_test::named_child<QLineEdit>(*dialog, "lineEdit_dest_name");
            name->selectAll();
            QTest::keyClicks(name, QUuid::createUuid().toString(QUuid::WithoutBraces));
            sources = dialog->image_sources();
            step = dialog->streaming_sampling_step();
            destination = dialog->export_directory();
            zkw_test::answer_message_box(QMessageBox::Close, &result, 60000);
            QTest::mouseClick(zkw_test::named_child<QPushButton>(*dialog, "button_ok"), Qt::LeftButton);
        };
        if (target == 4)
            zkw_test::when_modal_shows<CloudsPickerDialog>([&](CloudsPickerDialog* picker) {
                zkw_test::when_modal_shows<zk::gui::ambrel_export_survey_dialog>(fill_dialog);
                picker->accept();
            });
        else
            zkw_test::when_modal_shows<zk::gui::ambrel_export_survey_dialog>(fill_dialog);
        commands[target]->run();
        ASSERT_FALSE(destination.isEmpty());
        EXPECT_TRUE(result.contains("have been exported to")) << result.toStdString();
        EXPECT_EQ(sources, 3);

        const QString reference = path(QStringLiteral("global%1/").arg(target));
        ASSERT_TRUE(survey_exporter().export_survey(survey, reference, target, sources, step, false).has_value());
        const auto got = delivery_files(destination);
        const auto want = delivery_files(reference);
        EXPECT_FALSE(want.empty());
        for (const auto& [name, bytes] : want) {
            const auto found = got.find(name);
            ASSERT_NE(found, got.end()) << name.toStdString();
            EXPECT_EQ(found->second, bytes) << name.toStdString() << ":\n" << found->second.left(400).toStdString()
                                            << "\ninstead of\n" << bytes.left(400).toStdString();
        }
        EXPECT_EQ(got.size(), want.size());
        if (target == 1)
            check_geojson_files(destination);
        QDir(destination).removeRecursively();
    }
    qDeleteAll(commands);
}

// Every k-th sample, k = ceil(n / 5000): 5000 samples keep all, 5001 keep every second.
TEST_F(survey_export_fixture, GeoJsonThinsLongTrajectoriesToAbout5000Positions)
{
    for (int n : { 5000, 5001 }) {
        SCOPED_TRACE(n);
        std::vector<KeyPair> samples(n);
        for (int i = 0; i < n; ++i) {
            samples[i].time = T0 + i * 0.01;
            samples[i].position = Eigen::Vector3d(E0 + i * 0.01, N0, H0);
        }
        std::unique_ptr<Trajectory> path(Trajectory::computeTrajectory(samples));
        trajectories[0]->getAmbrelTrajectory()->setTrajectory(path.release());
        survey_exporter exporter;
        const QString destination = dir.filePath(QStringLiteral("thin%1/").arg(n));
        ASSERT_TRUE(exporter.export_survey(survey, destination, 1, 0, 1.0, false).has_value());
        QStringList positions;
        const int k = n > 5000 ? 2 : 1;
        for (int i = 0; i < n; i += k)
            positions << QStringLiteral("%1 %2 %3").arg(E0 + i * 0.01, 0, 'f', 6).arg(N0, 0, 'f', 6).arg(H0, 0, 'f', 6);
        check({ "geojson", destination + "north wing.geojson", "32", expected_rows(QStringLiteral("thin%1").arg(n), positions) });
    }
}

// With sharpest frames only, the sharpest frame since the previous trigger is written for each step;
// the next step is still measured from the trigger frame.
TEST_F(survey_export_fixture, SharpestFrameOfEachStepIsExported)
{
    // Triggers at 0.5, 3.5, 6.5 and 9.5 s for a 3 m step; only frames 2, 3, 5 and 9 have texture.
    add_stream(trajectories[0], streamTimes, { 0, 1, 4, 6, 7, 8 });
    survey_exporter exporter;
    const QString images = path("sharp/panorama");
    QDir().mkpath(images);
    const QList<survey_exporter::record> records
        = exporter.export_cameras_streaming(trajectories[0], path("sharp"), "panorama", 3.0, true);
    std::vector<double> times;
    for (const auto& r : records)
        times.push_back(r.timestamp - T0);
    // Step 1: frame 0 triggers alone. Step 2 (frames 1-3): 2 and 3 are textured; step 3 (4-6): 5;
    // step 4 (7-9): 9.
    ASSERT_EQ(times.size(), 4u);
    EXPECT_DOUBLE_EQ(times[0], 0.5);
    EXPECT_TRUE(times[1] == 2.5 || times[1] == 3.5) << times[1];
    EXPECT_DOUBLE_EQ(times[2], 5.5);
    EXPECT_DOUBLE_EQ(times[3], 9.5);
    EXPECT_EQ(QDir(images).entryList(QDir::Files).size(), 4);

    // OpenCV's Laplacian, scoring the frames as the stream gives them, picks the same frame per step.
    const AmbrelTrajectory* stream = trajectories[0]->getAmbrelTrajectory();
    QStringList frames;
    QDir().mkpath(path("sharp_frames"));
    for (int i = 0; i < 10; ++i) {
        std::unique_ptr<SphereCamera> frame(stream->createStreamingCameraFrame(streamTimes[i]));
        ASSERT_NE(frame, nullptr);
        const QString png = path(QStringLiteral("sharp_frames/%1.png").arg(i));
        ASSERT_TRUE(frame->getImage().getImage().save(png));
        frames << QStringLiteral("%1 %2 %3").arg(i == 0 ? 0 : (i - 1) / 3 + 1).arg(streamTimes[i] - T0).arg(png);
    }
    QStringList exported;
    for (double t : times)
        exported << QString::number(t);
    ASSERT_TRUE(ambrel_test::write_file(path("sharp_frames/frames"), frames.join('\n').toUtf8()));
    ASSERT_TRUE(ambrel_test::write_file(path("sharp_frames/exported"), exported.join('\n').toUtf8()));
    check({ "sharpest", path("sharp_frames/frames"), path("sharp_frames/exported") });
}

// The images are 2:1; a name already written in this export gets a counter instead of replacing the
// earlier file; an image that cannot be written gives no record.
TEST(survey_export_images, TwoToOneImagesUniqueNamesAndFailedWrites)
{
    QTemporaryDir dir;
    SphereCamera camera;
    survey_exporter exporter;
    const struct
    {
        QSize in;
        QSize out;
    } sizes[] = { { { 300, 160 }, { 320, 160 } }, { { 600, 100 }, { 600, 300 } }, { { 500, 200 }, { 500, 200 } },
        { { 100, 100 }, { 200, 100 } }, { { 299, 100 }, { 299, 100 } }, { { 300, 100 }, { 300, 150 } } };
    for (const auto& s : sizes) {
        const auto r = exporter.export_camera(&camera, ambrel_test::test_image(s.in.width(), s.in.height(), 3), "same",
            dir.path(), 1.0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(image_size(dir.filePath(r->name + ".jpg")), s.out) << r->name.toStdString();
    }
    QStringList names = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names, QStringList({ "same.jpg", "same_1.jpg", "same_2.jpg", "same_3.jpg", "same_4.jpg", "same_5.jpg" }));

    zk::test_support::log_capture logs;
    EXPECT_FALSE(exporter.export_camera(&camera, QImage(), "empty", dir.path(), 1.0).has_value());
    EXPECT_FALSE(exporter.export_camera(&camera, ambrel_test::test_image(20, 10, 1), "lost", dir.filePath("missing/deeper"), 1.0)
                     .has_value());
    EXPECT_TRUE(logs.contains(zk::utils::logging::log_level::user_warning,
        "The image data for empty is invalid. The camera will not be exported."));
    EXPECT_FALSE(logs.containing("could not be written").empty());
}

// The counter goes before the suffix, so the service still recognises the file.
TEST(survey_export_paths, UniquePathKeepsTheSuffix)
{
    QTemporaryDir dir;
    const QString first = dir.filePath("name.e57");
    EXPECT_EQ(zk::ambrel::make_unique_path(first), first);
    ASSERT_TRUE(ambrel_test::write_file(first, "x"));
    EXPECT_EQ(zk::ambrel::make_unique_path(first), dir.filePath("name (1).e57"));
    ASSERT_TRUE(ambrel_test::write_file(dir.filePath("name (1).e57"), "x"));
    EXPECT_EQ(zk::ambrel::make_unique_path(first), dir.filePath("name (2).e57"));
}

// The filter options of each cloud format, on a cloud with and without the displayed layer.
TEST(survey_export_options, CloudOptionsFollowTheFormatAndTheLayers)
{
    UnstructuredPointCloud cloud;
    cloud.resize(1);
    for (const char* layer : { "Reflectance", "Inclination", "Timestamps", "RGB" })
        cloud.addColor(new ColorType(layer, QString::fromLatin1(layer) == "RGB" ? "3b" : "1f"));
    const auto options = [&](int format, const QString& color, int sources, bool sharp) {
        return survey_exporter::cloud_export_options(cloud, format, color, sources, 2.5, sharp);
    };
    const QVariantMap las = options(0, "RGB", 3, true);
    // The cloud's "Timestamps" (all 0: device time) go out as GPS time.
    EXPECT_EQ(las.keys(),
        QStringList({ "ColorIndex", "ExportColor", "ExportGlobalCoordinates", "ShowDialog", "TimeToGpsSeconds" }));
    EXPECT_EQ(las.value("ColorIndex"), "RGB");

    const QVariantMap cintoo = options(1, "Missing", 3, true);
    EXPECT_FALSE(cintoo.value("ExportColor").toBool());
    EXPECT_TRUE(cintoo.value("ExportReflectanceAsColor").toBool());
    EXPECT_FALSE(cintoo.contains("ColorIndex"));
    EXPECT_TRUE(cintoo.value("ExportNormals").toBool());
    EXPECT_FALSE(cintoo.value("ExportProjectors").toBool());
    EXPECT_FALSE(cintoo.value("ExportCameraStream").toBool());
    EXPECT_FALSE(cintoo.contains("CameraStreamStep"));

    const QVariantMap benaco = options(2, "RGB", 2, true);
    EXPECT_TRUE(benaco.value("BenacoRotation").toBool());
    EXPECT_TRUE(benaco.value("ExportTimestamps").toBool());
    EXPECT_TRUE(benaco.value("ExportCameraStream").toBool());
    EXPECT_TRUE(benaco.value("ExportSharpFramesOnly").toBool());
    EXPECT_FALSE(benaco.value("ExportProjectors").toBool());
    EXPECT_DOUBLE_EQ(benaco.value("CameraStreamStep").toDouble(), 2.5);

    const QVariantMap atis = options(3, "RGB", 1, true);
    EXPECT_FALSE(atis.value("ExportCameraStream").toBool());
    EXPECT_FALSE(atis.contains("ExportSharpFramesOnly"));
    EXPECT_TRUE(atis.value("ExportProjectors").toBool());
    EXPECT_FALSE(atis.contains("BenacoRotation"));

    // Every E57 target writes the reflectance as intensity; LAS keeps it without the option.
    for (int format : { 1, 2, 3, 4 })
        EXPECT_TRUE(options(format, "RGB", 3, false).value("ExportE57Intensity").toBool()) << format;
    UnstructuredPointCloud plain;
    plain.resize(1);
    EXPECT_FALSE(survey_exporter::cloud_export_options(plain, 3, "", 3, 1.0, false).contains("ExportE57Intensity"));
}

// The device clock's "Timestamps" go out as GPS time: the offset from device seconds to GPS seconds
// with the leap seconds of the cloud's time, in every format; a cloud without times gets none.
TEST(survey_export_options, DeviceTimesAreWrittenAsGpsTime)
{
    UnstructuredPointCloud cloud;
    cloud.resize(3);
    auto* times = cloud.addColor(new ColorType("Timestamps", "1d"));
    times->allocateData(3);
    for (int i = 0; i < 3; ++i)
        times->data<double>()[i] = 9e7 + i; // 2017-11
    for (int format : { 0, 1, 2, 3, 4 }) {
        const QVariantMap options = survey_exporter::cloud_export_options(cloud, format, "", 3, 1.0, false);
        EXPECT_EQ(options.value("TimeToGpsSeconds").toDouble(), 1420066800.0 - 315964800.0 + 18.0) << format;
    }
    UnstructuredPointCloud untimed;
    untimed.resize(3);
    EXPECT_FALSE(survey_exporter::cloud_export_options(untimed, 0, "", 3, 1.0, false).contains("TimeToGpsSeconds"));
}

// GPS seconds as whole seconds and a fraction: exact at ten decimals, with the leap seconds of the
// instant (16 in 2015, 17 in 2016, 18 from 2017).
TEST(survey_export_gps_time, WholeSecondsAndFractionStayExact)
{
    struct gps_case
    {
        double unix_time;
        const char* text;
    };
    const gps_case cases[] = {
        { 1700000000.0, "1384035218.0000000000" },
        { 1700000000.25, "1384035218.2500000000" },
        { 1420066800.0, "1104102016.0000000000" },
        { 1483228799.5, "1167264016.5000000000" }, // the last half second of 2016
        { 1483228800.0, "1167264018.0000000000" }, // 2017 begins after the leap second
        { 315964800.0, "0.0000000000" },
    };
    for (const gps_case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto gps = zk::ambrel::gps_time_of_unix_time(c.unix_time);
        ASSERT_TRUE(gps.has_value());
        EXPECT_EQ(zk::ambrel::gps_seconds_text(*gps).toStdString(), c.text);
    }
    EXPECT_FALSE(zk::ambrel::gps_time_of_unix_time(315964799.0).has_value());
    EXPECT_FALSE(zk::ambrel::gps_time_of_unix_time(std::nan("")).has_value());
    // A fraction that rounds up at ten decimals carries into the seconds.
    EXPECT_EQ(zk::ambrel::gps_seconds_text({ 7, 0.99999999999 }).toStdString(), "8.0000000000");

    // Device time 0 is Unix 1420066800 (16 leap seconds); two years later there are 18.
    EXPECT_EQ(zk::ambrel::device_time_to_gps_offset(0.0), 1420066800.0 - 315964800.0 + 16.0);
    EXPECT_EQ(zk::ambrel::device_time_to_gps_offset(7e7 + 0.5), 1420066800.0 - 315964800.0 + 18.0);
}

// The camera list's GPS column of a row at Unix 1700000000 reads GPS 1384035218 to the last decimal.
TEST(survey_export_gps_time, CameraListGpsColumnIsExact)
{
    survey_exporter exporter;
    QStringList headers;
    std::vector<survey_exporter::column_writer> writers;
    exporter.camera_list_columns(zk::ambrel::column_gps_time, "panorama", headers, writers);
    ASSERT_EQ(writers.size(), 1u);
    survey_exporter::record r;
    r.timestamp = 1700000000.0;
    EXPECT_EQ(writers[0](0, r).toStdString(), "1384035218.0000000000");
    std::vector<survey_exporter::pose_column_writer> poses;
    exporter.trajectory_columns(zk::ambrel::column_gps_time_named, headers, poses);
    ASSERT_EQ(poses.size(), 1u);
    KeyPair k;
    k.time = 1700000000.5;
    EXPECT_EQ(poses[0](0, k).toStdString(), "1384035218.5000000000");
}

Eigen::Matrix3d rx(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix();
}
Eigen::Matrix3d ry(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix();
}
Eigen::Matrix3d rz(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// The angle decompositions rebuild their rotation, also in gimbal lock, where kappa (roll) is 0.
TEST(survey_export_angles, DecompositionsRebuildTheRotation)
{
    const double angles[][3] = { { 0.1, 0.2, 0.3 }, { -2.5, 1.2, 3.0 }, { 1.0, EIGEN_PI / 2, 0.7 },
        { -0.4, -EIGEN_PI / 2, 2.0 }, { 3.1, -0.01, -3.1 } };
    for (const auto& a : angles) {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        const Eigen::Matrix3d opk = rx(a[0]) * ry(a[1]) * rz(a[2]);
        const Eigen::Vector3d o = zk::ambrel::rotation_to_omega_phi_kappa(opk);
        EXPECT_TRUE((rx(o.x()) * ry(o.y()) * rz(o.z())).isApprox(opk, 1e-9));
        const Eigen::Matrix3d ypr = rz(a[0]) * ry(a[1]) * rx(a[2]);
        const Eigen::Vector3d y = zk::ambrel::rotation_to_yaw_pitch_roll(ypr);
        EXPECT_TRUE((rz(y.x()) * ry(y.y()) * rx(y.z())).isApprox(ypr, 1e-9));
        if (std::abs(std::abs(a[1]) - EIGEN_PI / 2) < 1e-12) {
            EXPECT_EQ(o.z(), 0.0);
            EXPECT_EQ(y.z(), 0.0);
        }
    }
}

// An identity camera in an identity UCS: Cintoo's list turns the pose by 180 degrees about Y before
// the axis correction, Geo-plus writes the corrected pose itself.
TEST(survey_export_angles, CameraListQuaternionsOfAnIdentityCamera)
{
    survey_exporter exporter;
    const survey_exporter::record r { "cam", 1.0, Eigen::Affine3d::Identity() };
    const Eigen::Matrix3d c = ry(-EIGEN_PI / 2) * rx(-EIGEN_PI / 2);
    const auto orientation = [&](int flags) {
        QStringList headers;
        std::vector<survey_exporter::column_writer> writers;
        exporter.camera_list_columns(flags, "panorama", headers, writers);
        return writers.back()(0, r);
    };
    // The same rotation up to the quaternion's sign.
    const auto same = [](const QString& written, const Eigen::Quaterniond& q, bool wFirst) {
        const QStringList parts = written.split(',');
        if (parts.size() != 4)
            return false;
        Eigen::Vector4d got;
        for (int i = 0; i < 4; ++i)
            got[i] = parts[i].toDouble();
        const Eigen::Vector4d want = wFirst ? Eigen::Vector4d(q.w(), q.x(), q.y(), q.z())
                                            : Eigen::Vector4d(q.x(), q.y(), q.z(), q.w());
        return (got - want).norm() < 1e-9 || (got + want).norm() < 1e-9;
    };
    EXPECT_TRUE(same(orientation(0x20FE), Eigen::Quaterniond(ry(EIGEN_PI) * c), true)) << orientation(0x20FE).toStdString();
    EXPECT_TRUE(same(orientation(0x10F4), Eigen::Quaterniond(c), false)) << orientation(0x10F4).toStdString();
    EXPECT_FALSE(same(orientation(0x10F4), Eigen::Quaterniond(ry(EIGEN_PI) * c), false));
}

} // namespace survey_export_cases
