#pragma once

#include <zk_math/constants.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

// 2D predicates shared by the concave hull and the polygon triangulator. The tolerances default to
// constants<double>::ZERO_TOLERANCE: `area` for twice a triangle's area, `length` for coordinates.
namespace zk::math::polygon_2d {

// Twice the signed area of (a, b, c): positive when a, b, c turn counter-clockwise; 0 below the tolerance.
inline double counterclockwise(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
    double area = constd::ZERO_TOLERANCE)
{
    const double det = (c.y() - a.y()) * (b.x() - a.x()) - (b.y() - a.y()) * (c.x() - a.x());
    return std::fabs(det) < area ? 0.0 : det;
}

// +1 counter-clockwise, -1 clockwise, 0 collinear within the tolerance.
inline int orientation(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
    double area = constd::ZERO_TOLERANCE)
{
    const double det = counterclockwise(a, b, c, area);
    if (det > area)
        return 1;
    if (det < -area)
        return -1;
    return 0;
}

// Whether p lies in the bounding box of the segment ab, widened by the tolerance.
inline bool on_segment_box(const Eigen::Vector2d& a, const Eigen::Vector2d& p, const Eigen::Vector2d& b,
    double length = constd::ZERO_TOLERANCE)
{
    const double eps = length;
    return p.x() >= std::min(a.x(), b.x()) - eps && p.x() <= std::max(a.x(), b.x()) + eps
        && p.y() >= std::min(a.y(), b.y()) - eps && p.y() <= std::max(a.y(), b.y()) + eps;
}

// Whether the segments p1p2 and p3p4 meet; touching and collinear overlap count.
inline bool segments_intersect(const Eigen::Vector2d& p1, const Eigen::Vector2d& p2,
    const Eigen::Vector2d& p3, const Eigen::Vector2d& p4, double area = constd::ZERO_TOLERANCE,
    double length = constd::ZERO_TOLERANCE)
{
    const int o1 = orientation(p1, p2, p3, area);
    const int o2 = orientation(p1, p2, p4, area);
    const int o3 = orientation(p3, p4, p1, area);
    const int o4 = orientation(p3, p4, p2, area);
    if (o1 != o2 && o3 != o4)
        return true;
    return (o1 == 0 && on_segment_box(p1, p3, p2, length)) || (o2 == 0 && on_segment_box(p1, p4, p2, length))
        || (o3 == 0 && on_segment_box(p3, p1, p4, length)) || (o4 == 0 && on_segment_box(p3, p2, p4, length));
}

} // namespace zk::math::polygon_2d
