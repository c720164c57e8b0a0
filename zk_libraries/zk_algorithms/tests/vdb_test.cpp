/*
 * Runs a neighbourhood filter over synthetic point clouds and checks which points move, how far
 * and in which direction. Most tests hand their cloud to one helper that builds the grid, filters
 * it and then rebuilds the cloud; results are compared by index, so the output must keep the input
 * order. The stop test drives the grid itself, because it has to attach an observer to the job
 * handler before filtering starts.
 */
#include <zk_algorithms/spatial/vdb.hpp>

#include "scenes.hpp"

#include <tbb/global_control.h>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::spatial::vdb;

// Both vectors are taken by value and moved into the grid, so a caller keeps its own cloud to
// compare with. The handler is declared first and so outlives the grid that was given its address.
// If no cloud comes back, the failure is recorded and the result is empty.
std::vector<Eigen::Vector3f> filtered(
    points3 points, std::vector<Eigen::Vector3f> normals, double radius = 0.06)
{
    zk::job_system::job_handler handler;
    vdb grid(std::move(points), std::move(normals), radius, &handler);
    EXPECT_TRUE(grid.is_initialized());
    EXPECT_TRUE(grid.filter_grid());
    auto moved = grid.rebuild_point_cloud();
    EXPECT_TRUE(moved.has_value());
    return moved.value_or(std::vector<Eigen::Vector3f> {});
}

// Points farther than the search radius from the border of a square of the plane: nearer the border
// the neighbourhood is a half disc, which the classification calls linear, and the point stays.
bool inside(const Eigen::Vector3f& p, float lo_x, float lo_y, float side, float margin = 0.07f)
{
    // With lo_x = 0.3, side = 0.8 and the default margin, x must lie strictly between 0.37 and
    // 1.03.
    return p.x() > lo_x + margin && p.x() < lo_x + side - margin && p.y() > lo_y + margin
        && p.y() < lo_y + side - margin;
}

TEST(vdb, points_of_a_noisy_plane_move_onto_it_along_its_normal)
{
    const points3 pts = noisy_plane(80, 0.01f, { 0.3f, 0.2f, 1.0f }, { 1, 0, 0 }, { 0, 1, 0 }, 0.004f, 51);
    const auto moved = filtered(pts, std::vector<Eigen::Vector3f>(pts.size(), Eigen::Vector3f::UnitZ()));
    ASSERT_EQ(moved.size(), pts.size());
    double before = 0, after = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!inside(pts[i], 0.3f, 0.2f, 0.8f))
            continue;
        EXPECT_NE(moved[i], pts[i]) << i;
        before += std::pow(pts[i].z() - 1.0, 2);
        after += std::pow(moved[i].z() - 1.0, 2);
        const Eigen::Vector3f d = moved[i] - pts[i];
        // A move of 0.004 in z may shift the point sideways by at most 0.00041.
        EXPECT_LE(d.head<2>().norm(), 0.1f * std::abs(d.z()) + 1e-5f) << i;
    }
    EXPECT_LT(after, 0.1 * before);
}

TEST(vdb, neighbours_facing_the_other_way_are_ignored)
{
    // Both faces of a thin wall: each face keeps to its own plane instead of meeting in the middle.
    points3 pts = noisy_plane(50, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0005f, 52);
    const std::size_t front = pts.size();
    // The back face lies 0.02 away, well within the 0.06 radius, so only the opposite normals keep
    // the two faces apart.
    const points3 back = noisy_plane(50, 0.01f, { 0, 0, 0.02f }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0005f, 53);
    pts.insert(pts.end(), back.begin(), back.end());
    std::vector<Eigen::Vector3f> normals(pts.size(), Eigen::Vector3f::UnitZ());
    for (std::size_t i = front; i < pts.size(); ++i)
        normals[i] = -Eigen::Vector3f::UnitZ();
    const auto moved = filtered(pts, normals);
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (inside(pts[i], 0.0f, 0.0f, 0.5f))
            EXPECT_NEAR(moved[i].z(), i < front ? 0.0f : 0.02f, 0.0005f) << i;
}

TEST(vdb, lines_lonely_points_and_empty_sets_stay_as_they_are)
{
    points3 line;
    for (int i = 0; i < 40; ++i)
        line.push_back({ 0.005f * i, 0.001f * (i % 3), 0.0f });
    const auto moved = filtered(line, std::vector<Eigen::Vector3f>(line.size(), Eigen::Vector3f::UnitZ()));
    for (std::size_t i = 0; i < line.size(); ++i)
        EXPECT_TRUE(moved[i].isApprox(line[i], 1e-5f)) << i;

    // The two points are much farther apart than the radius, so neither has a neighbour to fit a
    // plane to.
    const points3 lonely = { { 1, 2, 3 }, { 5, 5, 5 } };
    const auto kept = filtered(lonely, { Eigen::Vector3f::UnitZ(), Eigen::Vector3f::UnitX() });
    EXPECT_TRUE(kept[0].isApprox(lonely[0], 1e-6f));
    EXPECT_TRUE(kept[1].isApprox(lonely[1], 1e-6f));

    EXPECT_TRUE(filtered({}, {}).empty());
}

TEST(vdb, a_stop_request_ends_the_filtering)
{
    // One worker, so that the leaves after the first one see the request.
    const tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    const points3 pts = noisy_plane(250, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.002f, 54);
    zk::job_system::job_handler handler;
    job_observer observer(handler, 1);
    vdb grid(
        points3(pts), std::vector<Eigen::Vector3f>(pts.size(), Eigen::Vector3f::UnitZ()), 0.06, &handler);
    EXPECT_FALSE(grid.filter_grid());
}

} // namespace
