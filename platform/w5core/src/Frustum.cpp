/*
 * Describes a view volume by eight corners and six planes and tests boxes against it. The corners
 * come from sending the corners of the normalised device cube back through the inverse projection,
 * and the planes are then derived from those corners. The overlap test projects the corners and
 * the box onto candidate axes and looks for a gap.
 */
#include <W5Core/Frustum.h>
#include <W5Core/Projection.h>

#include <algorithm>
#include <limits>

Frustum::Frustum(const LinearProjection& projection)
{
    const Eigen::Matrix4d inverse = projection.getProjectionMatrix().matrix().inverse();
    // The order matters: corners 0 to 3 have z = -1 and 4 to 7 have z = 1, and makePlanes picks
    // its faces by these indices.
    static const double ndc[8][3] = { { -1, -1, -1 }, { 1, -1, -1 }, { 1, 1, -1 }, { -1, 1, -1 }, { -1, -1, 1 },
        { 1, -1, 1 }, { 1, 1, 1 }, { -1, 1, 1 } };
    for (int i = 0; i < 8; ++i) {
        const Eigen::Vector4d q = inverse * Eigen::Vector4d(ndc[i][0], ndc[i][1], ndc[i][2], 1.0);
        // The inverse yields homogeneous coordinates, so each corner must be divided by its w.
        m_corners[static_cast<std::size_t>(i)] = q.head<3>() / q.w();
    }
    makePlanes();
}

void Frustum::transform(const Eigen::Affine3d& transform)
{
    for (Eigen::Vector3d& c : m_corners)
        c = transform * c;
}

void Frustum::makePlanes()
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& c : m_corners)
        centre += c / 8.0;
    // Three corners of each face: near, far, left, right, bottom, top.
    static const int faces[6][3] = { { 0, 1, 2 }, { 4, 5, 6 }, { 0, 3, 7 }, { 1, 2, 6 }, { 0, 1, 5 }, { 3, 2, 6 } };
    for (int f = 0; f < 6; ++f) {
        const Eigen::Vector3d& a = m_corners[static_cast<std::size_t>(faces[f][0])];
        const Eigen::Vector3d& b = m_corners[static_cast<std::size_t>(faces[f][1])];
        const Eigen::Vector3d& c = m_corners[static_cast<std::size_t>(faces[f][2])];
        Eigen::Vector3d n = (b - a).cross(c - a).normalized();
        // The three corners do not fix the sign of the normal, so it is turned towards the
        // centroid; points inside then give n.p + d >= 0.
        if (n.dot(centre - a) < 0.0)
            n = -n;
        m_planes[static_cast<std::size_t>(f)] << n, -n.dot(a);
    }
}

bool Frustum::isBoxOverlapping(const zk::OrientedBox3d& box) const
{
    const auto separated = [&](const Eigen::Vector3d& axis) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const Eigen::Vector3d& c : m_corners) {
            const double d = axis.dot(c);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        const double centre = axis.dot(box.center);
        double radius = 0.0;
        // Extents act as half lengths: the box covers centre - radius to centre + radius on this
        // axis.
        for (int i = 0; i < 3; ++i)
            radius += std::abs(box.extents[i] * axis.dot(box.axes.col(i)));
        return centre + radius < lo || centre - radius > hi;
    };
    for (const Eigen::Vector4d& plane : m_planes)
        if (separated(plane.head<3>()))
            return false;
    for (int i = 0; i < 3; ++i)
        if (separated(box.axes.col(i)))
            return false;
    // Edge cross products are not tried, so true can also be returned for a near miss, while false
    // means a separating axis was found.
    return true;
}
