#include <zk_algorithms/deprecated/discontinuity_filters.hpp>
#include <zk_algorithms/deprecated/local_plane_normal_filter.hpp>
#include <zk_algorithms/deprecated/median_filters.hpp>
#include <zk_algorithms/deprecated/range_filters.hpp>

#include "grid_scenes.hpp"
#include "log_capture.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Thread.h>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::MedianFilter;
using zk::deprecated::MedianFilterZF;
using zk::deprecated::MedianHoleFillingFilter2;

float window_median(std::vector<float> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k % 2 ? v[k / 2] : float(double(v[k / 2 - 1] + v[k / 2]) * 0.5);
}

TEST(deprecated_median_filter, ranges_equal_brute_force_window_medians_and_removed_cells_stay)
{
    auto scan = make_room_scan(90, 40);
    // A few removed cells (status 2) besides the holes: they keep their range and place.
    for (int i = 5; i < 90 * 40; i += 131)
        scan.cloud->getPointStatus()[i].status = 2;
    const auto before = point_ranges(*scan.cloud);
    for (int radius : { 0, 1, 2 }) {
        auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
        MedianFilter filter;
        ASSERT_EQ(filter.process({ cloud.get(), radius }), cloud.get());
        EXPECT_TRUE(cloud->isModifiedBinaries());
        const auto after = point_ranges(*cloud);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 90; ++x) {
                const int i = x + 90 * y;
                float expected = before[i];
                if ((cloud->getPointStatus()[i].status & 3u) == 0) {
                    std::vector<float> window;
                    for (int j : window_cells(*cloud, x, y, radius, true))
                        window.push_back(before[j]);
                    expected = window_median(window);
                }
                ASSERT_NEAR(after[i], expected, 1e-5f * expected) << x << ", " << y << " radius " << radius;
            }
    }
}

TEST(deprecated_median_filter, interior_medians_equal_opencv_median_blur)
{
    auto scan = make_room_scan(120, 60, 0, 29); // spikes, no holes
    const auto before = point_ranges(*scan.cloud);
    cv::Mat image(60, 120, CV_32F);
    for (int i = 0; i < 120 * 60; ++i)
        image.at<float>(i / 120, i % 120) = before[i];
    for (int radius : { 1, 2 }) {
        cv::Mat blurred;
        cv::medianBlur(image, blurred, 2 * radius + 1);
        auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
        MedianFilter().process({ cloud.get(), radius });
        const auto after = point_ranges(*cloud);
        int differing_from_input = 0;
        for (int y = radius; y < 60 - radius; ++y)
            for (int x = radius; x < 120 - radius; ++x) {
                const float expected = blurred.at<float>(y, x);
                ASSERT_NEAR(after[x + 120 * y], expected, 1e-5f * expected) << x << ", " << y;
                differing_from_input += std::fabs(expected - before[x + 120 * y]) > 1e-3f;
            }
        EXPECT_GT(differing_from_input, 100);
    }
}

TEST(deprecated_median_filter, a_canceled_run_leaves_the_points)
{
    auto scan = make_room_scan(60, 30);
    const auto before = point_ranges(*scan.cloud);
    scan.cloud->resetModifiedBinaries();
    W5Thread thread;
    thread.cancelProcess();
    for (int which = 0; which < 2; ++which) {
        if (which == 0)
            MedianFilter(&thread).process({ scan.cloud.get(), 1 });
        else
            MedianFilterZF(&thread).process({ scan.cloud.get(), 1 });
        const auto after = point_ranges(*scan.cloud);
        for (std::size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], before[i]) << which;
        EXPECT_FALSE(scan.cloud->isModifiedBinaries()) << which;
    }
}

// A grid whose cell (c, r) holds the point at the given range, elevation 0.1 (r + 1) - 0.01 c and
// azimuth 0.1 (c + 1): its decomposition gives those back, and three cells of a row fall.
std::unique_ptr<GridPointCloud> grid_of_ranges(int w, int h, const std::vector<float>& ranges)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int i = c + w * r;
            const double el = 0.1 * (r + 1) - 0.01 * c, az = 0.1 * (c + 1);
            float* p = grid->points() + 3 * i;
            p[0] = float(ranges[i] * std::cos(el) * std::cos(az));
            p[1] = float(ranges[i] * std::cos(el) * std::sin(az));
            p[2] = float(ranges[i] * std::sin(el));
        }
    return grid;
}

TEST(deprecated_median_filter_zf, upper_cells_choose_the_sample)
{
    EXPECT_TRUE(MedianFilterZF::firstGTsecond(2.0f, 1.0f));
    EXPECT_TRUE(MedianFilterZF::firstGTsecond(1.0f, 1.0f));
    EXPECT_FALSE(MedianFilterZF::firstGTsecond(std::nanf(""), 1.0f));
    EXPECT_TRUE(MedianFilterZF::firstLTsecond(1.0f, 2.0f));
    EXPECT_FALSE(MedianFilterZF::firstLTsecond(3.0f, 2.0f));

    // The elevation falls along each row, so three upper cells are falling.
    // Cell (1, 1) of a 3 x 3 grid: the falling sample leaves out (-1, 0), (-1, 1), (1, -1), (1, 0),
    // keeping (-1, -1) 1, (0, -1) 2, (0, 0) 50, (0, 1) 4, (1, 1) 9 -> variance far above that of
    // the row triple 10, 50, 11, so the row triple is taken only when it varies less.
    const std::vector<float> ranges = { 1, 2, 30, 10, 50, 11, 40, 4, 9 };
    auto grid = grid_of_ranges(3, 3, ranges);
    log_capture logs;
    MedianFilterZF().process({ grid.get(), 1 });
    const auto after = point_ranges(*grid);
    // Row 0 has no upper cells: unchanged.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(after[c], ranges[c], 1e-5f);
    // S = {1, 2, 50, 4, 9}: variance 339; T = {10, 50, 11}: 349 > 339, so T's median 11.
    EXPECT_NEAR(after[4], 11.0f, 1e-4f);
    // Cell (1, 2): S = {10, 50, 4} varies more than T = {40, 4, 9}: S's median 10.
    EXPECT_NEAR(after[7], 10.0f, 1e-4f);
    // Cells at the row ends lack an upper cell (windows are clipped to the row) and keep their
    // range; only (1, 1) and (1, 2) were classified.
    for (int i : { 3, 5, 6, 8 })
        EXPECT_NEAR(after[i], ranges[i], 1e-4f) << i;
    EXPECT_EQ(logs.texts(64).back(), "Total points filtered: 22%");
}

TEST(deprecated_median_hole_filling, hole_cases)
{
    struct hole_case
    {
        const char* what;
        std::vector<int> valid; // the neighbours of the centre of a 3 x 3 grid, row by row, 0 .. 7
        bool filled;
        float range;
    };
    // Neighbours in row order: (0,0) (1,0) (2,0) (0,1) (2,1) (0,2) (1,2) (2,2), ranges 1 .. 8.
    const hole_case cases[] = {
        { "eight neighbours", { 0, 1, 2, 3, 4, 5, 6, 7 }, true, 5.0f },
        { "five neighbours: the one above the middle", { 0, 1, 3, 4, 6 }, true, 5.0f },
        { "four neighbours", { 0, 1, 3, 4 }, false, 0.0f },
    };
    const int neighbours[8] = { 0, 1, 2, 3, 5, 6, 7, 8 };
    for (const hole_case& h : cases) {
        std::vector<float> ranges(9, 0.0f);
        for (int k = 0; k < 8; ++k)
            ranges[neighbours[k]] = float(k + 1);
        ranges[4] = 100.0f;
        auto grid = grid_of_ranges(3, 3, ranges);
        for (int i = 0; i < 9; ++i)
            grid->getPointStatus()[i].status = 1;
        for (int k : h.valid)
            grid->getPointStatus()[neighbours[k]].status = 0;
        auto* tag = new ColorType(QStringLiteral("Tag"), QStringLiteral("1i"));
        tag->allocateData(9);
        for (int i = 0; i < 9; ++i)
            static_cast<std::int32_t*>(tag->readData())[i] = 1000 + i;
        grid->addColor(tag);
        grid->setName(QStringLiteral("room"));
        log_capture logs;
        MedianHoleFillingFilter2 filter;
        ASSERT_EQ(filter.process({ grid.get(), 1 }), grid.get());
        EXPECT_EQ(grid->getPointStatus()[4].status == 0, h.filled) << h.what;
        EXPECT_EQ(logs.count(std::string(h.filled ? "1" : "0") + " holes have been filled in the cloud \"room\".", 64), 1u)
            << h.what;
        if (!h.filled)
            continue;
        const float* p = grid->points() + 12;
        const double range = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
        EXPECT_NEAR(range, h.range, 1e-4) << h.what;
        // The elevation of its left neighbour (looked at before the right one, 0.18) and the
        // azimuth of the cell above, in its column.
        EXPECT_NEAR(std::atan2(p[2], std::hypot(p[0], p[1])), 0.2, 1e-5) << h.what;
        EXPECT_NEAR(std::atan2(p[1], p[0]), 0.2, 1e-5) << h.what;
        // The attribute values of the neighbour that gave the range (range 5: neighbour 4, cell 5).
        EXPECT_EQ(static_cast<std::int32_t*>(tag->readData())[4], 1005) << h.what;
    }
}

TEST(deprecated_median_hole_filling, corners_never_fill_and_valid_cells_stay)
{
    auto scan = make_room_scan(40, 20, 7, 0);
    const auto before = point_ranges(*scan.cloud);
    std::vector<std::uint32_t> status(800);
    for (int i = 0; i < 800; ++i)
        status[i] = scan.cloud->getPointStatus()[i].status;
    scan.cloud->getPointStatus()[0].status = 1;
    MedianHoleFillingFilter2().process({ scan.cloud.get(), 1 });
    EXPECT_EQ(scan.cloud->getPointStatus()[0].status, 1u);
    const auto after = point_ranges(*scan.cloud);
    int filled = 0;
    for (int i = 1; i < 800; ++i) {
        if (status[i] == 0) {
            ASSERT_NEAR(after[i], before[i], 1e-5f * before[i]);
            ASSERT_EQ(scan.cloud->getPointStatus()[i].status, 0u);
        } else {
            filled += scan.cloud->getPointStatus()[i].status == 0;
        }
    }
    EXPECT_GT(filled, 90);
    // An empty grid has nothing to fill.
    GridPointCloud empty;
    EXPECT_EQ(MedianHoleFillingFilter2().process({ &empty, 1 }), &empty);
    EXPECT_EQ(MedianFilterZF().process({ &empty, 1 }), &empty);
    EXPECT_EQ(MedianFilter().process({ &empty, 1 }), &empty);
}

// The threads the process has now, from the kernel's status file.
int process_thread_count()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Under a one-thread limit the grid filters run on the calling thread alone and start none: the
// progress they report (from their first worker, on its own thread) comes from the caller, and the
// process never has more threads than before the run. The result is the one of an unlimited run.
TEST(deprecated_grid_filters, a_one_thread_limit_runs_them_on_the_calling_thread)
{
    auto scan = make_room_scan(400, 200);
    struct filter_case
    {
        const char* name;
        void (*run)(GridPointCloud*, W5Thread*);
    };
    const filter_case cases[] = {
        { "median", [](GridPointCloud* g, W5Thread* t) { MedianFilter(t).process({ g, 2 }); } },
        { "plane normals",
            [](GridPointCloud* g, W5Thread* t) { zk::deprecated::LocalPlaneNormalFilter(t).process({ g, 1 }); } },
        { "depth discontinuities",
            [](GridPointCloud* g, W5Thread* t) {
                zk::deprecated::AdaptativeDepthDiscontinuityFilter(t).process({ g, 1, 0.1, 0.02 });
            } },
        { "range spikes",
            [](GridPointCloud* g, W5Thread* t) { zk::deprecated::RangeSpikesRemoverFilter(t).process({ g, 1, 0.2 }); } },
    };
    // Points, status words and the normals layer where there is one.
    const auto outcome = [](const GridPointCloud& g) {
        const std::size_t n = g.getNumPoints();
        std::vector<float> values(g.points(), g.points() + 3 * n);
        for (std::size_t i = 0; i < n; ++i)
            values.push_back(float(g.getPointStatus()[i].status));
        if (ColorType* normals = g.findColor(layername::INCLINATION); normals != nullptr && normals->readData() != nullptr) {
            const auto* v = static_cast<const float*>(normals->readData());
            values.insert(values.end(), v, v + 3 * n);
        }
        return values;
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto unlimited = std::make_unique<GridPointCloud>(*scan.cloud);
        c.run(unlimited.get(), nullptr);
        auto limited = std::make_unique<GridPointCloud>(*scan.cloud);
        std::mutex mutex;
        std::set<std::thread::id> reporters;
        int most_threads = 0;
        W5Thread host;
        QObject::connect(&host, &W5Thread::updateProgress, &host, [&](int) {
            const std::lock_guard lock(mutex);
            reporters.insert(std::this_thread::get_id());
            most_threads = std::max(most_threads, process_thread_count());
        }, Qt::DirectConnection);
        const int threads_before = process_thread_count();
        {
            const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            c.run(limited.get(), &host);
        }
        ASSERT_GT(threads_before, 0);
        EXPECT_EQ(reporters, (std::set<std::thread::id> { std::this_thread::get_id() }));
        EXPECT_LE(most_threads, threads_before);
        const auto a = outcome(*unlimited), b = outcome(*limited);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_NE(a, outcome(*scan.cloud)) << "the filter changed nothing";
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << i;
    }
}

} // namespace
