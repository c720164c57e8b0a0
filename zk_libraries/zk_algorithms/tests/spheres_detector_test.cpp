#include <zk_algorithms/features/spheres_detector.hpp>

#include "log_capture.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using zk::features::spheres_detector;

constexpr double sdt_step = 0.0005; // radians between cells
constexpr float sdt_radius = 0.0725f;

const Eigen::Vector3d sdt_centres[] = {
    { 2.0, 0.3, -0.2 }, { 4.5, 0.9, 0.4 }, { 8.0, -0.5, 0.1 }, { 6.0, -1.2, -0.6 }, { 14.0, 2.0, 0.5 } };

// A scan from the origin over 30 x 20 degrees of a room with spheres in it, 1 mm range noise.
std::unique_ptr<GridPointCloud> sdt_scan(unsigned seed, double sigma = 0.001)
{
    const int width = 1048, height = 700;
    const double az0 = 0.26, el0 = 0.175;
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->setName("spheres");
    cloud->resize(width, height);
    cloud->setHorizontalFov(width * sdt_step);
    float* p = cloud->points();
    const Eigen::Vector3d lo(-20.0, -20.0, -1.6), hi(20.0, 20.0, 3.0);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Seen from the scanner, columns run clockwise and rows downwards.
            const double az = az0 - c * sdt_step, el = el0 - r * sdt_step;
            const Eigen::Vector3d d(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
            double t = 1e9;
            for (int k = 0; k < 3; ++k)
                if (d[k] != 0.0)
                    for (double bound : { lo[k], hi[k] }) {
                        const double tk = bound / d[k];
                        if (tk > 0.0)
                            t = std::min(t, tk);
                    }
            for (const Eigen::Vector3d& s : sdt_centres) {
                const double b = d.dot(s), disc = b * b - (s.squaredNorm() - double(sdt_radius) * sdt_radius);
                if (disc >= 0.0 && b - std::sqrt(disc) > 0.0)
                    t = std::min(t, b - std::sqrt(disc));
            }
            const Eigen::Vector3d q = (t + noise(gen)) * d;
            float* at = p + 3 * std::size_t(r * width + c);
            at[0] = float(q.x());
            at[1] = float(q.y());
            at[2] = float(q.z());
        }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

class spheres_detector_test : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_cloud = sdt_scan(5).release(); }
    static void TearDownTestSuite()
    {
        delete s_cloud;
        s_cloud = nullptr;
    }
    static GridPointCloud* s_cloud;
};

GridPointCloud* spheres_detector_test::s_cloud = nullptr;

TEST_F(spheres_detector_test, every_sphere_of_the_room_is_found_within_two_millimetres)
{
    spheres_detector detector;
    std::vector<int> progress;
    QObject::connect(&detector, &spheres_detector::progress_changed, [&](int p) { progress.push_back(p); });
    detector.process({ s_cloud, 0.145f, false });
    EXPECT_EQ(progress, (std::vector<int> { 10, 20, 30, 40, 50, 60, 70, 80, 100 }));
    const auto& spheres = detector.result_spheres();
    ASSERT_EQ(spheres.size(), std::size(sdt_centres));
    for (const Eigen::Vector3d& truth : sdt_centres) {
        int found = 0;
        for (const auto& s : spheres)
            if ((s.center.cast<double>() - truth).norm() < 0.002) {
                ++found;
                EXPECT_LT(s.fit_error, 0.0015);
                EXPECT_GT(s.support_point_indices.size(), 20u);
                EXPECT_TRUE(std::is_sorted(s.support_point_indices.begin(), s.support_point_indices.end()));
            }
        EXPECT_EQ(found, 1) << truth.transpose();
    }
    for (const auto& s : spheres) {
        double best = 1e9;
        for (const Eigen::Vector3d& truth : sdt_centres)
            best = std::min(best, (s.center.cast<double>() - truth).norm());
        EXPECT_LT(best, 0.002) << s.center.transpose();
    }
    // Mean absolute deviation of 1 mm Gaussian noise is 0.8 mm.
    EXPECT_GT(detector.avg_spheres_fit_error(), 0.0005);
    EXPECT_LT(detector.avg_spheres_fit_error(), 0.0012);

    const auto targets = detector.targets_from_spheres();
    ASSERT_EQ(targets.size(), spheres.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        EXPECT_EQ(targets[k]->name, QString("Spherical target %1").arg(k + 1));
        EXPECT_NEAR(targets[k]->position.x(), spheres[k].center.x(), 1e-6);
        EXPECT_EQ(targets[k]->imagePosition.x(), (spheres[k].bbox_min.x() + spheres[k].bbox_max.x()) * 0.5);
    }
}

// The angular step comes from the horizontal field of view; without a usable one (0, or more than a
// quarter turn per cell) no sphere size can be judged, and the run says so instead of guessing.
TEST_F(spheres_detector_test, a_scan_without_a_field_of_view_is_refused)
{
    const double fov = s_cloud->getHorizontalFov();
    for (const double bad : { 0.0, 1048 * 2.0 }) {
        s_cloud->setHorizontalFov(bad);
        spheres_detector detector;
        std::vector<int> progress;
        QObject::connect(&detector, &spheres_detector::progress_changed, [&](int p) { progress.push_back(p); });
        zk::algorithms::testing::log_capture log;
        detector.process({ s_cloud, 0.145f, false });
        EXPECT_TRUE(detector.result_spheres().empty()) << bad;
        EXPECT_EQ(progress, (std::vector<int> { 10, 20, 30, 40, 50, 60, 70, 80, 100 })) << bad;
        const std::string text = "The scan spheres has no usable horizontal field of view; spheres cannot be detected in it.";
        EXPECT_EQ(log.count(text, 8), 1u) << bad;
        EXPECT_EQ(log.count(text, 128), 1u) << bad;
    }
    s_cloud->setHorizontalFov(fov);
}

TEST_F(spheres_detector_test, triples_at_the_border_and_of_removed_cells_give_nothing)
{
    spheres_detector detector;
    detector.process({ s_cloud, 0.145f, false }); // sets the cloud
    const double r = sdt_radius, r2 = double(sdt_radius * sdt_radius);
    const int w = s_cloud->getWidth(), h = s_cloud->getHeight();
    EXPECT_FALSE(detector.fit_sphere_at_cell(h - 2, 10, r, r2));
    EXPECT_FALSE(detector.fit_sphere_at_cell(10, w - 2, r, r2));
    EXPECT_FALSE(detector.fit_sphere_at_cell(-1, 10, r, r2));
    // Triples on the nearest sphere put the centre behind its surface, seen from the scanner.
    const Eigen::Vector3d& near = sdt_centres[0];
    const double az = std::atan2(near.y(), near.x()), el = std::atan2(near.z(), std::hypot(near.x(), near.y()));
    const int column = int(std::lround((0.26 - az) / sdt_step)), row = int(std::lround((0.175 - el) / sdt_step));
    int hits = 0;
    for (int dr = -6; dr <= 6; dr += 2)
        for (int dc = -6; dc <= 6; dc += 2)
            if (const auto c = detector.fit_sphere_at_cell(row + dr, column + dc, r, r2)) {
                ++hits;
                EXPECT_LT((*c - near).norm(), 0.1); // the near side would be 2 r away
            }
    EXPECT_GT(hits, 30);
    // A cell that is not drawable spoils every triple it belongs to.
    for (int dr = -6; dr <= 6; dr += 2)
        for (int dc = -6; dc <= 6; dc += 2)
            if (detector.fit_sphere_at_cell(row + dr, column + dc, r, r2)) {
                const auto corner = static_cast<std::uint32_t>((row + dr + 2) * w + column + dc + 2);
                const Model::PointStatus kept = s_cloud->getPointStatus()[corner];
                s_cloud->getPointStatus()[corner] = Model::INVALID;
                EXPECT_FALSE(detector.fit_sphere_at_cell(row + dr, column + dc, r, r2));
                s_cloud->getPointStatus()[corner] = kept;
                EXPECT_TRUE(detector.fit_sphere_at_cell(row + dr, column + dc, r, r2));
                dr = dc = 7;
            }
}

// The cell that looks at a point, in the raster of sdt_scan.
Eigen::Vector2i sdt_cell_towards(const Eigen::Vector3d& p)
{
    const double az = std::atan2(p.y(), p.x()), el = std::atan2(p.z(), std::hypot(p.x(), p.y()));
    return { int(std::lround((0.26 - az) / sdt_step)), int(std::lround((0.175 - el) / sdt_step)) };
}

TEST_F(spheres_detector_test, a_picked_cell_on_a_sphere_gives_its_centre)
{
    // The region follows cells of equal surface variation. With 0.2 mm noise the variation of a 7 x 7
    // window tells sphere from wall at every range; the region is then a cap of 85 to 2000 cells, down
    // to a small part of the near sphere, whose centre the fixed radius pins to well under a millimetre.
    spheres_detector detector;
    auto quiet = sdt_scan(9, 0.0002);
    for (std::size_t k = 0; k < std::size(sdt_centres); ++k) {
        const Eigen::Vector3d& truth = sdt_centres[k];
        const Eigen::Vector2i pick = sdt_cell_towards(truth);
        ASSERT_TRUE(detector.detect_sphere_at_point({ quiet.get(), 0.145f, false }, pick.x(), pick.y())) << k;
        ASSERT_EQ(detector.result_spheres().size(), 1u); // each call replaces the last
        const auto& s = detector.result_spheres()[0];
        EXPECT_LT((s.center.cast<double>() - truth).norm(), 0.001) << k;
        EXPECT_EQ(s.bbox_min, s.bbox_max);
        // The cell in the centre's direction is the one looking at the sphere's middle.
        EXPECT_LE((s.bbox_min - pick).cwiseAbs().maxCoeff(), 2) << k;
        EXPECT_GE(s.support_point_indices.size(), 3u);
        EXPECT_LE(s.support_point_indices.size(), 2079u);
        EXPECT_LT(s.fit_error, 0.001);
    }
    detector.process({ quiet.get(), 0.145f, false });
    EXPECT_EQ(detector.result_spheres().size(), std::size(sdt_centres));

    // With 1 mm noise the variation of a window scatters by more than the growing tolerance at short
    // range, so regions stay small there; at 6 and 8 m they hold hundreds of cells and give the centre.
    for (const int k : { 2, 3 }) {
        const Eigen::Vector2i pick = sdt_cell_towards(sdt_centres[k]);
        ASSERT_TRUE(detector.detect_sphere_at_point({ s_cloud, 0.145f, false }, pick.x(), pick.y())) << k;
        const auto& s = detector.result_spheres()[0];
        EXPECT_GT(s.support_point_indices.size(), 100u) << k;
        EXPECT_LT((s.center.cast<double>() - sdt_centres[k]).norm(), 0.003) << k;
        EXPECT_LT(s.fit_error, 0.0012) << k;
    }
}

TEST_F(spheres_detector_test, picks_at_the_border_stay_inside_the_grid)
{
    spheres_detector detector;
    const int w = s_cloud->getWidth(), h = s_cloud->getHeight();
    for (const Eigen::Vector2i pick : { Eigen::Vector2i(0, 0), Eigen::Vector2i(w - 1, h - 1), Eigen::Vector2i(w - 1, 0) }) {
        detector.detect_sphere_at_point({ s_cloud, 0.145f, false }, pick.x(), pick.y());
        for (const auto& s : detector.result_spheres()) {
            EXPECT_LE(s.support_point_indices.size(), 2079u);
            for (const std::uint32_t i : s.support_point_indices)
                ASSERT_LT(i, s_cloud->getNumPoints());
        }
    }
    // A pick outside the grid is refused, even where the cells next to it would grow a region.
    for (const Eigen::Vector2i pick : { Eigen::Vector2i(-1, -1), Eigen::Vector2i(0, h), Eigen::Vector2i(w, h - 1),
             Eigen::Vector2i(-1, h / 2), Eigen::Vector2i(w / 2, -1), Eigen::Vector2i(w / 2, h) }) {
        SCOPED_TRACE(testing::Message() << pick.x() << ", " << pick.y());
        EXPECT_FALSE(detector.detect_sphere_at_point({ s_cloud, 0.145f, false }, pick.x(), pick.y()));
        for (const auto& s : detector.result_spheres())
            for (const std::uint32_t i : s.support_point_indices)
                ASSERT_LT(i, s_cloud->getNumPoints());
        EXPECT_TRUE(detector.result_spheres().empty());
    }
}

TEST(spheres_detector_small, averages_and_no_spheres)
{
    spheres_detector detector;
    EXPECT_EQ(detector.avg_spheres_fit_error(), 0.0);
    GridPointCloud tiny;
    tiny.resize(2, 2);
    detector.process({ &tiny, 0.145f, true });
    EXPECT_TRUE(detector.result_spheres().empty());
    EXPECT_TRUE(detector.targets_from_spheres().empty());

    // Two drawable cells around the pick are too few for a surface variation.
    GridPointCloud sparse;
    sparse.resize(20, 20);
    for (std::uint32_t i = 0; i < 400; ++i) {
        sparse.points()[3 * i] = 1.0f + 0.01f * float(i % 20);
        sparse.points()[3 * i + 1] = 0.01f * float(i / 20);
        sparse.points()[3 * i + 2] = 0.001f * float(i % 7);
        sparse.getPointStatus()[i] = Model::INVALID;
    }
    sparse.getPointStatus()[10 * 20 + 10] = Model::VALID;
    sparse.getPointStatus()[10 * 20 + 11] = Model::VALID;
    EXPECT_FALSE(detector.detect_sphere_at_point({ &sparse, 0.145f, false }, 10, 10));
    EXPECT_TRUE(detector.result_spheres().empty());
    sparse.getPointStatus()[11 * 20 + 12] = Model::VALID;
    // Three cells: the region holds all three and the fit takes them.
    ASSERT_TRUE(detector.detect_sphere_at_point({ &sparse, 0.145f, false }, 10, 10));
    ASSERT_EQ(detector.result_spheres().size(), 1u);
    EXPECT_EQ(detector.result_spheres()[0].support_point_indices.size(), 3u);

    // A scan whose file does not load gives no spheres instead of reading absent points.
    QTemporaryDir dir;
    QFile broken(dir.filePath("broken.rgp"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("no description");
    broken.close();
    GridPointCloud unreadable;
    unreadable.setFilePath(broken.fileName());
    zk::algorithms::testing::log_capture log;
    std::vector<int> progress;
    QObject::connect(&detector, &spheres_detector::progress_changed, [&](int p) { progress.push_back(p); });
    detector.process({ &unreadable, 0.145f, false });
    EXPECT_TRUE(detector.result_spheres().empty());
    EXPECT_FALSE(log.containing("could not be loaded for sphere detection").empty());
    EXPECT_EQ(progress.back(), 100);
}

TEST(spheres_detector_colour, sphere_layer_keeps_the_default_colours_and_paints_the_spheres)
{
    QTemporaryDir dir;
    auto cloud = sdt_scan(6);
    cloud->setFilePath(dir.filePath("spheres.rgp"));
    spheres_detector detector;
    zk::algorithms::testing::log_capture log;
    // Without any other layer there is nothing to start from: reported, the cloud unchanged.
    detector.process({ cloud.get(), 0.145f, true });
    const std::string missing = "Cannot find a default color. Cloud coloring with detected spheres is canceled.";
    EXPECT_EQ(log.count(missing, 8), 1u);
    EXPECT_EQ(log.count(missing, 128), 1u);
    EXPECT_EQ(cloud->getNumColors(), 0);
    ASSERT_FALSE(detector.result_spheres().empty());

    auto* grey = new ColorType("Intensity", "3b");
    grey->semantics = ColorType::Color;
    cloud->addColor(grey);
    auto* values = grey->data<zk::color_rgb<unsigned char>>();
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        values[i] = { static_cast<unsigned char>(i % 200), 7, 9 };
    grey->markModified();
    ASSERT_TRUE(cloud->save(false));
    for (int run = 0; run < 2; ++run) {
        detector.process({ cloud.get(), 0.145f, true });
        ASSERT_TRUE(cloud->load());
        ASSERT_EQ(cloud->getNumColors(), 2) << run; // a second run replaces the layer
        ColorType* painted = cloud->findColor("DetectedSpheres");
        ASSERT_NE(painted, nullptr);
        const auto* rgb = painted->data<zk::color_rgb<unsigned char>>();
        std::vector<bool> support(cloud->getNumPoints(), false);
        for (const auto& s : detector.result_spheres())
            for (std::uint32_t i : s.support_point_indices)
                support[i] = true;
        std::size_t wrong = 0;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
            const auto expected = support[i] ? zk::color_rgb<unsigned char> { 0, 255, 0 }
                                             : zk::color_rgb<unsigned char> { static_cast<unsigned char>(i % 200), 7, 9 };
            wrong += (rgb[i].r != expected.r || rgb[i].g != expected.g || rgb[i].b != expected.b) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << run;
    }
}

} // namespace
