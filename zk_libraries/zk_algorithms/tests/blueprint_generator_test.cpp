#include <zk_algorithms/blueprint_generator/blueprint_generator.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/Application.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "test_project.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::generate_blueprint;

// A blueprint of 40 x 20 pixels of 1 m looking down on the ground from 100 m: pixel column c and
// row r (from the bottom) are the global x = c and y = r, each +-0.5.
std::unique_ptr<Orthoblueprint> make_blueprint(const QString& name)
{
    auto b = std::make_unique<Orthoblueprint>();
    b->setName(name);
    b->getProjection()->setResolution(40, 20);
    b->getProjection()->setDimensions(40.0, 20.0);
    b->getProjection()->setNearPlane(0.1);
    b->getProjection()->setFarPlane(1000.0);
    Eigen::Affine3d mv = Eigen::Affine3d::Identity();
    mv.translation() = Eigen::Vector3d(20.0, 10.0, 100.0);
    b->safeSetGlobalModelViewMatrix(mv);
    return b;
}

class BlueprintGenerator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        zk::algorithms::testing::open_test_project(m_dir, m_app);
        m_folder = zk_application::instance()->getFolderPath(W5::Blueprints, QString());
    }

    // A saved, loaded cloud of global points under a pose.
    UnstructuredPointCloud* add_cloud(const std::vector<Eigen::Vector3d>& global, const Eigen::Affine3d& pose)
    {
        points3 local;
        for (const auto& g : global)
            local.push_back((pose.inverse() * g).cast<float>());
        auto cloud = make_cloud(local, QString("c%1").arg(m_clouds.size()));
        cloud->safeSetGlobalModelViewMatrix(pose);
        cloud->setFilePath(m_dir.filePath(QString("c%1.rup").arg(m_clouds.size())));
        EXPECT_TRUE(cloud->save(true));
        EXPECT_TRUE(cloud->load());
        m_clouds.push_back(std::move(cloud));
        return m_clouds.back().get();
    }

    std::vector<UnstructuredPointCloud*> clouds() const
    {
        std::vector<UnstructuredPointCloud*> out;
        for (const auto& c : m_clouds)
            out.push_back(c.get());
        return out;
    }

    bool all_loaded() const
    {
        return std::all_of(m_clouds.begin(), m_clouds.end(), [](const auto& c) { return c->getStatus() == Model::Loaded; });
    }

    QStringList written() const { return QDir(m_folder).entryList({ "*.png" }, QDir::Files, QDir::Name); }

    QTemporaryDir m_dir;
    std::unique_ptr<zk_application> m_app;
    QString m_folder;
    std::vector<std::unique_ptr<UnstructuredPointCloud>> m_clouds;
};

// Rounded to nearest with halves away from zero, as the pixel grid takes them.
int pixel_of(double v)
{
    return static_cast<int>(std::round(v));
}

TEST_F(BlueprintGenerator, counts_equal_an_independent_count_under_every_contrast_algorithm)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(-3.0, 43.0), uy(-2.0, 22.0), uz(-5.0, 5.0);
    std::vector<std::vector<Eigen::Vector3d>> sets(4);
    for (int i = 0; i < 1500; ++i)
        sets[std::size_t(i % 4)].emplace_back(ux(rng), uy(rng), uz(rng));
    // A dense column, points exactly on half pixels and one below row -0.5.
    for (int i = 0; i < 60; ++i)
        sets[0].emplace_back(7.2, 3.1, 0.01 * i);
    sets[0].insert(sets[0].end(), { { 2.5, 4.0, 0 }, { 3.0, 4.5, 0 }, { 5.0, -0.5, 0 }, { -0.5, 1.0, 0 } });
    add_cloud(sets[0], Eigen::Affine3d::Identity());
    Eigen::Affine3d turned = Eigen::Affine3d::Identity();
    turned.linear() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 0.3, 1).normalized()).toRotationMatrix();
    turned.translation() = Eigen::Vector3d(40.5, -1.0, 3.0); // straddles a corner of the view
    add_cloud(sets[1], turned);
    add_cloud(sets[2], Eigen::Affine3d(Eigen::Translation3d(5, 5, -50)));
    add_cloud(sets[3], Eigen::Affine3d(Eigen::Translation3d(0.3, 0.2, 0.1)));
    // Far off to the side: culled, and its points would not count anyway.
    add_cloud({ { 500, 500, 0 }, { 501, 500, 0 } }, Eigen::Affine3d::Identity());

    // The filter drops points with z above 4.
    auto filter = [](const Eigen::Vector3d& g) { return g.z() <= 4.0; };
    // Where the blueprint's projection puts each point, rounded half away from zero.
    auto reference = make_blueprint("reference");
    std::map<std::pair<int, int>, int> count;
    for (const auto& cloud : m_clouds)
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
            const Eigen::Vector3d g
                = cloud->getModelView().fromLocalToGlobalCoordinates(point_of(*cloud, i).cast<double>());
            const Eigen::Vector3d q = reference->getProjection()->normalizedProjectedPoint(reference->safeGlobalToLocal(g));
            const int c = pixel_of(q.x()), r = pixel_of(q.y());
            if (g.z() <= 4.0 && c >= 0 && c < 40 && r >= 0 && r < 20)
                ++count[{ c, r }];
        }
    int largest = 0;
    for (const auto& [pixel, c] : count)
        largest = std::max(largest, c);
    ASSERT_GE(largest, 50);
    const double n = largest; // t + 1
    auto level = [](double v) { return v > 0 ? int(std::min(v, 255.0)) : 0; };

    struct case_t
    {
        Orthoblueprint::contrast_algorithm algorithm;
        double gamma;
        std::function<int(int)> expected;
    } cases[] = {
        { Orthoblueprint::linear, 1.0, [&](int c) { return level(c / n * 256); } },
        { Orthoblueprint::log, 1.0, [&](int c) { return level(std::log(1.0 + c) / std::log(1.0 + n) * 256); } },
        { Orthoblueprint::none, 1.0, [&](int c) { return level(std::log(1.0 + c) / std::log(1.0 + n) * 256); } },
        { Orthoblueprint::gamma, 2.0, [&](int c) { return level(std::pow(c / n, 0.5) * 256); } },
        { Orthoblueprint::gamma, 0.0, [&](int c) { return level(std::pow(c / n, 10.0) * 256); } },
    };
    for (const case_t& k : cases) {
        auto blueprint = make_blueprint("xray");
        blueprint->set_generation_contrast_algorithm(k.algorithm);
        blueprint->set_generation_contrast_gamma(k.gamma);
        bool cancelled = true;
        ASSERT_TRUE(generate_blueprint(clouds(), blueprint.get(), filter, &cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_TRUE(all_loaded());
        const QImage image(blueprint->getImage().getFilename());
        ASSERT_EQ(image.size(), QSize(40, 20));
        for (int r = 0; r < 20; ++r)
            for (int c = 0; c < 40; ++c) {
                const auto it = count.find({ c, r });
                const int expected = k.expected(it == count.end() ? 0 : it->second);
                EXPECT_EQ(qAlpha(image.pixel(c, 19 - r)), expected) << k.algorithm << " " << c << ", " << r;
            }
        EXPECT_EQ(qAlpha(image.pixel(7, 19 - 3)), 255) << "a pixel counting N";
        EXPECT_TRUE(blueprint->isImageUpdated());
        EXPECT_FALSE(blueprint->has_depth_data());
    }
    // Each run wrote a file of its own: xray.png, then xray_v0.png, xray_v1.png, ...
    EXPECT_EQ(written(), (QStringList { "xray.png", "xray_v0.png", "xray_v1.png", "xray_v2.png", "xray_v3.png" }));
}

TEST_F(BlueprintGenerator, histogram_algorithms_follow_their_tables)
{
    // Counts 1..4 on four pixels and many empty ones. The points lie on the bottom edge of the view
    // volume (y = 0, the centre of row 0), which a plain box test against the volume may cull.
    std::vector<Eigen::Vector3d> pts;
    for (int c = 1; c <= 4; ++c)
        for (int k = 0; k < c; ++k)
            pts.emplace_back(c, 0, 0);
    add_cloud(pts, Eigen::Affine3d::Identity());
    // N = 4: bins c / 4 * 256 = 64, 128, 192 and 255 (limited); 796 pixels are empty (bin 0).
    const int bins[5] = { 0, 64, 128, 192, 255 };
    // Equalisation: C[0] = 796, C[255] = 800, and C at bin c is 796 + c.
    auto equalised = [&](int c) { return int(std::min(c / 4.0 * 256, 255.0)); };
    // Normalisation: L = 0 (796 pixels > 0.15 % of 800); U = 255, the first bin from the top with
    // more than 0.05 % of the pixels at or above it.
    auto normalised = [&](int c) { return int(std::min(bins[c] / 255.0 * 256, 255.0)); };
    for (auto algorithm : { Orthoblueprint::equalization, Orthoblueprint::normalization }) {
        auto blueprint = make_blueprint("hist");
        blueprint->set_generation_contrast_algorithm(algorithm);
        ASSERT_TRUE(generate_blueprint(clouds(), blueprint.get(), {}, nullptr));
        const QImage image(blueprint->getImage().getFilename());
        for (int c = 0; c <= 4; ++c) {
            const int expected = algorithm == Orthoblueprint::equalization ? equalised(c) : normalised(c);
            EXPECT_EQ(qAlpha(image.pixel(c, 19)), expected) << algorithm << " count " << c;
        }
    }
}

TEST_F(BlueprintGenerator, depth_keeps_the_nearest_point_and_names_stay_inside_the_folder)
{
    add_cloud({ { 3, 3, 10 }, { 3, 3, 20 }, { 3, 3, 5 } }, Eigen::Affine3d::Identity());
    auto blueprint = make_blueprint("../../outside/plan");
    blueprint->setDepthEnabled(true);
    ASSERT_TRUE(generate_blueprint(clouds(), blueprint.get(), {}, nullptr));
    const QString file = blueprint->getImage().getFilename();
    EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(m_folder).absoluteFilePath());
    ASSERT_TRUE(blueprint->has_depth_data());
    // The highest point, z = 20, is nearest to the camera at 100 m: depth (100 - 20 - near) / (far - near).
    EXPECT_NEAR(blueprint->depth(3, 3), (80.0 - 0.1) / (1000.0 - 0.1), 1e-6);
    EXPECT_EQ(blueprint->depth(4, 3), 1.0);
}

TEST_F(BlueprintGenerator, refused_sizes_and_empty_lists_change_nothing)
{
    add_cloud({ { 3, 3, 0 } }, Eigen::Affine3d::Identity());
    struct case_t
    {
        int w, h;
    } sizes[] = { { 0, 20 }, { 40, 0 }, { 32768, 16384 } };
    for (const case_t& s : sizes) {
        log_capture logs;
        auto blueprint = make_blueprint("size");
        blueprint->getProjection()->setResolution(s.w, s.h);
        bool cancelled = true;
        EXPECT_FALSE(generate_blueprint(clouds(), blueprint.get(), {}, &cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(logs.count(fmt::format("Requested image resolution is too high. (width: {}, height: {})", s.w, s.h), 4), 1u);
    }
    auto blueprint = make_blueprint("empty");
    EXPECT_FALSE(generate_blueprint({}, blueprint.get(), {}, nullptr));
    EXPECT_TRUE(written().isEmpty());
    EXPECT_TRUE(all_loaded());
}

// Runs the generation on a thread of its own, which the filter cancels at a given point.
class cancelling_run : public W5Thread
{
public:
    cancelling_run(std::vector<UnstructuredPointCloud*> clouds, Orthoblueprint* b, int cancel_at)
        : m_clouds(std::move(clouds))
        , m_blueprint(b)
        , m_cancel_at(cancel_at)
    { }

    void run() override
    {
        int seen = 0;
        result = generate_blueprint(m_clouds, m_blueprint, [&](const Eigen::Vector3d&) {
            if (++seen == m_cancel_at)
                cancelProcess();
            return true;
        }, &cancelled);
    }

    bool result = true;
    bool cancelled = false;

private:
    std::vector<UnstructuredPointCloud*> m_clouds;
    Orthoblueprint* m_blueprint;
    int m_cancel_at;
};

TEST_F(BlueprintGenerator, a_cancel_while_counting_or_rendering_saves_nothing_and_reloads_the_clouds)
{
    std::vector<Eigen::Vector3d> many;
    for (int i = 0; i < 15000; ++i)
        many.emplace_back(i % 40, (i / 40) % 20, 0);
    add_cloud(many, Eigen::Affine3d::Identity());
    // At point 5000 the counting goes on to the next progress step (point 10001), which throws; at
    // point 15000 the counting is over and the rendering pass meets the cancel.
    for (int at : { 5000, 15000 }) {
        auto blueprint = make_blueprint("cancel");
        cancelling_run run(clouds(), blueprint.get(), at);
        run.start();
        run.wait();
        EXPECT_FALSE(run.result) << at;
        EXPECT_TRUE(run.cancelled) << at;
        EXPECT_TRUE(written().isEmpty()) << at;
        EXPECT_TRUE(blueprint->getImage().getFilename().isEmpty()) << at;
        EXPECT_TRUE(all_loaded()) << at;
    }
}

TEST_F(BlueprintGenerator, a_failed_write_leaves_the_blueprint_unchanged)
{
    add_cloud({ { 3, 3, 0 } }, Eigen::Affine3d::Identity());
    // The blueprints folder is taken by a file: the PNG cannot be written.
    ASSERT_TRUE(QDir(m_folder).removeRecursively());
    QFile block(m_folder);
    ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    block.close();
    auto blueprint = make_blueprint("plan");
    log_capture logs;
    EXPECT_FALSE(generate_blueprint(clouds(), blueprint.get(), {}, nullptr));
    EXPECT_TRUE(blueprint->getImage().getFilename().isEmpty());
    EXPECT_FALSE(blueprint->isImageUpdated());
    EXPECT_TRUE(all_loaded());
}

} // namespace
