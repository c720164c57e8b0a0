#pragma once
// Point-to-plane residuals of yaw-only registration, templated on the scalar so that the solver can
// evaluate them with dual numbers.
#include <Eigen/Core>

#include <cmath>

namespace zk::math::cost_function {

// Turn of v about +z by `angle`.
template<class T, class V> Eigen::Matrix<T, 3, 1> turned_about_z(const T& angle, const V& v)
{
    using std::cos;
    using std::sin;
    const T c = cos(angle);
    const T s = sin(angle);
    const T x = T(v.x());
    const T y = T(v.y());
    return { x * c - y * s, x * s + y * c, T(v.z()) };
}

// The moving scan turns by d about its origin O; the reference point and normal are in the common frame.
struct reference_fixed_origin
{
    Eigen::Vector3d reference_point; // P
    Eigen::Vector3d moving_point; // M, moving scan frame
    Eigen::Vector3d reference_normal; // N
    Eigen::Vector3d moving_origin; // O
    double moving_angle = 0.0; // a0

    template<class T> bool operator()(const T* const delta, T* residual) const
    {
        const Eigen::Matrix<T, 3, 1> moved
            = turned_about_z(T(moving_angle) + delta[0], moving_point) + moving_origin.cast<T>();
        residual[0] = (reference_point.cast<T>() - moved).dot(reference_normal.cast<T>());
        return true;
    }
};

// Both scans turn about their own origins: d1 for the reference, d2 for the moving scan.
struct mutual_rotation_fixed_origins
{
    Eigen::Vector3f reference_point; // A, reference frame
    Eigen::Vector3f moving_point; // B, moving frame
    Eigen::Vector3f reference_normal; // n, reference frame
    Eigen::Vector3d reference_origin; // O1
    Eigen::Vector3d moving_origin; // O2
    double reference_angle = 0.0; // a1
    double moving_angle = 0.0; // a2

    template<class T>
    bool operator()(const T* const reference_delta, const T* const moving_delta, T* residual) const
    {
        const T a1 = T(reference_angle) + reference_delta[0];
        const T a2 = T(moving_angle) + moving_delta[0];
        const Eigen::Matrix<T, 3, 1> a = turned_about_z(a1, reference_point) + reference_origin.cast<T>();
        const Eigen::Matrix<T, 3, 1> b = turned_about_z(a2, moving_point) + moving_origin.cast<T>();
        residual[0] = (a - b).dot(turned_about_z(a1, reference_normal));
        return true;
    }
};

} // namespace zk::math::cost_function
