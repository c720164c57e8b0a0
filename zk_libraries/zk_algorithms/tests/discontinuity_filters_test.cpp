/*
 * Checks two in-place edge markers for grid clouds by comparing the status bits they write with
 * marks worked out independently. The large cases copy a synthetic room scan, run a filter on the
 * copy and repeat the window scan by brute force; the small ones use a single row whose marks can
 * be worked out by hand. Marks are added to the status bits already present, so the statuses are
 * captured before a run. The remaining cases cover runs that must change nothing, neither the
 * statuses nor the modified flag.
 */
#include <zk_algorithms/deprecated/discontinuity_filters.hpp>

#include "grid_scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::AdaptativeDepthDiscontinuityFilter;
using zk::deprecated::DepthOrientationDiscontinuityFilter;

// Takes a snapshot, because the filters write into the cloud they are given and the earlier
// statuses would otherwise be lost.
std::vector<std::uint32_t> statuses_of(const GridPointCloud& cloud)
{
    std::vector<std::uint32_t> s(cloud.getNumPoints());
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = cloud.getPointStatus()[i].status;
    return s;
}

// A one-row grid with the given ranges along +x.
std::unique_ptr<GridPointCloud> row_of_ranges(const std::vector<float>& ranges)
{
    auto grid = std::make_unique<GridPointCloud>();
    // With a height of 1 a window reaches left and right only, so each expected mark depends on
    // few neighbours.
    grid->resize(int(ranges.size()), 1);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        grid->points()[3 * i] = ranges[i];
        grid->points()[3 * i + 1] = 0.0f;
        grid->points()[3 * i + 2] = 0.0f;
    }
    return grid;
}

TEST(adaptative_depth_discontinuity, marks_equal_a_brute_force_window_scan_of_a_room)
{
    auto scan = make_room_scan(90, 40);
    const auto before = statuses_of(*scan.cloud);
    const auto ranges = point_ranges(*scan.cloud);
    struct params
    {
        int radius;
        double threshold, adaptive;
    };
    // The three sets cover a purely absolute limit, a purely proportional one and a blend. For the
    // blend, a cell at range 4 needs a drop of 0.5 x 0.2 + 0.5 x 4 = 2.1.
    for (const params& p : { params { 1, 0.3, 0.0 }, params { 2, 0.0, 0.05 }, params { 1, 0.2, 0.5 } }) {
        // Each set gets a fresh copy, since marks from an earlier set would stay in the statuses
        // and spoil the comparison.
        auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
        AdaptativeDepthDiscontinuityFilter filter;
        ASSERT_EQ(filter.process({ cloud.get(), p.radius, p.threshold, p.adaptive }), cloud.get());
        EXPECT_TRUE(cloud->isModifiedBinaries());
        int marked = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 90; ++x) {
                const int i = x + 90 * y;
                bool expected = false;
                // A cell with either of the two lowest status bits set is never expected to gain a
                // mark; its status must come back as it was.
                if ((before[i] & 3u) == 0) {
                    const float m = ranges[i];
                    const float t = (1.0f - float(p.adaptive)) * float(p.threshold) + float(p.adaptive) * m;
                    // The difference is signed, so only the farther side of a step is marked. A
                    // drop equal to the limit counts.
                    for (int j : window_cells(*cloud, x, y, p.radius, false))
                        expected = expected || m - ranges[j] >= t;
                }
                ASSERT_EQ(cloud->getPointStatus()[i].status, before[i] | (expected ? 0x200u : 0u))
                    << "cell " << x << ", " << y << " radius " << p.radius;
                marked += expected;
            }
        // Guards against an empty success: the comparison above would also hold if no cell were
        // marked at all.
        EXPECT_GT(marked, 20); // the box's shadow edges and the spikes' neighbours
    }
}

TEST(adaptative_depth_discontinuity, thresholds_and_layer_sources)
{
    struct row_case
    {
        const char* what;
        std::vector<float> ranges;
        int radius;
        double threshold, adaptive;
        std::vector<std::uint32_t> marks;
    };
    // In the first row 10 - 9.4 = 0.6 reaches 0.5, while the nearer cell sees -0.6. In the second
    // the limit at range 10 is 0.1 x 10 = 1: cell 0 sees a drop of 0.95 and stays clear, cell 2
    // sees exactly 1 towards the last cell and is marked.
    const std::vector<row_case> cases = {
        { "absolute: the farther cell only", { 10.0f, 9.4f }, 1, 0.5, 0.0, { 0x200, 0 } },
        { "adaptive 0.1 of 10 needs 9 or nearer", { 10.0f, 9.05f, 10.0f, 9.0f }, 1, 0.0, 0.1, { 0, 0, 0x200, 0 } },
        { "radius 0 has no neighbours", { 10.0f, 1.0f }, 0, 0.0, 0.0, { 0, 0 } },
    };
    for (const auto& c : cases) {
        auto grid = row_of_ranges(c.ranges);
        AdaptativeDepthDiscontinuityFilter filter;
        filter.process({ grid.get(), c.radius, c.threshold, c.adaptive });
        EXPECT_EQ(statuses_of(*grid), c.marks) << c.what;
    }
    // "Depth" comes before "Height", which comes before the ranges.
    auto grid = row_of_ranges({ 1.0f, 1.0f, 1.0f });
    // The points all have range 1, so a mark can only come from the layer: 5 - 1 = 4 at cell 0.
    add_float_layer(*grid, "Height", { 5.0f, 1.0f, 1.0f });
    AdaptativeDepthDiscontinuityFilter filter;
    filter.process({ grid.get(), 1, 1.0, 0.0 });
    EXPECT_EQ(statuses_of(*grid), (std::vector<std::uint32_t> { 0x200, 0, 0 }));
    add_float_layer(*grid, "Depth", { 1.0f, 1.0f, 5.0f });
    // The mark of the first run must be cleared, or cell 0 would still carry it. "Height" stays in
    // place, so the mark moving to cell 2 shows that "Depth" wins.
    grid->setAllPointStatus(Model::VALID);
    filter.process({ grid.get(), 1, 1.0, 0.0 });
    EXPECT_EQ(statuses_of(*grid), (std::vector<std::uint32_t> { 0, 0, 0x200 }));
}

TEST(depth_orientation_discontinuity, marks_equal_a_brute_force_scan_and_normals_turning_at_edges)
{
    auto scan = make_room_scan(120, 50);
    add_vector_layer(*scan.cloud, layername::INCLINATION, scan.normals);
    const auto before = statuses_of(*scan.cloud);
    const auto ranges = point_ranges(*scan.cloud);
    for (int radius : { 1, 2 }) {
        auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
        DepthOrientationDiscontinuityFilter filter;
        // The limits are a range step of 0.25 and a turn of 30 degrees, each with its own status
        // bit.
        filter.process({ cloud.get(), radius, 0.25, 30.0 });
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 120; ++x) {
                const int i = x + 120 * y;
                std::uint32_t expected = before[i];
                if ((before[i] & 3u) == 0)
                    for (int j : window_cells(*cloud, x, y, radius, false)) {
                        // The absolute difference marks both sides of a step, unlike the adaptive
                        // filter, which marks the farther side.
                        if (std::fabs(ranges[i] - ranges[j]) >= 0.25f)
                            expected |= 0x20u;
                        // Normals here are either about parallel or at right angles, so any cutoff
                        // between 0 and cos 30 = 0.866 selects the same pairs; 0.5 keeps clear of
                        // rounding at both ends.
                        if (scan.normals[i].dot(scan.normals[j]) < 0.5f) // 90 degree corners
                            expected |= 0x10u;
                    }
                ASSERT_EQ(cloud->getPointStatus()[i].status, expected) << x << ", " << y << " r " << radius;
                // Cells off every edge keep their orientation unmarked.
                if (!scan.edge[i])
                    EXPECT_EQ(expected & 0x10u, 0u);
            }
    }
}

TEST(depth_orientation_discontinuity, opposite_normals_rounded_past_minus_one_are_marked)
{
    auto grid = row_of_ranges({ 1.0f, 1.0f });
    // Unit up to float rounding: the dot product is just below -1.
    add_vector_layer(*grid, layername::INCLINATION, { { 1.0000001f, 0, 0 }, { -1.0000001f, 0, 0 } });
    DepthOrientationDiscontinuityFilter filter;
    // Equal ranges can't reach a limit of 100, so only the orientation bit may appear. An arc
    // cosine taken below -1 is not a number and would fail every comparison, losing the mark.
    filter.process({ grid.get(), 1, 100.0, 170.0 });
    EXPECT_EQ(statuses_of(*grid), (std::vector<std::uint32_t> { 0x10, 0x10 }));
}

TEST(depth_orientation_discontinuity, without_readable_normals_the_cloud_is_unchanged)
{
    // The steps of 8 are far above the limit of 0.1, so unchanged statuses show that the depth
    // marks are left out too when normals are missing.
    auto grid = row_of_ranges({ 1.0f, 9.0f, 1.0f });
    // Cleared after the grid is built, so that the flag checked below reflects the filter alone.
    grid->resetModifiedBinaries();
    DepthOrientationDiscontinuityFilter filter;
    EXPECT_EQ(filter.process({ grid.get(), 1, 0.1, 10.0 }), grid.get());
    EXPECT_EQ(statuses_of(*grid), (std::vector<std::uint32_t> { 0, 0, 0 }));
    EXPECT_FALSE(grid->isModifiedBinaries());
    // A layer of the name but one float per point is not a normal layer.
    add_float_layer(*grid, layername::INCLINATION, { 0.0f, 0.0f, 0.0f });
    filter.process({ grid.get(), 1, 0.1, 10.0 });
    EXPECT_EQ(statuses_of(*grid), (std::vector<std::uint32_t> { 0, 0, 0 }));
}

TEST(discontinuity_filters, a_canceled_run_leaves_the_statuses_and_the_modified_flag)
{
    auto scan = make_room_scan(60, 30);
    add_vector_layer(*scan.cloud, layername::INCLINATION, scan.normals);
    const auto before = statuses_of(*scan.cloud);
    scan.cloud->resetModifiedBinaries();
    W5Thread thread;
    // Cancelled before either filter starts; both share this thread object.
    thread.cancelProcess();
    AdaptativeDepthDiscontinuityFilter adaptive(&thread);
    // Zero limits would mark any cell with a neighbour at the same range or nearer, so a run that
    // ignored the cancellation would show up in the statuses.
    EXPECT_EQ(adaptive.process({ scan.cloud.get(), 1, 0.0, 0.0 }), scan.cloud.get());
    DepthOrientationDiscontinuityFilter orientation(&thread);
    EXPECT_EQ(orientation.process({ scan.cloud.get(), 1, 0.0, 0.0 }), scan.cloud.get());
    EXPECT_EQ(statuses_of(*scan.cloud), before);
    EXPECT_FALSE(scan.cloud->isModifiedBinaries());
}

} // namespace
