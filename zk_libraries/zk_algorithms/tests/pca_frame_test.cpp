/*
 * Checks compute_pca_frame on a flat square, on a single point and on random point sets. The input
 * is a flat run of floats, three to a point, and the result holds the centroid, the eigenvalues in
 * decreasing order and the matching axes as columns. The random sets are compared with a
 * covariance and an Eigen decomposition computed here in double precision.
 */
#include <zk_algorithms/pca_frame.hpp>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

zk::pca_frame frame_of(const std::vector<float>& xyz)
{
    return zk::compute_pca_frame(xyz.data(), xyz.data() + xyz.size());
}

TEST(pca_frame, unit_square_has_two_equal_axes_and_a_vertical_normal)
{
    // Each x and y lies 0.5 from the centroid, so the variance is 0.25 when the sum is divided by
    // the 4 points; dividing by 3 would give 0.333. The two equal eigenvalues leave the in-plane
    // axes free to turn, so only the normal is checked, and without its sign.
    const auto f = frame_of({ 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0 });
    EXPECT_TRUE(f.centroid.isApprox(Eigen::Vector3f(0.5f, 0.5f, 0.0f)));
    EXPECT_NEAR(f.eigenvalues(0), 0.25f, 1e-6f);
    EXPECT_NEAR(f.eigenvalues(1), 0.25f, 1e-6f);
    EXPECT_NEAR(f.eigenvalues(2), 0.0f, 1e-6f);
    EXPECT_NEAR(std::abs(f.axes.col(2).z()), 1.0f, 1e-6f);
}

TEST(pca_frame, single_point_gives_the_coordinate_axes_with_x_last)
{
    // All deviations are zero, so no direction is preferred, yet the axes must still be usable
    // unit vectors and not NaN.
    const auto f = frame_of({ 3, 4, 5 });
    EXPECT_TRUE(f.centroid.isApprox(Eigen::Vector3f(3, 4, 5)));
    EXPECT_EQ(f.eigenvalues, Eigen::Vector3f::Zero());
    EXPECT_TRUE(f.axes.col(2).cwiseAbs().isApprox(Eigen::Vector3f::UnitX()));
}

// Against a covariance computed here in double precision, on scattered anisotropic points away
// from the origin.
TEST(pca_frame, matches_an_independent_eigen_decomposition)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const Eigen::Matrix3f shape = (Eigen::Matrix3f() << 3, 0.5f, 0, 0, 1.5f, 0.2f, 0.1f, 0, 0.3f).finished();
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> xyz;
        for (int i = 0; i < 200; ++i) {
            const Eigen::Vector3f p
                = shape * Eigen::Vector3f(g(rng), g(rng), g(rng)) + Eigen::Vector3f(40, -12, 7);
            xyz.insert(xyz.end(), { p.x(), p.y(), p.z() });
        }
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < xyz.size(); i += 3)
            mean += Eigen::Vector3d(xyz[i], xyz[i + 1], xyz[i + 2]);
        mean /= 200.0;
        Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
        for (std::size_t i = 0; i < xyz.size(); i += 3) {
            const Eigen::Vector3d d = Eigen::Vector3d(xyz[i], xyz[i + 1], xyz[i + 2]) - mean;
            cov += d * d.transpose();
        }
        cov /= 200.0;
        // Eigen sorts eigenvalues in increasing order and the frame in decreasing order, hence the
        // index 2 - a below. An eigenvector's sign is arbitrary, so the dot product is compared by
        // its absolute value.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> reference(cov);

        const auto f = frame_of(xyz);
        EXPECT_TRUE(f.centroid.cast<double>().isApprox(mean, 1e-5));
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(f.eigenvalues(a), reference.eigenvalues()(2 - a), 1e-3 * reference.eigenvalues()(2));
            EXPECT_NEAR(
                std::abs(f.axes.col(a).cast<double>().dot(reference.eigenvectors().col(2 - a))), 1.0, 1e-4);
            EXPECT_NEAR(f.axes.col(a).norm(), 1.0f, 1e-5f);
        }
        EXPECT_GE(f.eigenvalues(0), f.eigenvalues(1));
        EXPECT_GE(f.eigenvalues(1), f.eigenvalues(2));
        // Taken in increasing eigenvalue order the axes form a right-handed frame.
        Eigen::Matrix3f increasing;
        // Swapping the first and last columns flips the determinant's sign, so axes 0, 1, 2 in
        // their own order form a left-handed frame. Code that needs a rotation cannot use the
        // matrix as it stands.
        increasing << f.axes.col(2), f.axes.col(1), f.axes.col(0);
        EXPECT_GT(increasing.determinant(), 0.0f);
    }
}

} // namespace
