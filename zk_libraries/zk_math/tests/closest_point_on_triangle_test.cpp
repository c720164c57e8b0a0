#include <zk_math/closest_point_on_triangle.hpp>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace closest_point_tests {

using zk::math::closest_point_on_triangle;

// Independently: the foot on the plane when it lies inside (by the signs of the sub-triangle normals),
// otherwise the nearest of the three clamped edge projections.
template<class Real> Eigen::Matrix<Real, 3, 1> cpt_reference(const Eigen::Matrix<Real, 3, 1>& p,
    const Eigen::Matrix<Real, 3, 1>& a, const Eigen::Matrix<Real, 3, 1>& b, const Eigen::Matrix<Real, 3, 1>& c)
{
    using vector = Eigen::Matrix<Real, 3, 1>;
    const vector n = (b - a).cross(c - a);
    if (n.squaredNorm() > Real(0)) {
        const vector foot = p - n * ((p - a).dot(n) / n.squaredNorm());
        const bool inside = (b - a).cross(foot - a).dot(n) >= Real(0) && (c - b).cross(foot - b).dot(n) >= Real(0)
            && (a - c).cross(foot - c).dot(n) >= Real(0);
        if (inside)
            return foot;
    }
    vector best = a;
    Real best_d = std::numeric_limits<Real>::infinity();
    const vector corners[3] = { a, b, c };
    for (int i = 0; i < 3; ++i) {
        const vector s = corners[i], e = corners[(i + 1) % 3];
        const Real len2 = (e - s).squaredNorm();
        const Real t = len2 > Real(0) ? std::clamp((p - s).dot(e - s) / len2, Real(0), Real(1)) : Real(0);
        const vector q = s + (e - s) * t;
        if ((p - q).squaredNorm() < best_d) {
            best_d = (p - q).squaredNorm();
            best = q;
        }
    }
    return best;
}

// Every region of the plane around a triangle (three corners, three edges, the face), above and below
// it, and triangles without area, in both precisions.
template<class Real> void cpt_check_regions(Real tolerance)
{
    using vector = Eigen::Matrix<Real, 3, 1>;
    const vector a(0, 0, 0), b(2, 0, 0), c(0, 1, 0);
    struct case_t
    {
        vector p, expected;
    };
    const case_t cases[] = {
        { vector(-1, -1, 0.5), a }, // corner regions
        { vector(3, -0.5, -1), b },
        { vector(-0.2, 2, 0), c },
        { vector(1, -1, 2), vector(1, 0, 0) }, // edge ab
        { vector(-1, 0.5, -3), vector(0, 0.5, 0) }, // edge ca
        { vector(2, 1, 0), vector(1.6, 0.2, 0) }, // edge bc: (2, 1) projects to (1.6, 0.2)
        { vector(0.5, 0.25, 7), vector(0.5, 0.25, 0) }, // face, above
        { vector(0.5, 0.25, -7), vector(0.5, 0.25, 0) }, // face, below
        { vector(2, 0, 0), b }, // on a corner
    };
    for (const case_t& k : cases) {
        const vector q = closest_point_on_triangle<Real>(k.p, a, b, c);
        EXPECT_LT((q - k.expected).norm(), tolerance) << k.p.transpose();
    }

    // Random triangles and points, against the independent construction.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2, 2);
    const auto rnd = [&] { return vector(Real(u(rng)), Real(u(rng)), Real(u(rng))); };
    for (int i = 0; i < 2000; ++i) {
        const vector ta = rnd(), tb = rnd(), tc = rnd(), p = rnd() * Real(2);
        const vector q = closest_point_on_triangle<Real>(p, ta, tb, tc);
        const vector r = cpt_reference<Real>(p, ta, tb, tc);
        ASSERT_NEAR((p - q).norm(), (p - r).norm(), tolerance) << i;
        ASSERT_LT((q - r).norm(), Real(100) * tolerance) << i;
    }

    // Without area: collinear corners give the nearest point of the segment they span; one spot gives
    // that spot.
    const vector l0(0, 0, 0), l1(1, 0, 0), l2(3, 0, 0);
    EXPECT_LT((closest_point_on_triangle<Real>(vector(2, 1, 0), l0, l2, l1) - vector(2, 0, 0)).norm(), tolerance);
    EXPECT_LT((closest_point_on_triangle<Real>(vector(5, 1, 0), l1, l0, l2) - l2).norm(), tolerance);
    const vector spot(1, 2, 3);
    EXPECT_EQ(closest_point_on_triangle<Real>(vector(0, 0, 0), spot, spot, spot), spot);
}

TEST(closest_point_on_triangle, every_region_in_single_and_double_precision)
{
    cpt_check_regions<double>(1e-9);
    cpt_check_regions<float>(2e-5f);
}

} // namespace closest_point_tests
