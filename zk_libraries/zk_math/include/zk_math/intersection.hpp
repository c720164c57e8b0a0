#pragma once

#include <zk_math/zk_math_export.h>

#include <Eigen/Core>

#include <array>

namespace zk::math::intersection {

// The line through a and b in Plücker coordinates L0 … L5.
class ZK_MATH_EXPORT plucker_line
{
public:
    plucker_line() = default; // fields left uninitialised
    plucker_line(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

    // Recomputes the coefficients after a or b changed.
    void compute_plucker_coeff();

    double& operator[](int i) { return coeff[static_cast<std::size_t>(i)]; }
    double operator[](int i) const { return coeff[static_cast<std::size_t>(i)]; }

    // Zero when the lines are coplanar (they meet or are parallel); the sign tells on which side one
    // passes the other, and flips when the points of either line are exchanged.
    double side_product(const plucker_line& other) const;

    Eigen::Vector3d a;
    Eigen::Vector3d b;
    std::array<double, 6> coeff;
};

class ZK_MATH_EXPORT plucker_triangle
{
public:
    plucker_triangle() = default; // nothing initialised
    plucker_triangle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

    // Whether the infinite line meets the closed triangle (interior, an edge or a vertex). Neither the
    // triangle nor the line changes.
    bool compute_intersection(const plucker_line& line) const;
    // The same for a line in the triangle's plane, where every side product with the edges is zero.
    bool compute_2d_intersection(const plucker_line& line) const;

    Eigen::Vector3d vertex_a;
    Eigen::Vector3d vertex_b;
    Eigen::Vector3d vertex_c;
    plucker_line edge_ab;
    plucker_line edge_bc;
    plucker_line edge_ca;
};

// The point of line A closest to line B (their intersection when they cross); for parallel lines the
// projection of origin B onto line A. Directions need not be unit vectors.
ZK_MATH_EXPORT Eigen::Vector2d line_2d_intersection(const Eigen::Vector2d& origin_a,
    const Eigen::Vector2d& direction_a, const Eigen::Vector2d& origin_b, const Eigen::Vector2d& direction_b);

} // namespace zk::math::intersection
