// The processor's steps on small flat grids whose layers the tests choose: refusals, thresholds,
// medians and the order of the operations.
#include "change_detection_analyzer.hpp"
#include "change_test_scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Db/Items/ModelItems.h>

#include <zk_test_support/log_capture.hpp>

#include <QThreadPool>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>

namespace {

using namespace change_test;
using zk::test_support::log_capture;
using zk::utils::logging::log_level;

// Compared for exact equality with the file field of each log record, so it has to stay the form
// the records carry: a path from the repository root, without extension.
constexpr const char* processor_source = "Plugins/cloud_change_plugin/change_detection_analyzer";

// Saves the plane (after `edit`) and gives an item holding it as read back from its files.
std::unique_ptr<GridPointCloudItem> plane_item(cloud_folder& folder, const QString& name, int width, int height,
    const plane_layers& layers, const std::function<void(GridPointCloud&)>& edit = {})
{
    // The edit runs before the save, so a removed layer or changed point status is part of the
    // stored cloud and not just of the copy in memory. A failed save or read gives null, which the
    // callers turn into a fatal failure with ASSERT_TRUE.
    auto plane = make_plane(width, height, layers);
    if (edit)
        edit(*plane);
    if (!folder.save(*plane, name))
        return nullptr;
    GridPointCloud* stored = GridPointCloud::load_from_xml_file(folder.path_for(name));
    if (!stored)
        return nullptr;
    // Handed over unloaded, so a test that later finds the Loaded bit clear or set learns
    // something about the processor and not about this helper.
    stored->unload();
    return std::make_unique<GridPointCloudItem>(stored);
}

// Keeps the texts in the order of the log and drops errors that other sources wrote meanwhile.
// Tests compare the whole vector, so one unexpected extra error fails them just as a missing one
// does.
std::vector<std::string> processor_errors(const log_capture& log)
{
    std::vector<std::string> texts;
    for (const auto& record : log.at_level(log_level::error))
        if (record.file == processor_source)
            texts.push_back(record.text);
    return texts;
}

// Sets the global pool's limit for a scope.
struct pool_limit
{
    // The initializer reads the old limit before the body changes it; reading it afterwards would
    // save the new value. The object needs a name in the test, as a temporary would restore the
    // limit at the end of its own statement.
    explicit pool_limit(int threads)
        : saved(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    }
    // Runs also when an ASSERT leaves the test early, so a changed limit doesn't leak into later
    // tests that share the global pool.
    ~pool_limit() { QThreadPool::globalInstance()->setMaxThreadCount(saved); }
    int saved;
};

// Checks that spv_map splits the positions 0 to n-1 into disjoint, non-empty, sorted groups. The
// values are positions in point_indices(), not cell indices of the cloud. It returns void because
// ASSERT_LT needs that, and such a failure ends this helper but not the calling test.
void expect_partition_of(const change_detection_processor& processor, std::size_t n)
{
    std::vector<int> seen(n, 0);
    for (const auto& [label, positions] : processor.spv_map) {
        // Map keys are distinct, so if each one is below the number of entries they must be
        // exactly 0 to size-1, with no gaps.
        EXPECT_LT(label, processor.spv_map.size()) << "labels are compact";
        EXPECT_FALSE(positions.empty());
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
        for (const std::uint32_t p : positions) {
            // Fatal, because the next line writes to seen[p] and a position of n or more would be
            // out of bounds.
            ASSERT_LT(p, n);
            ++seen[p];
        }
    }
    // Counting the entries equal to exactly 1 catches both errors: a position left out stays 0 and
    // one in two supervoxels reaches 2, and either makes the count fall short of n.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(n)) << "every position in one supervoxel";
}

// Each case spoils one thing in an otherwise usable plane of 1200 points. A missing layer is
// refused without an error line, while a layer of the wrong type or too few visible points gives
// exactly one.
TEST(ChangeProcessorTest, PrepareRefusesCloudsItCannotUse)
{
    cloud_folder folder;
    struct case_t
    {
        const char* what;
        std::function<void(GridPointCloud&)> edit;
        std::string error; // the one error line expected, empty for none
    };
    const std::vector<case_t> cases {
        { "no Radius layer", [](GridPointCloud& c) { c.removeColor(layername::RADIUS); }, "" },
        { "no Inclination layer", [](GridPointCloud& c) { c.removeColor(layername::INCLINATION); }, "" },
        { "Radius of three floats",
            [](GridPointCloud& c) {
                // The constant layer takes the name of the removed one, so the lookup by name
                // succeeds and it is the type that gets the cloud refused.
                c.removeColor(layername::RADIUS);
                add_constant_layer(c, layername::RADIUS, QStringLiteral("3f"), 0.01f);
            },
            "Layer Radius has type 3f, which is not the expected 1f" },
        { "Radius of doubles",
            [](GridPointCloud& c) {
                c.removeColor(layername::RADIUS);
                add_constant_layer(c, layername::RADIUS, QStringLiteral("1d"), 0.01f);
            },
            "Layer Radius has type 1d, which is not the expected 1f" },
        { "Inclination of one float",
            [](GridPointCloud& c) {
                c.removeColor(layername::INCLINATION);
                add_constant_layer(c, layername::INCLINATION, QStringLiteral("1f"), 1.0f);
            },
            "Layer Inclination has type 1f, which is not the expected 3f" },
        { "too few visible points",
            [](GridPointCloud& c) {
                // Points 0 to 49 stay visible and the other 1150 become invalid, which gives the
                // 50 in the message, below the minimum of 100 set for the processor.
                for (std::uint32_t i = 50; i < c.getNumPoints(); ++i)
                    c.setPointStatus(i, Model::PointStatus { Model::INVALID });
                // The statuses were changed one by one, so the count of valid points is brought up
                // to date before the cloud is saved.
                c.recompute_num_valid_points();
            },
            "Not enough visible points. Found only 50 visible points" },
    };
    int index = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each case a file name of its own in the shared folder, so no
        // case reads the cloud of another.
        auto item = plane_item(folder, QStringLiteral("plane%1").arg(index++), 40, 30, {}, c.edit);
        ASSERT_TRUE(item);
        change_detection_processor processor;
        processor.m_min_visible_points = 100;
        log_capture log;
        EXPECT_FALSE(processor.prepare(item.get()));
        EXPECT_FALSE(processor.has_partition());
        const auto errors = processor_errors(log);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, and then the vector has an
            // element, so front() is not called on an empty one.
            EXPECT_TRUE(errors.empty()) << errors.front();
            // With no error to look for, the info lines show where prepare stopped: it reached the
            // loading step but never the neighbour step.
            EXPECT_TRUE(log.contains(log_level::info,
                "Loading point indices, point coordinates, inclination layer and radius..."));
            EXPECT_FALSE(log.contains(log_level::info, "Building neighbor indices..."));
        } else {
            EXPECT_EQ(errors, std::vector<std::string> { c.error });
        }
        EXPECT_EQ(item->getGpc()->getStatus() & Model::Loaded, 0) << "the cloud is unloaded again";
    }
    change_detection_processor processor;
    EXPECT_FALSE(processor.prepare(nullptr));
}

// The neighbour step needs a pool of at least two threads and at least as many points as threads.
// Both refusals come after the check on visible points, so each part sets a minimum its plane
// meets.
TEST(ChangeProcessorTest, NeighbourStepRefusesPoolsOfOneThreadOrFewerAndCloudsSmallerThanThePool)
{
    cloud_folder folder;
    auto item = plane_item(folder, QStringLiteral("plane"), 40, 30, {});
    ASSERT_TRUE(item);
    for (const int threads : { 1, 0, -3 }) {
        SCOPED_TRACE(threads);
        const pool_limit limit(threads);
        // Makes sure the pool reports the odd limit unchanged; if it corrected 0 or -3 to
        // something else, the case would not test what it says.
        ASSERT_EQ(QThreadPool::globalInstance()->maxThreadCount(), threads);
        change_detection_processor processor;
        processor.m_min_visible_points = 100;
        log_capture log;
        EXPECT_FALSE(processor.prepare(item.get()));
        EXPECT_EQ(processor_errors(log), std::vector<std::string> {
            "Cannot run parallel computation. Only one thread is available from the thread pool." });
        EXPECT_FALSE(processor.has_partition());
    }
    {
        // Seven points for eight threads is one too few. The minimum of 1 visible point lets the
        // small plane through to the neighbour step, whose message is the one expected.
        const pool_limit limit(8);
        auto small = plane_item(folder, QStringLiteral("small"), 7, 1, {});
        ASSERT_TRUE(small);
        change_detection_processor processor;
        processor.m_min_visible_points = 1;
        log_capture log;
        EXPECT_FALSE(processor.prepare(small.get()));
        EXPECT_EQ(processor_errors(log), std::vector<std::string> { "Not sufficient points" });
    }
}

TEST(ChangeProcessorTest, PartitionCoversEveryVisiblePointForAnyNeighbourhoodSize)
{
    cloud_folder folder;
    // 203 visible points: not a multiple of the pool's threads; some cells hidden.
    auto item = plane_item(folder, QStringLiteral("plane"), 29, 8,
        { .hidden = [](int, int row) { return row == 3; } });
    ASSERT_TRUE(item);
    const pool_limit limit(6);
    // 29 columns by 8 rows are 232 cells, less the 29 of hidden row 3, which leaves 203. Split
    // over 6 threads that is 33 each with 5 over, so a split that dropped the remainder would
    // leave positions without a supervoxel.
    const std::uint32_t visible = 29 * 8 - 29;
    // An ordinary size, one equal to the number of visible points, one above it, and the largest
    // value of the type, where even adding 1 in that type would overflow.
    for (const std::int32_t k : { 16, 203, 1000, std::numeric_limits<std::int32_t>::max() }) {
        SCOPED_TRACE(k);
        change_detection_processor processor;
        processor.m_min_visible_points = 100;
        processor.m_neighbours = k;
        processor.m_supervoxel_resolution = 0.05;
        ASSERT_TRUE(processor.prepare(item.get()));
        ASSERT_EQ(processor.point_indices().size(), visible);
        expect_partition_of(processor, visible);
        // Cells are numbered row by row, so dividing by the width of 29 gives the row;
        // point_indices() holds these cell numbers and not a renumbering of the visible points.
        for (const std::uint32_t index : processor.point_indices())
            EXPECT_NE(index / 29, 3u) << "hidden cells are left out";
    }
}

// The program hands the processor the cloud it shows: loaded, with layers resident and perhaps a k-d
// tree of its own. The processor reads it and leaves it so; the result is the one of the same cloud
// unloaded, whether prepare runs whole or in its halves with the inspection layer read in between.
TEST(ChangeProcessorTest, ALoadedCloudIsReadAndLeftAsItWas)
{
    cloud_folder folder;
    const plane_layers layers { .radius = [](int column, int) { return column < 20 ? 0.01f : 0.02f; },
        .inspection = [](int column, int row) { return column > 30 && row > 10 ? 0.2f : 0.001f * float(row % 3); },
        .hidden = [](int column, int row) { return (column + row) % 7 == 0; } };
    auto unloaded = plane_item(folder, QStringLiteral("unloaded"), 48, 24, layers);
    auto shown = plane_item(folder, QStringLiteral("shown"), 48, 24, layers);
    ASSERT_TRUE(unloaded && shown);
    GridPointCloud* cloud = shown->getGpc();
    ASSERT_TRUE(cloud->load());
    // Built with a mask chosen here, so that the check on kdtreeMask() further down can tell this
    // tree from one the processor might have put in its place.
    cloud->loadKdtree(Model::REMOVED);
    for (const QString& name : { QStringLiteral("Inclination"), QStringLiteral("Radius"), inspection_layer })
        ASSERT_NE(cloud->findColor(name)->readData(), nullptr);
    const pool_limit limit(4);

    // Runs the full chain, either with prepare or with load_points and build_partition apart.
    // Inspection values can be read between the halves because they need only the loaded points.
    // The checks inside are EXPECT, as a fatal ASSERT can't be used in a function that returns a
    // value.
    const auto run = [](GridPointCloudItem* item, bool halves) {
        auto processor = std::make_unique<change_detection_processor>();
        processor->m_min_visible_points = 100;
        processor->m_supervoxel_resolution = 0.05;
        if (halves) {
            EXPECT_TRUE(processor->load_points(item));
            EXPECT_FALSE(processor->has_partition());
            EXPECT_TRUE(processor->load_inspection(item, inspection_layer));
            EXPECT_TRUE(processor->build_partition());
        } else {
            EXPECT_TRUE(processor->prepare(item));
            EXPECT_TRUE(processor->load_inspection(item, inspection_layer));
        }
        EXPECT_TRUE(processor->compute_min_thresholds(0.01f));
        EXPECT_TRUE(processor->compute_change_map());
        return processor;
    };
    const auto reference = run(unloaded.get(), false);
    // Without a changing supervoxel the comparisons below could pass on two empty maps.
    ASSERT_FALSE(reference->spv_changing_map.empty());
    EXPECT_EQ(unloaded->getGpc()->getStatus() & Model::Loaded, 0);
    // Both runs use the same shown cloud, so the second one also starts from whatever the first
    // left behind.
    for (const bool halves : { false, true }) {
        SCOPED_TRACE(halves ? "in halves" : "whole");
        const auto processor = run(shown.get(), halves);
        EXPECT_EQ(processor->spv_map, reference->spv_map);
        EXPECT_EQ(processor->spv_changing_map, reference->spv_changing_map);
        EXPECT_EQ(processor->inspections(), reference->inspections());
        // Compares the whole status and not just the Loaded bit, so any further flag left set
        // would fail too.
        EXPECT_EQ(cloud->getStatus(), Model::Loaded);
        EXPECT_TRUE(cloud->isKdtreeLoaded()) << "the cloud's own tree is kept";
        EXPECT_EQ(cloud->kdtreeMask(), Model::REMOVED);
        for (const QString& name : { QStringLiteral("Inclination"), QStringLiteral("Radius"), inspection_layer })
            EXPECT_TRUE(cloud->findColor(name)->is_data_loaded()) << name.toStdString();
    }
}

// The threshold of a supervoxel is the larger of its median radius and a clamp that grows with the
// error. The same processor is asked again for each error, so every call has to replace the
// thresholds of the one before.
TEST(ChangeProcessorTest, ThresholdsAreTheClampOrTheUpperMedianRadius)
{
    cloud_folder folder;
    // Left half radius 5 cm, right half 2 mm; supervoxels of 4 cm keep to one half but near the border.
    auto item = plane_item(folder, QStringLiteral("plane"), 40, 30,
        { .radius = [](int column, int) { return column < 20 ? 0.05f : 0.002f; } });
    ASSERT_TRUE(item);
    change_detection_processor processor;
    processor.m_min_visible_points = 100;
    processor.m_supervoxel_resolution = 0.04;
    ASSERT_TRUE(processor.prepare(item.get()));
    const auto& indices = processor.point_indices();
    struct case_t
    {
        float error;
        float clamp;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // An error of 0.01 gives a clamp of 0.012, 1.2 times as much. Infinite and NaN errors give
    // 0.0012, the clamp an error of 0.001 would have. An error of 0 gives no clamp, so the median
    // radius decides alone.
    for (const case_t c : { case_t { 0.01f, 0.012f }, case_t { inf, 0.0012f }, case_t { -inf, 0.0012f },
             case_t { std::numeric_limits<float>::quiet_NaN(), 0.0012f }, case_t { 0.0f, 0.0f } }) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(processor.compute_min_thresholds(c.error));
        ASSERT_EQ(processor.spv_threshold_map.size(), processor.spv_map.size());
        std::size_t left = 0, right = 0;
        for (const auto& [label, positions] : processor.spv_map) {
            // The remainder by the width of 40 is the column. A supervoxel across the border at
            // column 20 is neither all left nor all right and is skipped, since its median depends
            // on how many points it has on each side.
            const bool allLeft = std::all_of(positions.begin(), positions.end(),
                [&](std::uint32_t p) { return indices[p] % 40 < 20; });
            const bool allRight = std::none_of(positions.begin(), positions.end(),
                [&](std::uint32_t p) { return indices[p] % 40 < 20; });
            if (allLeft) {
                // The same for each error, because 0.05 lies above the largest clamp of 0.012.
                EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(label), 0.05f);
                ++left;
            }
            if (allRight) {
                // On this side the clamp matters: for an error of 0.01 it wins with 0.012 over the
                // radius of 0.002, while for the others 0.002 wins over 0.0012 or 0.
                EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(label), std::max(c.clamp, 0.002f));
                ++right;
            }
        }
        // Guards against a pass in which few or no supervoxels lay on one side and the checks in
        // the loop hardly ran.
        EXPECT_GT(left, 5u);
        EXPECT_GT(right, 5u);
    }
}

// A prepared plane whose partition the test replaces: supervoxel 0 holds two points of inspection
// 0.2 and 0.4 m, supervoxel 1 points of radius 5 mm (a dense scan) with inspection 0.5 m,
// supervoxel 2 points with NaN inspection values, supervoxel 4 points of inspection 0.5 m whose
// radius says nothing (0, NaN, infinite, negative), supervoxel 5 four points of radius 2 cm and
// inspection 0.5 m beside six of radius 0 and inspection 0, supervoxel 6 four points of inspection
// 0.5 m beside six whose inspection is not a number (one infinite), supervoxel 3 the rest with
// inspection 0.
class ChangeMapTest : public ::testing::Test
{
protected:
    // Leaves the processor prepared with the partition it built itself; a test that needs the
    // supervoxels described above calls replace_partition(). A fatal failure here keeps the test
    // body from running.
    void SetUp() override
    {
        item = plane_item(folder, QStringLiteral("plane"), 40, 30,
            { .radius = [](int column, int row) {
                  if (row == 1 && column < 10)
                      return 0.005f;
                  if (row == 3 && column < 10) {
                      // Ten columns taken modulo 5 use each of the five values twice, negative
                      // zero included.
                      const float silent[] = { 0.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -0.01f, -0.0f };
                      return silent[column % 5];
                  }
                  if (row == 4 && column >= 4 && column < 10)
                      return 0.0f;
                  return 0.02f;
              },
                .inspection = [](int column, int row) -> float {
                    if (row == 0 && column == 0)
                        return 0.2f;
                    if (row == 0 && column == 1)
                        return 0.4f;
                    if ((row == 1 || row == 3) && column < 10)
                        return 0.5f;
                    if (row == 4 && column < 4)
                        return 0.5f;
                    // Columns 0 to 3 hold 0.5, columns 4 to 8 NaN and column 9 infinity, so the
                    // values that can't vote outnumber the others by six to four.
                    if (row == 5 && column < 10)
                        return column < 4 ? 0.5f
                            : column == 9 ? std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::quiet_NaN();
                    if (row == 2)
                        return std::numeric_limits<float>::quiet_NaN();
                    return 0.0f;
                } });
        ASSERT_TRUE(item);
        processor.m_min_visible_points = 100;
        ASSERT_TRUE(processor.prepare(item.get()));
    }

    // Assigns the visible points by row and column to the seven fixed supervoxels. It has to run
    // before compute_min_thresholds(), which works from spv_map. Positions are added in rising
    // order, so each list is sorted like those of a partition the processor built.
    void replace_partition()
    {
        processor.spv_map.clear();
        for (std::uint32_t p = 0; p < processor.point_indices().size(); ++p) {
            // A position p must be turned into a cell index before row and column can be taken
            // from it; the map itself stores p.
            const std::uint32_t i = processor.point_indices()[p];
            const std::uint32_t row = i / 40, column = i % 40;
            const std::uint32_t label = row == 0 && column < 2 ? 0
                : row == 1 && column < 10                     ? 1
                : row == 2                                    ? 2
                : row == 3 && column < 10                     ? 4
                : row == 4 && column < 10                     ? 5
                : row == 5 && column < 10                     ? 6
                                                              : 3;
            processor.spv_map[label].push_back(p);
        }
    }

    // Members are destroyed in reverse order, so the processor and the item are gone before the
    // folder with the cloud's files.
    cloud_folder folder;
    std::unique_ptr<GridPointCloudItem> item;
    change_detection_processor processor;
};

TEST_F(ChangeMapTest, MediansAreUpperMediansOfThePointsWhoseRadiusVotes)
{
    replace_partition();
    ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
    ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
    // Both points have radius 0.02, which is above the clamp of 1.2 * 0.01 = 0.012.
    EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(0), 0.02f);
    EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(1), 0.012f) << "the clamp above the 5 mm spacing";
    EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(4), 0.012f) << "no radius votes: the clamp";
    // Only the four radii of 0.02 are sorted. Had the six zeros taken part, the upper median would
    // be element 5 of ten, a 0, and the clamp of 0.012 would stand here instead.
    EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(5), 0.02f) << "the radii of 0 do not vote";
    log_capture log;
    ASSERT_TRUE(processor.compute_change_map());
    EXPECT_TRUE(log.contains(log_level::user_info, "Change detection map computed"));
    // Of the sorted pair 0.2 and 0.4 the upper median is element 2 / 2 = 1, so 0.4 and not the
    // mean of 0.3. The result is one of the stored values, which is why exact comparison works.
    EXPECT_EQ(processor.spv_inspection_map.at(0), 0.4f);
    EXPECT_EQ(processor.spv_inspection_map.at(1), 0.5f) << "a radius below 1 cm votes";
    EXPECT_EQ(processor.spv_inspection_map.at(2), 0.0f) << "values that are not numbers do not vote";
    EXPECT_EQ(processor.spv_inspection_map.at(3), 0.0f);
    EXPECT_EQ(processor.spv_inspection_map.at(4), 0.0f) << "no point votes: never changing";
    EXPECT_EQ(processor.spv_inspection_map.at(5), 0.5f) << "the silent points count neither way";
    EXPECT_EQ(processor.spv_inspection_map.at(6), 0.5f) << "nor do the values that are not finite";
    EXPECT_FLOAT_EQ(processor.spv_threshold_map.at(6), 0.02f) << "their radii still make the threshold";
    // A supervoxel changes when its median inspection value exceeds its threshold: 0.4 over 0.02
    // for label 0, 0.5 over 0.012 for label 1, and 0.5 over 0.02 for labels 5 and 6. Labels 2, 3
    // and 4 have a median of 0 and stay out.
    ASSERT_EQ(processor.spv_changing_map.size(), 4u);
    for (const std::uint32_t label : { 0u, 1u, 5u, 6u }) {
        ASSERT_EQ(processor.spv_changing_map.count(label), 1u) << label;
        EXPECT_EQ(processor.spv_changing_map.at(label), processor.spv_map.at(label));
    }
    EXPECT_EQ(item->getGpc()->getStatus() & Model::Loaded, 0) << "the steps leave the cloud unloaded";
    EXPECT_FALSE(item->getGpc()->isKdtreeLoaded());
}

// Whether any point can vote is told from the values read: a point counts only with a usable radius
// and an inspection value that is a number, both of the same point.
TEST(ChangeProcessorTest, FindsWhetherAnyReadPointVotes)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    using voters = change_detection::voters;
    // In the third case each layer has usable values, but never at the same point, so testing the
    // layers apart would wrongly find a voter. In the last two the only number is in the final
    // cell: a value of 0 counts as a number, and the scan must reach the end yet leave out hidden
    // points.
    const struct
    {
        const char* what;
        std::function<float(int, int)> radius, inspection;
        voters expected;
        std::function<bool(int, int)> hidden = {};
    } cases[] = {
        { "every radius 0", [](int, int) { return 0.0f; }, [](int, int) { return 0.1f; }, voters::no_usable_radius },
        { "radii negative, infinite or not numbers", [](int c, int) { return c % 3 == 0 ? -0.02f : c % 3 == 1 ? inf : nan; },
            [](int, int) { return 0.1f; }, voters::no_usable_radius },
        { "numbers only where the radius is 0", [](int c, int) { return c < 20 ? 0.02f : 0.0f; },
            [](int c, int) { return c < 20 ? nan : 0.1f; }, voters::no_number },
        { "infinite values", [](int, int) { return 0.02f; }, [](int c, int) { return c % 2 ? inf : -inf; },
            voters::no_number },
        { "one voter", [](int, int) { return 0.02f; }, [](int c, int r) { return c == 39 && r == 29 ? 0.0f : nan; },
            voters::some },
        { "the one voter hidden", [](int, int) { return 0.02f; }, [](int c, int r) { return c == 39 && r == 29 ? 0.0f : nan; },
            voters::no_number, [](int c, int r) { return c == 39 && r == 29; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case lets them all use the same file name.
        cloud_folder folder;
        auto item = plane_item(folder, QStringLiteral("plane"), 40, 30, { .radius = c.radius, .inspection = c.inspection, .hidden = c.hidden });
        ASSERT_TRUE(item);
        change_detection_processor processor;
        processor.m_min_visible_points = 100;
        // No partition is built here; find_voters() needs just the radii and the inspection
        // values.
        ASSERT_TRUE(processor.load_points(item.get()));
        ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
        EXPECT_EQ(processor.find_voters(), c.expected);
    }
}

// compute_change_map() needs thresholds and inspection values, and the thresholds need a
// partition. Thresholds and inspection values may come in either order: here the thresholds are
// first, in other tests the values are.
TEST_F(ChangeMapTest, OperationsOutOfOrderFailWithTheirMessages)
{
    {
        change_detection_processor fresh;
        log_capture log;
        EXPECT_FALSE(fresh.compute_min_thresholds(0.01f));
        EXPECT_EQ(processor_errors(log), std::vector<std::string> { "Points vector is empty." });
        EXPECT_FALSE(fresh.compute_change_map());
        EXPECT_FALSE(fresh.has_partition());
    }
    {
        log_capture log;
        // The fixture has a partition but no thresholds, and this refusal writes no error, unlike
        // the one for missing inspection values below.
        EXPECT_FALSE(processor.compute_change_map()) << "no thresholds yet";
        EXPECT_TRUE(processor_errors(log).empty());
    }
    ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
    {
        log_capture log;
        EXPECT_FALSE(processor.compute_change_map());
        EXPECT_EQ(processor_errors(log), std::vector<std::string> { "Inspections not already computed" });
    }
    ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
    ASSERT_TRUE(processor.compute_change_map());
    {
        // A layer the cloud does not have empties the loaded values.
        log_capture log;
        EXPECT_FALSE(processor.load_inspection(item.get(), QStringLiteral("No such layer")));
        EXPECT_TRUE(log.contains(log_level::info, "Clearing inspection data before load new inspection layer..."));
        // The thresholds are still there from before, so it is the emptied inspection values that
        // stop this call, as the message confirms.
        EXPECT_FALSE(processor.compute_change_map());
        EXPECT_EQ(processor_errors(log), std::vector<std::string> { "Inspections not already computed" });
    }
}

TEST_F(ChangeMapTest, InspectionLayersOfAnotherTypeOrCloudAreRefused)
{
    GridPointCloud* cloud = item->getGpc();
    ASSERT_TRUE(cloud->load());
    add_constant_layer(*cloud, QStringLiteral("Vector"), QStringLiteral("3f"), 0.5f);
    add_constant_layer(*cloud, QStringLiteral("Double"), QStringLiteral("1d"), 0.5f);
    // The cloud is unloaded right after, so the two added layers have to be in its files for the
    // processor to find them.
    ASSERT_TRUE(cloud->save(true));
    cloud->unload();
    // Same size and layers, but another cloud; and one whose visible points differ.
    auto twin = plane_item(folder, QStringLiteral("twin"), 40, 30, {});
    auto holed = plane_item(folder, QStringLiteral("holed"), 40, 30, { .hidden = [](int c, int r) { return c == 5 && r == 5; } });
    ASSERT_TRUE(twin && holed);

    struct case_t
    {
        const char* what;
        GridPointCloudItem* item;
        QString layer;
    };
    for (const case_t& c : { case_t { "three floats", item.get(), QStringLiteral("Vector") },
             case_t { "doubles", item.get(), QStringLiteral("Double") },
             case_t { "another cloud", twin.get(), inspection_layer },
             case_t { "another cloud with other visible points", holed.get(), inspection_layer } }) {
        SCOPED_TRACE(c.what);
        // Loads good values again in each round, so that finding them empty below is the work of
        // the refused call and not left over from the round before.
        ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
        log_capture log;
        EXPECT_FALSE(processor.load_inspection(c.item, c.layer));
        EXPECT_EQ(processor_errors(log).size(), 1u);
        EXPECT_TRUE(processor.inspections().empty());
        // Gives the change map everything but the inspection values, so its refusal can have no
        // other cause.
        ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
        EXPECT_FALSE(processor.compute_change_map());
    }
    EXPECT_FALSE(processor.load_inspection(nullptr, inspection_layer));
}

// prepare must drop thresholds, medians, changing supervoxels and inspection values together with
// the old partition, since all of them are tied to labels or positions that mean something else in
// the new cloud.
TEST_F(ChangeMapTest, PrepareAgainKeepsNothingOfTheOldRun)
{
    replace_partition();
    ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
    ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
    ASSERT_TRUE(processor.compute_change_map());
    ASSERT_FALSE(processor.spv_changing_map.empty());

    // A different size, 500 points instead of 1200, so an old position or label that survived
    // would fail the partition check.
    auto other = plane_item(folder, QStringLiteral("other"), 25, 20, {});
    ASSERT_TRUE(other);
    ASSERT_TRUE(processor.prepare(other.get()));
    EXPECT_TRUE(processor.has_partition());
    expect_partition_of(processor, 25 * 20);
    EXPECT_TRUE(processor.spv_threshold_map.empty());
    EXPECT_TRUE(processor.spv_inspection_map.empty());
    EXPECT_TRUE(processor.spv_changing_map.empty());
    EXPECT_TRUE(processor.inspections().empty());
    EXPECT_FALSE(processor.load_inspection(item.get(), inspection_layer)) << "the first cloud is no longer prepared";
    // The refused call just before must not spoil the prepared state: a layer of the new cloud
    // still loads.
    EXPECT_TRUE(processor.load_inspection(other.get(), inspection_layer));
}

// create() gives a raw pointer that the caller must delete. As the processor has no parent, the
// unique_ptr is its sole owner and nothing else will delete it a second time.
TEST(ChangeProcessorFactoryTest, CreatesIndependentProcessorsWithoutParent)
{
    change_detection_processorFactory factory;
    std::unique_ptr<i_change_detection> first(factory.create());
    std::unique_ptr<i_change_detection> second(factory.create());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_NE(dynamic_cast<change_detection_processor*>(first.get()), nullptr);
    EXPECT_FALSE(first->has_partition());
}

} // namespace
