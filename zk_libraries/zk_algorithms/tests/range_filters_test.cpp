/*
 * Checks the mixed-point filter, the range-spike filter and the range and reflectance gate against
 * results worked out separately from them. The two window filters run on copies of a synthetic
 * room scan, where every status word must equal that of a brute-force pass, and small hand-built
 * grids then pin down the edge cases. The filters write their marks into the cloud they are given,
 * so the expected statuses are computed before process() touches that cloud. One test runs two
 * spike filters in parallel threads with different parameters.
 */
#include <zk_algorithms/deprecated/range_filters.hpp>

#include "grid_scenes.hpp"
#include "log_capture.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::MixedPointFilter;
using zk::deprecated::RangeReflectanceGateFilter;
using zk::deprecated::RangeSpikesRemoverFilter;

// Takes a snapshot of the status words that stays as it was when a filter later marks the cloud in
// place.
std::vector<std::uint32_t> range_statuses(const UnstructuredPointCloud& cloud)
{
    std::vector<std::uint32_t> s(cloud.getNumPoints());
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = cloud.getPointStatus()[i].status;
    return s;
}

// Brute force of both kernels over the window cells of the room scan.
std::vector<std::uint32_t> mixed_by_hand(const GridPointCloud& cloud, double degrees, int radius)
{
    auto expected = range_statuses(cloud);
    const float* pts = cloud.points();
    for (int y = 0; y < cloud.getHeight(); ++y)
        for (int x = 0; x < cloud.getWidth(); ++x) {
            const int i = x + cloud.getWidth() * y;
            // A cell with either of the two lowest status bits set is not examined and must come
            // out with its status unchanged.
            if (expected[i] & 3u)
                continue;
            const Eigen::Vector3d p(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]);
            const auto cells = window_cells(cloud, x, y, radius, false);
            // An empty window counts as mixed from the start; the loop below can add a reason to
            // mark but never takes one away.
            bool mixed = cells.empty();
            for (int j : cells) {
                const Eigen::Vector3d d = p - Eigen::Vector3d(pts[3 * j], pts[3 * j + 1], pts[3 * j + 2]);
                // Cosine of the angle between the line of sight and the line to the neighbour;
                // fabs treats nearer and farther neighbours alike. A coincident neighbour gives
                // 0/0, and the NaN passes through std::min and acos and compares false, so it does
                // not mark the cell.
                const double c = std::fabs(p.dot(d)) / (d.norm() * p.norm());
                // Rounding can lift the cosine of a neighbour on the same ray just above 1. The
                // clamp makes that an angle of 0; without it acos would return NaN and the cell
                // would stay unmarked.
                mixed = mixed || std::acos(std::min(c, 1.0)) * 180.0 / 3.14159265358979323846 < degrees;
            }
            expected[i] |= mixed ? 0x08u : 0u;
        }
    return expected;
}

std::vector<std::uint32_t> spikes_by_hand(const GridPointCloud& cloud, int radius, double threshold)
{
    auto expected = range_statuses(cloud);
    const auto ranges = point_ranges(cloud);
    for (int y = 0; y < cloud.getHeight(); ++y)
        for (int x = 0; x < cloud.getWidth(); ++x) {
            const int i = x + cloud.getWidth() * y;
            if (expected[i] & 3u)
                continue;
            const auto cells = window_cells(cloud, x, y, radius, false);
            double sum = 0.0;
            for (int j : cells)
                sum += double(ranges[j]) * ranges[j];
            // k is 4 for radius 1 and 16 for radius 2, so a single neighbour already gives 0.25 or
            // 0.0625 and only an empty window falls below 0.05. For radius 0 an empty window gives
            // 0/0, which compares false, so nothing is marked.
            const double k = 4.0 * radius * radius;
            bool spike = double(cells.size()) / k < 0.05;
            if (!spike && !cells.empty()) {
                // Squared ranges are compared, so the threshold is not a plain distance: with
                // neighbours at 10 and a threshold of 1.5 the upper limit is sqrt(102.25), about
                // 10.11, not 11.5.
                const double m = sum / double(cells.size()), s = double(ranges[i]) * ranges[i];
                spike = s < m - threshold * threshold || s > m + threshold * threshold;
            }
            expected[i] |= spike ? 0x200u : 0u;
        }
    return expected;
}

// Compares whole status words, so a stray extra bit counts as much as a missing mark. The length
// comes from the first vector; the second must not be shorter.
int differing_cells(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
{
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

TEST(range_filters, mixed_points_and_spikes_equal_brute_force_window_scans)
{
    auto scan = make_room_scan(90, 40);
    for (int radius : { 0, 1, 2 }) {
        for (double degrees : { 5.0, 20.0 }) {
            auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
            const auto expected = mixed_by_hand(*cloud, degrees, radius);
            // Agreement means little if nothing is marked, so the brute force must first change
            // more than 20 cells.
            EXPECT_GT(differing_cells(expected, range_statuses(*scan.cloud)), 20);
            MixedPointFilter().process({ cloud.get(), degrees, radius });
            EXPECT_EQ(differing_cells(range_statuses(*cloud), expected), 0) << radius << " " << degrees;
        }
        for (double threshold : { 0.5, 1.5 }) {
            auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
            const auto expected = spikes_by_hand(*cloud, radius, threshold);
            // With radius 0 the spike rule marks no cell, so there is no minimum to ask for.
            if (radius > 0) {
                EXPECT_GT(differing_cells(expected, range_statuses(*scan.cloud)), 20);
            }
            RangeSpikesRemoverFilter().process({ cloud.get(), radius, threshold });
            EXPECT_EQ(differing_cells(range_statuses(*cloud), expected), 0) << radius << " " << threshold;
            // This holds for radius 0 as well: the cloud must be flagged as modified even when no
            // cell was marked.
            EXPECT_TRUE(cloud->isModifiedBinaries());
        }
    }
}

TEST(range_filters, mixed_point_and_spike_cases)
{
    // One row along +x at ranges 10, 10, 12 (or a neighbour on the same ray), radius 1.
    struct row_case
    {
        const char* what;
        std::vector<Eigen::Vector3f> points;
        std::vector<std::uint32_t> mixed_expected;
    };
    // With a limit of 5 degrees, the first row gives angles of 0, the wall about 89 to 90, and the
    // far point of the last row about 73.
    const row_case mixed_cases[] = {
        { "neighbours along the ray mark", { { 10, 0, 0 }, { 11, 0, 0 }, { 12, 0, 0 } }, { 8, 8, 8 } },
        { "a wall facing the scanner does not", { { 10, -0.1f, 0 }, { 10, 0, 0 }, { 10, 0.1f, 0 } }, { 0, 0, 0 } },
        { "a coincident neighbour gives no angle", { { 10, 0, 0 }, { 10, 0, 0 }, { 10, 3, 0 } }, { 0, 0, 0 } },
    };
    for (const row_case& c : mixed_cases) {
        GridPointCloud grid;
        grid.resize(3, 1);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                grid.points()[3 * i + k] = c.points[i][k];
        MixedPointFilter().process({ &grid, 5.0, 1 });
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(grid.getPointStatus()[i].status, c.mixed_expected[i]) << c.what << " cell " << i;
    }
    // A 3 x 3 patch at range 10 with the centre at 12: marked with t = 5 (144 > 100 + 25), not
    // with t = 7 (144 < 100 + 49). A cell without valid neighbours is marked; radius 0 marks nothing.
    struct spike_case
    {
        int radius;
        double threshold;
        bool isolated;
        std::uint32_t centre;
    };
    for (const spike_case& c : { spike_case { 1, 5.0, false, 0x200u }, spike_case { 1, 7.0, false, 0u },
             spike_case { 1, 7.0, true, 0x200u }, spike_case { 0, 0.1, false, 0u } }) {
        GridPointCloud grid;
        grid.resize(3, 3);
        for (int i = 0; i < 9; ++i) {
            grid.points()[3 * i] = i == 4 ? 12.0f : 10.0f;
            grid.points()[3 * i + 1] = grid.points()[3 * i + 2] = 0.0f;
            // Status 1 takes the eight neighbours out of the window. The centre is then left with
            // 0/4 = 0, below the 0.05 limit, and is marked although a threshold of 7 alone would
            // spare it.
            if (c.isolated && i != 4)
                grid.getPointStatus()[i].status = 1;
        }
        RangeSpikesRemoverFilter().process({ &grid, c.radius, c.threshold });
        EXPECT_EQ(grid.getPointStatus()[4].status, c.centre) << c.radius << " " << c.threshold;
    }
}

TEST(range_filters, concurrent_runs_keep_their_own_thresholds)
{
    auto scan = make_room_scan(60, 30);
    const auto narrow = spikes_by_hand(*scan.cloud, 1, 0.3);
    const auto wide = spikes_by_hand(*scan.cloud, 2, 2.0);
    // The two parameter sets must give clearly different marks, or a run that picked up the
    // other's threshold would go unnoticed.
    ASSERT_GT(differing_cells(narrow, wide), 10);
    // An interference between threads depends on timing, so the pair is run repeatedly on fresh
    // copies.
    for (int round = 0; round < 20; ++round) {
        auto a = std::make_unique<GridPointCloud>(*scan.cloud);
        auto b = std::make_unique<GridPointCloud>(*scan.cloud);
        std::thread first([&] { RangeSpikesRemoverFilter().process({ a.get(), 1, 0.3 }); });
        std::thread second([&] { RangeSpikesRemoverFilter().process({ b.get(), 2, 2.0 }); });
        // Both threads hold references to a and b, so they must be joined before the statuses are
        // read and the copies go out of scope.
        first.join();
        second.join();
        ASSERT_EQ(differing_cells(range_statuses(*a), narrow), 0) << round;
        ASSERT_EQ(differing_cells(range_statuses(*b), wide), 0) << round;
    }
}

TEST(range_filters, range_and_reflectance_gate)
{
    UnstructuredPointCloud cloud;
    const float ranges[] = { 1.0f, 10.0f, 10.01f, 0.5f, 5.0f, 5.0f, 5.0f, std::nanf("") };
    const float reflectance[] = { 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.9f, std::nanf(""), 0.5f };
    // Ranges equal to the limits 1 and 10 pass, while 10.01 and 0.5 get bit 4. So do a reflectance
    // of 0.1, below 0.2, and a NaN in either input.
    const std::uint32_t expected[] = { 0, 0, 4, 4, 4, 0, 4, 4 };
    cloud.resize(8);
    for (int i = 0; i < 8; ++i) {
        cloud.points()[3 * i] = ranges[i];
        cloud.points()[3 * i + 1] = cloud.points()[3 * i + 2] = 0.0f;
    }
    add_float_layer(cloud, QStringLiteral("Reflectance"), std::vector<float>(reflectance, reflectance + 8));
    RangeReflectanceGateFilter().process({ &cloud, 1.0, 10.0, 0.2, 0.9 });
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(cloud.getPointStatus()[i].status, expected[i]) << i;

    // Invalid points are not examined; a reflectance of another kind gates by range only.
    UnstructuredPointCloud other;
    other.resize(2);
    other.points()[0] = 20.0f;
    other.points()[3] = 5.0f;
    // At range 20 this point would fail the gate, so an unchanged status of 1 shows that it was
    // skipped.
    other.getPointStatus()[0].status = 1;
    auto* bytes = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1b"));
    bytes->allocateData(2);
    other.addColor(bytes);
    log_capture logs;
    RangeReflectanceGateFilter().process({ &other, 1.0, 10.0, 0.2, 0.9 });
    EXPECT_EQ(other.getPointStatus()[0].status, 1u);
    EXPECT_EQ(other.getPointStatus()[1].status, 0u);
    // The unusable reflectance layer is reported once, not once per point.
    EXPECT_EQ(logs.at_level(8).size(), 1u);
}

} // namespace
