/*
 * Runs the plane classifier on small synthetic clouds and checks the planes, their frames and the
 * label of each point. The classifier gets a point array, a count and a list of indices, and
 * leaves its results in its own members, which the tests read after the call.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_classifier.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace {

using cpct_classifier = zk::segmentation::cloud_to_planes_classifier<float>;

std::vector<std::uint32_t> cpct_all(std::size_t n)
{
    std::vector<std::uint32_t> indices(n);
    std::iota(indices.begin(), indices.end(), 0u);
    return indices;
}

// The ratio is the share of points to classify before the run may stop. The threshold is a
// distance in the units of the points, wide enough for these noise-free planes.
cpct_classifier cpct_make(double ratio)
{
    cpct_classifier c;
    c.m_classified_total_ratio = ratio;
    c.m_inliers_threshold = 0.01;
    c.m_min_ransac_iterations = 200;
    return c;
}

TEST(cloud_to_planes_classifier, three_points_make_one_plane)
{
    const std::vector<Eigen::Vector3f> pts = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0.2f } };
    auto c = cpct_make(0.5);
    c.classify_impl(pts.data(), 3, cpct_all(3));
    ASSERT_EQ(c.m_planes.size(), 1u);
    EXPECT_EQ(c.m_planes[0].points_count, 3);
    EXPECT_EQ(c.m_classified_count, 3u);
    EXPECT_EQ(c.m_labels, (std::vector<std::uint16_t> { 0, 0, 0 }));
}

TEST(cloud_to_planes_classifier, two_planes_are_labelled_by_size_and_a_limit_stops_the_run)
{
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Eigen::Vector3f> pts;
    for (int i = 0; i < 400; ++i)
        pts.push_back({ u(gen), 5.0f, 0.5f + u(gen) }); // vertical, y = 5, clear of the floor
    for (int i = 0; i < 600; ++i)
        pts.push_back({ u(gen), u(gen), 0.0f }); // floor
    // The run sees the points through its own order and a shared array with other points first.
    std::vector<Eigen::Vector3f> shared(10, Eigen::Vector3f(50, 50, 50));
    shared.insert(shared.end(), pts.begin(), pts.end());
    // The list skips the ten foreign points and runs from 10 to 1009. Labels follow positions in
    // this list, so label 0 belongs to shared[10].
    std::vector<std::uint32_t> indices(1000);
    std::iota(indices.begin(), indices.end(), 10u);
    // The floor alone covers 0.6 of the points, short of 0.95, so the run has to go on and find
    // the wall.
    auto c = cpct_make(0.95);
    c.classify_impl(shared.data(), 1000, indices);
    ASSERT_EQ(c.m_planes.size(), 2u);
    EXPECT_EQ(c.m_planes[0].points_count, 600);
    EXPECT_EQ(c.m_planes[1].points_count, 400);
    // The wall's points come first but get label 1, since planes are numbered by falling size.
    for (std::size_t i = 0; i < 1000; ++i)
        EXPECT_EQ(c.m_labels[i], i < 400 ? 1 : 0);
    EXPECT_EQ(c.m_classified_count, 1000u);
    // The third column of the pose is the plane's normal. Its sign is not fixed, hence the
    // absolute value.
    EXPECT_NEAR(std::fabs(c.m_planes[0].pose.linear()(2, 2)), 1.0, 1e-4);
    EXPECT_NEAR(std::fabs(c.m_planes[1].pose.linear()(1, 2)), 1.0, 1e-4);

    auto one = cpct_make(0.95);
    one.m_max_planes = 1;
    one.classify_impl(shared.data(), 1000, indices);
    EXPECT_EQ(one.m_planes.size(), 1u);
    EXPECT_FALSE(one.m_planes_below_maximum);
    EXPECT_EQ(std::count(one.m_labels.begin(), one.m_labels.end(), cpct_classifier::no_plane), 400);
}

TEST(cloud_to_planes_classifier, patch_extents_follow_its_sides_in_a_reflected_frame)
{
    std::vector<Eigen::Vector3f> pts;
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 20; ++j)
            pts.push_back({ 3.0f + 0.05f * i, 1.0f, 2.0f + 0.05f * j }); // 2 m along x, 1 m along z
    auto c = cpct_make(0.5);
    c.classify_impl(pts.data(), pts.size(), cpct_all(pts.size()));
    ASSERT_EQ(c.m_planes.size(), 1u);
    const auto& p = c.m_planes[0];
    EXPECT_NEAR(p.half_extent_x, 1.0, 1e-4);
    EXPECT_NEAR(p.half_extent_y, 0.5, 1e-4);
    EXPECT_NEAR(std::fabs(p.pose.linear()(0, 0)), 1.0, 1e-5); // x along the long side
    EXPECT_NEAR(std::fabs(p.pose.linear()(1, 2)), 1.0, 1e-5); // z along the normal
    // The frame is left-handed, so its linear part is a reflection and must not be treated as a
    // pure rotation, for instance by turning it into a quaternion.
    EXPECT_NEAR(p.pose.linear().determinant(), -1.0, 1e-6);
    EXPECT_NEAR(p.pose.translation().x(), 4.0, 1e-4);
}

TEST(cloud_to_planes_classifier, collinear_or_too_few_points_give_no_plane)
{
    std::vector<Eigen::Vector3f> line;
    for (int i = 0; i < 50; ++i)
        line.push_back({ 0.1f * i, 0.2f * i, 0.0f });
    auto c = cpct_make(0.5);
    c.classify_impl(line.data(), line.size(), cpct_all(line.size()));
    EXPECT_TRUE(c.m_planes.empty());
    EXPECT_EQ(std::count(c.m_labels.begin(), c.m_labels.end(), cpct_classifier::no_plane), 50);
    // The same object runs again, so the 50 labels of the first run must give way to two.
    c.classify_impl(line.data(), 2, cpct_all(2));
    EXPECT_TRUE(c.m_planes.empty());
    EXPECT_EQ(c.m_labels.size(), 2u);
}

} // namespace
