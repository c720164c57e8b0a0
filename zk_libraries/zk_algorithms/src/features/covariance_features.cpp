/*
 * Turns the eigenvalues of a 3 x 3 covariance matrix into shape features of a point's
 * neighbourhood and picks the dominant shape.
 */
#include <zk_algorithms/features/covariance_features.hpp>

#include <cmath>

namespace zk::algorithms::features {

geometry_t build_pt_geometry_t(
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver, const Eigen::Vector3d& position)
{
    geometry_t g;
    g.eigenvalues = solver.eigenvalues();
    // Eigen sorts eigenvalues in increasing order, so column 0 is the direction of least spread.
    g.normal = solver.eigenvectors().col(0);
    g.position = position;
    const double l0 = g.eigenvalues[0], l1 = g.eigenvalues[1], l2 = g.eigenvalues[2];
    // The three ratios add up to 1 and need l2 > 0. Eigenvalues 1, 2, 4 give 0.5, 0.25, 0.25, kind
    // linear and entropy 1.5.
    g.linearity = (l2 - l1) / l2;
    g.planarity = (l1 - l0) / l2;
    g.scattering = l0 / l2;
    g.kind = point_class_t(Eigen::Vector3d(g.linearity, g.planarity, g.scattering));
    // Accumulated in single precision, one rounding per term; 0 log 0 terms are left out.
    float entropy = 0.0f;
    for (const double x : { g.linearity, g.planarity, g.scattering })
        if (x != 0.0)
            entropy = static_cast<float>(static_cast<double>(entropy) - x * std::log2(x));
    g.entropy = entropy;
    return g;
}

// On a tie, planar wins over both others, and scattered wins over linear.
geometry_t::type point_class_t(const Eigen::Vector3d& features)
{
    const double l = features[0], p = features[1], s = features[2];
    if (l > p)
        return l > s ? geometry_t::type::linear : geometry_t::type::scattered;
    return p >= s ? geometry_t::type::planar : geometry_t::type::scattered;
}

} // namespace zk::algorithms::features
