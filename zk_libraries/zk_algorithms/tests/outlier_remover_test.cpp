/*
 * Checks the outlier remover against a brute-force count of reverse neighbours, then its limits
 * and its behaviour under a job handler. Each run marks points in the cloud it is given, so the
 * tests build a new cloud for each setting. process returns either the same cloud pointer or an
 * error code, and the refused and cancelled runs are checked for leaving no trace. Where a handler
 * is used, an observer or a slot is attached to it before process starts, because progress is
 * signalled during the call.
 */
#include <zk_algorithms/filtering/outlier_remover.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::filters::outlier_remover;

// A noisy plane with isolated points around it.
points3 plane_with_outliers()
{
    // The 50 x 50 = 2500 plane points come first and the 40 shell points after them. The order
    // matters to callers: index 2500 is the first shell point.
    points3 pts = noisy_plane(50, 0.02f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.002f, 1);
    const points3 shell = outlier_shell(40, 2.0f, 4.0f, { 0.5f, 0.5f, 0.0f }, 2);
    pts.insert(pts.end(), shell.begin(), shell.end());
    return pts;
}

// Marks by the reverse-neighbourhood rule, from a brute-force search.
std::vector<bool> expected_marks(const points3& pts, int k, double threshold)
{
    const auto knn = brute_knn(pts, std::size_t(k));
    std::vector<unsigned> in(pts.size(), 0), out(pts.size(), 0);
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (std::size_t r = 8; r < knn[i].index.size(); ++r) {
            ++out[i];
            ++in[knn[i].index[r]];
        }
    // Each point casts k - 8 votes, so k must be above 8 or the division has a zero below it. For
    // k = 64 that is 56 votes, and at threshold 0.9 a point is marked when it receives 5 or fewer:
    // 1 - 5/56 = 0.911, but 1 - 6/56 = 0.893.
    std::vector<bool> marked(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i)
        marked[i] = 1.0 - double(in[i]) / double(out[i]) >= threshold;
    return marked;
}

TEST(outlier_remover, marks_the_points_brute_force_counting_marks)
{
    const points3 pts = plane_with_outliers();
    for (const auto& [k, threshold] :
        { std::pair { 64, 0.9 }, std::pair { 11, 0.5 }, std::pair { 30, 0.0 } }) {
        // The marks stay in the cloud, so each setting needs an unmarked one.
        auto cloud = make_cloud(pts);
        const auto result = outlier_remover().process({ cloud.get(), k, threshold }, nullptr);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cloud.get());
        EXPECT_TRUE(cloud->isModifiedBinaries());
        const auto expected = expected_marks(pts, k, threshold);
        std::size_t marked = 0;
        for (std::uint32_t i = 0; i < pts.size(); ++i) {
            const std::uint32_t s = cloud->getPointStatus()[i].status;
            EXPECT_EQ(s == 0x200u, expected[i]) << "k " << k << " point " << i;
            EXPECT_TRUE(s == 0 || s == 0x200u);
            marked += s == 0x200u;
        }
        // An absolute check beside the comparison: at least 35 points must be marked, against 40
        // in the shell, so an empty result on both sides cannot pass.
        if (k == 64) {
            EXPECT_GE(marked, 35u); // the shell
        }
    }
}

TEST(outlier_remover, neighbourhood_size_must_lie_between_11_and_the_valid_points)
{
    const points3 pts = noisy_plane(5, 0.1f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.01f, 3); // 25 points
    const struct
    {
        int k;
        bool accepted;
        const char* message;
    } cases[] = {
        { 10, false, "Too small neighbourhood size: 10. Please choose at least 11." },
        { -3, false, "Too small neighbourhood size: -3. Please choose at least 11." },
        { 11, true, nullptr },
        { 25, true, nullptr },
        { 26, false, "Too big neighbourhood size: it doesn't exceeds the number of valid points" },
    };
    for (const auto& c : cases) {
        auto cloud = make_cloud(pts);
        log_capture log;
        const auto result = outlier_remover().process({ cloud.get(), c.k, 0.9 }, nullptr);
        EXPECT_EQ(result.has_value(), c.accepted) << c.k;
        if (!c.accepted) {
            EXPECT_EQ(result.error(), zk::algorithms_error::invalid_neighborhood_size);
            EXPECT_EQ(log.count(c.message, 16), 1u) << c.k;
            for (const auto& r : log.containing(c.message))
                EXPECT_EQ(r.file, "zk_algorithms/src/filtering/outlier_remover");
            // A refused size has to be caught before the search tree is built, so the refusal
            // costs nothing and leaves no tree in the cloud.
            EXPECT_FALSE(cloud->isKdtreeLoaded());
        }
    }
}

TEST(outlier_remover, points_that_are_not_drawable_are_neither_neighbours_nor_marked)
{
    points3 pts = plane_with_outliers();
    auto cloud = make_cloud(pts);
    // Hide every shell point but one: it stays far from everything and is marked.
    const std::size_t plane_points = 2500;
    // The loop starts one past index 2500, the first shell point, which stays visible. The others
    // get 0x400, and the check at the end wants exactly 0x400 back, that is, without 0x200 added.
    for (std::size_t i = plane_points + 1; i < pts.size(); ++i)
        cloud->getPointStatus()[i].status = 0x400;
    cloud->recompute_num_valid_points();
    ASSERT_TRUE(outlier_remover().process({ cloud.get(), 64, 0.9 }, nullptr));
    EXPECT_EQ(cloud->getPointStatus()[plane_points].status, 0x200u);
    for (std::size_t i = plane_points + 1; i < pts.size(); ++i)
        EXPECT_EQ(cloud->getPointStatus()[i].status, 0x400u);
}

// A hub counted by 261 points: eight-bit counters would wrap to 5 and mark it as an outlier.
TEST(outlier_remover, a_hub_counted_by_hundreds_of_points_is_not_an_outlier)
{
    const thread_limit one_thread(1);
    // The hub sits at distance 1 from each sphere point. Nearer than that lies a cap of 60
    // degrees, (1 - 0.5) / 2 = a quarter of the sphere or some 65 points, so the hub's rank falls
    // well inside the voting ranks 8 to 127.
    points3 pts = noisy_sphere(261, 1.0f, { 0, 0, 0 }, 0.0f, 4);
    pts.push_back({ 0, 0, 0 });
    auto cloud = make_cloud(pts);
    const auto knn = brute_knn(pts, 128);
    unsigned counted_by = 0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i)
        for (std::size_t r = 8; r < 128; ++r)
            counted_by += knn[i].index[r] == pts.size() - 1;
    // The premise of the test: if the hub were not counted by all 261 sphere points, the run below
    // would prove nothing about counters.
    ASSERT_EQ(counted_by, 261u);
    // The hub casts 128 - 8 = 120 votes. With 261 received its score is negative; with a count
    // wrapped to 5 it would be 1 - 5/120 = 0.958, above the threshold of 0.9.
    ASSERT_TRUE(outlier_remover().process({ cloud.get(), 128, 0.9 }, nullptr));
    EXPECT_EQ(cloud->getPointStatus()[pts.size() - 1].status, 0u);
}

TEST(outlier_remover, reports_one_step_per_ten_thousand_positions)
{
    // The announced steps are the points divided by 10000, rounded down, while progress is also
    // signalled for the block begun at position 0. 50 x 50 = 2500 points give 0 and 1; 160 x 160 =
    // 25600 give 2 and 3 (positions 0, 10000 and 20000).
    for (const auto& [side, steps, progress] : { std::tuple { 50, 0, 1 }, std::tuple { 160, 2, 3 } }) {
        auto cloud = make_cloud(noisy_plane(side, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 5));
        zk::job_system::job_handler handler;
        job_observer observer(handler);
        ASSERT_TRUE(outlier_remover().process({ cloud.get(), 16, 0.9 }, &handler));
        EXPECT_EQ(observer.tasks(), 1);
        EXPECT_EQ(observer.announced(), steps) << side;
        EXPECT_EQ(observer.progressed(), progress) << side;
    }
}

TEST(outlier_remover, a_stop_requested_mid_run_returns_the_cancel_code_and_changes_nothing)
{
    const thread_limit four(4);
    auto cloud = make_cloud(plane_with_outliers());
    auto big = make_cloud(noisy_plane(300, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 6));
    const auto before = statuses(*big);
    zk::job_system::job_handler handler;
    log_capture log;
    {
        // The stop comes from this observer while process is running. With 300 x 300 = 90000
        // points there are nine blocks of ten thousand, so work is still left when it arrives.
        job_observer observer(handler, 2);
        const auto result = outlier_remover().process({ big.get(), 16, 0.5 }, &handler);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::processing_canceled));
        EXPECT_STREQ(result.error().category().name(), "zk_utils_error");
    }
    EXPECT_EQ(statuses(*big), before);
    const auto stops = log.containing("Stop requested");
    ASSERT_FALSE(stops.empty());
    // The user's stop, not a failure: at debug level.
    for (const auto& r : stops) {
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.file, "W5Core/ParallelFor");
    }
}

// A worker that fails for another reason than a stop must not turn into a success with part of the
// points unexamined.
TEST(outlier_remover, a_worker_failure_is_not_reported_as_success)
{
    auto cloud = make_cloud(noisy_plane(160, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 7));
    zk::job_system::job_handler handler;
    // A direct connection runs the slot inside the emitting call, so the exception is thrown in
    // the middle of the filter's work. A queued slot would run later from an event loop, outside
    // process.
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_progressed, &handler,
        [](int) { throw std::runtime_error("disk on fire"); }, Qt::DirectConnection);
    EXPECT_THROW(outlier_remover().process({ cloud.get(), 16, 0.5 }, &handler), std::runtime_error);
}

} // namespace
