#pragma once
// Exponential and logarithm maps between rigid-motion twists and 4x4 rigid transforms, as the
// desktop workspace stores poses.

#include <Eigen/Core>

namespace zk {

// Translation part u (not the translation itself), then the rotation vector w (axis times angle).
using twist6d = Eigen::Matrix<double, 6, 1>;

// [R | t] with last row (0, 0, 0, 1); theta, when given, receives |w|.
Eigen::Matrix4d rigid_transform_exp(const twist6d& twist, double* theta = nullptr);
twist6d rigid_transform_log(const Eigen::Matrix4d& transform);
Eigen::Vector3d rotation_matrix_log(const Eigen::Matrix3d& rotation);

} // namespace zk
