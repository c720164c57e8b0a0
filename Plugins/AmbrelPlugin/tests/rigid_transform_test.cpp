// The twist maps against the matrix exponential and logarithm of the 4x4 twist matrix.
#include "AmbrelProject.h"
#include "ambrel_rigid_transform.h"

#include <unsupported/Eigen/MatrixFunctions>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

// Builds the matrix whose exponential is the rigid transform of the twist: x[3..5] fill the
// antisymmetric cross-product block and x[0..2] the last column. The bottom row stays zero, which
// is what gives the exponential the bottom row 0 0 0 1.
Eigen::Matrix4d twist_matrix(const zk::twist6d& x)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m(0, 1) = -x[5];
    m(0, 2) = x[4];
    m(1, 0) = x[5];
    m(1, 2) = -x[3];
    m(2, 0) = -x[4];
    m(2, 1) = x[3];
    m(0, 3) = x[0];
    m(1, 3) = x[1];
    m(2, 3) = x[2];
    return m;
}

// Takes the largest absolute entry of the difference, so a result of exactly 0.0 means that the
// matrices agree entry by entry.
double max_difference(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
    return (a - b).cwiseAbs().maxCoeff();
}

// Random twists with a rotation angle of the given size, and the angles that matter to the maps.
std::vector<zk::twist6d> sample_twists()
{
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_real_distribution<double> angle(0.01, 3.1);
    const double pi = std::numbers::pi;
    // The factors 0.999 and 1.001 put one angle just below and one just above each arccosine, near
    // 0.01697 and 3.1246 rad. No angle exceeds pi, since a larger turn has the same matrix as a
    // smaller one and could not come back from the logarithm.
    std::vector<double> angles { 0.0, 1e-17, 1e-9, 1e-4, std::acos(0.999856) * 0.999,
        std::acos(0.999856) * 1.001, 1.0, 3.0, 3.01, std::acos(-0.999856) * 0.999,
        std::acos(-0.999856) * 1.001, pi - 1e-6, pi };
    for (int i = 0; i < 40; ++i)
        angles.push_back(angle(rng));
    std::vector<zk::twist6d> out;
    for (double a : angles) {
        // The normalised axis times a gives the rotation part the length a, so the angle of each
        // twist is the one from the list, up to rounding.
        Eigen::Vector3d axis(n(rng), n(rng), n(rng));
        axis.normalize();
        zk::twist6d x;
        x << 3 * n(rng), 3 * n(rng), 3 * n(rng), a * axis.x(), a * axis.y(), a * axis.z();
        out.push_back(x);
    }
    return out;
}

} // namespace

TEST(RigidTransformTest, ExpAndLogMatchTheMatrixFunctions)
{
    for (const zk::twist6d& x : sample_twists()) {
        // No vector has a negative norm, so -1 still being there after the call would fail the
        // angle comparison.
        double theta = -1.0;
        const Eigen::Matrix4d t = zk::rigid_transform_exp(x, &theta);
        const Eigen::Matrix4d reference = twist_matrix(x).exp();
        EXPECT_LT(max_difference(t, reference), 1e-12) << x.transpose();
        EXPECT_NEAR(theta, x.tail<3>().norm(), 1e-15);
        EXPECT_EQ(max_difference(t, zk::rigid_transform_exp(x)), 0.0);

        const zk::twist6d back = zk::rigid_transform_log(t);
        const double angle = x.tail<3>().norm();
        // Near a half turn the axis is recovered from the symmetric part and loses digits.
        const double tolerance = angle > 3.1 ? 1e-6 : 1e-9;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(back[i], x[i], tolerance) << i << " angle " << angle;
        // Two eigenvalues of the rotation reach -1 at a half turn, where the principal matrix
        // logarithm is undefined, so this comparison stops short of it.
        if (angle > 1e-3 && angle < 3.0) {
            const Eigen::Matrix4d log = reference.log();
            EXPECT_LT(max_difference(twist_matrix(back), log), 1e-9) << angle;
        }
    }
}

// The tolerances of 0.0 demand exact results: identity and pure translation must pass through both
// maps without rounding.
TEST(RigidTransformTest, SpecialTransforms)
{
    const zk::twist6d zero = zk::twist6d::Zero();
    EXPECT_TRUE(zk::rigid_transform_exp(zero).isIdentity(0.0));
    EXPECT_TRUE(zk::rigid_transform_log(Eigen::Matrix4d::Identity()).isZero(0.0));
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift.topRightCorner<3, 1>() << 1, -2, 3;
    const zk::twist6d log = zk::rigid_transform_log(shift);
    EXPECT_EQ(log[0], 1.0);
    EXPECT_EQ(log[1], -2.0);
    EXPECT_EQ(log[5], 0.0);
    EXPECT_TRUE(zk::rigid_transform_exp(log).isApprox(shift, 0.0));

    const double pi = std::numbers::pi;
    // These diagonals are half turns about x, y and z. Their antisymmetric part is zero and so
    // says nothing about the axis. Both directions of an axis describe the same turn; the test
    // expects the positive one.
    const Eigen::Vector3d halfTurns[3] = { { 1, -1, -1 }, { -1, 1, -1 }, { -1, -1, 1 } };
    for (int axis = 0; axis < 3; ++axis) {
        const Eigen::Vector3d w = zk::rotation_matrix_log(halfTurns[axis].asDiagonal().toDenseMatrix());
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(w[k], k == axis ? pi : 0.0, 1e-12) << axis;
    }
}

// The angles apply as Rz * Ry * Rx, with angles[0] about Z. The middle angles stay within a
// quarter turn and the outer ones within a half turn, where this decomposition is unique and the
// original numbers can be expected back.
TEST(RigidTransformTest, EulerEncodingInverts)
{
    for (const auto& angles : { Eigen::Vector3d(0.3, -0.4, 2.0), Eigen::Vector3d(-2.5, 1.2, -0.1),
             Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3.0, -1.5, 3.1) }) {
        const double v[6] = { 1, 2, 3, angles[0], angles[1], angles[2] };
        const Eigen::Matrix4d m = euler_pose_matrix(v);
        const Eigen::Matrix3d expected = (Eigen::AngleAxisd(angles[0], Eigen::Vector3d::UnitZ())
            * Eigen::AngleAxisd(angles[1], Eigen::Vector3d::UnitY())
            * Eigen::AngleAxisd(angles[2], Eigen::Vector3d::UnitX()))
                                             .toRotationMatrix();
        EXPECT_LT((m.topLeftCorner<3, 3>() - expected).cwiseAbs().maxCoeff(), 1e-14);
        const Eigen::Vector3d back = euler_from_rotation(m.topLeftCorner<3, 3>());
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(back[k], angles[k], 1e-12);
    }
}
