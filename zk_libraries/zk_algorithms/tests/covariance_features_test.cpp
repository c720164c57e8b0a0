/*
 * Checks the shape features derived from the eigenvalues of a 3 x 3 covariance matrix. geometry_of
 * decomposes a matrix and hands the solver to build_pt_geometry_t, which yields the features,
 * their entropy, the normal and the kind. Known diagonals, a rotated plane and the zero matrix
 * take that path, while the tie and NaN rules are tested on point_class_t directly.
 */
#include <zk_algorithms/features/covariance_features.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using zk::algorithms::features::build_pt_geometry_t;
using zk::algorithms::features::geometry_t;
using zk::algorithms::features::point_class_t;
using kind = geometry_t::type;

// The solver sorts eigenvalues in increasing order, so eigenvector 0 is the direction of least
// spread.
geometry_t geometry_of(const Eigen::Matrix3d& covariance, const Eigen::Vector3d& position = { 1, 2, 3 })
{
    return build_pt_geometry_t(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance), position);
}

// Terms at 0 are left out because log2(0) is infinite and 0 times that is NaN. For 5/9, 3/9 and
// 1/9 the result is about 1.352.
double entropy_of(double l, double p, double s)
{
    double e = 0.0;
    for (const double x : { l, p, s })
        if (x > 0.0)
            e -= x * std::log2(x);
    return e;
}

TEST(covariance_features, features_kind_and_entropy_from_the_eigenvalues)
{
    struct row
    {
        Eigen::Vector3d diagonal;
        // Zero marks rows whose smallest eigenvalue is repeated; the normal is then not unique and
        // its direction is not checked.
        Eigen::Vector3d smallest_axis;
        // With eigenvalues e0 <= e1 <= e2 these are (e2 - e1) / e2, (e1 - e0) / e2 and e0 / e2,
        // which add up to 1. The diagonal 9, 1, 4 sorts to 1, 4, 9 and gives 5/9, 3/9 and 1/9.
        double linearity, planarity, scattering;
        kind expected;
    };
    const std::vector<row> rows {
        { { 9, 1, 4 }, { 0, 1, 0 }, 5.0 / 9, 3.0 / 9, 1.0 / 9, kind::linear },
        { { 6, 5, 1 }, { 0, 0, 1 }, 1.0 / 6, 4.0 / 6, 1.0 / 6, kind::planar },
        { { 1, 1, 1 }, Eigen::Vector3d::Zero(), 0.0, 0.0, 1.0, kind::scattered },
        // A line: two features are exactly 0 and their terms are left out of the entropy.
        { { 0, 0, 2 }, Eigen::Vector3d::Zero(), 1.0, 0.0, 0.0, kind::linear },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.diagonal.transpose());
        const geometry_t g = geometry_of(r.diagonal.asDiagonal().toDenseMatrix());
        EXPECT_TRUE(g.eigenvalues(0) <= g.eigenvalues(1) && g.eigenvalues(1) <= g.eigenvalues(2));
        EXPECT_NEAR(g.linearity, r.linearity, 1e-12);
        EXPECT_NEAR(g.planarity, r.planarity, 1e-12);
        EXPECT_NEAR(g.scattering, r.scattering, 1e-12);
        EXPECT_EQ(g.kind, r.expected);
        EXPECT_FALSE(std::isnan(g.entropy));
        EXPECT_NEAR(g.entropy, entropy_of(r.linearity, r.planarity, r.scattering), 1e-6);
        EXPECT_EQ(g.position, Eigen::Vector3d(1, 2, 3));
        EXPECT_NEAR(g.normal.norm(), 1.0, 1e-12);
        if (!r.smallest_axis.isZero()) {
            // An eigenvector's sign is arbitrary, hence the absolute value.
            EXPECT_NEAR(std::fabs(g.normal.dot(r.smallest_axis)), 1.0, 1e-12);
        }
    }
}

TEST(covariance_features, normal_of_a_tilted_plane_is_its_smallest_axis)
{
    // Spread of 4 and 3 in the plane, 0.01 across it.
    const Eigen::Matrix3d axes
        = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    const Eigen::Matrix3d covariance = axes * Eigen::Vector3d(4, 3, 0.01).asDiagonal() * axes.transpose();
    const geometry_t g = geometry_of(covariance);
    EXPECT_NEAR(std::fabs(g.normal.dot(axes.col(2))), 1.0, 1e-9);
    EXPECT_NEAR(g.eigenvalues(0), 0.01, 1e-9);
    EXPECT_EQ(g.kind, kind::planar);
}

TEST(covariance_features, coincident_points_are_scattered)
{
    // The largest eigenvalue is 0, so the features become 0 / 0, which is NaN.
    const geometry_t g = geometry_of(Eigen::Matrix3d::Zero());
    EXPECT_TRUE(std::isnan(g.linearity));
    EXPECT_TRUE(std::isnan(g.planarity));
    EXPECT_TRUE(std::isnan(g.scattering));
    EXPECT_EQ(g.kind, kind::scattered);
    EXPECT_TRUE(std::isnan(g.entropy));
}

TEST(covariance_features, classification_breaks_ties_towards_planar)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row
    {
        // Linearity, planarity, scattering. Linear has to be strictly larger than both others and
        // does not win beside a NaN; scattered wins a tie with linear, and planar wins a tie with
        // either.
        Eigen::Vector3d features;
        kind expected;
    };
    const std::vector<row> rows {
        { { 0.5, 0.5, 0.2 }, kind::planar },
        { { 0.5, 0.2, 0.5 }, kind::scattered },
        { { 0.2, 0.4, 0.4 }, kind::planar },
        { { 0.6, 0.3, 0.1 }, kind::linear },
        { { 0.2, 0.3, 0.5 }, kind::scattered },
        { { nan, 0.5, 0.2 }, kind::planar },
        { { 0.5, 0.2, nan }, kind::scattered },
        { { nan, nan, nan }, kind::scattered },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.features.transpose());
        EXPECT_EQ(point_class_t(r.features), r.expected);
    }
}

} // namespace
