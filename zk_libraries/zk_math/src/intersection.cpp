/*
 * Tests whether an infinite line meets a triangle, and intersects two lines in the plane. A line
 * is reduced to six Plücker coefficients, and the sign of the side product of two lines tells on
 * which side one passes the other. The triangle compares these signs over its three edges and
 * falls back to a planar test when all of them are zero.
 */
#include <zk_math/intersection.hpp>

#include <Eigen/Geometry>

#include <cmath>

using zk::math::intersection::plucker_line;
using zk::math::intersection::plucker_triangle;

plucker_line::plucker_line(const Eigen::Vector3d& a_, const Eigen::Vector3d& b_)
    : a(a_)
    , b(b_)
{
    // The coefficients are a cached function of a and b; after changing either point they must be
    // computed again, since side_product reads nothing else.
    compute_plucker_coeff();
}

void plucker_line::compute_plucker_coeff()
{
    coeff[0] = a.x() * b.y() - b.x() * a.y();
    coeff[1] = a.x() * b.z() - b.x() * a.z();
    coeff[2] = a.x() - b.x();
    coeff[3] = a.y() * b.z() - b.y() * a.z();
    coeff[4] = a.z() - b.z();
    coeff[5] = b.y() - a.y();
}

double plucker_line::side_product(const plucker_line& k) const
{
    const auto& l = coeff;
    // Each coefficient made from products is paired with one made from differences, which makes
    // the result symmetric in the two lines. It is zero when the lines are coplanar, that is, when
    // they meet or are parallel.
    return l[0] * k[4] + l[1] * k[5] + l[2] * k[3] + l[3] * k[2] + l[4] * k[0] + l[5] * k[1];
}

plucker_triangle::plucker_triangle(
    const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
    : vertex_a(a)
    , vertex_b(b)
    , vertex_c(c)
    , edge_ab(a, b)
    , edge_bc(b, c)
    , edge_ca(c, a)
{ }

bool plucker_triangle::compute_intersection(const plucker_line& line) const
{
    // The edges run a → b → c → a, so their signs are comparable. For the triangle (0,0,0),
    // (1,0,0), (0,1,0) and the upward line through x = y = 0.25 the products are -0.25, -0.5 and
    // -0.25: one sign, so it hits.
    const double s[3]
        = { line.side_product(edge_ab), line.side_product(edge_bc), line.side_product(edge_ca) };
    if (s[0] == 0.0 && s[1] == 0.0 && s[2] == 0.0)
        return compute_2d_intersection(line);
    // The line passes every edge on the same side, or runs through an edge or a vertex (zero products).
    const bool any_positive = s[0] > 0.0 || s[1] > 0.0 || s[2] > 0.0;
    const bool any_negative = s[0] < 0.0 || s[1] < 0.0 || s[2] < 0.0;
    return !(any_positive && any_negative);
}

bool plucker_triangle::compute_2d_intersection(const plucker_line& line) const
{
    // In the plane, the line meets the triangle unless all three vertices lie strictly on one side of it.
    // Work in the coordinate plane the triangle's normal is most aligned with.
    const Eigen::Vector3d normal = (vertex_b - vertex_a).cross(vertex_c - vertex_a);
    const Eigen::Vector3d direction = line.b - line.a;
    // A line whose two points coincide has zero coefficients, so it ends up here as well and
    // counts as a miss.
    if (direction.isZero(0.0))
        return false;
    Eigen::Index drop;
    normal.cwiseAbs().maxCoeff(&drop);
    // Dropping the axis with the largest normal component keeps the projected triangle from
    // collapsing to a segment. A normal of (0, 0, 5) drops z and keeps x and y.
    const auto project
        = [drop](const Eigen::Vector3d& p) { return Eigen::Vector2d(p[(drop + 1) % 3], p[(drop + 2) % 3]); };
    const Eigen::Vector2d o = project(line.a);
    const Eigen::Vector2d d = project(line.b) - o;
    int positive = 0;
    int negative = 0;
    for (const auto* v : { &vertex_a, &vertex_b, &vertex_c }) {
        const Eigen::Vector2d r = project(*v) - o;
        const double side = d.x() * r.y() - d.y() * r.x();
        // A vertex exactly on the line counts for neither side, so touching a corner is an
        // intersection.
        positive += side > 0.0;
        negative += side < 0.0;
    }
    return positive != 3 && negative != 3;
}

Eigen::Vector2d zk::math::intersection::line_2d_intersection(const Eigen::Vector2d& origin_a,
    const Eigen::Vector2d& direction_a, const Eigen::Vector2d& origin_b, const Eigen::Vector2d& direction_b)
{
    const Eigen::Vector2d diff = origin_a - origin_b;
    const double a00 = direction_a.dot(direction_a);
    const double a01 = -direction_a.dot(direction_b);
    const double a11 = direction_b.dot(direction_b);
    const double b0 = direction_a.dot(diff);
    // This is the squared cross product of the directions, zero when they are parallel; the clamp
    // removes a slightly negative value caused by rounding.
    const double det = std::max(a00 * a11 - a01 * a01, 0.0);
    double s;
    if (det > 0.0) {
        const double b1 = -direction_b.dot(diff);
        s = (a01 * b1 - a11 * b0) / det;
    } else {
        // Parallel lines have no single crossing point, so origin_b is projected onto line a
        // instead. direction_a must not be zero, as its squared length is the divisor.
        s = -b0 / a00;
    }
    return origin_a + s * direction_a;
}
