/*
 * Checks the one-dimensional spline routines against independent results. Exact integrals are
 * compared with numerical quadrature over whole index ranges and with a few closed-form values,
 * while basis values are tested for summing to one, for their behaviour at the boundary and for
 * being rebuilt from the next finer depth. The quadrature itself calls the evaluation routine, so
 * the integral comparison relies on the point values that the later tests examine.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bspline.hpp"
#include "poisson/fem_tree.hpp"

using poisson::detail::BSpline1D;

namespace {

// Composite 5-point Gauss-Legendre on a uniform grid much finer than any knot spacing used, from the
// basis values alone: independent of the breakpoint logic of BSpline1D::integral.
double quadrature(
    int deg1, unsigned b1, int d1, int i1, int der1, int deg2, unsigned b2, int d2, int i2, int der2)
{
    static const double x[5]
        = { -0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831, 0.9061798459386640 };
    // The weights sum to 2, the length of [-1, 1], hence the final factor 0.5 * h.
    static const double w[5] = { 0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
        0.4786286704993665, 0.2369268850561891 };
    const int cells = 1 << 7;
    // The 640 cells are 1/128 wide, so dyadic breakpoints down to that spacing fall on cell edges.
    // Each cell then sees a single polynomial, of degree 4 at most here, and the rule is exact up
    // to degree 9. The range past [0, 1] takes in functions that overhang it.
    const double lo = -2.0, hi = 3.0, h = (hi - lo) / (5 * cells);
    double sum = 0;
    for (int c = 0; c < 5 * cells; ++c)
        for (int q = 0; q < 5; ++q) {
            const double t = lo + (c + 0.5 + 0.5 * x[q]) * h;
            sum += w[q] * BSpline1D::evaluate(deg1, b1, d1, i1, der1, t)
                * BSpline1D::evaluate(deg2, b2, d2, i2, der2, t);
        }
    return sum * 0.5 * h;
}

} // namespace

TEST(BSplineIntegrals, MatchQuadratureForEveryDegreeBoundaryAndDerivativePair)
{
    struct Pair
    {
        // The derivative orders say what is multiplied: { 1, 0, 2, 1 } is a hat's value times a
        // quadratic's slope.
        int deg1, der1, deg2, der2;
    };
    // The products the system uses: values and gradients of the solution (degree 1) against each
    // other and against the normal field (degree 2), plus degree 0 and second derivatives.
    const Pair pairs[] = { { 0, 0, 0, 0 }, { 0, 0, 1, 0 }, { 1, 0, 1, 0 }, { 1, 1, 1, 1 }, { 1, 1, 2, 0 },
        { 1, 0, 2, 0 }, { 1, 0, 2, 1 }, { 2, 0, 2, 0 }, { 2, 1, 2, 1 }, { 2, 2, 1, 0 } };
    int checked = 0;
    for (unsigned b = 0; b < 3; ++b)
        for (const Pair& p : pairs)
            for (int d1 : { 1, 2 })
                for (int d2 : { 1, 3 }) {
                    int b1, e1, b2, e2;
                    BSpline1D::index_range(p.deg1, b, d1, b1, e1);
                    BSpline1D::index_range(p.deg2, b, d2, b2, e2);
                    for (int i = b1; i < e1; ++i)
                        for (int j = b2; j < e2; ++j) {
                            const double exact
                                = BSpline1D::integral(p.deg1, b, d1, i, p.der1, p.deg2, b, d2, j, p.der2);
                            const double numeric
                                = quadrature(p.deg1, b, d1, i, p.der1, p.deg2, b, d2, j, p.der2);
                            ASSERT_NEAR(exact, numeric, 1e-12)
                                << "boundary " << b << " degrees " << p.deg1 << "," << p.deg2 << " depths "
                                << d1 << "," << d2 << " indices " << i << "," << j;
                            ++checked;
                        }
                }
    // Empty index ranges would let the loops pass without comparing anything. There are 120
    // combinations, so this needs more than eight index pairs in each on average.
    EXPECT_GT(checked, 1000);
}

TEST(BSplineIntegrals, KnownValues)
{
    const double h = 1.0 / 8;
    // Interior hats: mass 2h/3 and h/6, stiffness 2/h and -1/h; a Neumann boundary hat is a half hat.
    EXPECT_NEAR(BSpline1D::integral(1, 0, 3, 4, 0, 1, 0, 3, 4, 0), 2 * h / 3, 1e-15);
    EXPECT_NEAR(BSpline1D::integral(1, 0, 3, 4, 0, 1, 0, 3, 5, 0), h / 6, 1e-15);
    // Slopes are ±8 over two cells of 1/8, giving 64 * 2/8 = 16. Doubles near 16 are about 3.6e-15
    // apart, so the stiffness checks need a looser tolerance than the masses.
    EXPECT_NEAR(BSpline1D::integral(1, 0, 3, 4, 1, 1, 0, 3, 4, 1), 2 / h, 1e-12);
    // Neighbours share one cell, where their slopes have opposite signs: -64/8 = -8.
    EXPECT_NEAR(BSpline1D::integral(1, 0, 3, 4, 1, 1, 0, 3, 3, 1), -1 / h, 1e-12);
    EXPECT_NEAR(BSpline1D::integral(1, 2, 3, 0, 1, 1, 2, 3, 0, 1), 1 / h, 1e-12);
    EXPECT_NEAR(BSpline1D::integral(1, 0, 3, 0, 1, 1, 0, 3, 0, 1), 2 / h, 1e-12); // free: the whole hat
    // Squared quadratic B-spline: 11/20 of a cell.
    EXPECT_NEAR(BSpline1D::integral(2, 0, 3, 3, 0, 2, 0, 3, 3, 0), 11.0 / 20 * h, 1e-15);
}

TEST(BSplineBasis, PartitionOfUnityAndBoundaryValues)
{
    // The step 1/64 is exact in binary, so x reaches exactly 1.0; the clamp below moves that
    // sample just inside the last cell.
    for (double x = 0.0; x <= 1.0; x += 1.0 / 64) {
        for (int deg : { 0, 1, 2 }) {
            int b, e;
            BSpline1D::index_range(deg, 0, 3, b, e);
            double sum = 0;
            for (int i = b; i < e; ++i)
                sum += BSpline1D::evaluate(deg, 0, 3, i, 0, std::min(x, 1 - 1e-12));
            EXPECT_NEAR(sum, 1.0, 1e-12) << deg << " " << x;
        }
        // Dirichlet functions vanish on the boundary, Neumann ones have no slope there.
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(BSpline1D::evaluate(2, poisson::BOUNDARY_DIRICHLET, 3, i, 0, 0.0), 0.0, 1e-12);
            // Curvature is of order 64 at this depth, so a slope that is zero at 0 has grown only
            // to about 6.4e-8 here, within the tolerance.
            EXPECT_NEAR(BSpline1D::evaluate(2, poisson::BOUNDARY_NEUMANN, 3, i, 1, 1e-9), 0.0, 1e-6);
        }
    }
}

TEST(BSplineBasis, RefinementReproducesCoarseFunctions)
{
    for (unsigned b = 0; b < 3; ++b)
        for (int deg : { 0, 1, 2 })
            for (int d : { 0, 1, 3 }) {
                int begin, end;
                BSpline1D::index_range(deg, b, d, begin, end);
                for (int i = begin; i < end; ++i) {
                    // The caller supplies the storage: the finer indices and weights of one
                    // function must fit in eight entries.
                    int idx[8];
                    double w[8];
                    const int n = BSpline1D::refine(deg, b, d, i, idx, w);
                    // None of the 21 samples hits a multiple of 1/16, the finest spacing reached,
                    // so jumps of the degree 0 functions cannot affect the comparison.
                    for (double x = 0.013; x < 1; x += 0.049) {
                        double fine = 0;
                        for (int k = 0; k < n; ++k)
                            fine += w[k] * BSpline1D::evaluate(deg, b, d + 1, idx[k], 0, x);
                        EXPECT_NEAR(fine, BSpline1D::evaluate(deg, b, d, i, 0, x), 1e-12)
                            << "degree " << deg << " boundary " << b << " depth " << d << " index " << i
                            << " x " << x;
                    }
                }
            }
}
