#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/ambient_light_computer.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/interacting_screen.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QTemporaryDir>

#include <cmath>
#include <stdexcept>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

// The test's main view as the screen whose resources the computation shares.
class al_screen : public interacting_screen
{
public:
    explicit al_screen(render_view& view)
        : m_view(view)
    { }
    void update_because_of_mouse_event() override { }
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    camera_manager* get_camera_manager() const override { return m_view.camera.get(); }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return { kViewWidth, kViewHeight }; }
    gl_renderer* renderer() const override { return m_view.renderer.get(); }

private:
    render_view& m_view;
};

std::unique_ptr<UnstructuredPointCloudItem> al_cloud(const std::vector<Eigen::Vector3f>& points, const QString& file)
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(std::uint32_t(points.size()));
    float* xyz = cloud->points();
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int k = 0; k < 3; ++k)
            xyz[3 * i + std::size_t(k)] = points[i][k];
    cloud->computeBoundingBox();
    if (!file.isEmpty())
        cloud->setFilePath(file);
    return std::make_unique<UnstructuredPointCloudItem>(cloud);
}

std::vector<float> al_values(const UnstructuredPointCloudItem& item)
{
    ColorType* layer = item.getUpc()->findColor(layername::AMBIENT_LIGHT);
    if (!layer)
        return {};
    const auto* v = static_cast<const float*>(layer->readData());
    return v ? std::vector<float>(v, v + item.getUpc()->getNumPoints()) : std::vector<float>();
}

// The roof of the scene below: the square [-2, 2]^2 at height 2.
constexpr double kRoofHalf = 2.0;
constexpr double kRoofHeight = 2.0;

// Where the ray from a floor point towards the camera meets the roof's plane, and how far inside
// the roof's square that is (negative outside); nothing for directions along the horizon.
std::optional<double> al_roof_margin(const Eigen::Vector2d& floor, const Eigen::Vector3f& direction)
{
    if (direction.z() > -1e-6f)
        return std::nullopt;
    const Eigen::Vector3d d = direction.cast<double>();
    const Eigen::Vector2d hit = floor - d.head<2>() * (kRoofHeight / -d.z());
    return kRoofHalf - hit.cwiseAbs().maxCoeff();
}

} // namespace

TEST(AmbientLightDirections, ZonesCoverTheSphereAndOnlyTheLowerHalfIsUsed)
{
    std::vector<Eigen::Vector3f> d;
    EXPECT_FALSE(ambient_light_computer::sample_sphere_directions(0, d));
    struct row
    {
        int n;
        std::size_t used;
    };
    // 128 and 512 have a collar on the horizon, which counts as seen from above.
    for (const row r : { row { 2, 1 }, row { 16, 11 }, row { 128, 74 }, row { 256, 128 }, row { 512, 276 } }) {
        ASSERT_TRUE(ambient_light_computer::sample_sphere_directions(r.n, d)) << r.n;
        ASSERT_EQ(d.size(), std::size_t(r.n));
        EXPECT_EQ(d.front(), Eigen::Vector3f(0, 0, 1)) << r.n;
        EXPECT_EQ(d.back(), Eigen::Vector3f(0, 0, -1)) << r.n;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f& v : d) {
            EXPECT_NEAR(v.norm(), 1.0f, 1e-5f) << r.n;
            sum += v.cast<double>();
        }
        // Evenly spread: the directions nearly cancel out.
        EXPECT_LT(sum.norm() / r.n, 0.05) << r.n;
        const std::vector<Eigen::Vector3f> used = ambient_light_computer::used_directions(r.n);
        EXPECT_EQ(used.size(), r.used) << r.n;
        EXPECT_EQ(used.back(), Eigen::Vector3f(0, 0, -1)) << r.n;
        for (const Eigen::Vector3f& v : used)
            EXPECT_LE(v.z(), 1e-6f);
    }
    // Straight down: the eye above the origin, the view's -z axis along the direction.
    const Eigen::Affine3d l = ambient_light_computer::look_at({ 0, 0, 1 }, { 0, 0, 0 }, { 0, 1, 0 });
    EXPECT_TRUE((l * Eigen::Vector3d(0, 0, 0)).isApprox(Eigen::Vector3d(0, 0, -1)));
    EXPECT_TRUE((l.linear() * Eigen::Vector3d(0, 0, -1)).isApprox(Eigen::Vector3d(0, 0, -1)));
    EXPECT_THROW(ambient_light_computer(nullptr, nullptr).run(ambient_light_computer::resolution_t(0)), std::runtime_error);
}

class AmbientLight : public gl_fixture
{ };

TEST_F(AmbientLight, WithTwoDirectionsAPointUnderAnotherIsNeverSeen)
{
    QTemporaryDir dir;
    render_view view(f(), false);
    al_screen screen(view);
    // Off the pixel corners, which a point may fall on either side of.
    auto item = al_cloud({ { 0.1f, 0.2f, 1 }, { 0.1f, 0.2f, 0 }, { 0.63f, 0.71f, 0 } }, dir.filePath(QStringLiteral("pair.rup")));
    for (int round = 0; round < 2; ++round) { // a second run counts afresh
        ambient_light_computer computer(item.get(), nullptr, &screen);
        EXPECT_TRUE(computer.run(ambient_light_computer::resolution_t(2)));
        EXPECT_EQ(computer.directions_used(), 1u);
        EXPECT_EQ(al_values(*item), (std::vector<float> { 1.0f, 0.0f, 1.0f })) << round;
        EXPECT_EQ(item->getUpc()->getColorNames().count(layername::AMBIENT_LIGHT), 1);
    }
    make_slot_current(0);
}

// A floor of scattered points under an opaque roof of dense points: a floor point is seen from a
// direction unless the ray from it towards the camera passes through the roof.
TEST_F(AmbientLight, ValuesAreTheShareOfDirectionsFromWhichTheRoofDoesNotHideAPoint)
{
    QTemporaryDir dir;
    render_view view(f(), true);
    al_screen screen(view);
    std::vector<Eigen::Vector3f> points;
    // Open corners, three points under the roof and some beside it.
    const std::vector<Eigen::Vector2d> floor { { -9.5, -9.3 }, { 9.4, 9.5 }, { -9.3, 9.6 }, { 9.6, -9.2 }, { -1.06, 1.59 },
        { 1.55, 1.59 }, { -1.22, -1.63 }, { 5.84, 0.4 }, { -5.61, -0.08 }, { -4.21, 4.14 }, { -0.14, 2.75 } };
    for (const Eigen::Vector2d& p : floor)
        points.emplace_back(float(p.x()), float(p.y()), 0.0f);
    // Spacing 0.015 against pixels of 0.026 (the 27 diagonal over 1024): no gaps in any direction.
    for (int i = 0; i <= 266; ++i)
        for (int j = 0; j <= 266; ++j)
            points.emplace_back(float(-2.0 + 0.015 * i), float(-2.0 + 0.015 * j), float(kRoofHeight));
    auto item = al_cloud(points, dir.filePath(QStringLiteral("roof.rup")));
    view.renderer->add_item(item.get());
    view.draw();
    zk::db::rendering_resources* resources = item->rendering_resources();
    ASSERT_NE(resources, nullptr);
    deferred_points_loader& loader = *view.renderer->points_loader();
    const std::uint64_t budget = loader.max_points_to_load_in_gpu();

    const std::vector<Eigen::Vector3f> used = ambient_light_computer::used_directions(128);
    const double pixel = std::sqrt(20.0 * 20.0 * 2 + 4.0) / 1024.0;
    std::vector<float> expected;
    for (const Eigen::Vector2d& p : floor) {
        int seen = 0;
        for (const Eigen::Vector3f& d : used) {
            const std::optional<double> margin = al_roof_margin(p, d);
            // The fixture keeps every ray clear of the roof's edge by several pixels.
            if (margin)
                ASSERT_GT(std::abs(*margin), 4 * pixel) << p.transpose() << " " << d.transpose();
            if (!margin || *margin < 0)
                ++seen;
            // Along the horizon no other floor point lies on the same line of sight.
            if (!margin) {
                const Eigen::Vector2d h = d.head<2>().cast<double>().normalized();
                for (const Eigen::Vector2d& q : floor) {
                    const Eigen::Vector2d s = q - p;
                    if (s.norm() > 0)
                        ASSERT_GT(std::abs(s.x() * h.y() - s.y() * h.x()), 4 * pixel) << p.transpose() << " " << q.transpose();
                }
            }
        }
        expected.push_back(float(seen) / float(used.size()));
    }
    EXPECT_EQ(expected.front(), 1.0f);
    EXPECT_LT(expected[4], 0.85f);

    QProgressDialog progress;
    {
        ambient_light_computer computer(item.get(), &progress, &screen);
        EXPECT_TRUE(computer.run(ambient_light_computer::res_128));
        EXPECT_EQ(computer.directions_used(), 74u);
    }
    make_slot_current(0);
    EXPECT_EQ(progress.maximum(), 74);
    ColorType* layer = item->getUpc()->findColor(layername::AMBIENT_LIGHT);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getTypeTag(), QStringLiteral("1f"));
    // Written and unloaded: the values come back from the cloud's data folder.
    EXPECT_FALSE(layer->is_data_loaded());
    const QString file = dir.filePath(QStringLiteral("roof_data/AmbientLight.1f"));
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(layer->getLocation(), file);
    const std::vector<float> values = al_values(*item);
    ASSERT_EQ(values.size(), points.size());
    for (std::size_t i = 0; i < floor.size(); ++i)
        EXPECT_FLOAT_EQ(values[i], expected[i]) << floor[i].transpose();
    EXPECT_DOUBLE_EQ(layer->getMinMappedValue(), 0.0);
    EXPECT_DOUBLE_EQ(layer->getMaxMappedValue(), 1.0);
    EXPECT_TRUE(item->getUpc()->isModified());

    // The main view's resources and books are as they were.
    EXPECT_EQ(item->rendering_resources(), resources);
    EXPECT_FLOAT_EQ(loader.cloud_loaded_fraction(item.get()), 1.0f);
    EXPECT_EQ(loader.max_points_to_load_in_gpu(), budget);
    view.renderer->remove_item(item.get());
}

TEST_F(AmbientLight, ACancelMakesNoLayerAndAFailedWriteIsReported)
{
    QTemporaryDir dir;
    render_view view(f(), false);
    al_screen screen(view);
    auto item = al_cloud({ { 0.1f, 0.2f, 1 }, { 0.1f, 0.2f, 0 }, { 0.63f, 0.71f, 0 } }, dir.filePath(QStringLiteral("pair.rup")));
    {
        QProgressDialog progress;
        progress.cancel();
        log_capture logs;
        ambient_light_computer computer(item.get(), &progress, &screen);
        EXPECT_FALSE(computer.run(ambient_light_computer::res_128));
        EXPECT_EQ(logs.count(4, "Process canceled by the user"), 1u);
        EXPECT_EQ(logs.count(64, "Process canceled by the user"), 1u);
        EXPECT_EQ(item->getUpc()->findColor(layername::AMBIENT_LIGHT), nullptr);
    }
    make_slot_current(0);
    {
        // A file where the data folder should be: the layer cannot be written.
        QFile blocker(dir.filePath(QStringLiteral("pair_data")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        log_capture logs;
        ambient_light_computer computer(item.get(), nullptr, &screen);
        EXPECT_FALSE(computer.run(ambient_light_computer::resolution_t(2)));
        EXPECT_EQ(logs.containing("The ambient light layer could not be written").size(), 2u);
        // Kept in memory with the cloud.
        EXPECT_EQ(al_values(*item), (std::vector<float> { 1.0f, 0.0f, 1.0f }));
    }
    make_slot_current(0);
}
