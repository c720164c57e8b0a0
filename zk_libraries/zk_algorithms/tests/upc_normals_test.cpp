/*
 * Tests upc_normals, which fits a plane to each point's neighbours, stores its normal in the
 * INCLINATION layer and then chooses a verse according to the mode. Synthetic spheres and planes
 * with known normals serve as reference: direction is compared without sign, and the verse
 * separately by the rule of the mode. Other tests cover refused input, cancelling, worker
 * failures, progress steps and equal results across thread counts. When a run does not succeed,
 * the layers the cloud had before must remain. The last test recomputes normals and curvature one
 * point at a time and compares them bit for bit.
 */
#include <zk_algorithms/filtering/upc_normals.hpp>

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/pca_frame.hpp>

#include "spatial/knn_search.hpp"

#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_utils/utils_error.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <W5Core/JobHandler.h>

#include <QThreadPool>

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <regex>

namespace {

using namespace zk::algorithms::testing;
using zk::filters::upc_normals;

constexpr double degree = M_PI / 180.0;

// With radius 1 the sphere does not contain the origin. Normals turned towards the origin
// therefore point outward on its near side and inward on its far side, which is why accuracy is
// measured without regard to sign.
const Eigen::Vector3f sphere_centre(0.0f, 0.0f, 3.0f);
// The cross product of the two directions passed in test_plane: (1, 0, 0.2) x (0, 1, 0.1) = (-0.2,
// -0.1, 1). Changing those directions means changing this vector too.
const Eigen::Vector3f plane_normal = Eigen::Vector3f(-0.2f, -0.1f, 1.0f).normalized();

points3 test_sphere(int count = 16000)
{
    return noisy_sphere(count, 1.0f, sphere_centre, 0.0001f, 31);
}

points3 test_plane(unsigned seed = 32)
{
    return noisy_plane(
        60, 0.01f, { 0.0f, 0.0f, 2.0f }, { 1.0f, 0.0f, 0.2f }, { 0.0f, 1.0f, 0.1f }, 0.00005f, seed);
}

// The result is a view into the layer's storage, not a copy, so it must not outlive the layer. The
// layer has to exist, because the pointer from findColor is used unchecked.
const Eigen::Map<const Eigen::Vector3f> normal_of(UnstructuredPointCloud& cloud, std::uint32_t i)
{
    const auto* values = static_cast<const float*>(cloud.findColor(layername::INCLINATION)->readData());
    return Eigen::Map<const Eigen::Vector3f>(values + 3 * std::size_t(i));
}

Eigen::Vector3f analytic_sphere_normal(const Eigen::Vector3f& p)
{
    return (p - sphere_centre).normalized();
}

// The absolute value makes n and -n equal, so only the direction of the line counts. Rounding can
// push the dot product of two unit vectors slightly above 1, where acos gives NaN; the min
// prevents that.
double unsigned_angle(const Eigen::Vector3f& a, const Eigen::Vector3f& b)
{
    return std::acos(std::min(1.0, double(std::abs(a.normalized().dot(b.normalized())))));
}

// Storage is sized by the cloud's point count and filled by the length of normals, so normals must
// not be longer than the cloud.
void add_normals(UnstructuredPointCloud& cloud, const std::vector<Eigen::Vector3f>& normals)
{
    auto layer = std::make_unique<ColorType>(layername::INCLINATION, "3f");
    layer->allocateData(cloud.getNumPoints());
    auto* values = static_cast<float*>(layer->readData());
    for (std::size_t i = 0; i < normals.size(); ++i)
        Eigen::Map<Eigen::Vector3f>(values + 3 * i) = normals[i];
    cloud.addColor(layer.release());
}

// Radial normals with a random verse and a tilt of up to about 20 degrees.
std::vector<Eigen::Vector3f> rough_sphere_normals(const points3& pts, unsigned seed, double flip_ratio)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.35f, 0.35f);
    std::bernoulli_distribution flip(flip_ratio);
    std::vector<Eigen::Vector3f> out;
    for (const auto& p : pts) {
        // Each axis moves by at most 0.35 * 0.5 = 0.175, so the offset is at most about 0.30 long
        // and the tilt at most about 17.6 degrees. That is far from 90, so the sign of a dot
        // product with the true normal still tells the verse.
        Eigen::Vector3f n
            = (analytic_sphere_normal(p) + Eigen::Vector3f(u(rng), u(rng), u(rng)) * 0.5f).normalized();
        out.push_back(flip(rng) ? -n : n);
    }
    return out;
}

// The tests keep the returned value in a named variable because process may write to it: a
// neighbourhood size that is too large comes back lowered.
upc_normals::parameters parameters(UnstructuredPointCloud* cloud, int k, int mode, bool curvature = false)
{
    return { cloud, k, curvature, mode };
}

TEST(upc_normals, towards_the_origin_on_a_sphere_and_a_plane)
{
    for (const bool sphere : { true, false }) {
        const points3 pts = sphere ? test_sphere() : test_plane();
        auto cloud = make_cloud(pts);
        auto p = parameters(cloud.get(), 24, upc_normals::towards_origin);
        const auto result = upc_normals().process(p, nullptr);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cloud.get());
        double worst = 0;
        for (std::uint32_t i = 0; i < pts.size(); ++i) {
            const Eigen::Vector3f n = normal_of(*cloud, i);
            EXPECT_NEAR(n.norm(), 1.0f, 1e-5f);
            worst
                = std::max(worst, unsigned_angle(n, sphere ? analytic_sphere_normal(pts[i]) : plane_normal));
            // The vector from the origin to the point and the normal must not agree, which is the
            // whole meaning of this mode; a normal at right angles to it gives zero and is
            // accepted.
            EXPECT_LE(n.dot(pts[i]), 0.0f) << i;
        }
        EXPECT_LT(worst, 1.0 * degree) << (sphere ? "sphere" : "plane");
        // Curvature was not requested, so no such layer may appear as a by-product.
        EXPECT_EQ(cloud->findColor(layername::CURVATURE), nullptr);
        EXPECT_TRUE(cloud->isModifiedBinaries());
    }
}

// The time taken is said once, with its unit once: "Normals computed in 0.027 s.".
TEST(upc_normals, the_time_taken_is_logged_with_one_unit)
{
    auto cloud = make_cloud(test_plane());
    log_capture log;
    auto p = parameters(cloud.get(), 12, upc_normals::towards_origin);
    ASSERT_TRUE(upc_normals().process(p, nullptr).has_value());
    // One message is logged at two levels, hence two records with the same text.
    const auto lines = log.containing("Normals computed in");
    ASSERT_EQ(lines.size(), 2u) << "at info and user info";
    for (const auto& r : lines)
        EXPECT_TRUE(std::regex_match(r.text, std::regex(R"(Normals computed in \d+[.,]\d{3} s\.)"))) << r.text;
}

TEST(upc_normals, along_former_normals_keeps_each_point_verse_in_the_same_layer)
{
    const points3 pts = test_sphere();
    auto cloud = make_cloud(pts);
    // Half of the former normals are flipped at random, so neighbouring points disagree and a mode
    // that smoothed the verse over neighbours would fail the check below.
    const auto former = rough_sphere_normals(pts, 33, 0.5);
    add_normals(*cloud, former);
    const ColorType* layer = cloud->findColor(layername::INCLINATION);
    auto p = parameters(cloud.get(), 24, upc_normals::along_preexisting_normals);
    ASSERT_TRUE(upc_normals().process(p, nullptr));
    // The pointer is the same as before the run, so new values went into the existing layer and
    // pointers held elsewhere stay usable. The values themselves are no longer the former ones.
    EXPECT_EQ(cloud->findColor(layername::INCLINATION), layer);
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        const Eigen::Vector3f n = normal_of(*cloud, i);
        EXPECT_LT(unsigned_angle(n, analytic_sphere_normal(pts[i])), 1.0 * degree);
        // The former normal is within about 18 degrees of the radial line and the new one within
        // 1, so the sign of their product depends on the verse alone.
        EXPECT_GE(n.dot(former[i]), 0.0f) << i;
    }
}

// All normals on one side of the surface, whichever the seed chose.
void expect_one_verse(UnstructuredPointCloud& cloud, const points3& pts, bool sphere)
{
    // Counting the normals on the reference side leaves both outcomes open: 0 and the full count
    // are each one verse, and a value between them means a mixture.
    int outward = 0;
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        const Eigen::Vector3f reference = sphere ? analytic_sphere_normal(pts[i]) : plane_normal;
        const Eigen::Vector3f n = normal_of(cloud, i);
        EXPECT_LT(unsigned_angle(n, reference), 1.0 * degree);
        outward += n.dot(reference) > 0.0f;
    }
    EXPECT_TRUE(outward == 0 || outward == int(pts.size())) << outward << " of " << pts.size();
}

TEST(upc_normals, consistent_modes_give_one_verse_without_reseeding)
{
    const struct
    {
        bool sphere;
        int mode;
        // Used only for the sphere with former normals. The plane flips every second normal by
        // index instead, which comes to the same half as its 0.5.
        double former_flips;
    } cases[] = {
        { true, upc_normals::consistent_across_neighbours, 0.0 },
        { false, upc_normals::consistent_across_neighbours, 0.0 },
        { true, upc_normals::preexisting_then_consistent, 0.3 },
        { false, upc_normals::preexisting_then_consistent, 0.5 },
    };
    for (const auto& c : cases) {
        const points3 pts = c.sphere ? test_sphere() : test_plane(34);
        auto cloud = make_cloud(pts);
        if (c.mode == upc_normals::preexisting_then_consistent) {
            std::vector<Eigen::Vector3f> former = c.sphere
                ? rough_sphere_normals(pts, 35, c.former_flips)
                : std::vector<Eigen::Vector3f>(pts.size(), plane_normal);
            // Alternating verses give the former normals no majority side, so the single verse
            // demanded below has to come from the spanning over neighbours.
            if (!c.sphere)
                for (std::size_t i = 0; i < former.size(); i += 2)
                    former[i] = -former[i];
            add_normals(*cloud, former);
        }
        log_capture log;
        auto p = parameters(cloud.get(), 24, c.mode);
        ASSERT_TRUE(upc_normals().process(p, nullptr));
        expect_one_verse(*cloud, pts, c.sphere);
        // Each surface is one connected patch, so the tree reaches all points from its first seed
        // and never has to start again.
        EXPECT_EQ(log.count("Normals verse adjusted. 0 reseedings of the points MST were needed.", 64), 1u);
        // Curvature was needed for the seed but not asked for.
        EXPECT_EQ(cloud->findColor(layername::CURVATURE), nullptr);
    }
}

TEST(upc_normals, patches_without_neighbours_in_common_need_a_reseeding)
{
    points3 pts = test_plane(36);
    // This patch lies about 50 units from the first one, so no list of 16 neighbours links them.
    // The tree covers one patch, runs out of links and needs one further seed for the other, hence
    // exactly 1 reseeding.
    const points3 far = noisy_plane(30, 0.01f, { 50, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0002f, 37);
    pts.insert(pts.end(), far.begin(), far.end());
    auto cloud = make_cloud(pts);
    log_capture log;
    auto p = parameters(cloud.get(), 16, upc_normals::consistent_across_neighbours);
    ASSERT_TRUE(upc_normals().process(p, nullptr));
    EXPECT_EQ(log.count("Normals verse adjusted. 1 reseedings of the points MST were needed.", 64), 1u);
}

TEST(upc_normals, the_automatic_mode_follows_the_kind_of_cloud)
{
    const points3 pts = test_plane(38);
    // A tripod scan: a grid cloud.
    auto grid = std::make_unique<GridPointCloud>();
    // 60 * 60 = 3600 is the point count of test_plane, so the copy below fills the grid exactly.
    grid->resize(60, 60);
    for (std::size_t i = 0; i < pts.size(); ++i)
        Eigen::Map<Eigen::Vector3f>(grid->points() + 3 * i) = pts[i];
    grid->recompute_num_valid_points();
    add_normals(*grid, std::vector<Eigen::Vector3f>(pts.size(), plane_normal));
    auto with_normals = make_cloud(pts, "with");
    add_normals(*with_normals, std::vector<Eigen::Vector3f>(pts.size(), plane_normal));
    auto without_normals = make_cloud(pts, "without");

    const struct
    {
        UnstructuredPointCloud* cloud;
        // The mode that automatic is expected to choose. It is not passed to process; it only
        // selects the extra check at the end of the loop.
        int mode;
        const char* message;
    } cases[] = {
        { grid.get(), upc_normals::towards_origin, "is a tripod scan" },
        { with_normals.get(), upc_normals::along_preexisting_normals,
            "pre-existing normals have been found" },
        { without_normals.get(), upc_normals::consistent_across_neighbours,
            "pre-existing normals were not found" },
    };
    for (const auto& c : cases) {
        log_capture log;
        auto p = parameters(c.cloud, 16, upc_normals::automatic);
        ASSERT_TRUE(upc_normals().process(p, nullptr));
        const auto said = log.containing(c.message);
        ASSERT_EQ(said.size(), 2u) << c.message;
        EXPECT_EQ(said[0].level, 4);
        EXPECT_EQ(said[1].level, 64);
        // The plane lies around z = 2 and plane_normal has positive z, so the former normals point
        // away from the origin. A negative product at point 100 shows that they were not followed.
        if (c.mode == upc_normals::towards_origin) {
            // The former normals face away from the origin; the new ones face it.
            EXPECT_LT(normal_of(*c.cloud, 100).dot(plane_normal), 0.0f);
        }
        // The opposite outcome on the same points: the former verse is kept although it faces away
        // from the origin.
        if (c.mode == upc_normals::along_preexisting_normals) {
            EXPECT_GT(normal_of(*c.cloud, 100).dot(plane_normal), 0.0f);
        }
    }
}

TEST(upc_normals, former_normals_that_are_missing_or_of_another_type_are_not_used)
{
    const points3 pts = test_plane(39);
    for (const bool wrong_type : { false, true }) {
        auto cloud = make_cloud(pts);
        if (wrong_type) {
            // The layer has the right name but one float per point instead of three, so reading it
            // as normals would run past its end. It has to be treated as missing.
            auto layer = std::make_unique<ColorType>(layername::INCLINATION, "1f");
            layer->allocateData(cloud->getNumPoints());
            cloud->addColor(layer.release());
        }
        // A curvature layer is attached beforehand so that its removal can be observed after the
        // run.
        auto curvature = std::make_unique<ColorType>(layername::CURVATURE, "1f");
        curvature->allocateData(cloud->getNumPoints());
        cloud->addColor(curvature.release());
        log_capture log;
        auto p = parameters(cloud.get(), 16, upc_normals::along_preexisting_normals);
        ASSERT_TRUE(upc_normals().process(p, nullptr));
        EXPECT_EQ(log.containing("cannot keep normals verses consistent with former normals").size(), 2u);
        EXPECT_EQ(log.containing("consistent across neighboring points.").size(), 2u);
        // The one-float layer has been replaced by a proper one with three floats per point, under
        // the same name.
        EXPECT_EQ(cloud->findColor(layername::INCLINATION)->getTypeTag(), "3f");
        // The consistent mode needed curvature: the former layer is gone and none is attached.
        EXPECT_EQ(cloud->findColor(layername::CURVATURE), nullptr);
        expect_one_verse(*cloud, pts, false);
    }
}

TEST(upc_normals, curvature_of_flat_and_of_isotropic_neighbourhoods)
{
    // Curvature here is the smallest eigenvalue of the neighbourhood's spread divided by the sum
    // of all three. On an almost flat patch the spread across the surface is tiny, so the ratio is
    // close to zero.
    auto plane = make_cloud(test_plane(40));
    auto p = parameters(plane.get(), 24, upc_normals::towards_origin, true);
    ASSERT_TRUE(upc_normals().process(p, nullptr));
    const ColorType* curvature = plane->findColor(layername::CURVATURE);
    ASSERT_NE(curvature, nullptr);
    EXPECT_EQ(curvature->getTypeTag(), "1f");
    const auto* c = static_cast<const float*>(plane->findColor(layername::CURVATURE)->readData());
    for (std::uint32_t i = 0; i < plane->getNumPoints(); ++i)
        EXPECT_LT(c[i], 1e-3f);

    std::mt19937 rng(41);
    std::normal_distribution<float> g(0.0f, 1.0f);
    points3 blob;
    for (int i = 0; i < 1500; ++i)
        blob.emplace_back(g(rng), g(rng), g(rng) + 10.0f);
    auto cloud = make_cloud(blob);
    // 1499 neighbours out of 1500 points take in practically the whole blob. Its spread is the
    // same along all axes, so the three eigenvalues are nearly equal and the ratio approaches 1/3,
    // the largest value it can have.
    auto q = parameters(cloud.get(), 1499, upc_normals::towards_origin, true);
    ASSERT_TRUE(upc_normals().process(q, nullptr));
    const auto* cb = static_cast<const float*>(cloud->findColor(layername::CURVATURE)->readData());
    EXPECT_NEAR(cb[0], 1.0f / 3.0f, 0.03f);
}

TEST(upc_normals, a_neighbourhood_larger_than_the_tree_is_lowered)
{
    points3 pts = noisy_plane(4, 0.1f, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 42);
    // The 4 x 4 plane gives 16 points and these four make 20, so the largest neighbourhood is 20 -
    // 1 = 19.
    pts.insert(pts.end(),
        { { 0.05f, 0.05f, 1.0f }, { 0.15f, 0.05f, 1.0f }, { 0.05f, 0.15f, 1.0f }, { 0.25f, 0.05f, 1.0f } });
    auto all = make_cloud(pts); // 20 points
    log_capture log;
    auto p = parameters(all.get(), 50, upc_normals::towards_origin);
    ASSERT_TRUE(upc_normals().process(p, nullptr));
    // The lowered size is written back into the caller's parameters, not only used inside.
    EXPECT_EQ(p.neighbourhood_size, 19);
    EXPECT_EQ(
        log.count("Neighbourhood size is larger than number of valid points and will be limited to 19", 4),
        1u);
}

// A neighbourhood of the whole cloud makes each point cost as much as a whole small cloud: progress
// must still come in small steps, so that a cancel is seen before most of the work is done.
TEST(upc_normals, a_huge_neighbourhood_reports_progress_in_small_steps_and_stops_on_cancel)
{
    auto cloud = make_cloud(test_plane()); // 3600 points
    QThreadPool* pool = QThreadPool::globalInstance();
    const int saved = pool->maxThreadCount();
    // The announced steps depend on the number of workers, so the pool is fixed at two: 3600
    // points then make 1800 steps.
    pool->setMaxThreadCount(2);
    zk::job_system::job_handler handler;
    // Lambdas connected without a receiver run directly in the emitting thread, which may be a
    // worker, so the counters are atomic.
    std::atomic<int> total { 0 }, reported { 0 };
    QObject::connect(&handler, &zk::job_system::job_handler::task_announced,
        [&](const QString&, int steps) { total = steps; });
    QObject::connect(&handler, &zk::job_system::job_handler::task_progressed, [&](int steps) {
        reported += steps;
        // The first report already asks for the stop, so whatever is reported afterwards measures
        // how long the workers take to notice it.
        handler.request_interruption();
    });
    auto p = parameters(cloud.get(), 10000000, upc_normals::towards_origin);
    const auto result = upc_normals().process(p, &handler);
    // Put back before the first assertion, because a failing ASSERT returns at once and would
    // leave the shared pool at two threads for later tests.
    pool->setMaxThreadCount(saved);
    // The size asked for is lowered to 3600 - 1, and the caller sees that even though the run was
    // cancelled.
    EXPECT_EQ(p.neighbourhood_size, 3599);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::processing_canceled));
    EXPECT_EQ(total.load(), 1800);
    EXPECT_GT(reported.load(), 0);
    // At most 1800 / 50 = 36 steps, or 2 percent, may be reported before the stop takes effect.
    // One report for a large block of points would exceed this.
    EXPECT_LE(reported.load(), total.load() / 50);
    // The cloud had no normals before the run, and a cancelled run must not attach a half-filled
    // layer.
    EXPECT_EQ(cloud->findColor(layername::INCLINATION), nullptr);
}

TEST(upc_normals, points_with_fewer_than_three_usable_neighbours_keep_their_value)
{
    // Deleted points (status 2) stay in the tree but are never neighbours.
    points3 pts = noisy_plane(20, 0.01f, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 43);
    pts.push_back({ 0.05f, 0.05f, 1.001f });
    pts.push_back({ 0.15f, 0.15f, 1.001f });
    for (const int mode : { upc_normals::towards_origin, upc_normals::along_preexisting_normals }) {
        auto cloud = make_cloud(pts);
        // With the 400 plane points deleted, only points 400 and 401 are usable. Each can find at
        // most itself and the other, fewer than the three points that a plane needs.
        for (std::uint32_t i = 0; i < 400; ++i)
            cloud->getPointStatus()[i].status = 0x2;
        const Eigen::Vector3f former(0.0f, 0.6f, 0.8f);
        if (mode == upc_normals::along_preexisting_normals)
            add_normals(*cloud, std::vector<Eigen::Vector3f>(pts.size(), former));
        auto p = parameters(cloud.get(), 8, mode);
        ASSERT_TRUE(upc_normals().process(p, nullptr));
        // Without a plane fit there is nothing new to store. The value is zero where no layer
        // existed before and the former normal where one did.
        const Eigen::Vector3f expected
            = mode == upc_normals::towards_origin ? Eigen::Vector3f::Zero() : former;
        // Exact comparison is right here, because the value must be left as it was and not
        // computed again.
        EXPECT_EQ(Eigen::Vector3f(normal_of(*cloud, 400)), expected);
        EXPECT_EQ(Eigen::Vector3f(normal_of(*cloud, 401)), expected);
    }
}

TEST(upc_normals, rejects_clouds_it_cannot_orient)
{
    auto removed = make_cloud(test_plane(44));
    // Status 0x1 and 0x2 are tried separately, since either one alone on all points must leave the
    // cloud without enough usable points.
    for (std::uint32_t i = 0; i < removed->getNumPoints(); ++i)
        removed->getPointStatus()[i].status = 0x1;
    auto deleted = make_cloud(test_plane(45));
    for (std::uint32_t i = 0; i < deleted->getNumPoints(); ++i)
        deleted->getPointStatus()[i].status = 0x2;
    // Three points leave each at most two others, so the cloud is too small and that error is
    // given, not the one about the neighbourhood size.
    auto tiny = make_cloud({ { 0, 0, 1 }, { 1, 0, 1 }, { 0, 1, 1 } });
    auto fine = make_cloud(test_plane(46));
    const struct
    {
        UnstructuredPointCloud* cloud;
        int k;
        zk::algorithms_error error;
    } cases[] = {
        { removed.get(), 16, zk::algorithms_error::not_enough_points },
        { deleted.get(), 16, zk::algorithms_error::not_enough_points },
        { tiny.get(), 16, zk::algorithms_error::not_enough_points },
        { fine.get(), 2, zk::algorithms_error::invalid_neighborhood_size },
        { nullptr, 16, zk::algorithms_error::wrong_parameters },
    };
    for (const auto& c : cases) {
        // The same mode and a null handler are used throughout, so the differing error codes come
        // from the cloud and the neighbourhood size alone.
        auto p = parameters(c.cloud, c.k, upc_normals::consistent_across_neighbours);
        const auto result = upc_normals().process(p, nullptr);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

// A stop, in the estimation or in the orientation, returns the cancel code and leaves the layers
// the cloud had.
TEST(upc_normals, a_stop_mid_run_keeps_the_former_layers)
{
    // Two workers fix where the phases lie: 6000 points make 3000 estimation steps, so a stop at
    // 100 falls into the estimation and one at 3500 into the orientation that follows.
    const thread_limit two(2);
    const points3 pts = test_sphere(6000);
    const struct
    {
        int mode;
        int stop_at;
    } cases[] = {
        { upc_normals::towards_origin, 100 },
        { upc_normals::preexisting_then_consistent, 100 },
        // Past the estimation (3000 steps on the reporting worker): in the spanning tree.
        { upc_normals::consistent_across_neighbours, 3500 },
        { upc_normals::preexisting_then_consistent, 3500 },
    };
    for (const auto& c : cases) {
        auto cloud = make_cloud(pts);
        add_normals(*cloud, std::vector<Eigen::Vector3f>(pts.size(), Eigen::Vector3f(1, 0, 0)));
        auto curvature = std::make_unique<ColorType>(layername::CURVATURE, "1f");
        curvature->allocateData(cloud->getNumPoints());
        // 0.25 at index 7 is a marker; after the stop it shows that the former curvature values
        // are still there, not a new layer under the same name.
        static_cast<float*>(curvature->readData())[7] = 0.25f;
        cloud->addColor(curvature.release());

        zk::job_system::job_handler handler;
        job_observer observer(handler, c.stop_at);
        // Curvature is requested only in the mode that does not orient over neighbours, so the
        // former layer is tested both against a run told to replace it and against runs that need
        // curvature for themselves.
        auto p = parameters(cloud.get(), 16, c.mode, c.mode == upc_normals::towards_origin);
        const auto result = upc_normals().process(p, &handler);
        ASSERT_FALSE(result.has_value()) << c.mode << " " << c.stop_at;
        EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::processing_canceled));
        for (std::uint32_t i = 0; i < pts.size(); i += 500)
            EXPECT_EQ(Eigen::Vector3f(normal_of(*cloud, i)), Eigen::Vector3f(1, 0, 0));
        ASSERT_NE(cloud->findColor(layername::CURVATURE), nullptr);
        EXPECT_EQ(static_cast<const float*>(cloud->findColor(layername::CURVATURE)->readData())[7], 0.25f);
        // The former normals and curvature make two. A higher count would mean that a working
        // layer stayed attached.
        EXPECT_EQ(cloud->getNumColors(), 2);
    }
}

TEST(upc_normals, a_worker_failure_is_an_error_and_keeps_the_former_layers)
{
    const points3 pts = test_plane(47);
    auto cloud = make_cloud(pts);
    add_normals(*cloud, std::vector<Eigen::Vector3f>(pts.size(), Eigen::Vector3f(1, 0, 0)));
    zk::job_system::job_handler handler;
    // The direct connection makes the slot run inside the emitting worker, so the exception arises
    // there in the middle of the estimation. A queued slot would run later in the receiver's event
    // loop and never reach the worker.
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_progressed, &handler,
        [](int) { throw std::runtime_error("no more memory"); }, Qt::DirectConnection);
    log_capture log;
    auto p = parameters(cloud.get(), 16, upc_normals::towards_origin);
    const auto result = upc_normals().process(p, &handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value(), 14);
    // The text of the exception is passed on in the message, which appears at two levels.
    EXPECT_EQ(
        log.containing("Error while computing point normals for cloud cloud: no more memory.").size(), 2u);
    // The failure came after the estimation had started, yet the first former normal is unchanged,
    // so new values are not written over the old layer as they are computed.
    EXPECT_EQ(Eigen::Vector3f(normal_of(*cloud, 0)), Eigen::Vector3f(1, 0, 0));
}

// Each point's normal depends on its neighbours alone, whichever worker takes it and however the
// tree was built: one thread and four give the same bits, on a cloud in random order that is large
// enough for the tree's halves and the blocks of the leaf order to go to several workers.
TEST(upc_normals, one_thread_and_four_give_the_same_bits)
{
    points3 pts = test_sphere(30000);
    const points3 plane = test_plane();
    pts.insert(pts.end(), plane.begin(), plane.end());
    // The shuffle has a fixed seed, so both thread counts get the same points in the same order;
    // otherwise the results could not be compared by index.
    std::shuffle(pts.begin(), pts.end(), std::mt19937(7));
    std::vector<float> results[2];
    for (const int threads : { 1, 4 }) {
        // Both limits last until the end of the loop body and are created before the cloud, so
        // building the tree and computing the normals both fall under them.
        const thread_limit limit(threads);
        const tbb::global_control tree_limit(tbb::global_control::max_allowed_parallelism, threads);
        auto cloud = make_cloud(pts);
        auto p = parameters(cloud.get(), 64, upc_normals::towards_origin, true);
        ASSERT_TRUE(upc_normals().process(p, nullptr));
        const auto* normals = static_cast<const float*>(cloud->findColor(layername::INCLINATION)->readData());
        const auto* curvature = static_cast<const float*>(cloud->findColor(layername::CURVATURE)->readData());
        std::vector<float>& out = results[threads == 1 ? 0 : 1];
        // The normals come first, three floats per point, followed by one curvature each: 33600
        // points give 100800 + 33600 = 134400 values.
        out.assign(normals, normals + 3 * pts.size());
        out.insert(out.end(), curvature, curvature + pts.size());
        std::size_t unit = 0;
        // A point left without a normal would be zero in both runs and compare as equal, so unit
        // length is counted separately.
        for (std::uint32_t i = 0; i < pts.size(); ++i)
            unit += std::abs(Eigen::Vector3f(normal_of(*cloud, i)).norm() - 1.0f) < 1e-5f;
        EXPECT_EQ(unit, pts.size()); // every point got a normal
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    // One comparison of the whole vectors keeps a failure to a single message instead of one for
    // each differing value.
    EXPECT_TRUE(results[0] == results[1]);
}

TEST(upc_normals, announces_its_steps)
{
    const thread_limit two(2);
    const points3 pts = test_plane(48); // 3600 points
    // Two workers and 3600 points give 3600 / 2 = 1800 steps for the estimation. The consistent
    // mode adds one step per point for the orientation: 1800 + 3600 = 5400.
    for (const auto& [mode, steps] : { std::pair { int(upc_normals::towards_origin), 1800 },
             std::pair { int(upc_normals::consistent_across_neighbours), 5400 } }) {
        auto cloud = make_cloud(pts);
        zk::job_system::job_handler handler;
        job_observer observer(handler);
        auto p = parameters(cloud.get(), 16, mode);
        ASSERT_TRUE(upc_normals().process(p, &handler));
        EXPECT_EQ(observer.announced(), steps);
        EXPECT_LE(observer.progressed(), steps);
        // Fewer steps than announced may be reported, but at most two fewer, so progress ends
        // practically full and never goes beyond the total.
        EXPECT_GE(observer.progressed(), steps - 2);
    }
}

} // namespace

// The neighbours are searched a leaf of the tree at a time; every normal and curvature must still be
// the one a search per point gives, bit for bit: on a sphere, a plane and scattered points, in random
// and in spatial order, with points outside the tree and removed points inside it, and for
// neighbourhoods smaller and larger than a leaf.
TEST(upc_normals, normals_are_those_of_one_neighbour_search_per_point)
{
    // 12000 sphere points, 3600 plane points and the 400 scattered ones below make 16000.
    points3 pts = test_sphere(12000);
    const points3 plane = test_plane();
    pts.insert(pts.end(), plane.begin(), plane.end());
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    for (int i = 0; i < 400; ++i)
        pts.emplace_back(u(rng), u(rng), 3.0f + u(rng));
    std::shuffle(pts.begin(), pts.end(), std::mt19937(8));
    points3 by_height = pts;
    std::sort(by_height.begin(), by_height.end(), [](const auto& a, const auto& b) { return a.z() < b.z(); });
    // The same points in two orders: shuffled, and sorted by z so that neighbours in space tend to
    // be near each other in memory. The order must not affect which neighbours a point gets.
    for (const points3* order : { &pts, &by_height }) {
        for (const int k : { 12, 64, 200 }) {
            auto cloud = make_cloud(*order);
            const auto n = static_cast<std::uint32_t>(order->size());
            // The two strides mark at most 433 and 391 points, about 5 percent together, spread
            // over all surfaces so that many neighbourhoods are affected.
            for (std::uint32_t i = 0; i < n; i += 37)
                cloud->setPointStatus(i, Model::INVALID);
            for (std::uint32_t i = 5; i < n; i += 41)
                cloud->setPointStatus(i, Model::PointStatus { 0x2 });
            auto p = parameters(cloud.get(), k, upc_normals::towards_origin, true);
            ASSERT_TRUE(upc_normals().process(p, nullptr));
            const auto* normals = static_cast<const float*>(cloud->findColor(layername::INCLINATION)->readData());
            const auto* curvature = static_cast<const float*>(cloud->findColor(layername::CURVATURE)->readData());
            const Model::PointStatus* status = cloud->getPointStatus();
            // Search results are positions in the tree, and this table turns them into point
            // indices. Using them directly would read the wrong points as soon as some are left
            // out of the tree.
            const UpcTreePositions positions = cloud->pointIndexes();
            // One buffer of capacity k serves all queries, and each search overwrites the indices
            // of the one before.
            zk::algorithms::detail::knn_buffer search(static_cast<std::size_t>(k));
            std::vector<float> kept;
            int wrong = 0, checked = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                if ((status[i].status & Model::REMOVED.status) != 0)
                    continue;
                const float* q = cloud->points() + 3 * std::size_t(i);
                const std::size_t found = search.search(*cloud->kdtree(), q);
                kept.clear();
                for (std::size_t r = 0; r < found; ++r) {
                    const std::uint32_t c = positions[search.indices[r]];
                    // Removed points take up places among the k found and are dropped without
                    // replacement, so fewer than k may remain. Searching further to fill the gaps
                    // would give other normals than the filter's.
                    if ((status[c].status & Model::REMOVED.status) == 0)
                        kept.insert(kept.end(), cloud->points() + 3 * std::size_t(c), cloud->points() + 3 * std::size_t(c) + 3);
                }
                // Nine floats are three points, the least that define a plane.
                ASSERT_GE(kept.size(), 9u);
                // The neighbours are passed in the order in which the search returned them.
                // Rounding in floating-point sums can depend on that order, and the comparison
                // below allows no difference.
                const zk::pca_frame frame = zk::compute_pca_frame(kept.data(), kept.data() + kept.size());
                Eigen::Vector3f expected = frame.axes.col(2);
                // An eigenvector's sign is arbitrary, so the verse is set here by the rule of
                // towards_origin: turned only when the product is positive, left alone at exactly
                // zero.
                if (expected.dot(Eigen::Map<const Eigen::Vector3f>(q)) > 0.0f)
                    expected = -expected;
                // Third eigenvalue over the sum, matching the third axis taken as the normal
                // above; the order is from largest to smallest.
                const float expected_curvature = frame.eigenvalues(2) / frame.eigenvalues.sum();
                wrong += Eigen::Vector3f(Eigen::Map<const Eigen::Vector3f>(normals + 3 * std::size_t(i))) != expected;
                // memcmp compares the bits, so even a difference in the last digit of the
                // curvature counts as wrong.
                wrong += std::memcmp(&curvature[i], &expected_curvature, sizeof(float)) != 0;
                ++checked;
            }
            // At most 824 of the 16000 points were marked above, so at least 15176 remain, more
            // than the 14400 asked for. This keeps the loop from passing because it skipped too
            // much.
            EXPECT_GT(checked, int(n) * 9 / 10);
            EXPECT_EQ(wrong, 0) << (order == &pts ? "random order" : "by height") << ", k " << k;
        }
    }
}
