/*
 * Tests the outlier remover that reports through an expected-like result and an optional job
 * handler. A double-precision brute-force reference supplies each point's mean neighbour distance
 * and the threshold, and the statuses written into the cloud are compared with it. Other tests
 * take the threshold function alone, the error code for each refused input, the progress steps per
 * batch, and what a stop or an exception in the middle of a run leaves behind.
 */
#include <zk_algorithms/filtering/statistical_outliers_remover.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "filtering/sor_statistics.hpp"
#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::filters::statistical_outliers_remover;

// Mean distances to the k nearest points (the point itself included) and the threshold, computed
// here by brute force in double precision.
struct reference
{
    // Indexed like the points; entries of points that were not measured stay 0.
    std::vector<double> value;
    double threshold;
};

// Neighbours are searched among all points, so a point that is not measured still counts as a
// neighbour of the others. Only measured points with a non-zero mean enter the statistics.
reference brute_force(const points3& pts, const std::vector<bool>& measured, std::size_t k, double multiplier)
{
    const auto knn = brute_knn(pts, k);
    reference ref { std::vector<double>(pts.size(), 0.0), 0.0 };
    double sum = 0, sq = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!measured[i])
            continue;
        double s = 0;
        for (const float d : knn[i].sq_dist)
            s += std::sqrt(double(d));
        // Divides by the number of neighbours found, which is below k when the cloud is smaller
        // than k.
        ref.value[i] = s / double(knn[i].sq_dist.size());
        // A zero mean means all neighbours lie on the same spot; such a value would pull the mean
        // down and is left out, as in sor_threshold.
        if (ref.value[i] == 0.0)
            continue;
        sum += ref.value[i];
        sq += ref.value[i] * ref.value[i];
        ++n;
    }
    const double mean = sum / double(n);
    // The population deviation as the root of the mean square minus the squared mean. The values 1
    // and 3 give sqrt(5 - 4) = 1 around a mean of 2.
    ref.threshold = mean + multiplier * std::sqrt(sq / double(n) - mean * mean);
    return ref;
}

// The shell begins at radius 1.1, clear of the unit sphere with its small noise, so its sparse
// points have much larger neighbour distances.
points3 sphere_in_a_shell()
{
    points3 pts = noisy_sphere(3000, 1.0f, { 0, 0, 0 }, 0.005f, 21);
    const points3 shell = outlier_shell(60, 1.1f, 1.6f, { 0, 0, 0 }, 22);
    pts.insert(pts.end(), shell.begin(), shell.end());
    return pts;
}

TEST(statistical_outliers_remover, marks_the_points_above_the_brute_force_threshold)
{
    const points3 pts = sphere_in_a_shell();
    for (const auto& [k, multiplier, batch] :
        { std::tuple { 16, 2.0f, 1000ull }, std::tuple { 5, 1.0f, 7ull } }) {
        auto cloud = make_cloud(pts);
        // Points whose status is not 0 are not measured, not counted and not changed.
        std::vector<bool> measured(pts.size(), true);
        for (std::size_t i = 3; i < pts.size(); i += 97) {
            cloud->getPointStatus()[i].status = 0x400;
            measured[i] = false;
        }
        // The statuses were written directly into the array, so the cloud's count of valid points
        // has to be brought up to date before the run.
        cloud->recompute_num_valid_points();
        const reference ref = brute_force(pts, measured, std::size_t(k), multiplier);
        log_capture log;
        const auto result
            = statistical_outliers_remover().process({ cloud.get(), k, multiplier, batch }, nullptr);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cloud.get());
        std::int64_t marked = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const std::uint32_t s = cloud->getPointStatus()[i].status;
            if (!measured[i]) {
                EXPECT_EQ(s, 0x400u);
                continue;
            }
            // Values within rounding of the threshold may fall either way.
            if (std::abs(ref.value[i] - ref.threshold) < 1e-5)
                continue;
            EXPECT_EQ(s == 0x200u, ref.value[i] > ref.threshold) << i;
            marked += s == 0x200u;
        }
        EXPECT_GT(marked, 40);
        EXPECT_EQ(log.containing("Points Filtered: " + std::to_string(marked)).size(), 1u);
        EXPECT_TRUE(cloud->isModifiedBinaries());
    }
}

// With fewer points in the tree than k the mean is taken over the neighbours found.
TEST(statistical_outliers_remover, a_neighbourhood_larger_than_the_cloud_uses_the_points_found)
{
    const points3 pts = { { 0, 0, 0 }, { 0.1f, 0, 0 }, { 0.2f, 0, 0 }, { 0.3f, 0, 0 }, { 0.4f, 0, 0 },
        { 0.5f, 0, 0 }, { 5, 0, 0 } };
    auto cloud = make_cloud(pts);
    // All 7 points are neighbours of each other, although 12 are asked for. The far point's mean
    // is 28.5 / 7 = 4.07, the others stay below 0.93, and the threshold is about 1.31 + 1.13 =
    // 2.44.
    const reference ref = brute_force(pts, std::vector<bool>(pts.size(), true), pts.size(), 1.0);
    ASSERT_TRUE(statistical_outliers_remover().process({ cloud.get(), 12, 1.0f, 3 }, nullptr));
    for (std::size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(cloud->getPointStatus()[i].status == 0x200u, ref.value[i] > ref.threshold) << i;
    EXPECT_EQ(cloud->getPointStatus()[6].status, 0x200u);
}

TEST(statistical_outliers_remover, statistics_edge_cases)
{
    using zk::filters::detail::sor_threshold;
    // Population variance: 1, 2, 3 give 2 + sqrt(2/3); zeros are left out.
    EXPECT_FLOAT_EQ(sor_threshold({ 1, 0, 2, 3, 0 }, 1.0f), float(2.0 + std::sqrt(2.0 / 3.0)));
    // A single value has no spread, so the threshold is the value itself whatever the multiplier.
    EXPECT_FLOAT_EQ(sor_threshold({ 0.7f }, 2.0f), 0.7f);
    // With only zeros nothing is counted and the mean is 0 / 0. No comparison with a NaN threshold
    // is true, so a greater-than test against it marks no point.
    EXPECT_TRUE(std::isnan(sor_threshold({ 0, 0 }, 2.0f)));
    // Millions of small values: a single-precision running sum drifts by several percent here.
    std::vector<float> many(3'000'000, 0.0011f);
    for (std::size_t i = 0; i < many.size(); i += 100)
        many[i] = 0.0016f;
    // One value in a hundred is 0.0016, the rest 0.0011. For two values with shares p and 1 - p
    // the deviation is sqrt(p * (1 - p)) times their difference, here about 0.0000497 around a
    // mean of 0.001105.
    const double mean = (0.99 * 0.0011f + 0.01 * 0.0016f);
    const double sd = std::sqrt(0.99 * 0.01) * (0.0016f - 0.0011f);
    EXPECT_NEAR(sor_threshold(many, 2.0f), mean + 2 * sd, 1e-7);
}

TEST(statistical_outliers_remover, every_point_already_filtered_marks_nothing)
{
    auto cloud = make_cloud(sphere_in_a_shell());
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        cloud->getPointStatus()[i].status = 0x200;
    cloud->recompute_num_valid_points();
    const auto before = statuses(*cloud);
    log_capture log;
    // A cloud whose points are all filtered is a successful run with a count of 0, unlike a cloud
    // without points, which is refused as not_enough_points.
    ASSERT_TRUE(statistical_outliers_remover().process({ cloud.get(), 8, 2.0f, 500 }, nullptr));
    EXPECT_EQ(statuses(*cloud), before);
    EXPECT_EQ(log.count("Points Filtered: 0", 64), 1u);
}

TEST(statistical_outliers_remover, rejects_what_it_cannot_run)
{
    auto empty = make_cloud(points3 {});
    auto cloud = make_cloud(sphere_in_a_shell());
    const struct
    {
        UnstructuredPointCloud* cloud;
        int k;
        std::uint64_t batch;
        zk::algorithms_error error;
    } cases[] = {
        { empty.get(), 8, 100, zk::algorithms_error::not_enough_points },
        { cloud.get(), 8, 0, zk::algorithms_error::wrong_parameters },
        { nullptr, 8, 100, zk::algorithms_error::wrong_parameters },
        { cloud.get(), 0, 100, zk::algorithms_error::invalid_neighborhood_size },
    };
    for (const auto& c : cases) {
        const auto result = statistical_outliers_remover().process({ c.cloud, c.k, 2.0f, c.batch }, nullptr);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    // The refused calls on the filled cloud must not have marked anything; the first point stands
    // for the rest.
    EXPECT_EQ(cloud->getPointStatus()[0].status, 0u);
}

TEST(statistical_outliers_remover, announces_two_steps_per_batch)
{
    // Each range is announced twice: 24964 points make three ranges and so 6 steps, while 100 x
    // 100 = 10000 points fill exactly one range and give 2.
    for (const auto& [side, steps] : { std::pair { 158, 6 }, std::pair { 100, 2 } }) {
        // 158 x 158 = 24964 points: batches [0, 10000), [10000, 20000), [20000, 24964).
        auto cloud = make_cloud(noisy_plane(side, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 23));
        zk::job_system::job_handler handler;
        job_observer observer(handler);
        ASSERT_TRUE(statistical_outliers_remover().process({ cloud.get(), 8, 2.0f, 10000 }, &handler));
        EXPECT_EQ(observer.announced(), steps);
        EXPECT_EQ(observer.progressed(), steps);
    }
}

TEST(statistical_outliers_remover, a_stop_in_the_first_pass_returns_the_cancel_code_and_changes_nothing)
{
    auto cloud = make_cloud(noisy_plane(150, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 24));
    const auto before = statuses(*cloud);
    zk::job_system::job_handler handler;
    log_capture log;
    job_observer observer(handler, 1);
    // The low multiplier puts the threshold just above the mean, so many points would be marked if
    // the run went on past the stop. With 22500 points in batches of 500 there are 45 batches per
    // pass.
    const auto result = statistical_outliers_remover().process({ cloud.get(), 8, 0.1f, 500 }, &handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::processing_canceled));
    EXPECT_EQ(statuses(*cloud), before);
    // The user's stop is no error.
    EXPECT_EQ(log.count("Runtime error: Stop requested", 16), 0u);
    EXPECT_EQ(log.count("Stop requested", 2), 1u);
}

TEST(statistical_outliers_remover, a_failing_batch_gives_the_failure_code)
{
    auto cloud = make_cloud(noisy_plane(100, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 25));
    zk::job_system::job_handler handler;
    // A direct connection runs the slot inside the emitting call, so the exception surfaces in the
    // code that reports a batch's progress rather than in an event loop.
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_progressed, &handler,
        [](int) { throw std::logic_error("broken batch"); }, Qt::DirectConnection);
    log_capture log;
    const auto result = statistical_outliers_remover().process({ cloud.get(), 8, 2.0f, 1000 }, &handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value(), 14);
    // The exception's own text goes to the log only; the caller receives a general message.
    EXPECT_EQ(result.error().message(), "unknown error");
    EXPECT_EQ(log.count("Error: broken batch", 16), 1u);
}

} // namespace
