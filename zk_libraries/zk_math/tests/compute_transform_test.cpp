#include <zk_math/compute_transform.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <random>
#include <stdexcept>

using zk::math::algorithms::compute_transform;

namespace {

Eigen::Affine3d known_motion()
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    m.translation() = Eigen::Vector3d(3.5, -1.25, 10.0);
    return m;
}

} // namespace

TEST(compute_transform, recovers_exact_motion)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5, 5);
    const Eigen::Affine3d motion = known_motion();
    std::vector<Eigen::Vector3d> first, second;
    for (int i = 0; i < 10; ++i) {
        second.emplace_back(u(rng), u(rng), u(rng));
        first.push_back(motion * second.back());
    }
    const auto [t, residual] = compute_transform(first, second);
    EXPECT_LT((t.matrix() - motion.matrix()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(residual, 1e-12);
    EXPECT_EQ(t.matrix().row(3), Eigen::RowVector4d(0, 0, 0, 1));
}
