#pragma once
// The point of a triangle nearest to a given point, in single or double precision.

#include <Eigen/Core>

#include <initializer_list>
#include <utility>

namespace zk::math {

// The point of triangle abc nearest to p: in its interior, on an edge or at a corner, found from the
// region of the triangle's plane (corner, edge or face) that p projects into. A triangle without area
// (corners on one line or at one spot) gives the nearest point of its edges.
template<class Real>
Eigen::Matrix<Real, 3, 1> closest_point_on_triangle(const Eigen::Matrix<Real, 3, 1>& p,
    const Eigen::Matrix<Real, 3, 1>& a, const Eigen::Matrix<Real, 3, 1>& b, const Eigen::Matrix<Real, 3, 1>& c)
{
    using vector = Eigen::Matrix<Real, 3, 1>;
    const Real zero(0);
    const vector ab = b - a, ac = c - a;
    // Projections of p - a, p - b and p - c on both edges from a.
    const vector ap = p - a;
    const Real pa_b = ab.dot(ap), pa_c = ac.dot(ap);
    if (pa_b <= zero && pa_c <= zero)
        return a;
    const vector bp = p - b;
    const Real pb_b = ab.dot(bp), pb_c = ac.dot(bp);
    if (pb_b >= zero && pb_c <= pb_b)
        return b;
    const vector cp = p - c;
    const Real pc_b = ab.dot(cp), pc_c = ac.dot(cp);
    if (pc_c >= zero && pc_b <= pc_c)
        return c;
    // Twice the signed areas of the sub-triangles opposite c, b and a (barycentric weights unscaled).
    const Real wc = pa_b * pb_c - pb_b * pa_c;
    if (wc <= zero && pa_b >= zero && pb_b <= zero)
        return a + ab * (pa_b / (pa_b - pb_b));
    const Real wb = pc_b * pa_c - pa_b * pc_c;
    if (wb <= zero && pa_c >= zero && pc_c <= zero)
        return a + ac * (pa_c / (pa_c - pc_c));
    const Real wa = pb_b * pc_c - pc_b * pb_c;
    const Real along_b = pb_c - pb_b, along_c = pc_b - pc_c;
    if (wa <= zero && along_b >= zero && along_c >= zero)
        return b + (c - b) * (along_b / (along_b + along_c));
    const Real sum = wa + wb + wc;
    if (sum > zero)
        return a + ab * (wb / sum) + ac * (wc / sum);
    // No area: the nearest point of the three edges, each clamped to its ends.
    vector best = a;
    Real best_squared = (p - a).squaredNorm();
    for (const auto& [s, e] : { std::pair<vector, vector> { a, b }, { b, c }, { c, a } }) {
        const vector se = e - s;
        const Real length_squared = se.squaredNorm();
        vector q = s;
        if (length_squared > zero) {
            Real t = (p - s).dot(se) / length_squared;
            t = t < zero ? zero : (t > Real(1) ? Real(1) : t);
            q = s + se * t;
        }
        const Real d = (p - q).squaredNorm();
        if (d < best_squared) {
            best_squared = d;
            best = q;
        }
    }
    return best;
}

} // namespace zk::math
