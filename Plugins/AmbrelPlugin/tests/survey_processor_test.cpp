#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_survey_processor.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using zk::utils::logging::log_level;

// Device seconds 0 are this Unix time.
constexpr double kDeviceEpoch = 1420066800.0;

// The scanner walks along x from 0 to 10 m at 2 m height in 10 s, at device seconds 100 to 110.
Eigen::Vector3d scanner_at(double deviceSeconds)
{
    return { deviceSeconds - 100.0, 0.0, 2.0 };
}

struct cloud_spec
{
    bool timestamps = true;
    bool colour = true;
    bool reflectance = true;
    bool voxCount = true;
    // The cloud's global pose: its local points are placed by it.
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
};

// A floor at z = 0 and a ceiling at z = 4 (global), below and above the scanner, seen at the time the
// scanner passed over each point; every fifth point black.
UnstructuredPointCloud* make_rooms(const QString& path, const cloud_spec& spec, int side = 40)
{
    auto* cloud = new UnstructuredPointCloud();
    cloud->setName(QFileInfo(path).baseName());
    const int n = 2 * side * side;
    cloud->resize(std::uint32_t(n));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    std::vector<double> times(static_cast<std::size_t>(n));
    const Eigen::Affine3d toLocal = spec.pose.inverse();
    for (int i = 0; i < n; ++i) {
        const int k = i % (side * side);
        const double x = 10.0 * (k % side) / (side - 1);
        const double y = -1.0 + 2.0 * (k / side) / (side - 1);
        const double z = (i < side * side ? 0.0 : 4.0) + jitter(random);
        const Eigen::Vector3d local = toLocal * Eigen::Vector3d(x, y, z);
        for (int c = 0; c < 3; ++c)
            cloud->points()[3 * i + c] = float(local[c]);
        times[std::size_t(i)] = 100.0 + x;
    }
    if (spec.timestamps) {
        auto* layer = new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d"));
        layer->allocateData(std::uint32_t(n));
        std::copy(times.begin(), times.end(), layer->data<double>());
        cloud->addColor(layer);
    }
    if (spec.colour) {
        auto* layer = new ColorType(layername::COLOR, QStringLiteral("3b"));
        layer->allocateData(std::uint32_t(n));
        auto* rgb = static_cast<std::uint8_t*>(layer->readData());
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[3 * i + c] = i % 5 == 0 ? 0 : std::uint8_t(50 + c);
        cloud->addColor(layer);
    }
    if (spec.reflectance) {
        auto* layer = new ColorType(layername::REFLECTANCE, QStringLiteral("1f"));
        layer->allocateData(std::uint32_t(n));
        for (int i = 0; i < n; ++i)
            layer->data<float>()[i] = float(i % 100) / 100.0f;
        cloud->addColor(layer);
    }
    if (spec.voxCount) {
        auto* layer = new ColorType(layername::ambrel::VOX_COUNT, QStringLiteral("1i"));
        layer->allocateData(std::uint32_t(n));
        cloud->addColor(layer);
    }
    cloud->safeSetGlobalModelViewMatrix(spec.pose);
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    cloud->setFilePath(path);
    if (!cloud->save(true)) {
        delete cloud;
        return nullptr;
    }
    return cloud;
}

// The cloud as the job left its file.
std::unique_ptr<UnstructuredPointCloud> read_back(const QString& path)
{
    std::unique_ptr<UnstructuredPointCloud> cloud(
        qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(path)));
    if (cloud && !cloud->load())
        cloud.reset();
    return cloud;
}

struct processor_fixture : ::testing::Test
{
    QTemporaryDir dir;
    Lum3Controller* controller = nullptr;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    zk::ambrel::survey_result_helper result;
    zk::test_support::log_capture log;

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
        result.survey = survey;
    }
    void TearDown() override
    {
        plugin.reset();
        model->newProject(QString());
        zk_application::instance()->setCurrentProject(QString());
        ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
    }

    QString cloud_path(const QString& name) const { return dir.filePath("site/PointClouds/" + name + ".rup"); }

    // The cloud in the survey, with the scanner's walk as its trajectory when asked.
    UnstructuredPointCloudItem* add_cloud(const QString& name, const cloud_spec& spec, bool trajectory = true)
    {
        UnstructuredPointCloud* cloud = make_rooms(cloud_path(name), spec);
        if (!cloud)
            return nullptr;
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, survey));
        if (!item)
            return nullptr;
        result.clouds << item;
        if (trajectory) {
            const QString text = dir.filePath(name + ".txt");
            QFile f(text);
            if (!f.open(QIODevice::WriteOnly))
                return nullptr;
            for (int s = 0; s <= 10; ++s)
                f.write(QStringLiteral("%1 0 0 0 %2 0 2\n").arg(kDeviceEpoch + 100 + s, 0, 'f', 3).arg(s).toUtf8());
            f.close();
            auto* walk = qobject_cast<AmbrelTrajectoryItem*>(
                plugin->commands()->importTrajectory(text, name + "_walk", survey, item, 1.0, 1));
            if (!walk)
                return nullptr;
            result.trajectories << qMakePair(0, walk);
        }
        return item;
    }

    // Runs the units on this thread, as the queue runs them on its own, with one handler each.
    void run(std::vector<zk::job_system::job_unit_t>& units, QStringList* tasks = nullptr, bool stop = false)
    {
        for (auto& unit : units) {
            zk::job_system::job_handler handler;
            QObject::connect(&handler, &zk::job_system::job_handler::task_announced,
                [tasks](const QString& title, int) {
                    if (tasks)
                        *tasks << title;
                });
            if (stop)
                handler.request_interruption();
            unit.work(&handler);
        }
        // The tree's copies are refreshed on this thread after each job.
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST(AmbrelSurveyProcessorTest, NormalsNeighbourhoodFollowsTheVoxelSize)
{
    // The voxel sizes as the import dialog hands them over: single-precision values, 0.02f lying
    // just below the double 0.02.
    const std::pair<float, int> cases[] = { { 0.0f, 1024 }, { 0.0099f, 1024 }, { 0.01f, 512 }, { 0.0199f, 512 },
        { 0.02f, 256 }, { 0.0399f, 256 }, { 0.04f, 128 }, { 0.0799f, 128 }, { 0.08f, 64 }, { 1.0f, 64 } };
    for (const auto& [voxel, k] : cases)
        EXPECT_EQ(zk::ambrel::normals_neighbourhood_size(voxel), k) << voxel;
}

TEST_F(processor_fixture, OneUnitPerCloudWithATrajectoryCountingTheEnabledSteps)
{
    UnstructuredPointCloudItem* walked = add_cloud("walked", {});
    UnstructuredPointCloudItem* loose = add_cloud("loose", {}, false);
    ASSERT_TRUE(walked && loose);
    ASSERT_EQ(walked->getModel()->getStatus(), Model::Loaded);

    zk::ambrel::survey_processing_options options;
    options.normals = options.radius = options.hide_black_points = true;
    std::vector<zk::job_system::job_unit_t> units = zk::ambrel::prepare_process_survey(options, &result);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].title, QStringLiteral("Reading point cloud: \"walked\"..."));
    // Three steps, the normals in two tasks (computed, then turned toward the path).
    EXPECT_EQ(units[0].task_count, 4);
    EXPECT_TRUE(bool(units[0].work));
    // The job reads the file: the tree's copy is unloaded before the queue starts, on this thread.
    EXPECT_EQ(walked->getModel()->getStatus(), Model::Unloaded);
    EXPECT_EQ(loose->getModel()->getStatus(), Model::Loaded);

    EXPECT_EQ(zk::ambrel::prepare_process_survey({}, &result)[0].task_count, 0);
    zk::ambrel::survey_result_helper empty;
    EXPECT_TRUE(zk::ambrel::prepare_process_survey(options, &empty).empty());
}

// The job dialog counts "task i/n" from the unit's count: it must be the number of tasks the job
// announces, never fewer ("task 6/5").
TEST_F(processor_fixture, TheTaskCountIsTheNumberOfTasksTheJobAnnounces)
{
    cloud_spec bare;
    bare.timestamps = false;
    ASSERT_NE(add_cloud("timed", {}), nullptr);
    ASSERT_NE(add_cloud("untimed", bare), nullptr);
    using options_t = zk::ambrel::survey_processing_options;
    const std::pair<const char*, std::function<void(options_t&)>> cases[] = {
        { "normals", [](options_t& o) { o.normals = true; } },
        { "the import's usual five",
            [](options_t& o) { o.outliers = o.statistical_outliers = o.normals = o.radius = o.reflectance_3d = true; } },
        { "denoise", [](options_t& o) { o.denoise = true; } },
        { "all seven",
            [](options_t& o) {
                o.denoise = o.outliers = o.statistical_outliers = o.normals = o.radius = o.reflectance_3d
                    = o.hide_black_points = true;
            } },
    };
    for (const auto& [name, set] : cases) {
        options_t options;
        set(options);
        auto units = zk::ambrel::prepare_process_survey(options, &result);
        ASSERT_EQ(units.size(), 2u) << name;
        for (auto& unit : units) {
            SCOPED_TRACE(testing::Message() << name << ", " << unit.title.toStdString());
            const int counted = unit.task_count;
            QStringList tasks;
            std::vector<zk::job_system::job_unit_t> one;
            one.push_back(std::move(unit));
            run(one, &tasks);
            EXPECT_EQ(tasks.size(), counted) << tasks.join(QStringLiteral(", ")).toStdString();
        }
    }
}

TEST_F(processor_fixture, EveryStepLeavesItsResultInTheCloudFile)
{
    // The cloud's frame is turned and moved: the orientation works in global coordinates.
    cloud_spec spec;
    // Its origin lies below both planes, so the filter's own verse (toward the origin) is wrong on the ceiling.
    spec.pose = Eigen::Translation3d(50, -20, -10) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ());
    UnstructuredPointCloudItem* item = add_cloud("rooms", spec);
    ASSERT_NE(item, nullptr);
    zk::ambrel::survey_processing_options options;
    options.normals = options.radius = options.hide_black_points = options.reflectance_3d = true;
    options.voxel_size = 0.05f;
    auto units = zk::ambrel::prepare_process_survey(options, &result);
    ASSERT_EQ(units.size(), 1u);
    QStringList tasks;
    run(units, &tasks);
    EXPECT_TRUE(tasks.contains(QStringLiteral("Hide black points step")));
    EXPECT_TRUE(tasks.contains(QStringLiteral("Orienting normals step")));
    EXPECT_TRUE(tasks.contains(QStringLiteral("Radius layer computation step")));
    EXPECT_TRUE(tasks.contains(QStringLiteral("3D Reflectance step")));
    EXPECT_TRUE(log.contains(log_level::info, "Running normals step, neighborhood size is 128"));

    auto cloud = read_back(cloud_path("rooms"));
    ASSERT_NE(cloud, nullptr);
    const std::uint32_t n = cloud->getNumPoints();
    // Black points hidden, the others untouched.
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(cloud->getPointStatus()[i].status, i % 5 == 0 ? 0x200u : 0u) << i;
    // Every visible normal faces the scanner at the point's time: up on the floor, down on the ceiling.
    ColorType* normals = cloud->findColor(layername::INCLINATION);
    ASSERT_NE(normals, nullptr);
    const auto* nv = static_cast<const float*>(normals->readData());
    const double* times = cloud->findColor(layername::ambrel::TIMESTAMPS)->data<double>();
    const Eigen::Affine3d mc = spec.pose;
    int checked = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!cloud->isPointDrawable(i))
            continue;
        const Eigen::Vector3d p = mc * Eigen::Vector3d(cloud->points()[3 * i], cloud->points()[3 * i + 1],
            cloud->points()[3 * i + 2]);
        const Eigen::Vector3d normal = mc.linear() * Eigen::Vector3d(nv[3 * i], nv[3 * i + 1], nv[3 * i + 2]);
        ASSERT_LE((p - scanner_at(times[i])).dot(normal), 0.0) << i;
        ASSERT_GT(std::abs(normal.z()), 0.9) << i;
        ++checked;
    }
    EXPECT_EQ(checked, int(n - n / 5));
    // A voxelized cloud: every radius is the voxel size.
    ColorType* radius = cloud->findColor(layername::RADIUS);
    ASSERT_NE(radius, nullptr);
    EXPECT_EQ(radius->getDataSemantics(), ColorType::Radius);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_FLOAT_EQ(radius->data<float>()[i], 0.05f);
    // The 3D reflectance: brighter where the reflectance is higher, on flat ground.
    ColorType* shaded = cloud->findColor(layername::REFLECTANCE_3D);
    ASSERT_NE(shaded, nullptr);
    const auto* grey = static_cast<const std::uint8_t*>(shaded->readData());
    ASSERT_NE(grey, nullptr);
    EXPECT_LT(grey[3 * 10], grey[3 * 90]);
    EXPECT_EQ(grey[3 * 99], 255);
    EXPECT_EQ(cloud->findColor(layername::ambrel::VOX_COUNT), nullptr);
    // The tree's copy shows the new layers.
    auto* treeCloud = qobject_cast<UnstructuredPointCloud*>(item->getModel());
    ASSERT_NE(treeCloud, nullptr);
    EXPECT_NE(treeCloud->findColor(layername::REFLECTANCE_3D), nullptr);
    EXPECT_EQ(treeCloud->findColor(layername::ambrel::VOX_COUNT), nullptr);

    // Computed again, the 3D reflectance replaces the old layer.
    options = {};
    options.reflectance_3d = true;
    options.keep_voxel_count = true;
    units = zk::ambrel::prepare_process_survey(options, &result);
    run(units);
    EXPECT_TRUE(log.contains(log_level::info, "Removing the 3D Reflectance color before recomputing it."));
    EXPECT_EQ(read_back(cloud_path("rooms"))->getColorNames().count(layername::REFLECTANCE_3D), 1);
}

TEST_F(processor_fixture, CloudsWithoutTimesOrVoxelsAndMissingInputs)
{
    cloud_spec bare;
    bare.timestamps = bare.reflectance = false;
    ASSERT_NE(add_cloud("bare", bare), nullptr);
    cloud_spec kept;
    ASSERT_NE(add_cloud("kept", kept), nullptr);
    zk::ambrel::survey_processing_options options;
    options.normals = options.radius = options.reflectance_3d = true;
    auto units = zk::ambrel::prepare_process_survey(options, &result);
    ASSERT_EQ(units.size(), 2u);
    QStringList tasks;
    {
        std::vector<zk::job_system::job_unit_t> first;
        first.push_back(std::move(units[0]));
        run(first, &tasks);
    }
    // Without timestamps the normals keep the filter's own verse: no orientation toward the path.
    EXPECT_FALSE(tasks.contains(QStringLiteral("Orienting normals step")));
    EXPECT_TRUE(log.contains(log_level::info, "Running normals step, neighborhood size is 1024"));
    EXPECT_TRUE(log.contains(log_level::warning,
        "Unable to compute the 3D Reflectance because the inclination or the original reflectance have not been "
        "found"));
    auto cloud = read_back(cloud_path("bare"));
    ASSERT_NE(cloud, nullptr);
    EXPECT_NE(cloud->findColor(layername::INCLINATION), nullptr);
    EXPECT_EQ(cloud->findColor(layername::REFLECTANCE_3D), nullptr);
    // Without voxels the radius filter measures the spacing (about 0.26 m by 0.05 m here, capped at 0.03).
    ColorType* radius = cloud->findColor(layername::RADIUS);
    ASSERT_NE(radius, nullptr);
    float lo = 1e9f, hi = 0.0f;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        lo = std::min(lo, radius->data<float>()[i]);
        hi = std::max(hi, radius->data<float>()[i]);
    }
    EXPECT_GT(lo, 0.0f);
    EXPECT_LE(hi, 0.03f);
    EXPECT_EQ(cloud->findColor(layername::ambrel::VOX_COUNT), nullptr);

    // Colours whose values are gone: the black points cannot be hidden, and the step says so.
    auto coloured = read_back(cloud_path("kept"));
    ASSERT_NE(coloured, nullptr);
    const QString colourFile = coloured->findColor(layername::COLOR)->getLocation();
    coloured.reset();
    ASSERT_TRUE(QFile::remove(colourFile));
    std::unique_ptr<UnstructuredPointCloud> damaged(
        qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(cloud_path("kept"))));
    ASSERT_NE(damaged, nullptr);
    EXPECT_FALSE(zk::ambrel::hide_black_points_step(damaged.get(), nullptr));
    EXPECT_TRUE(log.contains(log_level::warning,
        ("The colours of " + cloud_path("kept") + " cannot be read; black points are not hidden").toStdString()));
}

TEST_F(processor_fixture, InterruptionStopsTheChainAndTheOrientation)
{
    ASSERT_NE(add_cloud("rooms", {}), nullptr);
    // A stop requested before the job: the black-point step stops at its first point without saving,
    // no later step runs, and the voxel counts stay.
    zk::ambrel::survey_processing_options options;
    options.hide_black_points = options.normals = options.radius = true;
    auto units = zk::ambrel::prepare_process_survey(options, &result);
    run(units, nullptr, true);
    auto cloud = read_back(cloud_path("rooms"));
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->findColor(layername::INCLINATION), nullptr);
    EXPECT_EQ(cloud->findColor(layername::RADIUS), nullptr);
    EXPECT_NE(cloud->findColor(layername::ambrel::VOX_COUNT), nullptr);
    EXPECT_EQ(cloud->getPointStatus()[0].status, 0u) << "interrupted at its first point, nothing saved";

    // Inside the orientation: the workers stop and the normals are not turned.
    cloud->resize(30000);
    auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    normals->allocateData(cloud->getNumPoints());
    cloud->addColor(normals);
    cloud->findColor(layername::ambrel::TIMESTAMPS)->allocateData(cloud->getNumPoints());
    Flythrough path;
    path.setTrajectory(std::make_unique<Trajectory>(*result.trajectories[0].second->getFlythrough()->trajectory()));
    zk::job_system::job_handler handler;
    handler.request_interruption();
    EXPECT_FALSE(zk::ambrel::orient_normals_toward_trajectory(cloud.get(), path, &handler));
    // The user's stop is logged at debug level, not as a fatal failure.
    EXPECT_TRUE(log.contains(log_level::debug, "Stop requested"));
    EXPECT_FALSE(log.contains(log_level::fatal, "Stop requested"));
    EXPECT_TRUE(log.contains(log_level::debug, "Requested interrupt after parallel for"));
}

TEST(AmbrelSurveyProcessorTest, OrientationFlipsOnlyNormalsFacingAwayFromTheScanner)
{
    // Three points under the scanner at x = 0 at time 0 (device): one normal down (away), one up, one
    // exactly perpendicular to the scanner-to-point direction.
    UnstructuredPointCloud cloud;
    cloud.resize(3);
    const float pts[9] = { 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    std::copy(pts, pts + 9, cloud.points());
    auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    normals->allocateData(3);
    const float nv[9] = { 0, 0, -1, 0, 0, 1, 1, 0, 0 };
    std::copy(nv, nv + 9, static_cast<float*>(normals->readData()));
    cloud.addColor(normals);
    auto* times = new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d"));
    times->allocateData(3);
    cloud.addColor(times);
    Flythrough path;
    std::vector<KeyPair> samples(2);
    samples[0].time = kDeviceEpoch - 1;
    samples[0].position = { 0, 0, 2 };
    samples[1].time = kDeviceEpoch + 1;
    samples[1].position = { 0, 0, 2 };
    path.setTrajectory(std::unique_ptr<Trajectory>(Trajectory::computeTrajectory(samples)));
    ASSERT_TRUE(zk::ambrel::orient_normals_toward_trajectory(&cloud, path, nullptr));
    const auto* out = static_cast<const float*>(normals->readData());
    EXPECT_EQ(std::vector<float>(out, out + 9), (std::vector<float> { 0, 0, 1, 0, 0, 1, 1, 0, 0 }));
}
