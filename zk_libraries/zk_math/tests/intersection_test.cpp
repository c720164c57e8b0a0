/*
 * Checks the line and triangle predicates built on Plücker coordinates, and the crossing of two 2D
 * lines. Lines made from two points are combined through side_product, whose sign tells
 * orientation and whose zero tells coplanarity, then tried against a triangle in both directions
 * and both windings. Hand-made cases fix the edge behaviour, while random tetrahedra compare the
 * product with a separately computed determinant.
 */
#include <zk_math/intersection.hpp>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace intersection_tests {

using namespace zk::math::intersection;

TEST(plucker_line, side_product_is_the_oriented_volume)
{
    const plucker_line x_axis({ 0, 0, 0 }, { 1, 0, 0 });
    EXPECT_EQ(x_axis.side_product(x_axis), 0.0);
    const plucker_line vertical({ 0, 1, -1 }, { 0, 1, 1 });
    const plucker_line flipped({ 0, 1, 1 }, { 0, 1, -1 });
    EXPECT_NE(x_axis.side_product(vertical), 0.0);
    // Swapping a line's two points reverses its direction, so the product has to change sign and
    // keep its magnitude exactly.
    EXPECT_EQ(x_axis.side_product(flipped), -x_axis.side_product(vertical));

    // Independently: for lines pq and rs the product is, up to one global sign, the determinant of the
    // tetrahedron (p, q, r, s) — zero exactly when the four points are coplanar.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-3, 3);
    const auto rnd = [&] { return Eigen::Vector3d(u(rng), u(rng), u(rng)); };
    // Zero means the sign is not known yet. The first trial fixes it, and the later ones must
    // agree with it, so a product that is right in size but flips sign between trials still fails.
    double sign = 0;
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector3d p = rnd(), q = rnd(), r = rnd(), s = rnd();
        const double volume = (q - p).dot((r - p).cross(s - p));
        const double product = plucker_line(p, q).side_product(plucker_line(r, s));
        EXPECT_NEAR(std::fabs(product), std::fabs(volume), 1e-9 * (1 + std::fabs(volume)));
        const double ratio = product / volume;
        if (sign == 0)
            sign = ratio > 0 ? 1 : -1;
        EXPECT_GT(ratio * sign, 0);
    }
    // Parallel and meeting lines are coplanar.
    EXPECT_NEAR(plucker_line({ 0, 0, 0 }, { 1, 2, 3 }).side_product(plucker_line({ 5, 5, 5 }, { 6, 7, 8 })),
        0, 1e-12);
    EXPECT_NEAR(plucker_line({ 0, 0, 0 }, { 1, 2, 3 }).side_product(plucker_line({ 1, 2, 3 }, { 6, -7, 8 })),
        0, 1e-12);
}

TEST(plucker_line, recomputes_after_moving_its_points)
{
    plucker_line l({ 0, 0, 0 }, { 1, 0, 0 });
    l.a = Eigen::Vector3d(1, 2, 3);
    l.b = Eigen::Vector3d(4, 6, 9);
    l.compute_plucker_coeff();
    const plucker_line fresh(l.a, l.b);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(l[i], fresh[i]);
    // These two pin order and sign of the coefficients: index 2 is a.x - b.x = 1 - 4 = -3, while
    // index 5 runs the other way, b.y - a.y = 6 - 2 = 4.
    EXPECT_EQ(l[2], 1.0 - 4.0);
    EXPECT_EQ(l[5], 6.0 - 2.0);
}

TEST(plucker_triangle, line_triangle_cases)
{
    const plucker_triangle tri({ 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 });
    struct Case
    {
        const char* name;
        Eigen::Vector3d a, b;
        bool meets;
    };
    // Contact with the boundary counts as meeting, yet 1e-9 beyond an edge does not, so a
    // tolerance of that size would break the test. The line is infinite: points at z = -3 and z =
    // -2 stop short of the plane but their line pierces it. Lines within the plane are judged by
    // whether they touch the triangle: y = 1 meets the vertex (0, 1), y = 2 misses.
    const std::vector<Case> cases {
        { "through the interior", { 0.2, 0.2, -1 }, { 0.2, 0.2, 1 }, true },
        { "oblique through the interior", { 0.1, 0.1, -1 }, { 0.3, 0.3, 1 }, true },
        { "through an edge", { 0.5, 0, -1 }, { 0.5, 0, 1 }, true },
        { "through the hypotenuse", { 0.5, 0.5, -1 }, { 0.5, 0.5, 1 }, true },
        { "through a vertex", { 0, 0, -1 }, { 0, 0, 1 }, true },
        { "beside the triangle", { 1, 1, -1 }, { 1, 1, 1 }, false },
        { "just outside an edge", { 0.5, -1e-9, -1 }, { 0.5, -1e-9, 1 }, false },
        { "parallel to the plane, above", { 0, 0, 1 }, { 1, 0, 1 }, false },
        { "parallel to the plane, above the inside", { 0.1, 0.1, 1 }, { 0.3, 0.2, 1 }, false },
        { "both points behind, line pierces", { 0.2, 0.2, -3 }, { 0.2, 0.2, -2 }, true },
        { "in the plane, crossing", { -1, 0.2, 0 }, { 2, 0.2, 0 }, true },
        { "in the plane, touching a vertex", { -1, 1, 0 }, { 1, 1, 0 }, true },
        { "in the plane, along an edge", { -1, 0, 0 }, { 3, 0, 0 }, true },
        { "in the plane, missing", { -1, 2, 0 }, { 2, 2, 0 }, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tri.compute_intersection(plucker_line(c.a, c.b)), c.meets) << c.name;
        EXPECT_EQ(tri.compute_intersection(plucker_line(c.b, c.a)), c.meets) << c.name << " reversed";
    }
    // The triangle's orientation does not matter.
    const plucker_triangle reversed({ 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 });
    for (const auto& c : cases)
        EXPECT_EQ(reversed.compute_intersection(plucker_line(c.a, c.b)), c.meets) << c.name << " cw";
}

TEST(line_2d_intersection, crossing_parallel_and_coincident_lines)
{
    struct Case
    {
        const char* name;
        Eigen::Vector2d oa, da, ob, db, expected;
    };
    // For parallel lines, or a zero direction for B, the expected point is B's origin projected
    // onto A: (5, 2) falls on the x axis at (5, 0). Direction length must not matter: x = y and x
    // + y = 4 meet at (2, 2) whatever the scale.
    const std::vector<Case> cases {
        { "crossing", { 0, 0 }, { 1, 0 }, { 2, -1 }, { 0, 3 }, { 2, 0 } },
        { "crossing, long directions", { 1, 1 }, { 10, 10 }, { 0, 4 }, { 4, -4 }, { 2, 2 } },
        { "parallel", { 0, 0 }, { 1, 0 }, { 5, 2 }, { -2, 0 }, { 5, 0 } },
        { "coincident", { 0, 0 }, { 2, 2 }, { 3, 3 }, { -1, -1 }, { 3, 3 } },
        { "zero direction for B", { 0, 0 }, { 1, 0 }, { 4, 7 }, { 0, 0 }, { 4, 0 } },
    };
    for (const auto& c : cases) {
        const Eigen::Vector2d r = line_2d_intersection(c.oa, c.da, c.ob, c.db);
        EXPECT_NEAR((r - c.expected).norm(), 0.0, 1e-12) << c.name;
    }
    // Without a direction for A there is no line to project onto. The result signals this by at
    // least one coordinate that is not finite, so a caller has to test both.
    const Eigen::Vector2d bad = line_2d_intersection({ 0, 0 }, { 0, 0 }, { 1, 1 }, { 1, 0 });
    EXPECT_FALSE(std::isfinite(bad.x()) && std::isfinite(bad.y()));
}

} // namespace intersection_tests
