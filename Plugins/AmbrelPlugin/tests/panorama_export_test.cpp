// The 3D panorama export of a survey camera under Xvfb: a room of points around a single-shot camera is
// rendered into a 256 x 128 panorama whose depths are checked against a ray cast of the room, and the
// user's cloud keeps its statuses and displayed layer.

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_cameras_exporter.h"
#include "ambrel_export_commands.h"
#include "ambrel_survey_exporter.h"
#include "ambrel_test_support.h"
#include "e57_test_xml.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include <zk_ambrel_camera_processing/ambrel_time.hpp>
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_context_pool.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace panorama_export_cases {

// The contexts these tests took from the pool go while the display is still open, not at exit.
struct gl_pool_environment : ::testing::Environment
{
    void TearDown() override { zk::graphics::gl_context_pool::instance().clear(); }
};
[[maybe_unused]] ::testing::Environment* const kGlPool = ::testing::AddGlobalTestEnvironment(new gl_pool_environment);

constexpr double T0 = 1.6e9;

using ambrel_test::e57_xml;
// The room around the camera at the origin.
const Eigen::Vector3d kLow(-3.0, -2.0, -1.5);
const Eigen::Vector3d kHigh(3.0, 2.5, 2.0);

// Distance from the origin to the room's walls along the unit direction.
double ray_cast(const Eigen::Vector3d& d)
{
    double t = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (d[a] > 1e-12)
            t = std::min(t, kHigh[a] / d[a]);
        else if (d[a] < -1e-12)
            t = std::min(t, kLow[a] / d[a]);
    }
    return t;
}

QByteArray status_hash(const UnstructuredPointCloud& cloud)
{
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(cloud.getPointStatus()),
                                        int(cloud.getNumPoints() * sizeof(Model::PointStatus))),
        QCryptographicHash::Sha256);
}

struct panorama_export_fixture : ::testing::Test
{
    QTemporaryDir dir;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    UnstructuredPointCloudItem* cloud = nullptr;
    AmbrelTrajectoryItem* trajectory = nullptr;
    SphereCamera* shot = nullptr;
    QString shotImage;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        auto* window = qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
        ASSERT_NE(window, nullptr);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        cloud = add_room();
        ASSERT_NE(cloud, nullptr);
        QDir().mkpath(dir.filePath("input"));
        QByteArray text;
        for (int k = 0; k <= 4; ++k)
            text += QByteArray::number(T0 + k, 'f', 3) + " 0 0 0 " + QByteArray::number(k * 0.1) + " 0 0\n";
        const QString file = dir.filePath("input/track.txt");
        ASSERT_TRUE(ambrel_test::write_file(file, text));
        trajectory = qobject_cast<AmbrelTrajectoryItem*>(
            plugin->commands()->importTrajectory(file, "track", survey, cloud, 1.0, 1));
        ASSERT_NE(trajectory, nullptr);

        const QString image = dir.filePath("input/pano.jpg");
        ASSERT_TRUE(ambrel_test::test_image(256, 128, 5).save(image));
        auto* camera = new SphereCamera();
        camera->getImage().setFilename(image);
        ASSERT_TRUE(camera->getImage().open());
        camera->getProjection()->setResolution(256, 128);
        camera->getProjection()->setNearPlane(0.1);
        camera->getProjection()->setFarPlane(100.0);
        auto* item = new BlueprintCameraItem(camera);
        item->setTimestamp(T0 + 2.0);
        ASSERT_NE(model->addItem(item, trajectory), nullptr);
        shot = camera;
        shotImage = image;
    }
    void TearDown() override { ambrel_test::close_project(model, plugin); }

    // The panorama the export added to the project under the cloud (the last one found).
    GridPointCloudItem* exported_scan() const
    {
        GridPointCloudItem* scan = nullptr;
        std::function<void(TreeItem*)> find = [&](TreeItem* item) {
            for (TreeItem* child : item->childItems()) {
                if (auto* grid = qobject_cast<GridPointCloudItem*>(child))
                    scan = grid;
                find(child);
            }
        };
        find(cloud);
        return scan;
    }

    // Points on the six walls every 4 cm, a reflectance of 0.5 and times that put the half with x < 0
    // at the camera's time and the other half a minute later; the cloud shows "RGB".
    UnstructuredPointCloudItem* add_room(const QString& name = QStringLiteral("room"))
    {
        std::vector<Eigen::Vector3f> points;
        const double step = 0.04;
        for (int axis = 0; axis < 3; ++axis) {
            const int u = (axis + 1) % 3;
            const int v = (axis + 2) % 3;
            for (double side : { kLow[axis], kHigh[axis] })
                for (double a = kLow[u]; a <= kHigh[u] + 1e-9; a += step)
                    for (double b = kLow[v]; b <= kHigh[v] + 1e-9; b += step) {
                        Eigen::Vector3d p;
                        p[axis] = side;
                        p[u] = a;
                        p[v] = b;
                        points.push_back(p.cast<float>());
                    }
        }
        auto* room = new UnstructuredPointCloud();
        room->resize(std::uint32_t(points.size()));
        std::copy(points.front().data(), points.front().data() + 3 * points.size(), room->points());
        auto* reflectance = room->addColor(new ColorType("Reflectance", "1f"));
        auto* times = room->addColor(new ColorType("Timestamps", "1d"));
        auto* rgb = room->addColor(new ColorType("RGB", "3b"));
        reflectance->allocateData(room->getNumPoints());
        times->allocateData(room->getNumPoints());
        rgb->allocateData(room->getNumPoints());
        const double near = double(zk::ambrel_camera_processing::unixTimeToAmbrelTime(T0 + 2.0, 0.0)) / 1e6;
        for (std::uint32_t i = 0; i < room->getNumPoints(); ++i) {
            reflectance->data<float>()[i] = 0.5f;
            times->data<double>()[i] = points[i].x() < 0 ? near : near + 60.0;
        }
        room->computeBoundingBox();
        room->setName(name);
        QDir().mkpath(dir.filePath("site/PointClouds"));
        room->setFilePath(dir.filePath("site/PointClouds/" + name + ".rup"));
        EXPECT_TRUE(room->save(true));
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(room, survey));
        if (item)
            item->setCurrentColor(room->getColorIndex("RGB"));
        return item;
    }
};

// The panorama added to the project measures the room: every cell's distance is the ray cast's within
// a pixel's footprint. The time window marks, and the switch to the reflectance layer, are undone
// on the user's cloud afterwards.
TEST_F(panorama_export_fixture, VirtualScanMeasuresTheRoomAndLeavesTheCloudAsItWas)
{
    UnstructuredPointCloud* room = cloud->getUpc();
    ASSERT_NE(room, nullptr);
    const QByteArray before = status_hash(*room);
    const int color = cloud->getCurrentColor();

    zk::io::ambrel_cameras_exporter::options options;
    options.compute_normals = false;
    options.add_to_project = true;
    options.time_window_filter = true;
    options.time_window = 0.5;
    const QString destination = dir.filePath("panoramas/");
    QDir().mkpath(destination);
    ASSERT_TRUE(cloud->isLoadedAndChecked());
    zk::io::ambrel_cameras_exporter exporter(survey, destination, 1, 1.0, {}, 0, options);
    exporter.process();
    // Unloaded by the export, the cloud the view showed is loaded again at its end.
    EXPECT_TRUE(cloud->isLoadedAndChecked());
    EXPECT_EQ(exporter.status(), 0) << exporter.failures().join("\n").toStdString();
    // The panorama file: one structured scan with the camera's image as a spherical picture.
    const QString xml = e57_xml(destination + "single_shot_camera_" + QString::number(trajectory->getID())
        + "_1600000002_0.e57");
    ASSERT_FALSE(xml.isEmpty());
    EXPECT_EQ(xml.count("<sphericalRepresentation"), 1) << xml.toStdString();
    EXPECT_TRUE(xml.contains("indexBounds")) << xml.toStdString();

    ASSERT_TRUE(cloud->load());
    room = cloud->getUpc();
    EXPECT_EQ(status_hash(*room), before);
    EXPECT_EQ(cloud->getCurrentColor(), color);
    EXPECT_FALSE(room->isModified());

    // The group and the scan under the cloud, named after its camera and time as its file.
    GridPointCloudItem* scan = exported_scan();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->name(), "single_shot_camera_" + QString::number(trajectory->getID()) + "_1600000002_0");
    ASSERT_NE(scan->parentItem(), nullptr);
    EXPECT_EQ(scan->parentItem()->name(), "Exported panoramas");
    EXPECT_EQ(scan->parentItem()->parentItem(), cloud);
    // The panorama is no cloud of the survey: a survey export delivers the room alone, as before.
    EXPECT_EQ(survey->clouds(), QList<UnstructuredPointCloudItem*> { cloud });
    const QString delivery = dir.filePath("atis/");
    const auto delivered = zk::ambrel::survey_exporter().export_survey(survey, delivery, 0, 1, 1.0, false);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->clouds, 1);
    EXPECT_EQ(QDir(delivery).entryList(QDir::Files), QStringList { "room.e57" });
    ASSERT_TRUE(scan->load());
    auto* grid = qobject_cast<GridPointCloud*>(scan->getModel());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getWidth(), 256);
    EXPECT_EQ(grid->getHeight(), 128);
    EXPECT_NE(grid->findColor("Color"), nullptr);
    EXPECT_NE(grid->findColor("Reflectance"), nullptr);
    EXPECT_EQ(grid->findColor("Depth"), nullptr);
    EXPECT_EQ(grid->findColor("Color RGB"), nullptr);

    // A cell spans 360 / 256 degrees; its depth may come from anywhere in its footprint.
    const double footprint = 2 * M_PI / 256;
    std::uint32_t valid = 0;
    std::uint32_t wrong = 0;
    std::uint32_t leftHalf = 0;
    const float* p = grid->points();
    for (std::uint32_t i = 0; i < grid->getNumPoints(); ++i) {
        if (!grid->isPointDrawable(i))
            continue;
        const Eigen::Vector3d local(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        const double range = local.norm();
        if (range < 1e-6)
            continue;
        ++valid;
        const Eigen::Vector3d world = grid->safeLocalToGlobal(local);
        leftHalf += world.x() < 0.05 ? 1 : 0;
        const double expected = ray_cast(world.normalized());
        if (std::abs(range - expected) > 2 * footprint * expected + 0.02)
            ++wrong;
    }
    // The time window left only the half with x < 0 to be drawn for this camera.
    EXPECT_GT(valid, 256u * 128u / 4);
    EXPECT_LT(wrong, valid / 50) << wrong << " of " << valid;
    EXPECT_GT(leftHalf, valid * 95 / 100);
}

// Closes every message box that shows up while the watcher lives, keeping its text.
struct message_box_watcher
{
    QStringList texts;
    QTimer timer;

    message_box_watcher()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible())
                    continue;
                texts << box->text();
                // "No" to a question, else the first button ("Ok").
                QAbstractButton* button = box->button(QMessageBox::No);
                if (!button && !box->buttons().isEmpty())
                    button = box->buttons().front();
                if (button)
                    button->click();
                else
                    box->done(0);
            }
        });
        timer.start();
    }
};

// A single-shot camera as the survey import makes it holds only its image's file name: the export
// opens the image for the panorama's colours and closes it again. With normals the panorama also
// gets its 3D reflectance.
TEST_F(panorama_export_fixture, SingleShotCameraAsImportedIsColouredFromItsImage)
{
    shot->getImage().close();
    ASSERT_FALSE(shot->getImage().isLoaded());
    zk::io::ambrel_cameras_exporter::options options;
    options.compute_normals = true;
    options.normals_neighbourhood_size = 8;
    options.add_to_project = true;
    const QString destination = dir.filePath("coloured/");
    QDir().mkpath(destination);
    zk::io::ambrel_cameras_exporter exporter(survey, destination, 1, 1.0, {}, 0, options);
    exporter.process();
    EXPECT_EQ(exporter.status(), 0) << exporter.failures().join("\n").toStdString();
    EXPECT_FALSE(shot->getImage().isLoaded());
    const QString xml = e57_xml(destination + "single_shot_camera_" + QString::number(trajectory->getID())
        + "_1600000002_0.e57");
    EXPECT_TRUE(xml.contains("colorRed")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("intensity")) << xml.toStdString();

    GridPointCloudItem* scan = exported_scan();
    ASSERT_NE(scan, nullptr);
    ASSERT_TRUE(scan->load());
    auto* grid = qobject_cast<GridPointCloud*>(scan->getModel());
    ASSERT_NE(grid, nullptr);
    ColorType* colours = grid->findColor("Color");
    ASSERT_NE(colours, nullptr);
    ASSERT_NE(colours->readData(), nullptr);
    // The image is the grid's size: every cell has its pixel's colour.
    const QImage image = QImage(shotImage).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(grid->getWidth(), grid->getHeight()));
    std::uint32_t wrong = 0;
    const auto* rgb = colours->data<zk::color_rgb<std::uint8_t>>();
    for (int row = 0; row < image.height(); ++row)
        for (int column = 0; column < image.width(); ++column) {
            const QRgb want = image.pixel(column, row);
            const auto& got = rgb[row * image.width() + column];
            wrong += got.r != qRed(want) || got.g != qGreen(want) || got.b != qBlue(want);
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_NE(grid->findColor("Inclination"), nullptr);
    ColorType* shaded = grid->findColor("3D Reflectance");
    ASSERT_NE(shaded, nullptr);
    EXPECT_EQ(shaded->getNumPoints(), grid->getNumPoints());
}

// A camera whose image cannot be read is a failure of the export, not a success; the project gets
// no empty group of panoramas.
TEST_F(panorama_export_fixture, CameraWithoutReadableImageIsAFailure)
{
    shot->getImage().close();
    shot->getImage().setFilename(dir.filePath("input/gone.jpg"));
    zk::io::ambrel_cameras_exporter::options options;
    options.compute_normals = false;
    options.add_to_project = true;
    const QString destination = dir.filePath("unreadable/");
    QDir().mkpath(destination);
    zk::io::ambrel_cameras_exporter exporter(survey, destination, 1, 1.0, {}, 0, options);
    exporter.process();
    EXPECT_EQ(exporter.status(), zk::io::ambrel_cameras_exporter::failed);
    EXPECT_TRUE(exporter.failures().join("\n").contains("gone.jpg")) << exporter.failures().join("\n").toStdString();
    EXPECT_EQ(exporter.exported_panoramas(), 0);
    for (TreeItem* child : cloud->childItems())
        EXPECT_EQ(qobject_cast<GroupItem*>(child), nullptr) << child->name().toStdString();
}

// Two clouds with a time window each: the first, marked for its camera and put back, is unloaded
// for the second without asking to save it, and stays unmodified.
TEST_F(panorama_export_fixture, TimeWindowLeavesUneditedCloudsUnmodified)
{
    UnstructuredPointCloudItem* second = add_room("room2");
    ASSERT_NE(second, nullptr);
    const QString file = dir.filePath("input/track2.txt");
    QByteArray text;
    for (int k = 0; k <= 4; ++k)
        text += QByteArray::number(T0 + k, 'f', 3) + " 0 0 0 " + QByteArray::number(k * 0.1) + " 0 0\n";
    ASSERT_TRUE(ambrel_test::write_file(file, text));
    auto* track = qobject_cast<AmbrelTrajectoryItem*>(
        plugin->commands()->importTrajectory(file, "track2", survey, second, 1.0, 1));
    ASSERT_NE(track, nullptr);
    auto* camera = new SphereCamera();
    camera->getImage().setFilename(shotImage);
    camera->getProjection()->setResolution(256, 128);
    camera->getProjection()->setNearPlane(0.1);
    camera->getProjection()->setFarPlane(100.0);
    auto* item = new BlueprintCameraItem(camera);
    item->setTimestamp(T0 + 2.0);
    ASSERT_NE(model->addItem(item, track), nullptr);

    zk::io::ambrel_cameras_exporter::options options;
    options.compute_normals = false;
    options.time_window_filter = true;
    options.time_window = 0.5;
    const QString destination = dir.filePath("two/");
    QDir().mkpath(destination);
    message_box_watcher boxes;
    zk::io::ambrel_cameras_exporter exporter(survey, destination, 1, 1.0, {}, 0, options);
    exporter.process();
    EXPECT_EQ(exporter.status(), 0) << exporter.failures().join("\n").toStdString();
    EXPECT_EQ(exporter.exported_panoramas(), 2);
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("\n").toStdString();
    for (UnstructuredPointCloudItem* room : { cloud, second }) {
        ASSERT_TRUE(room->load());
        EXPECT_FALSE(room->getUpc()->isModified()) << room->name().toStdString();
    }
}

// The command's run puts the view's drawing back as it was, the background too; a failed export
// leaves no empty folder of its own behind.
TEST_F(panorama_export_fixture, ViewIsRestoredAndFailedExportLeavesNoFolder)
{
    auto* window = qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
    zk::graphics::camera_manager* camera = window->cameraManager();
    ASSERT_NE(camera, nullptr);
    zk::graphics::draw_options& view = camera->get_draw_options();
    view.background_top_color = qRgba(40, 60, 80, 255);
    view.background_bottom_color = qRgba(90, 70, 50, 255);
    view.draw_splats = false;
    view.hide_backfacing = false;
    zk::io::ambrel_cameras_exporter::options options;
    options.compute_normals = false;
    options.quality = 1;
    message_box_watcher boxes;
    const QString destination = dir.filePath("made/");
    zk::ambrel::export_panoramas(survey, destination, 1, 1.0, {}, 0, options, camera, "Export 3D Panorama");
    EXPECT_TRUE(boxes.texts.join("\n").contains("All selected cameras successfully exported"))
        << boxes.texts.join("\n").toStdString();
    EXPECT_EQ(view.background_top_color, qRgba(40, 60, 80, 255));
    EXPECT_EQ(view.background_bottom_color, qRgba(90, 70, 50, 255));
    EXPECT_FALSE(view.draw_splats);
    EXPECT_FALSE(view.hide_backfacing);

    // ReCap scans are refused: the folder the export made goes again; a folder that was there stays.
    boxes.texts.clear();
    const QString refused = dir.filePath("refused/");
    zk::ambrel::export_panoramas(survey, refused, 1, 1.0, {}, 1, options, camera, "Export 3D Panorama");
    EXPECT_TRUE(boxes.texts.join("\n").contains("No 3D panorama was exported")) << boxes.texts.join("\n").toStdString();
    EXPECT_FALSE(QFileInfo::exists(refused));
    EXPECT_EQ(view.background_top_color, qRgba(40, 60, 80, 255));
    const QString existing = dir.filePath("existing/");
    QDir().mkpath(existing);
    zk::ambrel::export_panoramas(survey, existing, 1, 1.0, {}, 1, options, camera, "Export 3D Panorama");
    EXPECT_TRUE(QFileInfo(existing).isDir());
}

// ReCap scans cannot be written: the export says so and writes nothing.
TEST_F(panorama_export_fixture, ReCapFormatIsReportedAsNotSupported)
{
    zk::io::ambrel_cameras_exporter::options options;
    const QString destination = dir.filePath("recap/");
    QDir().mkpath(destination);
    zk::io::ambrel_cameras_exporter exporter(survey, destination, 1, 1.0, {}, 1, options);
    exporter.process();
    EXPECT_EQ(exporter.status(), zk::io::ambrel_cameras_exporter::unsupported);
    EXPECT_TRUE(exporter.failures().join("\n").contains("not supported"));
    EXPECT_TRUE(QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// Streaming and single-shot panorama names: hundredths without leading zeros.
TEST(panorama_export_names, HundredthsHaveNoLeadingZero)
{
    using zk::io::ambrel_cameras_exporter;
    EXPECT_EQ(ambrel_cameras_exporter::camera_file_name("streaming_camera", 7, 12.0625, "e57"), "streaming_camera_7_12_6.e57");
    EXPECT_EQ(ambrel_cameras_exporter::camera_file_name("streaming_camera", 7, 12.25, "e57"), "streaming_camera_7_12_25.e57");
    EXPECT_EQ(ambrel_cameras_exporter::camera_file_name("single_shot_camera", 3, 12.5, "e57"), "single_shot_camera_3_12_50.e57");
}

} // namespace panorama_export_cases
