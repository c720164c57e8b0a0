/*
 * Checks how scanner point clouds are gridded into angular cells, by two single-threaded binnings
 * and by a job-based variant. The single-threaded tests place points at known angles, then compare
 * the grid and the logged counts with results worked out here by simpler means. Where a cloud has
 * an "Index" layer, the grid carries it along, so a filled cell can be traced back to its source
 * point. The job-based runs are started, waited for and then asked to hand over their grid, in
 * that order.
 */
#include <zk_algorithms/cloud_structurer/cloud_structurer.hpp>

#include "log_capture.hpp"

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/FolderName.h>
#include <W5Core/GridPointCloud.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace {

using zk::algorithms::cloud_structurer;
using zk::algorithms::testing::log_capture;

// Radians in one degree. Steps are passed to the structurer in radians while its angular interval
// is given in degrees, so a one-degree step is this constant and the interval stays -40 .. 40.
constexpr double structurer_deg = 3.14159265358979323846 / 180.0;

// A point at compass azimuth a (0 along +Y, growing towards +X) and elevation e, radians.
void put_at_angles(float* p, double azimuth, double elevation, double range)
{
    p[0] = float(range * std::cos(elevation) * std::sin(azimuth));
    p[1] = float(range * std::cos(elevation) * std::cos(azimuth));
    p[2] = float(range * std::sin(elevation));
}

struct angular_scan
{
    std::unique_ptr<UnstructuredPointCloud> cloud;
    std::vector<int> column, row; // the cell each point was put in; -1 for points left out
};

// Points near the centres of the 1-degree cells of azimuth -40 .. 40 and elevation -20 .. 20 (jitter
// a quarter step), several per cell in places, some cells empty; an "Index" layer of four bytes
// holding the point's index and a byte "Reflectance". Every 50th point is invalid and every 97th
// lies at the scanner.
angular_scan make_angular_scan(unsigned seed, int points)
{
    angular_scan s;
    s.cloud = std::make_unique<UnstructuredPointCloud>();
    s.cloud->resize(std::uint32_t(points));
    auto* index = new ColorType(QStringLiteral("Index"), QStringLiteral("1i"));
    auto* reflectance = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1b"));
    index->allocateData(std::uint32_t(points));
    reflectance->allocateData(std::uint32_t(points));
    // The raw layer pointers stay in use after the cloud has been given the layers, and nothing
    // here deletes them. The buffers are filled through them in the loop below.
    s.cloud->addColor(index);
    s.cloud->addColor(reflectance);
    auto* ids = static_cast<std::uint32_t*>(index->readData());
    auto* refl = static_cast<std::uint8_t*>(reflectance->readData());
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> col(0, 80), rw(0, 40);
    std::uniform_real_distribution<double> jitter(-0.25, 0.25), range(2.0, 30.0);
    for (int i = 0; i < points; ++i) {
        const int c = col(rng) / (i % 3 == 0 ? 2 : 1); // denser on the left: crowded cells
        const int r = rw(rng);
        float* p = s.cloud->points() + 3 * std::size_t(i);
        // Row 0 is the top of the grid, so elevation falls as r grows: c = 12, r = 5 aims at
        // azimuth -28 and elevation 15. The jitter of at most 0.25 stays below half a cell, so
        // rounding to the nearest centre gives back exactly c and r.
        put_at_angles(p, (-40 + c + jitter(rng)) * structurer_deg, (20 - r + jitter(rng)) * structurer_deg, range(rng));
        ids[i] = std::uint32_t(i);
        refl[i] = std::uint8_t(i % 256);
        int kept_column = c, kept_row = r;
        // This test comes first, so a point that meets both conditions, such as 1557, is only
        // marked invalid and keeps its real coordinates. The random draws are already done by now,
        // so leaving a point out does not shift the points after it.
        if (i % 50 == 7) {
            s.cloud->getPointStatus()[i].status = 1;
            kept_column = kept_row = -1;
        } else if (i % 97 == 5) {
            p[0] = p[1] = 0.0f;
            // Close to the origin but not zero, so the point still has a computable direction:
            // straight up, which also lies beyond the 20-degree top of the interval used with
            // these scans.
            p[2] = 0.0004f;
            kept_column = kept_row = -1;
        }
        s.column.push_back(kept_column);
        s.row.push_back(kept_row);
    }
    return s;
}

// The cell number is column + width * row. The grid must carry an "Index" layer of four-byte
// values, since the layer found is dereferenced without a check.
std::uint32_t index_of_cell(const GridPointCloud& grid, int cell)
{
    return static_cast<const std::uint32_t*>(grid.findColor(QStringLiteral("Index"))->readData())[cell];
}

// The text is compared as a whole, so it has to follow the structurer's wording to the letter. The
// message is expected for a count of 0 as well.
std::string discarded_text(std::uint64_t n)
{
    return "While gridding the points, " + std::to_string(n)
        + " points were discarded because falling in a cell occupied by another point.";
}

// Fixes the extent up front, so the grid size does not depend on which random points came out.
// Both ends get a cell: 80 degrees at one degree per cell make 81 columns, and 40 degrees make 41
// rows.
struct interval_structurer
{
    cloud_structurer s;
    interval_structurer()
    {
        s.set_angular_interval(-40.0, 40.0, -20.0, 20.0);
        s.set_angular_interval_specified(true, true);
    }
};

TEST(cloud_structurer, plain_binning_keeps_the_last_point_of_each_cell_and_counts_the_rest)
{
    auto scan = make_angular_scan(11, 4000);
    // A copy taken before the run. The loop at the end of the test needs it to notice a status
    // changed in the source cloud.
    const std::vector<Model::PointStatus> source_status(
        scan.cloud->getPointStatus(), scan.cloud->getPointStatus() + 4000);
    interval_structurer st;
    log_capture logs;
    std::unique_ptr<GridPointCloud> grid(
        st.s.give_structure_single_threaded(scan.cloud.get(), structurer_deg, structurer_deg));
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->getWidth(), 81);
    ASSERT_EQ(grid->getHeight(), 41);

    // Brute force: the last point put in each cell.
    std::map<int, int> last;
    std::uint64_t landed = 0;
    for (int i = 0; i < 4000; ++i)
        if (scan.column[i] >= 0) {
            // Points are visited in index order and a later one overwrites the entry, which leaves
            // the last point of the cell. Column 12, row 5 has the key 12 + 81 * 5 = 417, the same
            // number the grid uses for that cell.
            last[scan.column[i] + 81 * scan.row[i]] = i;
            ++landed;
        }
    for (int cell = 0; cell < 81 * 41; ++cell) {
        const auto it = last.find(cell);
        if (it == last.end()) {
            EXPECT_EQ(grid->getPointStatus()[cell].status, 1u) << cell;
            continue;
        }
        ASSERT_EQ(grid->getPointStatus()[cell].status, 0u) << cell;
        EXPECT_EQ(index_of_cell(*grid, cell), std::uint32_t(it->second)) << cell;
        // Exact comparison is right here, because the grid should hold the source coordinates
        // themselves and not values computed back from the angles.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(grid->points()[3 * cell + k], scan.cloud->points()[3 * it->second + k]);
        const float reflectance = static_cast<const float*>(grid->findColor(QStringLiteral("Reflectance"))->readData())[cell];
        // The byte layer arrives in the grid as floats scaled to 0 .. 1. Point 307 was given 307 %
        // 256 = 51, so its cell must read 51 / 255 = 0.2.
        EXPECT_FLOAT_EQ(reflectance, float(it->second % 256) / 255.0f);
    }
    EXPECT_EQ(grid->findColor(QStringLiteral("Reflectance"))->getTypeTag(), QStringLiteral("1f"));
    EXPECT_EQ(logs.count(discarded_text(landed - last.size()), 64), 1u);
    // Makes sure the count above is put to a real test. Of the 4000 points 121 are left out, and
    // the other 3879 share 3321 cells, so at least 558 must be discarded whatever the random
    // values are.
    EXPECT_GT(landed - last.size(), 500u);
    // The source is only read: the point at the scanner keeps its status.
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(scan.cloud->getPointStatus()[i].status, source_status[i].status) << i;
}

// The same-cell recovery written out plainly: a list per cell, each empty cell in index order
// taking the nearest point of a neighbouring list with more than one point.
struct recovery_reference
{
    // Indexed by column + W * row, with the points of a cell in index order. After the recovery,
    // the front of a list is the point the grid is expected to show.
    std::vector<std::vector<int>> lists;
    std::uint64_t recovered = 0, discarded = 0;
};

// Works in place, so the order of the cells matters: a point given to one cell is gone for the
// next. A donor stops giving when it is down to one point, and a cell that was filled by recovery
// holds one point and can never donate. t and v are the angles in radians of the first column and
// the bottom row.
recovery_reference recover_by_hand(const angular_scan& scan, const std::vector<double>& az,
    const std::vector<double>& el, int W, int H, double t, double v, double step)
{
    recovery_reference ref;
    ref.lists.resize(std::size_t(W) * H);
    for (std::size_t i = 0; i < scan.column.size(); ++i)
        if (scan.column[i] >= 0)
            ref.lists[std::size_t(scan.column[i] + W * scan.row[i])].push_back(int(i));
    for (int k = 0; k < W * H; ++k) {
        if (!ref.lists[k].empty())
            continue;
        const int c = k % W, r = k / W;
        // Rows count down from the top while v belongs to the bottom row. With H = 41, row 0 gets
        // v + 40 * step, which is +20 degrees for v at -20.
        const double ca = t + c * step, ce = v + (H - 1 - r) * step;
        double best = 1e300;
        int best_cell = -1;
        std::size_t best_pos = 0;
        for (int dc = c - 1; dc <= c + 1; ++dc)
            for (int dr = r - 1; dr <= r + 1; ++dr) {
                // The neighbourhood is cut off at the grid's edges and does not wrap round, so a
                // corner cell has three possible donors.
                if (dc < 0 || dc >= W || dr < 0 || dr >= H)
                    continue;
                const auto& l = ref.lists[std::size_t(dc + W * dr)];
                if (l.size() < 2)
                    continue;
                for (std::size_t q = 0; q < l.size(); ++q) {
                    const double d = (az[l[q]] - ca) * (az[l[q]] - ca) + (el[l[q]] - ce) * (el[l[q]] - ce);
                    // The strict comparison lets the first candidate win a tie. Columns are walked
                    // left to right, and within a column rows go top to bottom, so changing the
                    // loop order could change the outcome.
                    if (d < best) {
                        best = d;
                        best_cell = dc + W * dr;
                        best_pos = q;
                    }
                }
            }
        if (best_cell < 0)
            continue;
        auto& donor = ref.lists[std::size_t(best_cell)];
        ref.lists[k].push_back(donor[best_pos]);
        // Erasing keeps the order of the remaining points. If the front was given away, the next
        // point in index order becomes the one the donor shows.
        donor.erase(donor.begin() + std::ptrdiff_t(best_pos));
        ++ref.recovered;
    }
    for (const auto& l : ref.lists)
        if (l.size() > 1)
            ref.discarded += l.size() - 1;
    return ref;
}

TEST(cloud_structurer, same_cell_binning_equals_a_plain_recovery_by_lists)
{
    auto scan = make_angular_scan(5, 3000);
    std::vector<double> az(3000), el(3000);
    for (int i = 0; i < 3000; ++i) {
        const float* p = scan.cloud->points() + 3 * i;
        // The compass azimuth is a quarter turn minus atan2(y, x). The detour through float drops
        // the extra digits, so distances are compared between angles of single precision; with
        // full doubles a near tie could pick another point.
        az[i] = double(float(3.14159265358979323846 / 2 - std::atan2(double(p[1]), double(p[0]))));
        el[i] = double(float(3.14159265358979323846 / 2 - std::acos(p[2] / std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]))));
    }
    interval_structurer st;
    log_capture logs;
    std::unique_ptr<GridPointCloud> grid(
        st.s.give_structure_single_threaded_use_points_in_same_cell(scan.cloud.get(), structurer_deg, structurer_deg));
    ASSERT_TRUE(grid);
    // The interval starts are formed with the degree factor rounded to float, while the step stays
    // a double. Cell centres shift slightly with this choice, and that can decide between two
    // nearly equal candidates.
    const double t = double(float(structurer_deg)) * -40.0, v = double(float(structurer_deg)) * -20.0;
    const recovery_reference ref = recover_by_hand(scan, az, el, 81, 41, t, v, structurer_deg);
    // Without a fair number of recoveries the comparison below would hardly touch the recovery
    // step.
    ASSERT_GT(ref.recovered, 50u);
    for (int k = 0; k < 81 * 41; ++k) {
        if (ref.lists[k].empty()) {
            EXPECT_EQ(grid->getPointStatus()[k].status, 1u) << k;
            continue;
        }
        ASSERT_EQ(grid->getPointStatus()[k].status, 0u) << k;
        // Unlike the plain binning, which shows the last point of a cell, this one shows the first
        // that was not given away.
        EXPECT_EQ(index_of_cell(*grid, k), std::uint32_t(ref.lists[k].front())) << k;
    }
    EXPECT_EQ(logs.count("Cloud structurer: recovered " + std::to_string(ref.recovered) + " points that fell on same cell.", 64), 1u);
    EXPECT_EQ(logs.count(discarded_text(ref.discarded), 64), 1u);
}

TEST(cloud_structurer, same_cell_small_cases)
{
    // One row of three 1-degree cells at elevation 0: cell 0 holds three points, cell 1 none,
    // cell 2 two. Cell 1 takes the point nearest its centre (from cell 2), each donor keeps one.
    struct pt
    {
        double az;
    };
    // Rounded to whole degrees these fall in cells 0, 0, 0, 2 and 2. The point at -0.2 lies below
    // the interval's start but within half a cell of it, so it belongs to cell 0; the discard
    // count of 2 below includes it.
    const std::vector<double> azimuths = { 0.1, -0.2, 0.3, 2.4, 1.6 };
    UnstructuredPointCloud cloud;
    cloud.resize(std::uint32_t(azimuths.size()));
    for (std::size_t i = 0; i < azimuths.size(); ++i)
        put_at_angles(cloud.points() + 3 * i, azimuths[i] * structurer_deg, 0.0, 10.0);
    cloud_structurer s;
    s.set_angular_interval(0.0, 2.0, 0.0, 0.0);
    s.set_angular_interval_specified(true, true);
    log_capture logs;
    std::unique_ptr<GridPointCloud> grid(
        s.give_structure_single_threaded_use_points_in_same_cell(&cloud, structurer_deg, structurer_deg));
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->getWidth(), 3);
    ASSERT_EQ(grid->getHeight(), 1);
    const auto x_of = [&](int cell) { return grid->points()[3 * cell]; };
    EXPECT_EQ(x_of(0), cloud.points()[0]); // first point of cell 0
    // The distances to the centre at 1 degree are 0.6 for this point and 0.7 for the best of cell
    // 0, at 0.3 degrees, so the donor is cell 2.
    EXPECT_EQ(x_of(1), cloud.points()[3 * 4]); // 1.6 degrees, nearer to 1 than 2.4
    EXPECT_EQ(x_of(2), cloud.points()[3 * 3]);
    EXPECT_EQ(logs.count("Cloud structurer: recovered 1 points that fell on same cell.", 64), 1u);
    EXPECT_EQ(logs.count(discarded_text(2), 64), 1u);
}

TEST(cloud_structurer, extent_from_the_data_and_user_intervals)
{
    // Points at exact cell centres: the extent comes from the data.
    UnstructuredPointCloud cloud;
    // The azimuths near -180 test the wrap: a quarter turn minus atan2 gives 185 for the point at
    // -175, and it has to be brought back to -175 to become the left edge of the grid.
    const std::vector<std::pair<double, double>> angles = { { -10, -5 }, { 12.4, 7.4 }, { 0, 0 }, { -175, 3 }, { -165, 3 } };
    cloud.resize(std::uint32_t(angles.size()));
    for (std::size_t i = 0; i < angles.size(); ++i)
        put_at_angles(cloud.points() + 3 * i, angles[i].first * structurer_deg, angles[i].second * structurer_deg, 5.0);
    {
        cloud_structurer s;
        std::unique_ptr<GridPointCloud> grid(s.give_structure_single_threaded(&cloud, structurer_deg, structurer_deg));
        ASSERT_TRUE(grid);
        EXPECT_EQ(grid->getWidth(), 189); // -175 .. 12.4: ceil(187.4) + 1
        // The span is 12.4 degrees, so ceil(12.4) + 1 = 14 rows.
        EXPECT_EQ(grid->getHeight(), 14); // -5 .. 7.4
        EXPECT_EQ(grid->getPointStatus()[0 + 189 * 5].status, 0u); // (-175, 3): column 0, row 13 - 8
    }
    {
        // 190 .. 200 degrees are -170 .. -160; the points outside are left out and not counted.
        cloud_structurer s;
        s.set_angular_interval(190.0, 200.0, 0.0, 10.0);
        s.set_angular_interval_specified(true, true);
        log_capture logs;
        std::unique_ptr<GridPointCloud> grid(s.give_structure_single_threaded(&cloud, structurer_deg, structurer_deg));
        ASSERT_TRUE(grid);
        EXPECT_EQ(grid->getWidth(), 11);
        EXPECT_EQ(grid->getHeight(), 11);
        int filled = 0;
        for (int k = 0; k < 121; ++k)
            filled += grid->getPointStatus()[k].status == 0;
        EXPECT_EQ(filled, 1);
        // Column -165 - (-170) = 5. Elevation 3 is three rows above the bottom row 10, hence row
        // 7.
        EXPECT_EQ(grid->getPointStatus()[5 + 11 * 7].status, 0u); // (-165, 3)
        EXPECT_EQ(logs.count(discarded_text(0), 64), 1u);
    }
}

// Each case must be refused by both single-threaded binnings with a null result. The steps are in
// radians, and h0 and h1 are azimuth limits in degrees, with the elevation limits fixed at -10 ..
// 10.
TEST(cloud_structurer, refuses_extents_it_cannot_build)
{
    UnstructuredPointCloud one;
    one.resize(1);
    put_at_angles(one.points(), 0.1, 0.1, 3.0);
    UnstructuredPointCloud empty;
    UnstructuredPointCloud all_invalid;
    all_invalid.resize(3);
    all_invalid.setAllPointStatus(Model::INVALID);
    UnstructuredPointCloud at_scanner; // every point at the origin: none has a direction
    at_scanner.resize(1000);
    struct hostile
    {
        const char* what;
        UnstructuredPointCloud* cloud;
        double step;
        bool specified;
        double h0, h1;
    };
    const hostile cases[] = {
        { "null source", nullptr, 0.01, false, 0, 0 },
        { "zero step", &one, 0.0, false, 0, 0 },
        { "negative step", &one, -0.01, false, 0, 0 },
        { "NaN step", &one, std::nan(""), false, 0, 0 },
        { "empty cloud", &empty, 0.01, false, 0, 0 },
        { "all invalid", &all_invalid, 0.01, false, 0, 0 },
        { "across 180 degrees", &one, 0.01, true, 170, 190 },
        { "minimum above maximum", &one, 0.01, true, 20, 10 },
        { "grid too large", &one, 1e-7, true, -180, 180 },
        // A grid that no point would fill is not built.
        { "every point at the scanner", &at_scanner, 0.001, true, -180, 180 },
        { "no point inside the interval", &one, 0.01, true, 100, 120 },
    };
    for (const hostile& h : cases) {
        cloud_structurer s;
        s.set_angular_interval(h.h0, h.h1, -10.0, 10.0);
        s.set_angular_interval_specified(h.specified, h.specified);
        log_capture logs;
        EXPECT_EQ(s.give_structure_single_threaded(h.cloud, h.step, h.step), nullptr) << h.what;
        EXPECT_EQ(s.give_structure_single_threaded_use_points_in_same_cell(h.cloud, h.step, h.step), nullptr) << h.what;
        // One message per refused call, hence two. For the null source just the null results are
        // checked.
        if (h.cloud != nullptr)
            EXPECT_EQ(logs.at_level(256).size(), 2u) << h.what;
    }
}

TEST(cloud_structurer, job_variant_keeps_whole_points_and_wraps_azimuths)
{
    // Many points per cell, so that jobs meet in cells; the "Index" layer tells which point a
    // cell took, and its coordinates must be that point's.
    constexpr int n = 200000;
    UnstructuredPointCloud cloud;
    cloud.resize(n);
    auto* index = new ColorType(QStringLiteral("Index"), QStringLiteral("1i"));
    index->allocateData(n);
    cloud.addColor(index);
    auto* ids = static_cast<std::uint32_t*>(index->readData());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        float* p = cloud.points() + 3 * i;
        p[0] = u(rng) * 10;
        p[1] = u(rng) * 10;
        p[2] = u(rng) * 3;
        ids[i] = std::uint32_t(i);
    }
    const int W = 40, H = 20; // 2 degrees per cell: narrower than a full turn in azimuth
    // a0 and e0 are the angles of column 0 and row 0 in radians. This variant measures azimuth
    // from +X towards +Y and counts rows upwards from e0, unlike the single-threaded grids with
    // their compass azimuth and top row 0.
    const double step = 2.0 * structurer_deg, a0 = -0.5, e0 = -0.3;
    cloud_structurer s;
    ASSERT_TRUE(s.give_structure(&cloud, W, H, a0, e0, step));
    // The jobs work on the cloud until this returns, so the cloud has to outlive the wait and the
    // result is fetched after it.
    s.wait();
    std::unique_ptr<GridPointCloud> grid(s.detach_result());
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->getWidth(), W);
    int filled = 0;
    for (int cell = 0; cell < W * H; ++cell) {
        if (grid->getPointStatus()[cell].status & 1u)
            continue;
        ++filled;
        // Which of the competing points wins a cell depends on the timing of the jobs. The test
        // therefore asks the cell for its point and checks that everything else agrees with that
        // point.
        const std::uint32_t i = index_of_cell(*grid, cell);
        ASSERT_LT(i, std::uint32_t(n));
        const float* p = cloud.points() + 3 * i;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(grid->points()[3 * cell + k], p[k]) << cell;
        // The cell the point's angles give, taken modulo the grid.
        const float r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // Computed in float like the row below, then divided in double. A point close to a cell
        // border could round to the neighbouring cell if the angle were taken in another
        // precision.
        const double column = std::round((double(std::atan2(p[1], p[0])) - a0) / step);
        const double row = std::round((double(1.5707964f - std::acos(p[2] / r)) - e0) / step);
        // The remainder of a negative number is negative in C++, so W is added and the remainder
        // taken again. An azimuth of -180 degrees gives column -76, then -76 % 40 = -36, and
        // finally column 4.
        const int c = int(((long long)column % W + W) % W), rr = int(((long long)row % H + H) % H);
        EXPECT_EQ(c + W * rr, cell);
    }
    EXPECT_EQ(filled, W * H); // every cell is hit by these points
}

// The jobs (one thread each) are as many as the caller's task arena and the process-wide parallelism
// limit allow, not one per core whatever the limits.
TEST(cloud_structurer, job_variant_runs_no_more_jobs_than_the_process_may_use)
{
    UnstructuredPointCloud cloud;
    cloud.resize(20000);
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        cloud.points()[3 * i] = 1.0f + float(i % 100) * 0.01f;
        cloud.points()[3 * i + 1] = float(i % 77) * 0.01f;
        cloud.points()[3 * i + 2] = 0.5f;
    }
    // Uses EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a lambda that returns one. The number of jobs is read while the run is under way,
    // before the wait.
    const auto jobs_of_a_run = [&] {
        cloud_structurer s;
        EXPECT_TRUE(s.give_structure(&cloud, 100, 100, 0, 0, 0.01));
        const auto jobs = s.jobs().size();
        s.wait();
        std::unique_ptr<GridPointCloud> grid(s.detach_result());
        EXPECT_TRUE(grid);
        return jobs;
    };
    tbb::task_arena two(2);
    std::size_t in_arena = 0;
    // The structurer must be started from inside the arena for the arena's limit of two to apply
    // to it.
    two.execute([&] { in_arena = jobs_of_a_run(); });
    EXPECT_GE(in_arena, 1u);
    EXPECT_LE(in_arena, 2u);
    {
        // The limit holds as long as this object lives, so the block keeps it from reaching later
        // tests.
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        EXPECT_LE(jobs_of_a_run(), 2u);
    }
}

TEST(cloud_structurer, job_variant_refusals_cancel_and_file_name)
{
    QTemporaryDir dir;
    std::unique_ptr<zk_application> app;
    // The process may hold one application object, so an existing one is reused. The grid's file
    // path is built from the application's folders, and the project set below puts them under the
    // temporary directory.
    if (!zk_application::instance())
        app = std::make_unique<zk_application>(
            QStringLiteral("Lumora Algorithms Test"), QStringLiteral("QuorvexTest"), QString(), QStringList());
    zk_application::instance()->setCurrentProject(dir.filePath(QStringLiteral("project.lpr")));

    UnstructuredPointCloud cloud;
    cloud.resize(2000000);
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        cloud.points()[3 * i] = 1.0f + float(i % 1000) * 0.01f;
        cloud.points()[3 * i + 1] = float(i % 777) * 0.01f;
        cloud.points()[3 * i + 2] = 0.5f;
    }
    cloud.setObjectName(QStringLiteral("../scan/one"));
    cloud_structurer s;
    log_capture logs;
    EXPECT_FALSE(s.give_structure(nullptr, 10, 10, 0, 0, 0.01));
    EXPECT_FALSE(s.give_structure(&cloud, 0, 10, 0, 0, 0.01));
    EXPECT_FALSE(s.give_structure(&cloud, 10, -1, 0, 0, 0.01));
    // The product is 10 to the power of 10, more than a 32-bit integer can hold.
    EXPECT_FALSE(s.give_structure(&cloud, 100000, 100000, 0, 0, 0.01));
    EXPECT_FALSE(s.give_structure(&cloud, 10, 10, 0, 0, 0.0));
    EXPECT_EQ(logs.at_level(256).size(), 5u);
    EXPECT_EQ(s.detach_result(), nullptr);

    // A cancel never yields a grid, however far the jobs got.
    ASSERT_TRUE(s.give_structure(&cloud, 100, 100, 0, 0, 0.001));
    std::thread canceller([&] { s.cancelProcess(); });
    // Joining before the wait guarantees that the cancel was issued during this run and not after
    // its result was taken.
    canceller.join();
    s.wait();
    EXPECT_EQ(s.detach_result(), nullptr);

    // The structurer is reusable, and the name stays one file name in the grid folder.
    ASSERT_TRUE(s.give_structure(&cloud, 100, 100, 0, 0, 0.001));
    s.wait();
    std::unique_ptr<GridPointCloud> grid(s.detach_result());
    ASSERT_TRUE(grid);
    const QFileInfo path(grid->getFilePath());
    // The slashes in the object name become underscores, so the "../" at its start cannot lead out
    // of the folder.
    EXPECT_EQ(path.fileName(), QStringLiteral(".._scan_one_gridded.rgp"));
    // Canonical paths resolve symbolic links, so two spellings of the same temporary folder
    // compare equal.
    EXPECT_EQ(QDir(path.absolutePath()).canonicalPath(),
        QDir(zk_application::instance()->getFolderPath(W5::GridClouds)).canonicalPath());
}

} // namespace
