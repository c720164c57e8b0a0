#include <zk_algorithms/features/targets_matcher.hpp>

#include <W5Core/PointCloud.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <memory>

namespace {

using zk::features::index_pair;
using zk::features::targets_matcher;

std::unique_ptr<UnstructuredPointCloud> cloud_with_targets(
    const std::vector<Eigen::Vector3d>& positions, const Eigen::Affine3d& pose = Eigen::Affine3d::Identity())
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    for (const Eigen::Vector3d& p : positions) {
        auto t = std::make_shared<Model::TargetPoint>();
        t->position = p;
        cloud->targets().push_back(t);
    }
    cloud->safeSetGlobalModelViewMatrix(pose);
    return cloud;
}

// No two triangles share a perimeter and no triangle has two equal angles.
const std::vector<Eigen::Vector3d> scattered
    = { { 0, 0, 0 }, { 4.1, 0.2, 0.3 }, { 0.4, 3.3, 1.1 }, { 1.7, 1.2, 2.6 }, { 5.3, 4.4, 0.7 } };

std::vector<index_pair> run_matcher(Model* first, Model* second, bool triangles)
{
    targets_matcher matcher;
    matcher.matches = { { 99, 99 } };
    matcher.process({ first, second, triangles ? 1 : 0, {}, {} });
    return matcher.matches;
}

TEST(targets_matcher, triangles_pair_every_target_with_its_counterpart)
{
    auto first = cloud_with_targets(scattered);
    const auto self = run_matcher(first.get(), first.get(), true);
    ASSERT_EQ(self.size(), scattered.size());
    for (const index_pair& p : self)
        EXPECT_EQ(p.first, p.second);

    // The same targets listed in another order and placed by a different pose: triangles are compared
    // in global coordinates, angles in local ones, so the pairing follows the permutation.
    const std::vector<std::size_t> order = { 3, 0, 4, 1, 2 };
    const Eigen::Affine3d pose
        = Eigen::Translation3d(10, -5, 2) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 0.3, 1).normalized());
    std::vector<Eigen::Vector3d> local;
    for (std::size_t i : order)
        local.push_back(pose.inverse() * scattered[i]);
    auto second = cloud_with_targets(local, pose);
    const auto permuted = run_matcher(first.get(), second.get(), true);
    ASSERT_EQ(permuted.size(), scattered.size());
    for (const index_pair& p : permuted)
        EXPECT_EQ(p.first, order[p.second]) << p.first << " -> " << p.second;
}

TEST(targets_matcher, segments_pair_their_ends_by_turning_sense)
{
    auto first = cloud_with_targets({ { 3, 1, 0 }, { 1, 4, 0.5 } });
    auto same = cloud_with_targets({ { 3, 1, 0 }, { 1, 4, 0.5 } });
    auto swapped = cloud_with_targets({ { 1, 4, 0.5 }, { 3, 1, 0 } });
    EXPECT_EQ(run_matcher(first.get(), same.get(), false), (std::vector<index_pair> { { 0, 0 }, { 1, 1 } }));
    EXPECT_EQ(
        run_matcher(first.get(), swapped.get(), false), (std::vector<index_pair> { { 0, 1 }, { 1, 0 } }));
}

TEST(targets_matcher, too_few_targets_or_no_model_give_no_matches)
{
    auto none = cloud_with_targets({});
    auto one = cloud_with_targets({ { 1, 0, 0 } });
    auto two = cloud_with_targets({ { 1, 0, 0 }, { 0, 2, 0 } });
    auto five = cloud_with_targets(scattered);
    struct case_t
    {
        Model* first;
        Model* second;
        bool triangles;
    };
    for (const case_t& c : { case_t { two.get(), five.get(), true }, case_t { five.get(), two.get(), true },
             case_t { one.get(), five.get(), false }, case_t { five.get(), none.get(), false },
             case_t { nullptr, five.get(), false }, case_t { five.get(), nullptr, true } })
        EXPECT_TRUE(run_matcher(c.first, c.second, c.triangles).empty())
            << "earlier matches must be replaced";
}

TEST(targets_matcher, equal_lengths_choose_the_later_segment_and_pairs_are_not_repeated)
{
    // Both segments of the second model have the length of the first model's only segment.
    auto first = cloud_with_targets({ { 2, 0, 0 }, { 2, 2, 0 } });
    auto second = cloud_with_targets({ { 0, 2, 0 }, { 2, 2, 0 }, { 2, 0, 0 } });
    // Segments of the second: (0,1) length 2, (0,2) length 2.83, (1,2) length 2. The later (1,2)
    // runs opposite to the first model's segment, so its ends come out crossed; the earlier one would
    // have given (0,1), (1,0).
    EXPECT_EQ(
        run_matcher(first.get(), second.get(), false), (std::vector<index_pair> { { 0, 2 }, { 1, 1 } }));

    // Two segments of the first model proposing the same ends give each pair once.
    auto three = cloud_with_targets({ { 2, 0, 0 }, { 2, 2, 0 }, { 2, 4, 0 } });
    const auto matches = run_matcher(three.get(), three.get(), false);
    for (std::size_t i = 0; i < matches.size(); ++i)
        for (std::size_t j = i + 1; j < matches.size(); ++j)
            EXPECT_NE(matches[i], matches[j]);
}

} // namespace
