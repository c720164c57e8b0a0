/*
 * Runs the deprecated outlier filter on synthetic clouds and compares the status words it writes
 * with a threshold recomputed here by brute force. Points of mixed shapes are turned into a cloud,
 * the filter marks outliers with 0x200 in place, and the tests read back statuses, log records,
 * progress and the modified flag. The remaining tests cover refused parameters, degenerate clouds
 * and cancelling before or during a run.
 */
#include <zk_algorithms/deprecated/statistical_outliers_remover_filter.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::statistical_outliers_remover_filter;

// The shell points are appended last, so the final 60 indices are the intended outliers; the
// flagging test relies on that order.
points3 plane_sphere_and_shell()
{
    points3 points = noisy_plane(40, 0.05f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.005f, 1);
    const points3 sphere = noisy_sphere(1200, 0.5f, { 3, 0, 0.5f }, 0.005f, 2);
    const points3 shell = outlier_shell(60, 4.0f, 6.0f, { 1, 1, 0 }, 3);
    points.insert(points.end(), sphere.begin(), sphere.end());
    points.insert(points.end(), shell.begin(), shell.end());
    return points;
}

TEST(statistical_outliers_remover_filter, flags_equal_a_brute_force_reference_with_single_precision_statistics)
{
    const points3 points = plane_sphere_and_shell();
    auto cloud = make_cloud(points);
    // A few points already flagged or invalid: not measured, not counted, not flagged again.
    std::vector<bool> usable(points.size(), true);
    for (std::size_t i = 0; i < points.size(); i += 97) {
        // Index 0 becomes invalid (1) and index 97 already flagged (0x200). Both are skipped as
        // candidates, but a flagged point still serves as a neighbour of others, while an invalid
        // one does not.
        cloud->getPointStatus()[i].status = (i % 2) ? 0x200u : 1u;
        usable[i] = (i % 2) != 0; // only invalid points leave the tree
    }
    const auto before = statuses(*cloud);
    const int k = 8;
    const float multiplier = 1.0f;
    const auto knn = brute_knn(points, k, &usable);
    std::vector<float> values(points.size(), 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (before[i] != 0)
            continue;
        float sum = 0.0f;
        for (float d : knn[i].sq_dist)
            sum += std::sqrt(d);
        values[i] = sum / float(k);
    }
    // Single precision is deliberate here: the reference has to round as the filter does for the
    // comparison near the threshold to hold.
    float n = 0, sum = 0, var = 0;
    for (float x : values) {
        if (x == 0.0f)
            continue;
        // Running population variance, with sum already including x. For the values 1 and 3 the
        // second step has mean 2 and gives 0 * 1 / 2 + (3 - 2)^2 / 1 = 1.
        n += 1;
        sum += x;
        if (n > 1)
            var = var * (n - 1) / n + (x - sum / n) * (x - sum / n) / (n - 1);
    }
    const float threshold = std::sqrt(var) * multiplier + sum / n;

    log_capture logs;
    W5Thread thread;
    statistical_outliers_remover_filter filter(&thread);
    ASSERT_EQ(filter.process({ cloud.get(), k, multiplier, 100 }), cloud.get());
    EXPECT_TRUE(cloud->isModifiedBinaries());
    int flagged = 0, shell_flagged = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint32_t s = cloud->getPointStatus()[i].status;
        if (before[i] != 0) {
            EXPECT_EQ(s, before[i]);
            continue;
        }
        // Counted before the tolerance check below, so the total still matches the logged one when
        // a point lies on the threshold.
        flagged += s != 0;
        if (std::fabs(values[i] - threshold) < 1e-5f * threshold)
            continue; // rounding of the search's distances at the threshold
        ASSERT_EQ(s, values[i] > threshold ? 0x200u : 0u) << i;
        shell_flagged += s != 0 && i >= points.size() - 60;
    }
    EXPECT_GE(shell_flagged, 55); // a shell point can land near the scene
    EXPECT_EQ(logs.count("Points Filtered: " + std::to_string(flagged), 64), 1u);
    EXPECT_EQ(thread.progressValue(), 3u);
}

TEST(statistical_outliers_remover_filter, hostile_parameters_and_clouds_give_a_message_not_a_crash)
{
    auto cloud = make_cloud(noisy_plane(6, 0.1f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.01f, 5));
    struct bad
    {
        int k;
        std::uint64_t batch;
    };
    for (const bad& b : { bad { 0, 10 }, bad { -3, 10 }, bad { 8, 0 } }) {
        log_capture logs;
        statistical_outliers_remover_filter filter;
        // A refused call returns null and leaves one record at each of the levels 16 and 256; the
        // statuses are checked after the loop.
        EXPECT_EQ(filter.process({ cloud.get(), b.k, 1.0f, b.batch }), nullptr) << b.k << " " << b.batch;
        EXPECT_EQ(logs.at_level(16).size(), 1u);
        EXPECT_EQ(logs.at_level(256).size(), 1u);
    }
    EXPECT_EQ(statuses(*cloud), std::vector<std::uint32_t>(36, 0u));
    // K above the point count: means over the points found; the far point still goes.
    points3 few = noisy_plane(4, 0.1f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 6);
    // The far point gets index 16, after the 4 x 4 plane. Its mean distance is about 81 and that
    // of the others about 5, which puts the threshold near 28, so it alone is flagged.
    few.push_back({ 50, 50, 50 });
    auto small = make_cloud(few);
    statistical_outliers_remover_filter filter;
    EXPECT_EQ(filter.process({ small.get(), 1000, 1.0f, 1 }), small.get());
    EXPECT_EQ(small->getPointStatus()[16].status, 0x200u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(small->getPointStatus()[i].status, 0u);
    // Empty and all-invalid clouds come back unchanged.
    auto empty = make_cloud(points3 {});
    EXPECT_EQ(filter.process({ empty.get(), 8, 1.0f, 10 }), empty.get());
    auto invalid = make_cloud(few);
    invalid->setAllPointStatus(Model::INVALID);
    EXPECT_EQ(filter.process({ invalid.get(), 8, 1.0f, 10 }), invalid.get());
    EXPECT_EQ(statuses(*invalid), std::vector<std::uint32_t>(17, 1u));
    EXPECT_EQ(filter.process({ nullptr, 8, 1.0f, 10 }), nullptr);
}

TEST(statistical_outliers_remover_filter, a_cancel_never_leaves_a_run_half_done)
{
    const points3 points = plane_sphere_and_shell();
    {
        auto cloud = make_cloud(points);
        // Cleared so that the flag read after the run tells only what the run did.
        cloud->resetModifiedBinaries();
        W5Thread thread;
        thread.cancelProcess();
        statistical_outliers_remover_filter filter(&thread);
        // A cancelled run still returns the cloud, not null, so the caller cannot tell a cancel
        // from the return value.
        EXPECT_EQ(filter.process({ cloud.get(), 8, 1.0f, 50 }), cloud.get());
        EXPECT_EQ(statuses(*cloud), std::vector<std::uint32_t>(points.size(), 0u));
        EXPECT_FALSE(cloud->isModifiedBinaries());
    }
    // From another thread at varying moments: either nothing changed or the run finished.
    for (int delay_us : { 0, 300, 1000, 3000, 10000 }) {
        auto cloud = make_cloud(points);
        cloud->resetModifiedBinaries();
        W5Thread thread;
        log_capture logs;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            thread.cancelProcess();
        });
        statistical_outliers_remover_filter filter(&thread);
        EXPECT_EQ(filter.process({ cloud.get(), 8, 1.0f, 20 }), cloud.get());
        // The lambda holds a reference to thread, so it must have ended before that object leaves
        // scope, even when the filter finished before the delay was over.
        canceller.join();
        const auto after = statuses(*cloud);
        const bool changed = after != std::vector<std::uint32_t>(points.size(), 0u);
        // Statuses, modified flag and log line have to agree: a cancel that came too late leaves
        // all three showing a finished run.
        EXPECT_EQ(changed, cloud->isModifiedBinaries()) << delay_us;
        EXPECT_EQ(changed, !logs.containing("Points Filtered").empty()) << delay_us;
    }
}

} // namespace
