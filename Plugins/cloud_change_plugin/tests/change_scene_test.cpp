// The processor on generated scans of one room: the second scan sees two boxes moved along their walls
// and carries 2 mm of range noise; its inspection layer comes from the cloud-to-cloud inspection
// against the first scan.
#include "change_detection_analyzer.hpp"
#include "change_test_scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Db/Items/ModelItems.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace change_test;

constexpr int scan_width = 751;  // 0.2° steps over 150°
constexpr int scan_height = 351; // 0.2° steps over 70°
constexpr double noise = 0.002;
// A point of the second scan changed when the first scene shows no surface within this distance.
constexpr double change_distance = 0.02;

struct scan_pair
{
    cloud_folder folder;
    room_scan after;
    std::unique_ptr<GridPointCloudItem> item;
};

// Scans `before` and `after` (the latter with noise), computes the normals and radii of both and
// the inspection of `after` against `before`; the item holds `after` as read back from its files.
std::unique_ptr<scan_pair> make_pair(const room_scene& before, const room_scene& after)
{
    auto pair = std::make_unique<scan_pair>();
    room_scan reference = scan_room(before, scan_width, scan_height, 0.0, 1);
    pair->after = scan_room(after, scan_width, scan_height, noise, 2);
    if (!pair->folder.save(*reference.cloud, QStringLiteral("before"))
        || !pair->folder.add_normals_and_radius(*reference.cloud)
        || !pair->folder.save(*pair->after.cloud, QStringLiteral("after"))
        || !pair->folder.add_normals_and_radius(*pair->after.cloud)
        || !pair->folder.add_inspection(*pair->after.cloud, reference.cloud->getFilePath(), inspection_layer))
        return nullptr;
    GridPointCloud* stored = GridPointCloud::load_from_xml_file(pair->folder.path_for(QStringLiteral("after")));
    if (!stored)
        return nullptr;
    stored->unload();
    pair->item = std::make_unique<GridPointCloudItem>(stored);
    return pair;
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

} // namespace
