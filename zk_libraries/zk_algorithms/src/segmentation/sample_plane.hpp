#pragma once
// The plane through three sampled points, as the segmentation's RANSAC plane fits draw it.
#include <zk_math/constants.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace zk::segmentation::detail {

struct sample_plane
{
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    float offset = 0.0f;
};

// False for points on one line (or nearly: the cross product is not longer than the float tolerance).
inline bool plane_through(
    const Eigen::Vector3f& s0, const Eigen::Vector3f& s1, const Eigen::Vector3f& s2, sample_plane& plane)
{
    if (!((s0 - s1).cross(s2 - s1).norm() > zk::math::constants<float>::ZERO_TOLERANCE))
        return false;
    Eigen::Vector3f normal = (s1 - s0).cross(s2 - s0);
    const float length = normal.norm();
    if (length > 0.0f)
        normal /= length;
    plane.normal = normal;
    plane.offset = normal.dot(s0);
    return true;
}

inline float distance_to(const sample_plane& plane, const Eigen::Vector3f& p)
{
    return std::fabs(plane.normal.dot(p) - plane.offset);
}

} // namespace zk::segmentation::detail
