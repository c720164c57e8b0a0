#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cstdint>

namespace zk::algorithms::features {

// Dimensionality of a neighbourhood from the eigen decomposition of its covariance.
struct geometry_t
{
    enum class type : std::int32_t {
        linear = 0,
        planar = 1,
        scattered = 2,
    };

    // Ascending: l0 <= l1 <= l2.
    Eigen::Vector3d eigenvalues = Eigen::Vector3d::Zero();
    // Eigenvector of l0, sign as the solver gives it.
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double linearity = 0.0; // (l2 - l1) / l2
    double planarity = 0.0; // (l1 - l0) / l2
    double scattering = 0.0; // l0 / l2
    type kind = type::scattered;
    float entropy = 0.0f;
};

struct cov_mat_and_mean_t
{
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
};

// Running sums over a neighbourhood, enough to form its covariance and mean.
struct partial_sums_t
{
    Eigen::Vector3d squares = Eigen::Vector3d::Zero(); // sum x^2, y^2, z^2
    Eigen::Vector3d cross_products = Eigen::Vector3d::Zero(); // sum xy, xz, yz
    Eigen::Vector3d sums = Eigen::Vector3d::Zero(); // sum x, y, z
    double count = 0.0;
};

// The solver must hold a decomposition already. All-zero eigenvalues give undefined (NaN) features and
// the kind scattered.
ZK_ALGORITHMS_EXPORT geometry_t build_pt_geometry_t(
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver, const Eigen::Vector3d& position);

// features = (linearity, planarity, scattering); ties go to planar, NaN mostly to scattered.
ZK_ALGORITHMS_EXPORT geometry_t::type point_class_t(const Eigen::Vector3d& features);

} // namespace zk::algorithms::features
