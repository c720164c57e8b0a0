#include "bspline.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "parallel.hpp"
#include "poisson/fem_tree.hpp"

namespace poisson::detail {
namespace {

// Cardinal B-spline of degree p on [0, p + 1] and its derivatives.
double cardinal(int degree, int derivative, double t)
{
    if (t < 0 || t >= degree + 1)
        return 0;
    switch (degree) {
    case 0:
        return derivative == 0 ? 1.0 : 0.0;
    case 1:
        if (derivative == 0)
            return t < 1 ? t : 2 - t;
        if (derivative == 1)
            return t < 1 ? 1.0 : -1.0;
        return 0;
    case 2:
        if (derivative == 0)
            return t < 1 ? 0.5 * t * t : (t < 2 ? 0.5 * (-2 * t * t + 6 * t - 3) : 0.5 * (3 - t) * (3 - t));
        if (derivative == 1)
            return t < 1 ? t : (t < 2 ? -2 * t + 3 : t - 3);
        if (derivative == 2)
            return t < 1 ? 1.0 : (t < 2 ? -2.0 : 1.0);
        return 0;
    default:
        return 0;
    }
}

// First knot of function index, in cells of its depth.
int first_knot(int degree, int index)
{
    return index - (degree + 1) / 2;
}

int reflect_low(int degree, int index)
{
    return degree == 1 ? -index : -index - 1;
}
int reflect_high(int degree, int depth, int index)
{
    const int m = 1 << depth;
    return degree == 1 ? 2 * m - index : 2 * m - index - 1;
}

// Free functions (with signs) that make up a function of a bounded space.
int components(int degree, unsigned boundary, int depth, int index, int* free_index, double* sign)
{
    free_index[0] = index;
    sign[0] = 1;
    if (boundary == BOUNDARY_FREE)
        return 1;
    int n = 1;
    const double s = boundary == BOUNDARY_NEUMANN ? 1.0 : -1.0;
    for (int r : { reflect_low(degree, index), reflect_high(degree, depth, index) }) {
        bool seen = false;
        for (int k = 0; k < n; ++k)
            seen = seen || free_index[k] == r;
        if (!seen) {
            free_index[n] = r;
            sign[n] = s;
            ++n;
        }
    }
    return n;
}

} // namespace

void BSpline1D::index_range(int degree, unsigned boundary, int depth, int& begin, int& end)
{
    const int m = 1 << depth;
    begin = 0;
    end = m;
    if (degree == 1) {
        end = m + 1;
        if (boundary == BOUNDARY_DIRICHLET) {
            begin = 1;
            end = m;
        }
    } else if (degree == 2 && boundary == BOUNDARY_FREE) {
        begin = -1;
        end = m + 1;
    }
}

double BSpline1D::evaluate_free(int degree, int depth, int index, int derivative, double x)
{
    const double res = static_cast<double>(1 << depth);
    const double v = cardinal(degree, derivative, x * res - first_knot(degree, index));
    return derivative == 0 ? v : (derivative == 1 ? v * res : v * res * res);
}

double BSpline1D::evaluate(int degree, unsigned boundary, int depth, int index, int derivative, double x)
{
    if (boundary != BOUNDARY_FREE && (x < 0 || x > 1))
        return 0;
    int idx[3];
    double sign[3];
    const int n = components(degree, boundary, depth, index, idx, sign);
    double v = 0;
    for (int k = 0; k < n; ++k)
        v += sign[k] * evaluate_free(degree, depth, idx[k], derivative, x);
    return v;
}

double BSpline1D::integral(int degree1, unsigned boundary1, int depth1, int index1, int derivative1,
    int degree2, unsigned boundary2, int depth2, int index2, int derivative2)
{
    // Both factors are polynomial on the cells of the finer depth: three Gauss points per cell are
    // exact for the products used (degree at most 4).
    const int depth = std::max(depth1, depth2);
    const double res = static_cast<double>(1 << depth);
    const bool bounded = boundary1 != BOUNDARY_FREE || boundary2 != BOUNDARY_FREE;
    auto support = [&](int degree, unsigned boundary, int d, int index, double& lo, double& hi) {
        int idx[3];
        double sign[3];
        const int n = components(degree, boundary, d, index, idx, sign);
        lo = 1e30;
        hi = -1e30;
        const double h = 1.0 / (1 << d);
        for (int k = 0; k < n; ++k) {
            lo = std::min(lo, first_knot(degree, idx[k]) * h);
            hi = std::max(hi, (first_knot(degree, idx[k]) + degree + 1) * h);
        }
    };
    double lo1, hi1, lo2, hi2;
    support(degree1, boundary1, depth1, index1, lo1, hi1);
    support(degree2, boundary2, depth2, index2, lo2, hi2);
    double lo = std::max(lo1, lo2), hi = std::min(hi1, hi2);
    if (bounded) {
        lo = std::max(lo, 0.0);
        hi = std::min(hi, 1.0);
    }
    if (hi <= lo)
        return 0;
    static const double gx[3] = { -std::sqrt(0.6), 0.0, std::sqrt(0.6) };
    static const double gw[3] = { 5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0 };
    const long c0 = std::lround(lo * res), c1 = std::lround(hi * res);
    double sum = 0;
    for (long c = c0; c < c1; ++c) {
        for (int q = 0; q < 3; ++q) {
            const double x = (c + 0.5 + 0.5 * gx[q]) / res;
            sum += gw[q] * evaluate(degree1, boundary1, depth1, index1, derivative1, x)
                * evaluate(degree2, boundary2, depth2, index2, derivative2, x);
        }
    }
    return sum * 0.5 / res;
}

int BSpline1D::refine(int degree, unsigned boundary, int depth, int index, int* fine_index, double* weight)
{
    static const double mask0[2] = { 1, 1 }, mask1[3] = { 0.5, 1, 0.5 },
                        mask2[4] = { 0.25, 0.75, 0.75, 0.25 };
    const double* mask = degree == 0 ? mask0 : (degree == 1 ? mask1 : mask2);
    const int size = degree + 2;
    const int start = degree == 0 ? 0 : -1; // first child is 2i + start
    int idx[3];
    double sign[3];
    const int n = components(degree, boundary, depth, index, idx, sign);
    int begin, end;
    index_range(degree, boundary, depth + 1, begin, end);
    const bool bounded = boundary != BOUNDARY_FREE;
    int count = 0;
    for (int c = 0; c < n; ++c) {
        for (int k = 0; k < size; ++k) {
            const int f = 2 * idx[c] + start + k;
            // A bounded function is symmetric under the reflections, so its coefficient on a fine
            // function of the space is the coefficient of that fine function's own free part.
            if (bounded && (f < begin || f >= end))
                continue;
            int slot = 0;
            while (slot < count && fine_index[slot] != f)
                ++slot;
            if (slot == count) {
                fine_index[count] = f;
                weight[count++] = 0;
            }
            weight[slot] += sign[c] * mask[k];
        }
    }
    // Drop cancelled entries.
    int kept = 0;
    for (int k = 0; k < count; ++k) {
        if (std::abs(weight[k]) > 1e-15) {
            fine_index[kept] = fine_index[k];
            weight[kept++] = weight[k];
        }
    }
    return kept;
}

void hat_ring_range(unsigned boundary, int depth, int& begin, int& end)
{
    BSpline1D::index_range(1, boundary, depth, begin, end);
    if (boundary == BOUNDARY_FREE) {
        --begin;
        ++end;
    }
}

void quad_ring_range(unsigned boundary, int depth, int& begin, int& end)
{
    BSpline1D::index_range(2, boundary, depth, begin, end);
    if (boundary == BOUNDARY_FREE) {
        --begin;
        ++end;
    }
}

const DepthTables& DepthTables::get(int depth, unsigned hat_boundary, unsigned quad_boundary)
{
    static std::mutex mutex;
    static std::map<std::tuple<int, unsigned, unsigned>, std::unique_ptr<DepthTables>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[{ depth, hat_boundary, quad_boundary }];
    if (slot)
        return *slot;
    auto t = std::make_unique<DepthTables>();
    t->depth = depth;
    t->resolution = 1 << depth;
    const int size = t->resolution + 2 * pad + 2;
    t->hat_mass.assign(size, {});
    t->hat_stiffness.assign(size, {});
    t->hat_quad.assign(size, {});
    t->hat_children.assign(size, {});
    t->quad_children.assign(size, {});
    t->hat_parents.assign(size, {});
    t->quad_parents.assign(size, {});
    int hb, he, qb, qe;
    hat_ring_range(hat_boundary, depth, hb, he);
    quad_ring_range(quad_boundary, depth, qb, qe);
    // Each function's entries are its own: the integrals of a depth's functions run in parallel.
    parallel_for(0, static_cast<std::size_t>(std::max(0, he - hb)), [&](unsigned, std::size_t f) {
        const int i = hb + static_cast<int>(f);
        for (int dj = -1; dj <= 1; ++dj) {
            const int j = i + dj;
            if (j < hb || j >= he)
                continue;
            t->hat_mass[i + pad][dj + 1]
                = BSpline1D::integral(1, hat_boundary, depth, i, 0, 1, hat_boundary, depth, j, 0);
            t->hat_stiffness[i + pad][dj + 1]
                = BSpline1D::integral(1, hat_boundary, depth, i, 1, 1, hat_boundary, depth, j, 1);
        }
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int m = 0; m < 4; ++m) {
                    const int n = i - 2 + m;
                    if (n < qb || n >= qe)
                        continue;
                    t->hat_quad[i + pad][a * 2 + b][m]
                        = BSpline1D::integral(1, hat_boundary, depth, i, a, 2, quad_boundary, depth, n, b);
                }
        auto& c = t->hat_children[i + pad];
        int idx[8];
        double w[8];
        const int n = BSpline1D::refine(1, hat_boundary, depth, i, idx, w);
        for (int k = 0; k < n && c.count < 4; ++k) {
            c.index[c.count] = idx[k];
            c.weight[c.count++] = w[k];
        }
    }, 16);
    for (int i = qb; i < qe; ++i) {
        auto& c = t->quad_children[i + pad];
        int idx[8];
        double w[8];
        const int n = BSpline1D::refine(2, quad_boundary, depth, i, idx, w);
        for (int k = 0; k < n && c.count < 4; ++k) {
            c.index[c.count] = idx[k];
            c.weight[c.count++] = w[k];
        }
    }
    if (depth > 0) {
        const int coarse = depth - 1;
        int cb, ce, fb, fe;
        hat_ring_range(hat_boundary, coarse, cb, ce);
        hat_ring_range(hat_boundary, depth, fb, fe);
        for (int j = cb; j < ce; ++j) {
            int idx[8];
            double w[8];
            const int n = BSpline1D::refine(1, hat_boundary, coarse, j, idx, w);
            for (int k = 0; k < n; ++k) {
                if (idx[k] < fb || idx[k] >= fe)
                    continue;
                auto& p = t->hat_parents[idx[k] + pad];
                if (p.count < 4) {
                    p.index[p.count] = j;
                    p.weight[p.count++] = w[k];
                }
            }
        }
        quad_ring_range(quad_boundary, coarse, cb, ce);
        quad_ring_range(quad_boundary, depth, fb, fe);
        for (int j = cb; j < ce; ++j) {
            int idx[8];
            double w[8];
            const int n = BSpline1D::refine(2, quad_boundary, coarse, j, idx, w);
            for (int k = 0; k < n; ++k) {
                if (idx[k] < fb || idx[k] >= fe)
                    continue;
                auto& p = t->quad_parents[idx[k] + pad];
                if (p.count < 4) {
                    p.index[p.count] = j;
                    p.weight[p.count++] = w[k];
                }
            }
        }
    }
    slot = std::move(t);
    return *slot;
}

} // namespace poisson::detail
