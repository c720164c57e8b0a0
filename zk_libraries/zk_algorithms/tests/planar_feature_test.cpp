/*
 * Checks how a plane's normal and centroid are turned into a pose and back, and how the normal's
 * spherical angles are derived. to_pose builds two in-plane axes from a reference axis, puts the
 * normal in the third column and the centroid in the translation; from_pose reads normal, centroid
 * and distance back. The angles are separate state that changes only when update_spherical_coords
 * is called.
 */
#include <zk_algorithms/segmentation/planar_feature.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using zk::segmentation::planar_feature;
using zk::segmentation::plane_pose;
using zk::segmentation::surface_element;

planar_feature feature_with(const Eigen::Vector3d& normal, const Eigen::Vector3d& centroid)
{
    planar_feature f;
    f.normal = normal;
    f.centroid = centroid;
    // The distance is derived from the other two fields, so the plane equation holds from the
    // start. The normal is taken as given and not normalised.
    f.distance = normal.dot(centroid);
    return f;
}

TEST(planar_feature, frame_axes_follow_the_reference_axis_rule)
{
    const double s = std::sqrt(0.75);
    struct row
    {
        Eigen::Vector3d normal;
        Eigen::Vector3d x;
        Eigen::Vector3d y;
    };
    // The expected axes follow x = reference x normal, normalised, and y = normal x x. The
    // reference is Y for a steep normal: Y x (0, 0, 1) = (1, 0, 0). For |n.z| up to 0.5 it is Z: Z
    // x (s, 0, 0.5) = (0, s, 0), which becomes (0, 1, 0). With s = sqrt(0.75) that normal has unit
    // length, and Y as reference would give (0.5, 0, -s) instead.
    const std::vector<row> rows {
        { { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 } },
        { { 0, 0, -1 }, { -1, 0, 0 }, { 0, 1, 0 } },
        // |n.z| exactly 0.5 takes the Z axis as reference.
        { { s, 0, 0.5 }, { 0, 1, 0 }, { -0.5, 0, s } },
        { { s, 0, -0.5 }, { 0, 1, 0 }, { 0.5, 0, s } },
        { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } },
        // Zero normal: no division, first two axes zero.
        { { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.normal.transpose());
        const plane_pose pose = feature_with(r.normal, { 1, 2, 3 }).to_pose();
        // isApprox scales its tolerance by the norms of the vectors, which leaves none for a zero
        // axis; that row is accepted through isZero.
        EXPECT_TRUE(
            pose.linear().col(0).isApprox(r.x, 1e-12) || (r.x.isZero() && pose.linear().col(0).isZero()));
        EXPECT_TRUE(
            pose.linear().col(1).isApprox(r.y, 1e-12) || (r.y.isZero() && pose.linear().col(1).isZero()));
        EXPECT_EQ(pose.linear().col(2), r.normal);
        EXPECT_EQ(pose.translation(), Eigen::Vector3d(1, 2, 3));
        EXPECT_TRUE(pose.matrix().allFinite());
        EXPECT_EQ(pose.matrix().row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
}

TEST(planar_feature, frame_is_a_right_handed_rotation_for_any_unit_normal)
{
    for (const Eigen::Vector3d& n : { Eigen::Vector3d(0.3, -0.2, 0.93), Eigen::Vector3d(-0.7, 0.7, 0.1),
             Eigen::Vector3d(0.1, 0.2, -0.97), Eigen::Vector3d(0, -1, 0) }) {
        const Eigen::Vector3d normal = n.normalized();
        const Eigen::Matrix3d r = feature_with(normal, Eigen::Vector3d::Zero()).to_pose().linear();
        EXPECT_TRUE((r.transpose() * r).isIdentity(1e-12));
        EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
    }
}

TEST(planar_feature, pose_round_trip_keeps_the_plane)
{
    planar_feature f = feature_with(Eigen::Vector3d(0.2, -0.6, 0.77).normalized(), { 4.5, -1.0, 2.25 });
    f.index = 7;
    f.elements_count = 12;
    f.update_spherical_coords();
    const double theta = f.theta, phi = f.phi;

    // The plane fields of the copy are wiped, so they can only be right afterwards if from_pose
    // sets them. Index and element count are not part of a pose and must survive the call.
    planar_feature g = f;
    g.normal = Eigen::Vector3d::Zero();
    g.centroid = Eigen::Vector3d::Zero();
    g.distance = 0.0;
    g.from_pose(f.to_pose());
    EXPECT_TRUE(g.normal.isApprox(f.normal, 1e-15));
    EXPECT_TRUE(g.centroid.isApprox(f.centroid, 1e-15));
    EXPECT_NEAR(g.distance, f.distance, 1e-12);
    EXPECT_EQ(g.index, 7u);
    EXPECT_EQ(g.elements_count, 12u);

    // A moved pose changes the plane; the angles wait for update_spherical_coords.
    plane_pose turned = Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()) * f.to_pose();
    g.from_pose(turned);
    // A quarter turn about Z takes (x, y, z) to (-y, x, z). The turn also moves the centroid, and
    // the distance must follow from the new pair.
    EXPECT_TRUE(g.normal.isApprox(Eigen::Vector3d(-f.normal.y(), f.normal.x(), f.normal.z()), 1e-12));
    EXPECT_NEAR(g.distance, g.normal.dot(g.centroid), 1e-12);
    EXPECT_EQ(g.theta, theta);
    EXPECT_EQ(g.phi, phi);
    g.update_spherical_coords();
    // No wrap is needed here: phi starts at atan2(-0.6, 0.2) = -1.249 and ends at 0.322, inside
    // the range from -pi to pi.
    EXPECT_NEAR(g.phi, phi + std::numbers::pi / 2, 1e-12);
}

TEST(planar_feature, spherical_coordinates_of_the_normal)
{
    constexpr double pi = std::numbers::pi;
    struct row
    {
        Eigen::Vector3d normal;
        double theta;
        double phi;
    };
    const std::vector<row> rows {
        { { 1, 0, 0 }, pi / 2, 0.0 },
        { { 0, -1, 0 }, pi / 2, -pi / 2 },
        { { 0, 0, -1 }, pi, 0.0 },
        { { -1, 0, 0 }, pi / 2, pi },
        // A unit normal rounded just past +-1 in z still has a polar angle.
        { { 0, 0, std::nextafter(1.0, 2.0) }, 0.0, 0.0 },
        { { 0, 0, std::nextafter(-1.0, -2.0) }, pi, 0.0 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.normal.transpose());
        planar_feature f;
        f.normal = r.normal;
        // Theta is the angle from +Z and phi the angle from +X in the XY plane. A bare acos would
        // return NaN for the last two rows, whose z lies just outside [-1, 1].
        f.update_spherical_coords();
        EXPECT_DOUBLE_EQ(f.theta, r.theta);
        EXPECT_DOUBLE_EQ(f.phi, r.phi);
    }
}

TEST(surface_element, frame_uses_the_same_rule_and_defaults_to_no_plane)
{
    // The zero normal of a new element stands for no plane, so a normal has to be set before its
    // pose means anything.
    surface_element e;
    EXPECT_TRUE(e.normal.isZero());
    EXPECT_EQ(e.index, 0u);
    e.normal = Eigen::Vector3d(0, 0, -1);
    e.centroid = Eigen::Vector3d(0.1, 0.2, 0.3);
    const plane_pose pose = e.to_pose();
    EXPECT_EQ(pose.linear().col(0), Eigen::Vector3d(-1, 0, 0));
    EXPECT_EQ(pose.linear().col(1), Eigen::Vector3d(0, 1, 0));
    EXPECT_EQ(pose.translation(), e.centroid);
}

} // namespace
