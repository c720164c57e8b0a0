#pragma once
// The local surface model of the cloud-to-cloud inspection: the triangles of a neighbourhood and the
// signed distance of a point to them.
#include <zk_algorithms/inspection/c2c_inspection.hpp>

#include <zk_math/constants.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zk::algorithms::detail {

// Every triple a < b < c of the neighbours, in lexicographic order, each with the mean of its normals,
// written over `out` (whose storage is kept from call to call).
inline void c2c_triangles_into(std::vector<c2c_inspection::insp_triangle>& out,
    const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3d>& normals)
{
    out.clear();
    const std::size_t k = std::min(positions.size(), normals.size());
    if (k < 3)
        return;
    out.reserve(k * (k - 1) * (k - 2) / 6);
    if (k == 3) {
        c2c_inspection::insp_triangle t;
        for (int i = 0; i < 3; ++i) {
            t.indices[i] = i;
            t.vertices[i] = positions[std::size_t(i)];
            t.normal += normals[std::size_t(i)];
        }
        t.normal /= 3.0;
        out.push_back(t);
        return;
    }
    // Three set flags then k - 3 clear ones; each previous permutation is the next triple.
    std::vector<bool> mask(k, false);
    std::fill(mask.begin(), mask.begin() + 3, true);
    do {
        c2c_inspection::insp_triangle t;
        int used = 0;
        for (std::size_t i = 0; i < k && used < 3; ++i) {
            if (!mask[i])
                continue;
            t.indices[used] = static_cast<std::int64_t>(i);
            t.vertices[used] = positions[i];
            t.normal += normals[i];
            ++used;
        }
        t.normal /= 3.0;
        out.push_back(t);
    } while (std::prev_permutation(mask.begin(), mask.end()));
}

inline std::vector<c2c_inspection::insp_triangle> c2c_triangles(
    const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3d>& normals)
{
    std::vector<c2c_inspection::insp_triangle> out;
    c2c_triangles_into(out, positions, normals);
    return out;
}

// Closest point of x on the segment s -> t; s itself for a segment of no length.
inline Eigen::Vector3d c2c_closest_on_segment(const Eigen::Vector3d& x, const Eigen::Vector3d& s, const Eigen::Vector3d& t)
{
    const Eigen::Vector3d st = t - s;
    const double len2 = st.squaredNorm();
    if (len2 == 0.0)
        return s;
    const double u = (x - s).dot(st) / len2;
    if (u < 0.0)
        return s;
    if (u > 1.0)
        return t;
    return s + u * st;
}

// The point of the triangle's local surface nearest to x: its projection along the unit normal when
// x lies within the triangle's edges, otherwise the nearest edge point. A normal of no length (the
// three normals cancel) gives no plane, so the edges decide.
inline Eigen::Vector3d c2c_closest_point(const Eigen::Vector3d& x, const Eigen::Vector3d& t0, const Eigen::Vector3d& t1,
    const Eigen::Vector3d& t2, const Eigen::Vector3d& normal)
{
    const double length = normal.norm();
    if (length > 0.0 && std::isfinite(length)) {
        auto unit_or_zero = [](const Eigen::Vector3d& v) {
            const double l = v.norm();
            return l > 0.0 ? Eigen::Vector3d(v / l) : v;
        };
        // The inside test looks at x itself, not at its projection.
        const Eigen::Vector3d a = unit_or_zero((t1 - x).cross(t2 - x));
        const Eigen::Vector3d b = unit_or_zero((t2 - x).cross(t0 - x));
        const Eigen::Vector3d e = unit_or_zero((t0 - x).cross(t1 - x));
        if (!std::signbit(a.dot(b)) && !std::signbit(a.dot(e))) {
            const Eigen::Vector3d n = normal / length;
            const Eigen::Vector3d g = (t0 + t1 + t2) / 3.0;
            return x - ((x - g).dot(n)) * n;
        }
    }
    const Eigen::Vector3d e1 = c2c_closest_on_segment(x, t0, t1);
    const Eigen::Vector3d e2 = c2c_closest_on_segment(x, t1, t2);
    const Eigen::Vector3d e3 = c2c_closest_on_segment(x, t2, t0);
    const double d1 = (x - e1).squaredNorm();
    const double d2 = (x - e2).squaredNorm();
    const double d3 = (x - e3).squaredNorm();
    const double m = std::min({ d1, d2, d3 });
    const double tol = zk::math::constants<double>::ZERO_TOLERANCE;
    if (d1 - m <= tol)
        return e1;
    if (d2 - m <= tol)
        return e2;
    return e3;
}

// |x - C| for the closest point C, negative on the back side of the normal (a dot product of -0
// included).
inline double c2c_signed_distance(const Eigen::Vector3d& x, const c2c_inspection::insp_triangle& t)
{
    const Eigen::Vector3d c = c2c_closest_point(
        x, t.vertices[0].cast<double>(), t.vertices[1].cast<double>(), t.vertices[2].cast<double>(), t.normal);
    const double d = (x - c).norm();
    return std::signbit((x - c).dot(t.normal)) ? -d : d;
}

} // namespace zk::algorithms::detail
