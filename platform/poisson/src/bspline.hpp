#pragma once
// One-dimensional B-splines of degree 0 to 2 on the dyadic grid of a depth, with the three boundary
// types. Free functions extend past [0, 1] and are integrated over the real line; Neumann and
// Dirichlet functions are the even and odd reflections about 0 and 1, restricted to [0, 1].
#include <array>
#include <vector>

#include "poisson/poisson_export.h"

namespace poisson::detail {

struct POISSON_EXPORT BSpline1D
{
    // Indices [begin, end) of the functions of a degree, boundary and depth.
    static void index_range(int degree, unsigned boundary, int depth, int& begin, int& end);
    // Unrestricted B-spline of index i (degree 0: cell i; 1: centred on corner i; 2: centred on cell i).
    static double evaluate_free(int degree, int depth, int index, int derivative, double x);
    static double evaluate(int degree, unsigned boundary, int depth, int index, int derivative, double x);
    // Exact integral of the product of two functions (or their derivatives), at any two depths.
    static double integral(int degree1, unsigned boundary1, int depth1, int index1, int derivative1,
        int degree2, unsigned boundary2, int depth2, int index2, int derivative2);
    // Function index at depth as a combination of functions at depth + 1: returns the count.
    static int refine(int degree, unsigned boundary, int depth, int index, int* fine_index, double* weight);
};

// Index ranges of the functions whose coefficients the solver carries: the space itself and, for
// free boundaries, the functions just outside it that coarser functions refine into.
void hat_ring_range(unsigned boundary, int depth, int& begin, int& end);
void quad_ring_range(unsigned boundary, int depth, int& begin, int& end);

// Per-depth tables the 3D code reads in its inner loops. Indices are stored from -2 upwards.
struct DepthTables
{
    static constexpr int pad = 2;
    int depth = 0;
    int resolution = 1;
    // Degree-1 against degree-1 at the same depth: [i + pad][j - i + 1], value (0) or derivative (1).
    std::vector<std::array<double, 3>> hat_mass, hat_stiffness;
    // Degree-1 (derivative a) against degree-2 (derivative b) at the same depth, function n = i - 2 + m:
    // [i + pad][a * 2 + b][m].
    std::vector<std::array<std::array<double, 4>, 4>> hat_quad;
    // Refinement of degree-1 and degree-2 functions of this depth into the next one.
    struct Children
    {
        int count = 0;
        std::array<int, 4> index {};
        std::array<double, 4> weight {};
    };
    std::vector<Children> hat_children, quad_children; // [i + pad]
    // Inverse of the refinement: coarse functions (at depth - 1) of each function of this depth.
    std::vector<Children> hat_parents, quad_parents; // [i + pad]

    static const DepthTables& get(int depth, unsigned hat_boundary, unsigned quad_boundary);
};

} // namespace poisson::detail
