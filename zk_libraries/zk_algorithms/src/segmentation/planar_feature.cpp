/*
 * Builds right-handed frames for planes and derives a plane's signed distance and spherical angles
 * from its normal.
 */
#include <zk_algorithms/segmentation/planar_feature.hpp>

#include <algorithm>
#include <cmath>

namespace zk::segmentation {

namespace {

Eigen::Vector3d normalized_if_nonzero(const Eigen::Vector3d& v)
{
    const double length = v.norm();
    return length > 0.0 ? Eigen::Vector3d(v / length) : v;
}

} // namespace

plane_pose plane_frame(const Eigen::Vector3d& normal, const Eigen::Vector3d& centroid)
{
    // The reference axis must not be parallel to the normal, or the cross product would be zero.
    // For normal (0, 0, 1) it is Y, giving x = (1, 0, 0) and y = (0, 1, 0). The normal is stored
    // as given, so it must have unit length.
    const Eigen::Vector3d reference
        = std::fabs(normal.z()) > 0.5 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d x = normalized_if_nonzero(reference.cross(normal));
    const Eigen::Vector3d y = normalized_if_nonzero(normal.cross(x));
    plane_pose pose = plane_pose::Identity();
    pose.linear().col(0) = x;
    pose.linear().col(1) = y;
    pose.linear().col(2) = normal;
    pose.translation() = centroid;
    return pose;
}

void planar_feature::from_pose(const plane_pose& pose)
{
    normal = pose.linear().col(2);
    centroid = pose.translation();
    distance = normal.dot(centroid);
}

void planar_feature::update_spherical_coords()
{
    // A unit normal may carry z a rounding step beyond +-1; acos would give NaN there.
    theta = std::acos(std::clamp(normal.z(), -1.0, 1.0));
    phi = std::atan2(normal.y(), normal.x());
}

} // namespace zk::segmentation
