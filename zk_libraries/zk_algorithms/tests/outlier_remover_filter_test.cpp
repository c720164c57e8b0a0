/*
 * Runs the deprecated outlier filter on synthetic clouds and compares the status words it leaves
 * with a slow vote count done here. brute_force_flags is the reference: it reads the statuses as
 * they stand before the run, so its result is taken first and process is called afterwards,
 * because process writes its marks into the same cloud. The other tests cover the progress shown
 * on the thread and the results for a neighbourhood that is too small or too large, a cancelled
 * thread and a null cloud.
 */
#include <zk_algorithms/deprecated/outlier_remover_filter.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/Thread.h>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::OutlierRemoverFilter;

// Flags from brute-force votes: ranks 8 .. k-1 of each drawable point's k nearest drawable points.
std::vector<std::uint32_t> brute_force_flags(
    const points3& points, const std::vector<std::uint32_t>& status, int k, double threshold)
{
    std::vector<bool> drawable(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        drawable[i] = (status[i] & 0x6FFu) == 0;
    const auto knn = brute_knn(points, std::size_t(k), &drawable);
    std::vector<std::uint32_t> cast(points.size(), 0), received(points.size(), 0);
    for (std::size_t i = 0; i < points.size(); ++i)
        if (drawable[i])
            for (std::size_t r = 8; r < knn[i].index.size(); ++r) {
                ++cast[i];
                ++received[knn[i].index[r]];
            }
    // The result starts from the input status, so bits already set survive and 0x200 is only
    // added. A point's score is the share of its cast votes that it does not get back: with k = 16
    // it casts 8 (ranks 8 to 15), and at threshold 0.5 it is flagged when it receives 4 or fewer,
    // since 1 - 4/8 = 0.5. The test on cast keeps the division away from zero.
    std::vector<std::uint32_t> out = status;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (drawable[i] && cast[i] > 0 && 1.0 - double(received[i]) / double(cast[i]) >= threshold)
            out[i] |= 0x200u;
    return out;
}

TEST(outlier_remover_filter, flags_equal_brute_force_votes_and_counts_do_not_wrap)
{
    struct scene
    {
        const char* what;
        points3 points;
        int k;
        double threshold;
    };
    points3 shelled = noisy_plane(25, 0.05f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.003f, 1);
    const points3 shell = outlier_shell(30, 3.0f, 5.0f, { 0.6f, 0.6f, 0 }, 2);
    shelled.insert(shelled.end(), shell.begin(), shell.end());
    // 301 points and K = 301: every point is a far neighbour of nearly all others, 290-odd votes.
    points3 ball = noisy_sphere(300, 1.0f, { 0, 0, 0 }, 0.2f, 3);
    ball.push_back({ 0, 0, 0 });
    const std::vector<scene> scenes = {
        { "plane with an outlier shell", shelled, 16, 0.5 },
        { "smallest neighbourhood", shelled, 11, 0.3 },
        { "votes above 255", ball, 301, 0.5 },
    };
    for (const auto& sc : scenes) {
        auto cloud = make_cloud(sc.points);
        for (std::size_t i = 0; i < sc.points.size(); i += 41)
            cloud->getPointStatus()[i].status = 0x100u; // not drawable: no votes, never flagged
        // The statuses were written straight into the array, so the count of valid points has to
        // be refreshed before the filter compares k with it.
        cloud->recompute_num_valid_points();
        const auto expected = brute_force_flags(sc.points, statuses(*cloud), sc.k, sc.threshold);
        log_capture logs;
        W5Thread thread;
        OutlierRemoverFilter filter(&thread);
        ASSERT_EQ(filter.process({ cloud.get(), sc.k, sc.threshold }), cloud.get()) << sc.what;
        EXPECT_EQ(statuses(*cloud), expected) << sc.what;
        int flagged = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            flagged += (expected[i] & 0x200u) != 0;
        EXPECT_EQ(logs.count(std::to_string(flagged) + " outliers removed from cloud cloud.", 64), 1u) << sc.what;
        // In the ball nothing may reach the threshold. The other scenes must flag at least 25
        // points, against 30 in the shell, so that filter and reference cannot agree on an empty
        // result.
        if (sc.k == 301)
            EXPECT_EQ(flagged, 0);
        else
            EXPECT_GE(flagged, 25) << sc.what;
    }
}

// The hosting thread shows the run under its text, with a total that the steps reach.
TEST(outlier_remover_filter, announces_its_progress_text_and_total)
{
    auto cloud = make_cloud(noisy_plane(60, 0.02f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.002f, 6)); // 3600 points
    W5Thread thread;
    OutlierRemoverFilter filter(&thread);
    ASSERT_EQ(filter.process({ cloud.get(), 16, 0.5 }), cloud.get());
    EXPECT_EQ(thread.progressText(), QString("Removing outliers..."));
    // With 3600 points, blocks begin at 0, 1000, 2000 and 3000, hence 4.
    EXPECT_EQ(thread.progressFinalValue(), 4u); // one step per 1000 tree points begun
    EXPECT_EQ(thread.progressValue(), thread.progressFinalValue());
}

TEST(outlier_remover_filter, small_neighbourhoods_small_clouds_and_cancels)
{
    auto cloud = make_cloud(noisy_plane(5, 0.1f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.01f, 4));
    {
        log_capture logs;
        OutlierRemoverFilter filter;
        EXPECT_EQ(filter.process({ cloud.get(), 10, 0.5 }), nullptr);
        // The reason ends its own sentence: one full stop after it.
        EXPECT_EQ(logs.count("Error while detecting outliers for cloud cloud: You have chosen a too small "
                             "neighbourhood size: 10. Please choose at least 11.",
                      256),
            1u);
    }
    {
        log_capture logs;
        OutlierRemoverFilter filter;
        // 26 is one more than the 25 points. Unlike a size below 11 this is no error: the cloud
        // itself comes back, with its statuses untouched.
        EXPECT_EQ(filter.process({ cloud.get(), 26, 0.5 }), cloud.get());
        EXPECT_EQ(logs.count("Neighbourhood size is larger than number of valid points. Outlier remover will "
                             "not be executed.",
                      128),
            1u);
        EXPECT_EQ(statuses(*cloud), std::vector<std::uint32_t>(25, 0u));
    }
    W5Thread thread;
    thread.cancelProcess();
    OutlierRemoverFilter filter(&thread);
    // At threshold 0.0 the voting rule has to flag something: the votes cast and received have
    // equal totals, so some point receives no more than it casts. Unchanged statuses therefore
    // show that the cancelled run wrote nothing.
    EXPECT_EQ(filter.process({ cloud.get(), 11, 0.0 }), nullptr);
    EXPECT_EQ(statuses(*cloud), std::vector<std::uint32_t>(25, 0u));
    EXPECT_EQ(filter.process({ nullptr, 11, 0.0 }), nullptr);
}

} // namespace
