/*
 * Exercises a scan registration that solves only for yaw, turning scans about their own origins.
 * The scenes cut two overlapping parts from a synthetic room, express each in its scan's frame
 * with the true pose, then hand the solver poses with a known yaw error. A run matches points by
 * distance and normal, solves, and applies its stop rules, and the tests read the status, angles,
 * transforms and inliers it leaves in the object. The solver holds pointers to the scans, so these
 * must outlive it.
 */
#include "registration_scenes.hpp"

#include <zk_algorithms/registration/fast_icp.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms_error;
using zk::registration::fast_icp;
using zk::registration::fast_icp_matrix;
using zk::registration::fast_icp_scan;
using zk::registration::fast_icp_type;

// Radians per degree: multiply to get radians, divide to get degrees.
constexpr double deg = M_PI / 180.0;

// A pose with yaw and position but no tilt, the form the solver is expected to return.
fast_icp_matrix levelled_pose(double yaw_deg, const Eigen::Vector3d& origin)
{
    return motion(yaw_deg, 0.0, 0.0, origin).matrix();
}

// The part of the room seen from a scan standing at `pose`, in the scan's own frame.
fast_icp_scan levelled_scan(const oriented_points& room, const fast_icp_matrix& pose)
{
    Eigen::Affine3d placement;
    placement.matrix() = pose;
    // The inverse pose takes room coordinates into the scan's frame, so applying the pose again
    // puts the points back on the room.
    const oriented_points local = transformed(room, placement.inverse());
    fast_icp_scan scan;
    scan.points = local.points;
    scan.normals = local.normals;
    scan.pose = pose;
    return scan;
}

// Brings an angle difference into -180 to 180 degrees, so that results a full turn apart compare
// as equal: 359.99 degrees becomes -0.01.
double wrapped_deg(double radians)
{
    return std::remainder(radians, 2.0 * M_PI) / deg;
}

// Owns both scans. A solver set up from a pair points into it, so the pair must stay alive and in
// place while the solver is used.
struct levelled_pair
{
    fast_icp_scan reference;
    fast_icp_scan moving;
};

// Two scans of the room about 60 % overlapping, from origins 3.6 m apart; the true yaws are 20 deg and
// -35 deg.
constexpr double reference_yaw = 20.0;
constexpr double moving_yaw = -35.0;
const Eigen::Vector3d reference_origin(3.0, 4.0, 1.5);
const Eigen::Vector3d moving_origin(6.5, 3.2, 1.4);

levelled_pair make_levelled_pair(double reference_offset_deg, double moving_offset_deg)
{
    levelled_pair pair;
    pair.reference = levelled_scan(
        slab_x(room_scan(11, 300.0, 0.005), 0.0, 11.0), levelled_pose(reference_yaw, reference_origin));
    pair.moving = levelled_scan(
        slab_x(room_scan(12, 300.0, 0.005), 7.0, 18.0), levelled_pose(moving_yaw, moving_origin));
    // The poses are replaced only after the points were made with the true ones. Passing the
    // offset poses to levelled_scan instead would make the points agree with them, leaving no
    // error to recover.
    pair.reference.pose = levelled_pose(reference_yaw + reference_offset_deg, reference_origin);
    pair.moving.pose = levelled_pose(moving_yaw + moving_offset_deg, moving_origin);
    return pair;
}

// The solver is returned by value but keeps the addresses of the caller's scans; the non-const
// reference parameter keeps a temporary pair from being passed.
fast_icp configured(levelled_pair& pair, fast_icp_type type)
{
    fast_icp icp;
    icp.m_reference_scan = &pair.reference;
    icp.m_moving_scan = &pair.moving;
    icp.m_type = type;
    icp.m_max_search_distance = 1.0;
    icp.m_min_error_variation = 1e-5;
    icp.m_min_error = 1e-6;
    icp.m_max_iterations = 100;
    return icp;
}

TEST(fast_icp, recovers_the_yaw_of_the_moving_scan_within_a_hundredth_of_a_degree)
{
    // Errors of both signs and of different sizes, so that success does not depend on the
    // direction or length of the turn.
    for (const double offset : { 4.0, -6.0, 0.5 }) {
        SCOPED_TRACE(offset);
        levelled_pair pair = make_levelled_pair(0.0, offset);
        fast_icp icp = configured(pair, fast_icp_type::reference_fixed);
        icp.run();
        EXPECT_EQ(icp.m_status, algorithms_error::icp_min_error_variation_reached);
        EXPECT_NEAR(wrapped_deg(icp.m_moving_angle - moving_yaw * deg), 0.0, 0.01);
        // The reference stays exactly where it was, the moving scan keeps its origin.
        EXPECT_EQ(icp.m_reference_transform, pair.reference.pose);
        // Compared exactly, because a turn about the scan's origin has no reason to alter the
        // translation column, not even by rounding.
        EXPECT_EQ(Eigen::Vector3d(icp.m_moving_transform.topRightCorner<3, 1>()), moving_origin);
        // The transform is rebuilt from the reported angle, which checks that the two results
        // describe the same pose; the rotation is checked likewise with a zero origin.
        const fast_icp_matrix expected = levelled_pose(icp.m_moving_angle / deg, moving_origin);
        EXPECT_TRUE(icp.m_moving_transform.isApprox(expected, 1e-12));
        EXPECT_TRUE(
            icp.m_moving_rotation.isApprox(levelled_pose(icp.m_moving_angle / deg, { 0, 0, 0 }), 1e-12));
        EXPECT_LT(icp.m_error, 0.006);
        EXPECT_GT(icp.m_inliers.size(), pair.moving.points.size() / 3);
        EXPECT_GT(icp.m_iterations, 1);
    }
}

TEST(fast_icp, mutual_rotation_turns_both_scans_about_their_origins)
{
    // Both poses start wrong, in opposite directions, 4.5 degrees apart in total. Correcting the
    // moving scan alone would leave the reference 1.5 degrees off and fail below.
    levelled_pair pair = make_levelled_pair(1.5, -3.0);
    fast_icp icp = configured(pair, fast_icp_type::mutual_rotation);
    icp.run();
    EXPECT_EQ(icp.m_status, algorithms_error::icp_min_error_variation_reached);
    // Origins 3.6 m apart fix both yaws, not only their difference.
    EXPECT_NEAR(wrapped_deg(icp.m_reference_angle - reference_yaw * deg), 0.0, 0.01);
    EXPECT_NEAR(wrapped_deg(icp.m_moving_angle - moving_yaw * deg), 0.0, 0.01);
    EXPECT_EQ(Eigen::Vector3d(icp.m_reference_transform.topRightCorner<3, 1>()), reference_origin);
    EXPECT_EQ(Eigen::Vector3d(icp.m_moving_transform.topRightCorner<3, 1>()), moving_origin);
    EXPECT_TRUE(icp.m_reference_transform.isApprox(
        levelled_pose(icp.m_reference_angle / deg, reference_origin), 1e-12));
    EXPECT_LT(icp.m_error, 0.006);
}

TEST(fast_icp, a_tilt_of_a_turning_scan_is_dropped_by_its_first_solve)
{
    levelled_pair pair = make_levelled_pair(0.0, 2.0);
    // Only the pose handed to the solver is tilted; the points were made with a level one.
    pair.moving.pose = motion(moving_yaw + 2.0, 0.3, 0.0, moving_origin).matrix();
    fast_icp icp = configured(pair, fast_icp_type::reference_fixed);
    // A single iteration shows that the first solve already drops the tilt, rather than several
    // reducing it gradually. The zero variation limit leaves the count to end the run.
    icp.m_max_iterations = 1;
    icp.m_min_error_variation = 0.0;
    icp.run();
    EXPECT_EQ(icp.m_status, algorithms_error::icp_max_iterations_reached);
    // A pure yaw has exactly 1 here and 0 in the other two elements, so the checks need no
    // tolerance; any remaining tilt would make this cosine smaller than 1.
    EXPECT_EQ(icp.m_moving_transform(2, 2), 1.0);
    EXPECT_EQ(icp.m_moving_transform(0, 2), 0.0);
    EXPECT_EQ(icp.m_moving_transform(2, 0), 0.0);
}

// The stop rules are tested in a fixed order after each iteration: variation, error, iteration count.
TEST(fast_icp, stop_rules_in_their_order)
{
    struct stop_case
    {
        const char* name;
        double min_variation;
        double min_error;
        std::int32_t max_iterations;
        algorithms_error status;
    };
    // In the first row all three rules hold after one iteration, so the status tells which is
    // tested first. Each following row sets the limit of the rule before it to 0, which keeps that
    // rule from firing and hands the decision to the next.
    const stop_case cases[] = {
        { "variation first", 1e9, 1e9, 1, algorithms_error::icp_min_error_variation_reached },
        { "then the error", 0.0, 1e9, 1, algorithms_error::icp_min_error_reached },
        { "then the count", 0.0, 0.0, 1, algorithms_error::icp_max_iterations_reached },
        { "count of three", 0.0, 0.0, 3, algorithms_error::icp_max_iterations_reached },
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so every run starts from the same 2 degree error.
        levelled_pair pair = make_levelled_pair(0.0, 2.0);
        fast_icp icp = configured(pair, fast_icp_type::reference_fixed);
        icp.m_min_error_variation = c.min_variation;
        icp.m_min_error = c.min_error;
        icp.m_max_iterations = c.max_iterations;
        icp.run();
        EXPECT_EQ(icp.m_status, c.status);
        // Rows ended by the variation or the error stop after one iteration; the others must use
        // up their full count, 3 in the last row.
        EXPECT_EQ(icp.m_iterations,
            c.status == algorithms_error::icp_max_iterations_reached ? c.max_iterations : 1);
    }
}

// A scan matched exactly onto itself ends with an error of 0: the variation rule cannot fire (its
// quotient is undefined) and the minimum error ends the run. The search distance keeps its floor.
TEST(fast_icp, an_exact_match_stops_by_the_minimum_error_and_bounds_the_search_distance)
{
    // Both scans below are built from these same points with the same pose, so each point has a
    // partner at distance 0.
    const oriented_points room = slab_x(room_scan(5, 100.0, 0.0), 0.0, 9.0);
    // One limit lies above the floor of 0.001 and one below it.
    for (const double max_distance : { 0.5, 0.0005 }) {
        SCOPED_TRACE(max_distance);
        fast_icp_scan reference = levelled_scan(room, levelled_pose(0.0, { 2, 2, 1 }));
        fast_icp_scan moving = levelled_scan(room, levelled_pose(0.0, { 2, 2, 1 }));
        fast_icp icp;
        icp.m_reference_scan = &reference;
        icp.m_moving_scan = &moving;
        icp.m_max_search_distance = max_distance;
        icp.m_min_error_variation = 0.5;
        icp.m_min_error = 1e-9;
        icp.run();
        EXPECT_EQ(icp.m_status, algorithms_error::icp_min_error_reached);
        EXPECT_EQ(icp.m_error, 0.0);
        EXPECT_EQ(icp.m_iterations, 1);
        // Every moving point finds its partner, so none may be missing from the inliers.
        EXPECT_EQ(icp.m_inliers.size(), moving.points.size());
        // With a limit of 0.5 the distance shrinks to the floor of 0.001; with 0.0005 the limit is
        // already below the floor and is kept, so the floor never widens the search.
        EXPECT_EQ(icp.m_search_distance, std::min(0.001, max_distance));
    }
}

TEST(fast_icp, failures_and_refusals)
{
    levelled_pair pair = make_levelled_pair(0.0, 2.0);
    // Kept aside so that the blocks below can show that a failed run leaves the moving transform
    // at the starting pose.
    const fast_icp_matrix moving_pose = pair.moving.pose;
    {
        SCOPED_TRACE("empty reference");
        fast_icp_scan empty;
        fast_icp icp = configured(pair, fast_icp_type::reference_fixed);
        icp.m_reference_scan = &empty;
        icp.run();
        EXPECT_EQ(icp.m_status, algorithms_error::matches_not_found);
        EXPECT_EQ(icp.m_iterations, 0);
        EXPECT_TRUE(icp.m_inliers.empty());
        EXPECT_EQ(icp.m_moving_transform, moving_pose);
    }
    {
        SCOPED_TRACE("type 2");
        // The value 2 is neither of the types used above. The inliers are filled although no
        // iteration is counted, so matching comes before the type is refused.
        fast_icp icp = configured(pair, static_cast<fast_icp_type>(2));
        icp.run();
        EXPECT_EQ(icp.m_status, algorithms_error::icp_type_not_supported);
        EXPECT_EQ(icp.m_iterations, 0);
        EXPECT_FALSE(icp.m_inliers.empty());
        EXPECT_EQ(icp.m_moving_transform, moving_pose);
        EXPECT_EQ(icp.m_reference_transform, pair.reference.pose);
    }
    {
        SCOPED_TRACE("fewer normals than points");
        // A pair of its own, because removing a normal would spoil the one shared by the other
        // blocks.
        levelled_pair broken = make_levelled_pair(0.0, 2.0);
        broken.moving.normals.pop_back();
        fast_icp icp = configured(broken, fast_icp_type::reference_fixed);
        icp.run();
        EXPECT_EQ(icp.m_status, algorithms_error::wrong_parameters);
        EXPECT_EQ(icp.m_moving_transform, broken.moving.pose);
    }
}

// One reference point on the plane y = 0 and one moving point 5 cm off it: the point is indexed and
// matched, and turning the moving scan about its origin puts the point on the plane. A moving normal
// opposite to the reference one matches only while the orientation does not count.
TEST(fast_icp, a_single_reference_point_is_matched_with_the_normal_test)
{
    // Each row gives the y component of the moving normal, whether orientation counts, and whether
    // a match is expected.
    struct normal_case
    {
        const char* name;
        float moving_normal_y;
        bool oriented;
        bool matched;
    };
    const normal_case cases[] = {
        { "same normal, oriented", 1.0f, true, true },
        { "opposite normal, either way", -1.0f, false, true },
        { "opposite normal, oriented", -1.0f, true, false },
    };
    for (const normal_case& c : cases) {
        SCOPED_TRACE(c.name);
        fast_icp_scan reference;
        reference.points = { Eigen::Vector3f(2.0f, 0.0f, 0.0f) };
        reference.normals = { Eigen::Vector3f(0.0f, 1.0f, 0.0f) };
        fast_icp_scan moving;
        moving.points = { Eigen::Vector3f(2.0f, 0.05f, 0.0f) };
        moving.normals = { Eigen::Vector3f(0.0f, c.moving_normal_y, 0.0f) };
        // The poses are not set and the angle is expected to start at 0, so the moving scan turns
        // about the coordinate origin.
        fast_icp icp;
        icp.m_reference_scan = &reference;
        icp.m_moving_scan = &moving;
        icp.m_oriented_normals = c.oriented;
        icp.m_max_iterations = 1;
        icp.run();
        if (!c.matched) {
            // The only candidate pair is rejected by its normals, so nothing is solved and the
            // angle keeps its starting value.
            EXPECT_EQ(icp.m_status, algorithms_error::matches_not_found);
            EXPECT_EQ(icp.m_moving_angle, 0.0);
            continue;
        }
        ASSERT_EQ(icp.m_inliers.size(), 1u);
        EXPECT_EQ(icp.m_inliers[0].reference_index, 0u);
        EXPECT_EQ(icp.m_inliers[0].moving_index, 0u);
        // The point lies at an angle of atan(0.05 / 2) = 0.024995 above the plane, so the scan
        // turns back by that much. The small-angle value 0.025 differs by about 5e-6 and would
        // miss the tolerance of 1e-6.
        EXPECT_NEAR(icp.m_moving_angle, -std::atan2(0.05, 2.0), 1e-6);
    }
}

TEST(fast_icp, a_second_run_starts_again_from_the_poses)
{
    levelled_pair pair = make_levelled_pair(0.0, 3.0);
    fast_icp icp = configured(pair, fast_icp_type::reference_fixed);
    icp.run();
    const double first = icp.m_moving_angle;
    const std::int32_t iterations = icp.m_iterations;
    icp.run();
    // Exact equality holds only if the second run discards the angle and matches left by the
    // first; continuing from the solved pose would start from a different error.
    EXPECT_EQ(icp.m_moving_angle, first);
    EXPECT_EQ(icp.m_iterations, iterations);
}

} // namespace
