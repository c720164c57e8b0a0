#include <gtest/gtest.h>

#include "reconstruction.hpp"

using namespace poisson_test;

TEST(PoissonSolver, EachCycleLowersTheResidual)
{
    Settings s;
    s.show_residual = true;
    s.depth = 6;
    s.iterations = 2;
    s.v_cycles = 4;
    const Mesh mesh = reconstruct(sphere(6000, 1.0, { 0, 0, 0 }), s);
    ASSERT_EQ(mesh.residuals.size(), 4u);
    for (std::size_t i = 1; i < mesh.residuals.size(); ++i)
        EXPECT_LT(mesh.residuals[i], mesh.residuals[i - 1]) << "cycle " << i;
}

TEST(PoissonSolver, ConjugateGradientsReachTheirAccuracy)
{
    Settings s;
    s.show_residual = true;
    s.depth = 5;
    s.cg_depth = 5;
    const Mesh mesh = reconstruct(sphere(4000, 1.0, { 0, 0, 0 }), s);
    ASSERT_FALSE(mesh.level_residuals.empty());
    for (double r : mesh.level_residuals)
        EXPECT_LE(r, 1e-3);
}

TEST(PoissonSolver, GaussSeidelSweepsReduceEachDepthsResidual)
{
    Settings s;
    s.show_residual = true;
    s.depth = 6;
    s.iterations = 1;
    const Mesh one = reconstruct(sphere(6000, 1.0, { 0, 0, 0 }), s);
    s.iterations = 8;
    const Mesh eight = reconstruct(sphere(6000, 1.0, { 0, 0, 0 }), s);
    ASSERT_EQ(one.level_residuals.size(), eight.level_residuals.size());
    // Depth 0 is solved by conjugate gradients in both; every relaxed depth does better with 8 sweeps.
    for (std::size_t d = 1; d < one.level_residuals.size(); ++d) {
        EXPECT_LT(one.level_residuals[d], 1.0) << d;
        EXPECT_LT(eight.level_residuals[d], one.level_residuals[d]) << d;
    }
}
