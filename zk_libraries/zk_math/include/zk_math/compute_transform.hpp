#pragma once

#include <zk_math/zk_math_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <utility>
#include <vector>

namespace zk::math::algorithms {

using rigid_transform_t = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

// Closed-form rigid transform T with first[i] ≈ T·second[i] (dual quaternions, Walker-Shao-Volz), and the
// mean distance ‖first[i] − T·second[i]‖. Only the first min(first.size(), second.size()) pairs are used.
// The rotation is determined only by three or more pairs not on one line; fewer give one of the equally
// good rotations. Throws std::runtime_error when the eigen solver does not converge (empty lists).
ZK_MATH_EXPORT std::pair<rigid_transform_t, double> compute_transform(
    const std::vector<Eigen::Vector3d>& first, const std::vector<Eigen::Vector3d>& second);

} // namespace zk::math::algorithms
