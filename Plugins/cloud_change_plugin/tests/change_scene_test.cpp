// The processor on generated scans of one room: the second scan sees two boxes moved along their walls
// and carries 2 mm of range noise; its inspection layer comes from the cloud-to-cloud inspection
// against the first scan.
#include "change_detection_analyzer.hpp"
#include "change_test_scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Db/Items/ModelItems.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace change_test;

constexpr int scan_width = 751;  // 0.2° steps over 150°
constexpr int scan_height = 351; // 0.2° steps over 70°
constexpr double noise = 0.002;
// A point of the second scan changed when the first scene shows no surface within this distance.
constexpr double change_distance = 0.02;

std::unique_ptr<scan_pair> make_pair(const room_scene& before, const room_scene& after)
{
    return make_scan_pair(before, after, scan_grid { scan_width, scan_height }, noise, 0.0);
}

bool run_processor(change_detection_processor& processor, GridPointCloudItem* item)
{
    processor.m_min_visible_points = 1000;
    processor.m_neighbours = 16;
    processor.m_supervoxel_resolution = 0.1;
    return processor.prepare(item) && processor.load_inspection(item, inspection_layer)
        && processor.compute_min_thresholds(0.01f) && processor.compute_change_map();
}

class ChangeSceneTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        moved = make_pair(two_box_room(false), two_box_room(true)).release();
        unmoved = make_pair(two_box_room(false), two_box_room(false)).release();
    }
    static void TearDownTestSuite()
    {
        delete moved;
        delete unmoved;
        moved = nullptr;
        unmoved = nullptr;
    }

    static scan_pair* moved;
    static scan_pair* unmoved;
};

scan_pair* ChangeSceneTest::moved = nullptr;
scan_pair* ChangeSceneTest::unmoved = nullptr;

TEST_F(ChangeSceneTest, ChangingSupervoxelsCoverTheMovedBoxesAndNothingElse)
{
    ASSERT_NE(moved, nullptr);
    change_detection_processor processor;
    ASSERT_TRUE(run_processor(processor, moved->item.get()));
    const auto& indices = processor.point_indices();
    ASSERT_EQ(indices.size(), std::size_t(scan_width) * scan_height);

    const room_scene before = two_box_room(false);
    const room_scene after = two_box_room(true);
    std::vector<bool> detected(indices.size(), false);
    for (const auto& [label, positions] : processor.spv_changing_map)
        for (const std::uint32_t p : positions)
            detected[indices[p]] = true;

    const scene_distance distance_before(before);
    std::size_t truePositives = 0, falsePositives = 0, falseNegatives = 0, farFromBoxes = 0;
    for (std::size_t i = 0; i < detected.size(); ++i) {
        const Eigen::Vector3d& point = moved->after.clean[i];
        const bool changed = distance_before(point) > change_distance;
        truePositives += changed && detected[i];
        falsePositives += !changed && detected[i];
        falseNegatives += changed && !detected[i];
        // Nothing moved farther than 0.15 m from any box, old or new.
        if (detected[i]) {
            double nearest = std::numeric_limits<double>::infinity();
            for (const room_scene* scene : { &before, &after })
                for (const wall_box& box : scene->boxes)
                    nearest = std::min(nearest, box.box.exteriorDistance(point));
            farFromBoxes += nearest > 0.15;
        }
    }
    const double recall = double(truePositives) / double(truePositives + falseNegatives);
    const double precision = double(truePositives) / double(truePositives + falsePositives);
    std::printf("changed points %zu, detected %zu, recall %.4f, precision %.4f, supervoxels %zu, changing %zu\n",
        truePositives + falseNegatives, truePositives + falsePositives, recall, precision,
        processor.spv_map.size(), processor.spv_changing_map.size());
    EXPECT_GT(truePositives + falseNegatives, 10000u);
    EXPECT_GE(recall, 0.9);
    EXPECT_GE(precision, 0.9);
    EXPECT_EQ(farFromBoxes, 0u);

    // Both signs: the boxes came towards the scanner, the walls they left went away from it.
    std::size_t positive = 0, negative = 0;
    for (const auto& entry : processor.spv_changing_map) {
        const float median = processor.spv_inspection_map.at(entry.first);
        (median > 0 ? positive : negative) += entry.second.size();
    }
    EXPECT_GT(positive, 1000u);
    EXPECT_GT(negative, 1000u);
}

TEST_F(ChangeSceneTest, NothingChangesBetweenTwoScansOfAnUnchangedRoom)
{
    ASSERT_NE(unmoved, nullptr);
    change_detection_processor processor;
    ASSERT_TRUE(run_processor(processor, unmoved->item.get()));
    EXPECT_GT(processor.spv_map.size(), 1000u);
    std::size_t changingPoints = 0;
    for (const auto& entry : processor.spv_changing_map)
        changingPoints += entry.second.size();
    EXPECT_EQ(processor.spv_changing_map.size(), 0u) << changingPoints << " points";
}

// The rule before points of a small radius voted: the flags of the supervoxels whose median, with
// 0 for every point of a radius below 1 cm, exceeds the threshold of all their radii.
std::vector<bool> small_radius_rule_flags(const change_detection_processor& processor, float clamp)
{
    const auto& radius = processor.points_radius();
    const auto& values = processor.inspections();
    std::vector<bool> flags(processor.point_indices().back() + 1, false);
    for (const auto& [label, positions] : processor.spv_map) {
        std::vector<float> medians, radii;
        for (const std::uint32_t p : positions) {
            medians.push_back(double(radius[p]) < 0.01 ? 0.0f : values[p]);
            radii.push_back(radius[p]);
        }
        std::sort(medians.begin(), medians.end());
        std::sort(radii.begin(), radii.end());
        const float threshold = std::max(clamp, radii[radii.size() / 2]);
        if (std::fabs(medians[medians.size() / 2]) - threshold > 1e-6f)
            for (const std::uint32_t p : positions)
                flags[processor.point_indices()[p]] = true;
    }
    return flags;
}

std::vector<bool> changing_flags(const change_detection_processor& processor)
{
    std::vector<bool> flags(processor.point_indices().back() + 1, false);
    for (const auto& entry : processor.spv_changing_map)
        for (const std::uint32_t p : entry.second)
            flags[processor.point_indices()[p]] = true;
    return flags;
}

// Scans of 250 000 cells (0.2° steps) and at the angular steps of panoramas of 1 M and 5 M points
// of the room (0.225°, 0.1°; the densest as a window around the boxes), whose radii (one to two
// point spacings) lie below 1 cm for about 9 %, 8 % and all of the points. Each moved box
// is found and nothing else; an unchanged room with fresh noise shows no change. On the sparse
// scan the cells where the map differs from that of the rule that set the inspection of a point of
// radius below 1 cm to 0 are changes that rule missed: it loses nothing that rule found.
TEST(ChangeDenseSceneTest, MovedBoxesAreFoundAtEveryDensityAndNothingElse)
{
    const struct
    {
        const char* what;
        scan_grid grid;
    } cases[] = {
        { "250 k", scan_grid { 732, 342 } },
        { "1 M", scan_grid { 668, 312 } },
        { "5 M", scan_grid::window(1501, 701, -29, 36, 15) },
    };
    const room_scene before = off_wall_room(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool moved : { true, false }) {
            auto pair = make_scan_pair(before, off_wall_room(moved), c.grid, noise, noise);
            ASSERT_NE(pair, nullptr);
            change_detection_processor processor;
            ASSERT_TRUE(run_processor(processor, pair->item.get()));
            const auto& radius = processor.points_radius();
            const double small = double(std::count_if(radius.begin(), radius.end(), [](float r) { return r < 0.01f; }))
                / double(radius.size());
            const std::vector<bool> flags = changing_flags(processor);
            const std::vector<bool> old = small_radius_rule_flags(processor, 0.012f);
            const change_figures now = measure_changes(before, *pair, flags);
            const change_figures then = measure_changes(before, *pair, old);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < flags.size(); ++i)
                differ += flags[i] != old[i];
            std::printf("%s %s, %zu x %zu cells, radius < 1 cm %.1f %%: box A %zu of %zu (before the mend %zu), "
                        "box B %zu of %zu (%zu), precision by area %.4f (%.4f), changing supervoxels %zu, cells "
                        "unlike the small-radius rule %zu\n",
                c.what, moved ? "moved" : "unchanged", std::size_t(c.grid.width), std::size_t(c.grid.height),
                100 * small, now.box_found[0], now.box_changed[0], then.box_found[0], now.box_found[1],
                now.box_changed[1], then.box_found[1], now.precision(), then.precision(),
                processor.spv_changing_map.size(), differ);
            if (!moved) {
                EXPECT_EQ(processor.spv_changing_map.size(), 0u);
                continue;
            }
            ASSERT_EQ(now.box_changed.size(), 2u);
            EXPECT_GT(now.box_changed[0], 1000u);
            EXPECT_GE(now.found_share(0), 0.9);
            EXPECT_GE(now.found_share(1), 0.9);
            EXPECT_GE(now.precision(), 0.95);
            if (std::string(c.what) == "250 k") {
                EXPECT_GE(small, 0.05) << "the scan has radii below 1 cm, on which the two rules differ";
                std::vector<bool> gained(flags.size()), lost(flags.size());
                for (std::size_t i = 0; i < flags.size(); ++i) {
                    gained[i] = flags[i] && !old[i];
                    lost[i] = old[i] && !flags[i];
                }
                const change_figures more = measure_changes(before, *pair, gained);
                const auto fewer = std::size_t(std::count(lost.begin(), lost.end(), true));
                std::printf("%s: %zu cells flagged beyond the small-radius rule, precision by area %.4f; %zu of its "
                            "cells not flagged\n",
                    c.what, more.flagged, more.precision(), fewer);
                EXPECT_GT(more.flagged, 1000u) << "the two rules differ on this scan";
                EXPECT_GE(more.precision(), 0.95) << "the cells flagged beyond the small-radius rule changed";
                EXPECT_LE(double(fewer), 0.001 * double(flags.size())) << "nothing that rule found is lost";
            }
        }
    }
}

} // namespace
