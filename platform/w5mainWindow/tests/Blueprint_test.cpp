#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Commands.h>

#include <W5Core/Application.h>
#include <W5Core/AmbrelSurvey.h>
#include <W5Core/FolderName.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using points_t = std::vector<Eigen::Vector3d>;

// A room of 10 x 6 m in the survey's frame: a floor, four walls 3 m high, a box of 1 x 1 x 1 m on the
// floor, a ceiling at 3 m and a few stray points outside.
points_t room(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    points_t p;
    for (int i = 0; i < 6000; ++i)
        p.emplace_back(10 * u(rng), 6 * u(rng), 0.0); // floor
    for (int i = 0; i < 3000; ++i) {
        const double h = 3 * u(rng);
        p.emplace_back(10 * u(rng), 0.02, h);
        p.emplace_back(10 * u(rng), 5.98, h);
        p.emplace_back(0.02, 6 * u(rng), h);
        p.emplace_back(9.98, 6 * u(rng), h);
    }
    for (int i = 0; i < 2000; ++i) {
        // The box's faces from (4, 2, 0) to (5, 3, 1).
        const double a = u(rng), b = u(rng);
        p.emplace_back(4 + a, 2 + b, 1.0);
        p.emplace_back(4 + a, 2.0, b);
        p.emplace_back(4.0, 2 + a, b);
    }
    for (int i = 0; i < 4000; ++i)
        p.emplace_back(10 * u(rng), 6 * u(rng), 3.0); // ceiling
    p.emplace_back(-3.0, 2.0, 1.5);
    p.emplace_back(12.0, 7.0, 1.5);
    return p;
}

Eigen::Affine3d pose(double angle, const Eigen::Vector3d& at)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.translation() = at;
    return m;
}

// A survey in the project with its clouds saved in the project: the points (in the survey's frame)
// are split over the clouds, each cloud under its own pose.
class survey_fixture
{
public:
    survey_fixture(const QTemporaryDir& dir, const Eigen::Affine3d& surveyPose, const std::vector<points_t>& parts,
        const std::vector<Eigen::Affine3d>& cloudPoses)
        : tree(w5mw_test::project_tree())
    {
        tree->closeProject();
        EXPECT_TRUE(tree->newProject(dir.filePath(QStringLiteral("site/site.lum"))).has_value());
        auto* frame = new AmbrelSurvey();
        frame->setName(QStringLiteral("Site/../survey"));
        frame->safeSetGlobalModelViewMatrix(surveyPose);
        survey = qobject_cast<AmbrelSurveyItem*>(tree->addItem(frame));
        EXPECT_NE(survey, nullptr);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            UnstructuredPointCloud cloud;
            cloud.setName(QStringLiteral("scan%1").arg(k));
            cloud.resize(std::uint32_t(parts[k].size()));
            const Eigen::Affine3d toLocal = cloudPoses[k].inverse() * surveyPose;
            for (std::size_t i = 0; i < parts[k].size(); ++i) {
                const Eigen::Vector3f l = (toLocal * parts[k][i]).cast<float>();
                std::copy(l.data(), l.data() + 3, cloud.points() + 3 * i);
            }
            cloud.computeBoundingBox();
            cloud.safeSetGlobalModelViewMatrix(cloudPoses[k]);
            cloud.setFilePath(dir.filePath(QStringLiteral("site/scan%1.rup").arg(k)));
            EXPECT_TRUE(cloud.save(true));
            EXPECT_NE(tree->addModelWithOffsetCheck(cloud.getFilePath(), survey), nullptr);
        }
        layer = survey->createLayer();
    }
    ~survey_fixture() { tree->closeProject(); }

    void setSlab(const Eigen::Vector2d& origin, const Eigen::Vector2d& size, double floor, double height)
    {
        AmbrelSurveyLayer* slab = layer->getLayer();
        slab->setOrigin(origin);
        slab->setSize(size);
        slab->setElevation(floor);
        slab->setCeiling(height);
    }

    QStringList blueprintFiles() const
    {
        return QDir(zk_application::instance()->getFolderPath(W5::Blueprints, QString()))
            .entryList({ QStringLiteral("*.png") }, QDir::Files);
    }

    TreeItemModel* tree;
    AmbrelSurveyItem* survey = nullptr;
    AmbrelSurveyLayerItem* layer = nullptr;
};

using pixel_set = std::set<std::pair<int, int>>;

pixel_set occupied_pixels(const QImage& image)
{
    pixel_set out;
    for (int r = 0; r < image.height(); ++r)
        for (int c = 0; c < image.width(); ++c)
            if (qAlpha(image.pixel(c, r)) > 0)
                out.insert({ c, r });
    return out;
}

// The pixels that the numpy rasterisation of the slab finds occupied.
pixel_set reference_pixels(const QTemporaryDir& dir, const points_t& points, const QString& parameters)
{
    QFile pts(dir.filePath(QStringLiteral("points.txt")));
    EXPECT_TRUE(pts.open(QIODevice::WriteOnly | QIODevice::Text));
    QTextStream out(&pts);
    out.setRealNumberPrecision(10);
    for (const Eigen::Vector3d& p : points)
        out << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
    out.flush();
    pts.close();
    QFile par(dir.filePath(QStringLiteral("slab.txt")));
    EXPECT_TRUE(par.open(QIODevice::WriteOnly | QIODevice::Text));
    par.write(parameters.toUtf8());
    par.close();
    QProcess python;
    python.start(QStringLiteral(W5MW_PYTHON),
        { QStringLiteral(W5MW_BLUEPRINT_REFERENCE), pts.fileName(), par.fileName(), dir.filePath(QStringLiteral("expected.txt")) });
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    pixel_set expected;
    QFile in(dir.filePath(QStringLiteral("expected.txt")));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly | QIODevice::Text));
    while (!in.atEnd()) {
        const QList<QByteArray> v = in.readLine().trimmed().split(' ');
        if (v.size() == 2)
            expected.insert({ v[0].toInt(), v[1].toInt() });
    }
    return expected;
}

// Pixels of one set with no pixel of the other within one pixel.
std::size_t unmatched(const pixel_set& from, const pixel_set& to)
{
    std::size_t n = 0;
    for (const auto& [c, r] : from) {
        bool near = false;
        for (int dc = -1; dc <= 1 && !near; ++dc)
            for (int dr = -1; dr <= 1 && !near; ++dr)
                near = to.count({ c + dc, r + dr }) > 0;
        n += !near;
    }
    return n;
}

TEST(BlueprintGeneration, OccupiedPixelsMatchAnIndependentRasterisationOfTheSlab)
{
    QTemporaryDir dir;
    std::mt19937 rng(11);
    const points_t points = room(rng);
    // Two clouds under poses of their own; the survey turned and moved.
    std::vector<points_t> parts(2);
    for (std::size_t i = 0; i < points.size(); ++i)
        parts[i % 2].push_back(points[i]);
    const Eigen::Affine3d surveyPose = pose(0.6, { 250.0, -40.0, 12.0 });
    survey_fixture f(dir, surveyPose, parts, { pose(0.6, { 250.0, -40.0, 12.0 }), pose(-1.1, { 255.0, -38.0, 11.0 }) });
    ASSERT_NE(f.layer, nullptr);
    // The slab between 0.5 and 2.5 m: walls and the box, neither floor nor ceiling.
    f.setSlab({ -0.5, -0.5 }, { 11.0, 7.0 }, 0.5, 2.0);

    // One cloud is shown: it is let go for the run and read again afterwards.
    UnstructuredPointCloudItem* shown = f.survey->clouds().front();
    ASSERT_TRUE(shown->load());
    const quint32 id = w5mw_test::ready_controller()->modelCommands()->generate_blueprint(f.survey, f.layer, 20.0);
    ASSERT_NE(id, 0U);
    EXPECT_EQ(shown->getUpc()->getStatus(), Model::Loaded);
    EXPECT_EQ(shown->getUpc()->getNumPoints(), std::uint32_t(parts[0].size()));
    shown->unload();
    auto* item = qobject_cast<OrthoblueprintItem*>(f.tree->findItemByID(id));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->parentItem(), f.survey);
    auto* blueprint = qobject_cast<Orthoblueprint*>(item->getOrthophoto());
    ASSERT_NE(blueprint, nullptr);
    EXPECT_EQ(blueprint->getImageWidth(), 220);
    EXPECT_EQ(blueprint->getImageHeight(), 140);
    // Looking down the survey's z axis.
    const Eigen::Affine3d view = blueprint->safeGetGlobalModelViewMatrix();
    EXPECT_TRUE(view.linear().isApprox(surveyPose.linear(), 1e-9));
    // The image lies in the project's blueprint folder, named safely after the survey.
    const QString file = blueprint->getImage().getFilename();
    EXPECT_TRUE(QFileInfo(file).absolutePath().startsWith(QFileInfo(dir.filePath(QStringLiteral("site"))).absoluteFilePath()));
    EXPECT_FALSE(QFileInfo(file).fileName().contains(QStringLiteral("..")));
    const QImage image(file);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(220, 140));

    const pixel_set got = occupied_pixels(image);
    const pixel_set expected
        = reference_pixels(dir, points, QStringLiteral("-0.5 -0.5 11 7 0.5 2.5 20 220 140\n"));
    ASSERT_GT(expected.size(), 500U);
    EXPECT_EQ(unmatched(got, expected), 0U) << got.size() << " occupied, " << expected.size() << " expected";
    EXPECT_EQ(unmatched(expected, got), 0U) << got.size() << " occupied, " << expected.size() << " expected";
    // The open floor stays empty: the floor and ceiling are outside the slab.
    EXPECT_LT(got.size(), std::size_t(220 * 140 / 3));
    // The clouds were not loaded, and are not now.
    for (UnstructuredPointCloudItem* cloud : f.survey->clouds())
        EXPECT_NE(cloud->getUpc()->getStatus(), Model::Loaded);
    // Saved with the project and read back: the blueprint item and its image are there.
    ASSERT_TRUE(f.tree->saveProject().has_value());
    ASSERT_TRUE(f.tree->loadProject(dir.filePath(QStringLiteral("site/site.lum"))).has_value());
    f.survey = f.tree->root()->findChild<AmbrelSurveyItem*>();
    ASSERT_NE(f.survey, nullptr);
    auto* reread = f.survey->findChild<OrthoblueprintItem*>();
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->getOrthophoto()->getImage().getFilename(), file);
    EXPECT_EQ(reread->getOrthophoto()->getImageWidth(), 220);
}

TEST(BlueprintGeneration, EmptySlabAndUnusableInputsGiveNoBlueprint)
{
    QTemporaryDir dir;
    std::mt19937 rng(5);
    survey_fixture f(dir, pose(0.0, { 0, 0, 0 }), { room(rng) }, { pose(0.0, { 0, 0, 0 }) });
    ModelCommands* commands = w5mw_test::ready_controller()->modelCommands();
    const int items = f.tree->root()->findChildren<TreeItem*>().size();
    const struct
    {
        const char* name;
        Eigen::Vector2d origin, size;
        double floor, height, ppm;
        const char* message;
    } cases[] = {
        { "above the room", { 0, 0 }, { 10, 6 }, 10.0, 2.0, 20.0, "holds no points" },
        { "beside the room", { 50, 50 }, { 10, 6 }, 0.0, 3.0, 0.0, "holds no points" },
        { "no extent", { 0, 0 }, { 0, 6 }, 0.0, 3.0, 20.0, "has no extent" },
        { "negative resolution", { 0, 0 }, { 10, 6 }, 0.0, 3.0, -5.0, "is no resolution" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.setSlab(c.origin, c.size, c.floor, c.height);
        w5mw_test::log_capture log;
        EXPECT_EQ(commands->generate_blueprint(f.survey, f.layer, c.ppm), 0U);
        EXPECT_FALSE(log.containing(c.message).empty());
        EXPECT_TRUE(f.blueprintFiles().isEmpty());
        EXPECT_EQ(f.tree->root()->findChildren<TreeItem*>().size(), items);
    }
    // A layer of another survey, and no survey at all.
    EXPECT_EQ(commands->generate_blueprint(nullptr, f.layer, 0), 0U);
    EXPECT_EQ(commands->generate_blueprint(f.survey, nullptr, 0), 0U);

    // A cloud with unsaved changes would lose them when the generator unloads it: it is refused.
    f.setSlab({ 0, 0 }, { 10, 6 }, 0.5, 2.0);
    UnstructuredPointCloudItem* cloud = f.survey->clouds().front();
    ASSERT_TRUE(cloud->load());
    cloud->getUpc()->points()[0] += 0.25f;
    cloud->getUpc()->setModifiedBinaries();
    {
        w5mw_test::log_capture log;
        EXPECT_EQ(commands->generate_blueprint(f.survey, f.layer, 20.0), 0U);
        EXPECT_FALSE(log.containing("not saved").empty());
    }
    EXPECT_EQ(cloud->getUpc()->getStatus(), Model::Loaded);
    EXPECT_TRUE(cloud->getUpc()->isModifiedBinaries());
    EXPECT_TRUE(f.blueprintFiles().isEmpty());
}

TEST(BlueprintGeneration, SidesStayWithinTheCapOnALargeSurvey)
{
    QTemporaryDir dir;
    // Walls along a corridor of 2 km by 500 m.
    points_t walls;
    for (int i = 0; i <= 20000; ++i) {
        walls.emplace_back(0.1 * i, 1.0, 1.0);
        walls.emplace_back(0.1 * i, 499.0, 1.0);
    }
    survey_fixture f(dir, pose(0.0, { 1000.0, 2000.0, 0.0 }), { walls }, { pose(0.0, { 1000.0, 2000.0, 0.0 }) });
    f.setSlab({ 0, 0 }, { 2000.0, 500.0 }, 0.0, 3.0);
    // The default 100 px/m would give 200000 pixels across.
    const quint32 id = w5mw_test::ready_controller()->modelCommands()->generate_blueprint(f.survey, f.layer, 0.0);
    ASSERT_NE(id, 0U);
    auto* blueprint = qobject_cast<Orthoblueprint*>(
        qobject_cast<OrthoblueprintItem*>(f.tree->findItemByID(id))->getOrthophoto());
    EXPECT_EQ(blueprint->getImageWidth(), ModelCommands::maxBlueprintSide);
    EXPECT_EQ(blueprint->getImageHeight(), 2048);
    const QImage image(blueprint->getImage().getFilename());
    EXPECT_EQ(image.size(), QSize(8192, 2048));
    // Square pixels: the wall at y = 499 m lands 499 * 8192 / 2000 pixels up.
    const int row = 2047 - int(std::lround(499.0 * 8192.0 / 2000.0));
    EXPECT_GT(qAlpha(image.pixel(4000, row)), 0);
}

} // namespace
