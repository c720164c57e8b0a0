// The survey colouriser on a generated room: a wall between the two ends of a walk, a camera stream
// written with the camera data writers whose frames carry one colour per octant, and the colours,
// camera ids and windows checked point by point against an independent projection (numpy).

#include "AmbrelPlugin.h"
#include "colorize/AmbrelColorizeSurveyAction.h"
#include "colorize/AmbrelSurveyColorizer.h"
#include "colorize/ambrel_frame_selection.h"
#include "colorize/ambrel_occupancy_plan.h"
#include "colorize/ColorizationFallbackDialog.h"
#include "colorize/ambrel_sphere_mapping.h"
#include "ambrel_test_support.h"

#include <dialog_driver.h>

#include <W5MainWindow/Controller.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/Trajectory.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <zk_test_support/log_capture.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

namespace acp = zk::ambrel_camera_processing;

constexpr double kColorizeStart = 1700000000.0;
constexpr double kColorizeEpoch = 1420066800.0;

// Camera axes in the walk's frame: x stays, y (up) is the walk's z, the camera looks along the walk's +y.
Eigen::Affine3d colorize_camera_to_imu()
{
    Eigen::Matrix3d r;
    r.col(0) = Eigen::Vector3d(1, 0, 0);
    r.col(1) = Eigen::Vector3d(0, 0, 1);
    r.col(2) = Eigen::Vector3d(0, -1, 0);
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = r;
    return m;
}

Eigen::Affine3d colorize_site_pose()
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.translate(Eigen::Vector3d(100.0, 200.0, 5.0));
    m.rotate(Eigen::AngleAxisd(30.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return m;
}

QJsonArray colorize_matrix_json(const Eigen::Affine3d& m)
{
    QJsonArray a;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            a.append(m.matrix()(r, c));
    return a;
}

struct colorize_frame
{
    double time; // seconds after the start of the stream
    Eigen::Vector3d position; // in the room
    double yawDegrees;
};

// A 360 x 180 panorama with one colour per octant (four quarters of azimuth, upper and lower half),
// its colours told apart by frame, and in frame 0 an opaque black band at the bottom: no data.
QImage colorize_octant_image(int frame, int width = 360, int height = 180)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const int quarter = col * 4 / width;
            const int half = row * 2 / height;
            image.setPixel(col, row, qRgb(30 + 50 * frame, 40 + 40 * quarter, 90 + 120 * half));
        }
    if (frame == 0)
        for (int row = height * 9 / 10; row < height; ++row)
            for (int col = 0; col < width; ++col)
                image.setPixel(col, row, qRgb(0, 0, 0));
    return image;
}

QByteArray colorize_png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct colorize_box
{
    Eigen::Vector3d lo, hi;
};

// The room: walls x = 0 and x = 10, y = 0 and y = 4 from 0.5 m to 2.5 m high, and a wall at x = 5
// from y = 0 to 2.5 whose two faces are 4 cm apart; points every 10 cm, normals into the room.
struct colorize_room
{
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
    std::vector<colorize_box> walls;
    colorize_box partition { { 4.98, 0.0, 0.0 }, { 5.02, 2.5, 3.0 } };

    colorize_room()
    {
        const auto add = [&](const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
            points.push_back(p.cast<float>());
            normals.push_back(n.cast<float>());
        };
        for (int iz = 0; iz <= 20; ++iz) {
            const double z = 0.5 + 0.1 * iz;
            for (int i = 0; i <= 40; ++i) {
                add({ 0.0, 0.1 * i, z }, { 1, 0, 0 });
                add({ 10.0, 0.1 * i, z }, { -1, 0, 0 });
            }
            for (int i = 1; i < 100; ++i) {
                add({ 0.1 * i, 0.0, z }, { 0, 1, 0 });
                add({ 0.1 * i, 4.0, z }, { 0, -1, 0 });
            }
            for (int i = 1; i <= 24; ++i) {
                add({ 4.98, 0.1 * i, z }, { -1, 0, 0 });
                add({ 5.02, 0.1 * i, z }, { 1, 0, 0 });
            }
        }
        walls = { { { 0, 0, 0.5 }, { 0, 4, 2.5 } }, { { 10, 0, 0.5 }, { 10, 4, 2.5 } },
            { { 0, 0, 0.5 }, { 10, 0, 2.5 } }, { { 0, 4, 0.5 }, { 10, 4, 2.5 } }, partition };
    }
};

QJsonArray colorize_box_json(const colorize_box& b)
{
    return QJsonArray { b.lo.x(), b.lo.y(), b.lo.z(), b.hi.x(), b.hi.y(), b.hi.z() };
}

// What the independent projection expects of one point.
struct colorize_expected
{
    int r = -1, g = -1, b = -1; // -1: the point keeps its fill
    int camera = -1;
    bool doubtful = false;
};

struct colorizer_fixture : ::testing::Test
{
    QTemporaryDir dir;
    Lum3Controller* controller = nullptr;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    colorize_room room;
    std::vector<double> deviceTimes;
    UnstructuredPointCloudItem* cloudItem = nullptr;

    // The walk from one end of the room to the other through the opening beside the wall.
    const std::vector<colorize_frame> walk { { 0.0, { 2.0, 1.0, 1.5 }, 0.0 }, { 0.5, { 4.0, 3.2, 1.6 }, 30.0 },
        { 1.0, { 6.0, 3.3, 1.5 }, 60.0 }, { 1.5, { 8.0, 3.5, 1.4 }, 90.0 } };

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
        controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
        if (!controller->mainWindow(0))
            controller->initAll();
        model = controller->workspaceManager()->projectHierarchy();
        ASSERT_TRUE(model->newProject(dir.filePath("site/site.lum")));
        zk_application::instance()->setCurrentProject(dir.filePath("site/site.lum"));
        QDir().mkpath(dir.filePath("site/PointClouds"));
        plugin = std::make_unique<AmbrelPlugin>();
        plugin->setWorkspaceManager(controller->workspaceManager());
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        cloudItem = addCloud("room");
        ASSERT_NE(cloudItem, nullptr);
    }
    void TearDown() override
    {
        plugin.reset();
        model->newProject(QString());
        zk_application::instance()->setCurrentProject(QString());
        ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
    }

    // The room as a cloud file of the project: times spread over the walk and a second or so around
    // it, some exactly on the middle between two frames; an RGB layer of its own.
    UnstructuredPointCloudItem* addCloud(const QString& name)
    {
        auto* cloud = new UnstructuredPointCloud();
        cloud->setName(name);
        const auto n = static_cast<std::uint32_t>(room.points.size());
        cloud->resize(n);
        std::copy_n(&room.points[0].x(), 3 * n, cloud->points());
        std::mt19937 random(5);
        const double device0 = kColorizeStart - kColorizeEpoch;
        std::uniform_real_distribution<double> spread(device0 - 0.6, device0 + 2.1);
        deviceTimes.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            deviceTimes[i] = i % 50 == 0 ? device0 + 0.25 + 0.5 * double((i / 50) % 3) : spread(random);
        auto* times = new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d"));
        times->allocateData(n);
        std::copy(deviceTimes.begin(), deviceTimes.end(), times->data<double>());
        cloud->addColor(times);
        auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
        normals->allocateData(n);
        std::copy_n(&room.normals[0].x(), 3 * n, static_cast<float*>(normals->readData()));
        cloud->addColor(normals);
        auto* rgb = new ColorType(layername::COLOR, QStringLiteral("3b"));
        rgb->allocateData(n);
        auto* bytes = static_cast<std::uint8_t*>(rgb->readData());
        for (std::uint32_t i = 0; i < 3 * n; ++i)
            bytes[i] = std::uint8_t(7 + i % 3);
        cloud->addColor(rgb);
        cloud->safeSetGlobalModelViewMatrix(colorize_site_pose());
        cloud->recompute_num_valid_points();
        cloud->computeBoundingBox();
        cloud->setFilePath(dir.filePath("site/PointClouds/" + name + ".rup"));
        if (!cloud->save(true)) {
            delete cloud;
            return nullptr;
        }
        return qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, survey));
    }

    // A trajectory through the frames below the cloud, with their stream written as the camera
    // import writes it.
    AmbrelTrajectoryItem* addWalk(const QString& name, const std::vector<int>& frames)
    {
        const QString data = dir.filePath(name + ".scamraw");
        const QString index = dir.filePath(name + ".scamrawIndex");
        acp::DataFileWriter dataWriter(data);
        acp::IdxFileWriter indexWriter(index);
        if (!dataWriter.open() || !indexWriter.open())
            return nullptr;
        std::vector<KeyPair> samples;
        for (const int f : frames) {
            const colorize_frame& frame = walk[std::size_t(f)];
            const double time = kColorizeStart + frame.time;
            const QByteArray payload = colorize_png(colorize_octant_image(f));
            const qint64 offset = dataWriter.appendFrame(time, 0.0, payload);
            if (offset <= 0 || !indexWriter.appendRecord({ time, payload.size(), offset }, 0.0))
                return nullptr;
            KeyPair k;
            k.position = frame.position;
            k.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(frame.yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
            k.time = time;
            samples.push_back(k);
        }
        dataWriter.close();
        indexWriter.close();
        auto* trajectory = new AmbrelTrajectory();
        trajectory->setName(name);
        trajectory->setTrajectory(std::unique_ptr<Trajectory>(Trajectory::computeTrajectory(samples)));
        trajectory->safeSetGlobalModelViewMatrix(colorize_site_pose());
        trajectory->setStreamingCamera(data, index, 0.0, colorize_camera_to_imu());
        trajectory->setFilename(dir.filePath(name + ".rtr"));
        if (!trajectory->save(true))
            return nullptr;
        return qobject_cast<AmbrelTrajectoryItem*>(model->addItem(trajectory, cloudItem));
    }

    // The projection script's answer for the frames of one walk.
    std::vector<colorize_expected> expected(
        const std::vector<int>& frames, const QString& method, int depth, bool occlusions)
    {
        QTemporaryDir folder;
        std::vector<colorize_expected> result;
        if (!folder.isValid())
            return result;
        QFile points(folder.filePath("points.f32"));
        QFile normals(folder.filePath("normals.f32"));
        QFile times(folder.filePath("times.f64"));
        if (!points.open(QIODevice::WriteOnly) || !normals.open(QIODevice::WriteOnly) || !times.open(QIODevice::WriteOnly))
            return result;
        points.write(reinterpret_cast<const char*>(room.points.data()), qint64(room.points.size() * 12));
        normals.write(reinterpret_cast<const char*>(room.normals.data()), qint64(room.normals.size() * 12));
        times.write(reinterpret_cast<const char*>(deviceTimes.data()), qint64(deviceTimes.size() * 8));
        points.close();
        normals.close();
        times.close();
        QJsonArray frameList;
        for (const int f : frames) {
            const colorize_frame& frame = walk[std::size_t(f)];
            const Eigen::Quaterniond q(Eigen::AngleAxisd(frame.yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
            const QString image = QStringLiteral("frame%1.png").arg(f);
            colorize_octant_image(f).save(folder.filePath(image));
            frameList.append(QJsonObject { { "time", kColorizeStart + frame.time },
                { "position", QJsonArray { frame.position.x(), frame.position.y(), frame.position.z() } },
                { "quaternion", QJsonArray { q.w(), q.x(), q.y(), q.z() } }, { "image", image } });
        }
        QJsonArray walls;
        for (const auto& w : room.walls)
            walls.append(colorize_box_json(w));
        const QJsonObject setup { { "method", method }, { "cloud_pose", colorize_matrix_json(colorize_site_pose()) },
            { "trajectory_pose", colorize_matrix_json(colorize_site_pose()) },
            { "cam_to_imu", colorize_matrix_json(colorize_camera_to_imu()) }, { "frames", frameList },
            { "limits", QJsonArray { -180.0, 180.0, 90.0, -90.0 } }, { "search_depth", depth }, { "walls", walls },
            { "occluders", occlusions ? QJsonArray { colorize_box_json(room.partition) } : QJsonArray {} } };
        QFile file(folder.filePath("setup.json"));
        if (!file.open(QIODevice::WriteOnly))
            return result;
        file.write(QJsonDocument(setup).toJson());
        file.close();
        QString output;
        const int rc = ambrel_test::run_script(QStringLiteral("colorize_check.py"), { folder.path() }, &output);
        EXPECT_EQ(rc, 0) << output.toStdString();
        for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList v = line.split(QLatin1Char(' '));
            if (v.size() != 5)
                continue;
            result.push_back({ v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt(), v[4] == QLatin1String("1") });
        }
        EXPECT_EQ(result.size(), room.points.size());
        return result;
    }

    // The cloud as the colouriser left its file.
    std::unique_ptr<UnstructuredPointCloud> readBack() const
    {
        std::unique_ptr<UnstructuredPointCloud> cloud(qobject_cast<UnstructuredPointCloud*>(
            ObjectFactory::instance()->createObject(dir.filePath("site/PointClouds/room.rup"))));
        if (cloud && !cloud->load())
            cloud.reset();
        return cloud;
    }

    std::unique_ptr<AmbrelSurveyColorizer> colorizer(int method, QVariant fallback, int depth, bool occlusions,
        bool sharpest = false, double step = 1.0)
    {
        return std::make_unique<AmbrelSurveyColorizer>(survey, QList<QVariant> { fallback }, method, sharpest, step,
            zk::utils::image_mask(), zk::utils::image_mask(), false, false, std::uint64_t(depth),
            layername::ambrel::RECOLORIZED, occlusions, 0.02, 0.05);
    }
};

// Runs the colouriser on a worker thread while this thread handles events, as the command does.
void colorize_on_worker(AmbrelSurveyColorizer& c)
{
    std::atomic<bool> done { false };
    std::thread worker([&] {
        c.run();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
}

} // namespace

TEST(SurveyColorizerSphereTest, OctantColoursOfFullAndPartialPanoramas)
{
    // One colour per octant of the panorama's own span: four quarters of its azimuths, upper and
    // lower half; a panorama over azimuths -90 .. 180 keeps its first quarter at -90 .. -22.5.
    struct Case
    {
        std::array<double, 4> limits;
        double azimuth; // degrees, 0 ahead (-z), positive towards +x
        double elevation;
        int quarter; // -1: outside
        int half;
    };
    const Case cases[] = {
        { { -180, 180, 90, -90 }, -135, 30, 0, 0 }, { { -180, 180, 90, -90 }, -45, -30, 1, 1 },
        { { -180, 180, 90, -90 }, 45, 10, 2, 0 }, { { -180, 180, 90, -90 }, 170, -80, 3, 1 },
        { { -90, 180, 90, -90 }, -60, 20, 0, 0 }, { { -90, 180, 90, -90 }, 0, -20, 1, 1 },
        { { -90, 180, 90, -90 }, 80, 45, 2, 0 }, { { -90, 180, 90, -90 }, 150, -45, 3, 1 },
        { { -90, 180, 90, -90 }, -120, 0, -1, 0 }, // before the panorama's start
        { { -180, 180, 60, -60 }, 10, 75, -1, 0 }, // above its top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limits " << c.limits[0] << ".." << c.limits[1] << ", azimuth " << c.azimuth
                                        << ", elevation " << c.elevation);
        zk::ambrel::colorize_camera camera;
        camera.limits = c.limits;
        camera.image = colorize_octant_image(1, 400, 200).convertToFormat(QImage::Format_ARGB32);
        const double a = c.azimuth * M_PI / 180.0;
        const double e = c.elevation * M_PI / 180.0;
        const Eigen::Vector3d local(std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a));
        const auto colour = zk::ambrel::sphere_image_colour(camera, 3.0 * local);
        if (c.quarter < 0) {
            EXPECT_FALSE(colour.has_value());
            continue;
        }
        ASSERT_TRUE(colour.has_value());
        EXPECT_EQ(int((*colour)[1]), 40 + 40 * c.quarter);
        EXPECT_EQ(int((*colour)[2]), 90 + 120 * c.half);
    }
    // Only an opaque black pixel means no data; a transparent black one still gives its colour; the
    // camera's own centre has no direction.
    zk::ambrel::colorize_camera camera;
    camera.image = QImage(8, 4, QImage::Format_ARGB32);
    camera.image.fill(0xFF000000u);
    EXPECT_FALSE(zk::ambrel::sphere_image_colour(camera, { 0, 0, -1 }).has_value());
    camera.image.fill(0x80000000u);
    const auto transparent = zk::ambrel::sphere_image_colour(camera, { 0, 0, -1 });
    ASSERT_TRUE(transparent.has_value());
    EXPECT_EQ((*transparent)[0] + (*transparent)[1] + (*transparent)[2], 0);
    EXPECT_FALSE(zk::ambrel::sphere_image_colour(camera, { 0, 0, 0 }).has_value());
}

TEST(SurveyColorizerFramesTest, ThinningByWalkedDistanceAndSharpestFrameNearEach)
{
    // A straight walk along x at 1 m/s from t = 10 s: the walked distance is t - 10.
    std::vector<KeyPair> samples;
    for (int i = 0; i <= 10; ++i) {
        KeyPair k;
        k.position = Eigen::Vector3d(i, 0, 0);
        k.time = 10.0 + i;
        samples.push_back(k);
    }
    const std::unique_ptr<Trajectory> walk(Trajectory::computeTrajectory(samples));
    struct Thinning
    {
        const char* what;
        std::vector<double> times;
        double step;
        std::vector<int> kept;
    };
    const Thinning thinning[] = {
        { "a step of walked distance", { 10, 10.5, 11.01, 12.02, 12.5, 13.9, 14.0 }, 1.0, { 0, 2, 3, 5 } },
        { "a frame whose distance went back", { 10, 13, 11.5, 14.01 }, 1.0, { 0, 1, 3 } },
        { "a step longer than the walk", { 10, 15, 20 }, 100.0, { 0 } },
        { "no frames", {}, 1.0, {} },
    };
    for (const Thinning& c : thinning) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zk::ambrel::thin_frames_by_distance(c.times, &walk->getPosSpline(), c.step), c.kept);
    }

    const std::vector<Eigen::Vector3f> positions { { 0, 0, 0 }, { 0.4f, 0, 0 }, { 0.8f, 0, 0 }, { 1.2f, 0, 0 },
        { 2.0f, 0, 0 }, { 2.2f, 0, 0 } };
    const std::vector<double> scores { 1, 5, 3, 9, 2, 2 };
    struct Sharpest
    {
        const char* what;
        std::vector<int> kept;
        double step; // frames within step / 2 are candidates
        std::vector<int> chosen;
    };
    const Sharpest sharpest[] = {
        { "the best score within half a step", { 0, 4 }, 2.0, { 1, 3 } },
        { "two records on one frame", { 1, 2 }, 2.0, { 3, 3 } },
        { "equal scores keep the nearest", { 5 }, 0.5, { 5 } },
        { "alone within its radius", { 0 }, 0.2, { 0 } },
    };
    for (const Sharpest& c : sharpest) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zk::ambrel::sharpest_frames_near(c.kept, positions, scores, c.step), c.chosen);
    }
}

TEST_F(colorizer_fixture, ProximityGivesEachPointTheNearestCameraThatSeesIt)
{
    // The two ends of the walk, one on each side of the wall.
    const std::vector<int> frames { 0, 3 };
    ASSERT_NE(addWalk("walk", frames), nullptr);
    struct Case
    {
        int depth;
        bool occlusions;
    };
    std::vector<std::vector<std::int32_t>> chosen;
    for (const Case c : { Case { 4, true }, Case { 2, true }, Case { 4, false } }) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", occlusions " << c.occlusions);
        const auto expected = this->expected(frames, QStringLiteral("proximity"), c.depth, c.occlusions);
        ASSERT_EQ(expected.size(), room.points.size());
        auto run = colorizer(1, QVariant(0), c.depth, c.occlusions);
        colorize_on_worker(*run);
        ASSERT_EQ(run->colouredClouds(), QList<UnstructuredPointCloudItem*> { cloudItem });
        const auto cloud = readBack();
        ASSERT_NE(cloud, nullptr);
        ColorType* colours = cloud->findColor(layername::ambrel::RECOLORIZED);
        ColorType* closest = cloud->findColor(layername::ambrel::CLOSEST_CAM);
        ASSERT_NE(colours, nullptr);
        ASSERT_NE(closest, nullptr);
        const auto* rgb = static_cast<const std::uint8_t*>(colours->readData());
        const auto* ids = closest->data<std::int32_t>();
        ASSERT_NE(rgb, nullptr);
        int compared = 0, mismatches = 0, notNearest = 0, coloured = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const colorize_expected& e = expected[i];
            if (e.doubtful)
                continue;
            ++compared;
            const int r = e.r < 0 ? 0 : e.r, g = e.g < 0 ? 0 : e.g, b = e.b < 0 ? 0 : e.b;
            const bool same = ids[i] == e.camera && rgb[3 * i] == r && rgb[3 * i + 1] == g && rgb[3 * i + 2] == b;
            if (!same && ++mismatches <= 5)
                ADD_FAILURE() << "point " << i << " (" << room.points[i].transpose() << "): camera " << ids[i]
                              << " colour " << int(rgb[3 * i]) << ' ' << int(rgb[3 * i + 1]) << ' ' << int(rgb[3 * i + 2])
                              << ", expected camera " << e.camera << " colour " << r << ' ' << g << ' ' << b;
            coloured += e.r >= 0;
            // The nearest camera in the room's frame.
            const auto distance2 = [&](int k) {
                return (walk[std::size_t(frames[std::size_t(k)])].position.cast<float>() - room.points[i]).squaredNorm();
            };
            const int nearest = distance2(1) < distance2(0) ? 1 : 0;
            notNearest += e.camera >= 0 && e.camera != nearest;
        }
        EXPECT_EQ(mismatches, 0) << "of " << compared;
        EXPECT_GT(compared, int(room.points.size()) / 2);
        EXPECT_GT(coloured, compared / 2);
        // Points that face away from the nearest camera, or that the wall hides from it, take the other.
        EXPECT_GT(notNearest, 100);
        EXPECT_EQ(closest->getMinValue(), 0);
        EXPECT_EQ(closest->getMaxValue(), 1);
        chosen.emplace_back(ids, ids + room.points.size());
    }
    // The wall hides points from cameras that face them: without the occlusion filter they take
    // another camera.
    ASSERT_EQ(chosen.size(), 3u);
    int hidden = 0;
    for (std::size_t i = 0; i < room.points.size(); ++i)
        hidden += chosen[0][i] != chosen[2][i];
    EXPECT_GT(hidden, 30); // the side wall just behind the partition, seen from the far end only
}

TEST_F(colorizer_fixture, TimestampsGiveEachPointTheFrameWhoseWindowHoldsItsTime)
{
    const std::vector<int> frames { 0, 1, 2, 3 };
    ASSERT_NE(addWalk("walk", frames), nullptr);
    const auto expected = this->expected(frames, QStringLiteral("time"), 4, false);
    ASSERT_EQ(expected.size(), room.points.size());
    auto run = colorizer(0, QVariant(layername::COLOR), 4, false);
    colorize_on_worker(*run);
    const auto cloud = readBack();
    ASSERT_NE(cloud, nullptr);
    ColorType* colours = cloud->findColor(layername::ambrel::RECOLORIZED);
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(cloud->findColor(layername::ambrel::CLOSEST_CAM), nullptr);
    const auto* rgb = static_cast<const std::uint8_t*>(colours->readData());
    int compared = 0, mismatches = 0, onBoundary = 0, filled = 0;
    const double device0 = kColorizeStart - kColorizeEpoch;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const colorize_expected& e = expected[i];
        if (e.doubtful)
            continue;
        ++compared;
        // Uncoloured points keep the colours of the cloud's own RGB layer.
        const int fill[3] = { 7 + int((3 * i) % 3), 7 + int((3 * i + 1) % 3), 7 + int((3 * i + 2) % 3) };
        const int want[3] = { e.r < 0 ? fill[0] : e.r, e.g < 0 ? fill[1] : e.g, e.b < 0 ? fill[2] : e.b };
        filled += e.r < 0;
        const bool same = rgb[3 * i] == want[0] && rgb[3 * i + 1] == want[1] && rgb[3 * i + 2] == want[2];
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << "point " << i << " time " << std::setprecision(17) << deviceTimes[i] - device0 << ": "
                          << int(rgb[3 * i]) << ' ' << int(rgb[3 * i + 1]) << ' ' << int(rgb[3 * i + 2])
                          << ", expected " << want[0] << ' ' << want[1] << ' ' << want[2] << " of frame " << e.camera;
        // A time on the middle between two frames belongs to the later one alone.
        if (i % 50 == 0 && e.r >= 0) {
            ++onBoundary;
            EXPECT_EQ(e.camera, int((i / 50) % 3) + 1) << i;
            EXPECT_EQ(int(rgb[3 * i]), 30 + 50 * e.camera) << i;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << compared;
    EXPECT_GT(compared, int(room.points.size()) * 3 / 4);
    EXPECT_GT(filled, 100); // times before the first window and after the last one
    EXPECT_GT(onBoundary, 10);

    // With the sharpest frames and a step longer than the walk one frame is left: its window is its own
    // time alone (no spacing to average), which no point has, so every point keeps its fill.
    auto sharpest = colorizer(0, QVariant(layername::COLOR), 4, false, true, 100.0);
    colorize_on_worker(*sharpest);
    ASSERT_EQ(sharpest->colouredClouds().size(), 1);
    const auto again = readBack();
    ASSERT_NE(again, nullptr);
    const auto* kept = static_cast<const std::uint8_t*>(again->findColor(layername::ambrel::RECOLORIZED)->readData());
    ASSERT_NE(kept, nullptr);
    int changed = 0;
    for (std::size_t i = 0; i < 3 * room.points.size(); ++i)
        changed += kept[i] != std::uint8_t(7 + i % 3);
    EXPECT_EQ(changed, 0);
}

TEST_F(colorizer_fixture, ACloudOnShowIsShownAgainInItsNewColours)
{
    ASSERT_NE(addWalk("walk", { 0, 1, 2, 3 }), nullptr);
    // Shown: loaded and checked before, loaded again after with the new layer current. Hidden: left
    // unloaded, its memory given back.
    for (const bool shown : { true, false }) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        cloudItem->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
        if (cloudItem->getUpc()->getStatus() != Model::Loaded)
            ASSERT_TRUE(cloudItem->load());
        ASSERT_EQ(cloudItem->isLoadedAndChecked(), shown);
        auto run = colorizer(0, QVariant(0), 4, false);
        colorize_on_worker(*run);
        ASSERT_EQ(run->colouredClouds(), QList<UnstructuredPointCloudItem*> { cloudItem });
        UnstructuredPointCloud* upc = cloudItem->getUpc();
        ASSERT_EQ(upc->getStatus() == Model::Loaded, shown);
        if (!shown)
            continue;
        EXPECT_EQ(upc->points() != nullptr, true);
        ColorType* current = cloudItem->getCurrentColorType();
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->getColorName(), layername::ambrel::RECOLORIZED);
        const auto file = readBack();
        ASSERT_NE(file, nullptr);
        const void* onDisk = file->findColor(layername::ambrel::RECOLORIZED)->readData();
        ASSERT_NE(current->readData(), nullptr);
        EXPECT_EQ(std::memcmp(current->readData(), onDisk, 3 * std::size_t(upc->getNumPoints())), 0);
        EXPECT_FALSE(upc->isModified());
    }
}

TEST_F(colorizer_fixture, LaterTrajectoryNamesOnlyThePointsItColoured)
{
    // Two walks below one cloud, each with its own stream: the first with the two frames at the
    // wall's left end, the second with the two at its right end.
    ASSERT_NE(addWalk("first", { 0, 1 }), nullptr);
    ASSERT_NE(addWalk("second", { 2, 3 }), nullptr);
    // The walks are coloured in the cloud item's child order; the later one wins where both colour.
    const auto walks = cloudItem->findChildren<AmbrelTrajectoryItem*>();
    ASSERT_EQ(walks.size(), 2);
    const bool firstIsEarlier = walks.front()->name() == QStringLiteral("first");
    const auto first = expected(firstIsEarlier ? std::vector<int> { 0, 1 } : std::vector<int> { 2, 3 },
        QStringLiteral("proximity"), 4, true);
    const auto second = expected(firstIsEarlier ? std::vector<int> { 2, 3 } : std::vector<int> { 0, 1 },
        QStringLiteral("proximity"), 4, true);
    ASSERT_EQ(first.size(), room.points.size());
    ASSERT_EQ(second.size(), room.points.size());
    auto run = colorizer(1, QVariant(0), 4, true);
    colorize_on_worker(*run);
    const auto cloud = readBack();
    ASSERT_NE(cloud, nullptr);
    ColorType* colours = cloud->findColor(layername::ambrel::RECOLORIZED);
    ColorType* closest = cloud->findColor(layername::ambrel::CLOSEST_CAM);
    ASSERT_NE(colours, nullptr);
    ASSERT_NE(closest, nullptr);
    const auto* rgb = static_cast<const std::uint8_t*>(colours->readData());
    const auto* ids = closest->data<std::int32_t>();
    int compared = 0, mismatches = 0, keptFromFirst = 0;
    for (std::size_t i = 0; i < room.points.size(); ++i) {
        if (first[i].doubtful || second[i].doubtful)
            continue;
        ++compared;
        const colorize_expected& colourFrom = second[i].r >= 0 ? second[i] : first[i];
        const int want[3] = { std::max(0, colourFrom.r), std::max(0, colourFrom.g), std::max(0, colourFrom.b) };
        const int id = second[i].camera >= 0 ? second[i].camera : first[i].camera;
        keptFromFirst += second[i].camera < 0 && first[i].camera >= 0;
        if ((ids[i] != id || rgb[3 * i] != want[0] || rgb[3 * i + 1] != want[1] || rgb[3 * i + 2] != want[2])
            && ++mismatches <= 5)
            ADD_FAILURE() << "point " << i << ": camera " << ids[i] << " colour " << int(rgb[3 * i]) << ", expected camera "
                          << id << " colour " << want[0];
    }
    EXPECT_EQ(mismatches, 0) << "of " << compared;
    EXPECT_GT(compared, int(room.points.size()) / 2);
    EXPECT_GT(keptFromFirst, 100);
    EXPECT_EQ(closest->getMinValue(), 0);
    EXPECT_EQ(closest->getMaxValue(), 1);
}

TEST_F(colorizer_fixture, CancelSkipAndRefusingMasksWriteNoColouring)
{
    ASSERT_NE(addWalk("walk", { 0, 1, 2, 3 }), nullptr);
    const QString file = dir.filePath("site/PointClouds/room.rup");
    const QByteArray before = ambrel_test::read_file(file);
    ASSERT_FALSE(before.isEmpty());
    struct Case
    {
        const char* what;
        QList<QVariant> fallbacks;
        const char* cancelAt; // the step text at which the user cancels, or null
    };
    const Case cases[] = {
        { "cancel while finding the closest cameras", { QVariant(0) }, "Finding closest camera for every 3D point..." },
        { "cancel while colouring", { QVariant(0) }, "Colorizing cloud %1 of %2 with streaming camera..." },
        { "cancel while voxelising", { QVariant(0) }, "Voxelizing pointcloud..." },
        { "skipped cloud", { QVariant(1) }, nullptr },
        { "no choice for the cloud", {}, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmbrelSurveyColorizer run(survey, c.fallbacks, 1, false, 1.0, zk::utils::image_mask(), zk::utils::image_mask(),
            false, false, 4, layername::ambrel::RECOLORIZED, true, 0.02, 0.05);
        bool reached = false;
        if (c.cancelAt) {
            const QString step = QString::fromLatin1(c.cancelAt).section(QLatin1Char('%'), 0, 0);
            QObject::connect(&run, &AmbrelSurveyColorizer::message, &run, [&run, &reached, step](const QString& text) {
                if (text.startsWith(step)) {
                    reached = true;
                    run.cancel();
                }
            }, Qt::DirectConnection);
        }
        colorize_on_worker(run);
        EXPECT_EQ(reached, c.cancelAt != nullptr);
        EXPECT_TRUE(run.colouredClouds().isEmpty());
        EXPECT_EQ(ambrel_test::read_file(file), before);
        const auto cloud = readBack();
        ASSERT_NE(cloud, nullptr);
        EXPECT_EQ(cloud->findColor(layername::ambrel::RECOLORIZED), nullptr);
        EXPECT_EQ(cloud->findColor(layername::ambrel::CLOSEST_CAM), nullptr);
        EXPECT_EQ(cloudItem->getUpc()->findColor(layername::ambrel::RECOLORIZED), nullptr);
    }

    // A streaming mask that excludes everything: no camera qualifies, every point keeps its fill.
    zk::utils::image_mask all(360, 180);
    all.fill(255);
    AmbrelSurveyColorizer masked(survey, { QVariant(0) }, 1, false, 1.0, zk::utils::image_mask(), all, false, true, 4,
        layername::ambrel::RECOLORIZED, false, 0.02, 0.05);
    colorize_on_worker(masked);
    ASSERT_EQ(masked.colouredClouds().size(), 1);
    const auto cloud = readBack();
    ASSERT_NE(cloud, nullptr);
    ColorType* closest = cloud->findColor(layername::ambrel::CLOSEST_CAM);
    ColorType* colours = cloud->findColor(layername::ambrel::RECOLORIZED);
    ASSERT_NE(closest, nullptr);
    ASSERT_NE(colours, nullptr);
    const auto* ids = closest->data<std::int32_t>();
    const auto* rgb = static_cast<const std::uint8_t*>(colours->readData());
    EXPECT_TRUE(std::all_of(ids, ids + room.points.size(), [](std::int32_t v) { return v == -1; }));
    EXPECT_TRUE(std::all_of(rgb, rgb + 3 * room.points.size(), [](std::uint8_t v) { return v == 0; }));
}

TEST_F(colorizer_fixture, CommandColoursTheSelectedSurveyAfterItsOptionsAndKeepsUnsavedEdits)
{
    ASSERT_NE(addWalk("walk", { 0, 3 }), nullptr);
    zk::WorkspaceManager* manager = controller->workspaceManager();
    plugin->initCommands(manager);
    auto* command
        = qobject_cast<AmbrelColorizeSurveyAction*>(manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.colorize.survey")));
    ASSERT_NE(command, nullptr);
    model->setItemSelection(QList<TreeItem*> { survey });
    ASSERT_TRUE(command->isSelectionValid());

    // Cancelling the options colours nothing and makes no progress dialog.
    zkw_test::when_modal_shows<ColorizationFallbackDialog>([](ColorizationFallbackDialog* d) { d->reject(); });
    command->run();
    EXPECT_EQ(command->progressDialog(), nullptr);
    EXPECT_EQ(readBack()->findColor(layername::ambrel::RECOLORIZED), nullptr);

    // An edit of the cloud not yet saved: the user is asked and saves it before the colouring.
    UnstructuredPointCloud* upc = cloudItem->getUpc();
    ASSERT_TRUE(upc->load());
    upc->points()[0] = 0.25f;
    upc->setModifiedBinaries();
    QString asked;
    zkw_test::when_modal_shows<ColorizationFallbackDialog>([&](ColorizationFallbackDialog* d) {
        QTest::mouseClick(zkw_test::named_child<QRadioButton>(*d, "proxRadioButton"), Qt::LeftButton);
        zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
            asked = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QStringLiteral("Yes"))
                    QTest::mouseClick(b, Qt::LeftButton);
        });
        QTest::mouseClick(zkw_test::named_child<QDialogButtonBox>(*d, "buttonBox")->button(QDialogButtonBox::Ok),
            Qt::LeftButton);
    });
    // The progress window keeps one size while it is shown, whatever step it names: its Cancel
    // button stays under the user's pointer.
    struct progress_sizes : QObject
    {
        std::set<std::pair<int, int>> sizes;
        QStringList labels;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* dialog = qobject_cast<QProgressDialog*>(watched);
            if (dialog && dialog->isVisible() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
                sizes.emplace(dialog->width(), dialog->height());
            if (dialog && dialog->isVisible() && event->type() == QEvent::Resize)
                if (auto* label = dialog->findChild<QLabel*>(); label && !labels.contains(label->text()))
                    labels << label->text();
            return false;
        }
    } recorder;
    qApp->installEventFilter(&recorder);
    command->run();
    qApp->removeEventFilter(&recorder);
    EXPECT_EQ(recorder.sizes.size(), 1u) << recorder.labels.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("is modified"))) << asked.toStdString();
    QProgressDialog* progress = command->progressDialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_FALSE(survey->isLocked());
    auto cloud = readBack();
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->points()[0], 0.25f);
    ColorType* closest = cloud->findColor(layername::ambrel::CLOSEST_CAM);
    ASSERT_NE(closest, nullptr);
    ASSERT_NE(cloud->findColor(layername::ambrel::RECOLORIZED), nullptr);
    const auto* ids = closest->data<std::int32_t>();
    EXPECT_GT(std::count_if(ids, ids + room.points.size(), [](std::int32_t v) { return v >= 0; }), 1000);

    // A second colouring reuses the hidden progress dialog.
    zkw_test::when_modal_shows<ColorizationFallbackDialog>([](ColorizationFallbackDialog* d) { d->accept(); });
    command->run();
    EXPECT_EQ(command->progressDialog(), progress);
    EXPECT_FALSE(progress->isVisible());
}

namespace {

// Distinct voxels and 8 x 8 x 8 blocks of the points at that edge, counted with sets.
std::pair<std::size_t, std::size_t> occupied(const std::vector<Eigen::Vector3f>& points, double voxel)
{
    std::set<std::array<double, 3>> voxels, blocks;
    for (const Eigen::Vector3f& p : points) {
        if (!p.allFinite())
            continue;
        std::array<double, 3> v {}, b {};
        for (int a = 0; a < 3; ++a) {
            v[std::size_t(a)] = std::floor(double(p[a]) / voxel + 0.5);
            b[std::size_t(a)] = std::floor(v[std::size_t(a)] / 8.0);
        }
        voxels.insert(v);
        blocks.insert(b);
    }
    return { voxels.size(), blocks.size() };
}

// Points scattered over a square of that side around the origin, at least 60 m from it, heights 0 to
// 3 m, normals pointing away from the origin.
void scatter(std::vector<Eigen::Vector3f>& points, std::vector<Eigen::Vector3f>& normals, std::size_t count,
    float side, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> across(-side / 2, side / 2), height(0.0f, 3.0f);
    while (count > 0) {
        const Eigen::Vector3f p(across(random), across(random), height(random));
        if (p.head<2>().norm() < 60.0f)
            continue;
        points.push_back(p);
        normals.push_back(Eigen::Vector3f(p.x(), p.y(), 0).normalized());
        --count;
    }
}

long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::char_traits<char>::length(key)));
    return -1;
}

} // namespace

TEST(OccupancyPlanTest, CountsTheOccupiedBlocksAndCoarsensOnlyAboveTheBudget)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* what;
        std::vector<Eigen::Vector3f> points;
        std::uint64_t budget;
        bool coarsened;
    };
    std::vector<Case> cases;
    {
        Case wall { "a wall patch, points 2 mm apart", {}, zk::ambrel::occupancy_budget(2500), false };
        for (int i = 0; i < 50; ++i)
            for (int j = 0; j < 50; ++j)
                wall.points.emplace_back(0.3007f, 0.1003f + 0.002f * i, 0.2001f + 0.002f * j);
        cases.push_back(wall);
        Case origin { "points on both sides of the origin", {}, zk::ambrel::occupancy_budget(1000), false };
        for (int i = 0; i < 1000; ++i)
            origin.points.emplace_back(-0.5013f + 0.001f * i, 0.0301f - 0.0007f * i, -0.07f + 0.0003f * i);
        cases.push_back(origin);
        std::vector<Eigen::Vector3f> normals;
        Case far { "points scattered over 20 km, 1 MiB allowed", {}, 1u << 20, true };
        scatter(far.points, normals, 1000, 20000.0f, 7);
        cases.push_back(far);
        Case odd { "non-finite points occupy nothing", { { 1.0f, 2.0f, 3.0f }, { float(nan), 0.0f, 0.0f },
            { 0.0f, std::numeric_limits<float>::infinity(), 0.0f }, { 1.0f, 2.0f, 3.001f }, { 5.0f, 5.0f, 5.0f } },
            zk::ambrel::occupancy_budget(5), false };
        cases.push_back(odd);
        Case huge { "coordinates beyond the grid's index range", { { 1e10f, 0.0f, 0.0f }, { -1e10f, 3.0f, 0.0f } },
            zk::ambrel::occupancy_budget(2), true };
        cases.push_back(huge);
        cases.push_back({ "no points", {}, zk::ambrel::occupancy_budget(0), false });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto n = std::uint32_t(c.points.size());
        std::uint32_t calls = 0;
        const zk::ambrel::occupancy_plan plan = zk::ambrel::plan_occupancy(
            n ? &c.points[0].x() : nullptr, n, 0.005, c.budget, [&](std::uint32_t i) { return i == ++calls; });
        EXPECT_FALSE(plan.cancelled);
        EXPECT_EQ(calls, n);
        EXPECT_EQ(plan.coarsened(), c.coarsened);
        EXPECT_LE(plan.bytes, c.budget);
        // Coarsening doubles the edge, no further than needed.
        const double steps = std::log2(plan.voxel / 0.005);
        EXPECT_NEAR(steps, std::round(steps), 1e-9);
        if (plan.coarsened())
            EXPECT_EQ(zk::ambrel::plan_occupancy(&c.points[0].x(), n, plan.voxel / 2, c.budget).voxel, plan.voxel);
        const auto [voxels, blocks] = occupied(c.points, plan.voxel);
        EXPECT_EQ(plan.voxels, voxels);
        ASSERT_EQ(plan.leaves.size(), blocks);
        for (const auto& origin : plan.leaves)
            for (const std::int32_t v : origin)
                EXPECT_EQ(v % 8, 0);
    }

    // Far from each other, every point costs the same.
    std::vector<Eigen::Vector3f> points, normals;
    scatter(points, normals, 4000, 100000.0f, 9);
    const auto half = zk::ambrel::plan_occupancy(&points[0].x(), 2000, 0.005, ~0ull);
    const auto all = zk::ambrel::plan_occupancy(&points[0].x(), 4000, 0.005, ~0ull);
    EXPECT_FALSE(all.coarsened());
    EXPECT_NEAR(double(all.bytes) / double(half.bytes), 2.0, 0.05);

    // Cancelled at the fifth point: no further point is looked at.
    std::uint32_t seen = 0;
    const auto cancelled = zk::ambrel::plan_occupancy(&points[0].x(), 4000, 0.005, ~0ull, [&](std::uint32_t) {
        return ++seen < 5;
    });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(seen, 5u);
}

TEST_F(colorizer_fixture, SpreadCloudsColourWithABoundedOccupancyGrid)
{
    const std::vector<int> frames { 0, 3 };
    const std::size_t roomPoints = room.points.size();
    // Scattered points each take internal nodes of their own: 2 000 over 4 km took 850 MiB.
    struct Case
    {
        const char* what;
        std::size_t scattered;
        float side;
        bool coarsened;
    };
    const Case cases[] = { { "the room and 2 000 points over 400 m", 2000, 400.0f, false },
        { "the room and 2 000 points over 4 km", 2000, 4000.0f, true },
        { "the room and 60 000 points over 100 km", 60000, 100000.0f, true } };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        room.points.resize(roomPoints);
        room.normals.resize(roomPoints);
        scatter(room.points, room.normals, c.scattered, c.side, 11);
        const QString name = QStringLiteral("spread%1").arg(++index);
        UnstructuredPointCloudItem* item = addCloud(name);
        ASSERT_NE(item, nullptr);
        item->unload();
        cloudItem = item;
        ASSERT_NE(addWalk(name + "walk", frames), nullptr);
        QList<QVariant> fallbacks;
        for (int k = 0; k < index; ++k)
            fallbacks.append(QVariant(1));
        fallbacks.append(QVariant(0));
        AmbrelSurveyColorizer run(survey, fallbacks, 1, false, 1.0, zk::utils::image_mask(), zk::utils::image_mask(),
            false, false, 4, layername::ambrel::RECOLORIZED, true, 0.02, 0.05);
        QStringList messages;
        QObject::connect(&run, &AmbrelSurveyColorizer::message, [&](const QString& m) { messages.append(m); });
        zk::test_support::log_capture log;
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        colorize_on_worker(run);
        const long rise = status_kib("VmHWM:") - before;
        EXPECT_LT(rise, 448 << 10) << "KiB";
        ASSERT_EQ(run.colouredClouds(), QList<UnstructuredPointCloudItem*> { item });
        const bool warned = !log.containing("would take more than 384 MiB at 0.02 m voxels").empty();
        const bool noted = std::any_of(messages.begin(), messages.end(),
            [](const QString& m) { return m.endsWith(QLatin1String(" mm voxels instead of 20 mm to bound its memory...")); });
        EXPECT_EQ(warned, c.coarsened);
        EXPECT_EQ(noted, c.coarsened);
        if (c.coarsened)
            continue;
        // Where the grid fits, the room's points take the cameras and colours of the room alone.
        const auto expected = this->expected(frames, QStringLiteral("proximity"), 4, true);
        ASSERT_EQ(expected.size(), room.points.size());
        std::unique_ptr<UnstructuredPointCloud> cloud(qobject_cast<UnstructuredPointCloud*>(
            ObjectFactory::instance()->createObject(dir.filePath("site/PointClouds/" + name + ".rup"))));
        ASSERT_TRUE(cloud && cloud->load());
        ColorType* colours = cloud->findColor(layername::ambrel::RECOLORIZED);
        ColorType* closest = cloud->findColor(layername::ambrel::CLOSEST_CAM);
        ASSERT_TRUE(colours && closest);
        const auto* rgb = static_cast<const std::uint8_t*>(colours->readData());
        const auto* ids = closest->data<std::int32_t>();
        int mismatches = 0, compared = 0, farColoured = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const colorize_expected& e = expected[i];
            if (i >= roomPoints)
                farColoured += ids[i] >= 0;
            if (e.doubtful)
                continue;
            ++compared;
            const bool same = ids[i] == e.camera && rgb[3 * i] == std::max(0, e.r) && rgb[3 * i + 1] == std::max(0, e.g)
                && rgb[3 * i + 2] == std::max(0, e.b);
            mismatches += !same;
        }
        EXPECT_EQ(mismatches, 0) << "of " << compared;
        EXPECT_GT(compared, int(roomPoints) / 2);
        EXPECT_EQ(farColoured, 0); // they face away from every camera
    }
}
