/*
 * Computes eigenvalues and eigenvectors of a symmetric matrix by cyclic Jacobi rotations, sweeping
 * over the elements above the diagonal until their sum is exactly zero. The input is row-major;
 * only its diagonal and upper triangle are read, and the upper triangle is overwritten. Eigenvalue
 * i belongs to column i of the eigenvector matrix, and the values are not sorted.
 */
#include <zk_math/jacobi.hpp>

#include <cmath>
#include <stdexcept>

namespace {

inline void jacobi_rotate(double& e, double& f, double s, double tau)
{
    // Both old values are needed for both results. With tau = s / (1 + c) this equals c·g - s·h
    // and s·g + c·h, written as small corrections to limit rounding error.
    const double g = e;
    const double h = f;
    e = g - s * (h + g * tau);
    f = h + s * (g - h * tau);
}

} // namespace

zk::math::jacobi_result zk::math::jacobi(std::vector<double>& a, int n)
{
    const auto at = [&a, n](int r, int c) -> double& { return a[static_cast<std::size_t>(r * n + c)]; };

    jacobi_result res;
    res.eigenvectors.assign(static_cast<std::size_t>(n * n), 0.0);
    auto& v = res.eigenvectors;
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i * n + i)] = 1.0;
    res.eigenvalues.resize(static_cast<std::size_t>(n));
    auto& d = res.eigenvalues;
    std::vector<double> b(static_cast<std::size_t>(n));
    std::vector<double> z(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        b[i] = d[i] = at(i, i);

    for (int sweep = 1; sweep <= 100; ++sweep) {
        double sm = 0.0;
        for (int p = 0; p < n - 1; ++p)
            for (int q = p + 1; q < n; ++q)
                sm += std::fabs(at(p, q));
        if (sm == 0.0)
            return res;

        // The first three sweeps rotate only the larger elements: n = 3 and sm = 9 give a
        // threshold of 0.2.
        const double tresh = sweep < 4 ? 0.2 * sm / (n * n) : 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double g = 100.0 * std::fabs(at(p, q));
                // If adding g leaves both diagonal values unchanged in floating point, the element
                // is negligible and is zeroed without a rotation.
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p])
                    && std::fabs(d[q]) + g == std::fabs(d[q])) {
                    at(p, q) = 0.0;
                } else if (std::fabs(at(p, q)) > tresh) {
                    double h = d[q] - d[p];
                    double t;
                    if (std::fabs(h) + g == std::fabs(h)) {
                        // For a tiny element t is close to 1 / (2·theta), and this form avoids
                        // squaring a huge theta.
                        t = at(p, q) / h;
                    } else {
                        const double theta = 0.5 * h / at(p, q);
                        t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0)
                            t = -t;
                    }
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    const double tau = s / (1.0 + c);
                    // For the matrix with 2 on the diagonal and 1 beside it, theta is 0 and t is
                    // 1, so h is 1 and the diagonal becomes 1 and 3, the eigenvalues.
                    h = t * at(p, q);
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    at(p, q) = 0.0;
                    // Three loops, because the index order changes as j passes p and q; this way
                    // each access stays in the upper triangle.
                    for (int j = 0; j < p; ++j)
                        jacobi_rotate(at(j, p), at(j, q), s, tau);
                    for (int j = p + 1; j < q; ++j)
                        jacobi_rotate(at(p, j), at(j, q), s, tau);
                    for (int j = q + 1; j < n; ++j)
                        jacobi_rotate(at(p, j), at(q, j), s, tau);
                    for (int j = 0; j < n; ++j)
                        jacobi_rotate(v[static_cast<std::size_t>(j * n + p)],
                            v[static_cast<std::size_t>(j * n + q)], s, tau);
                    ++res.rotations;
                }
            }
        }
        for (int i = 0; i < n; ++i) {
            // Rebuilding d from the summed changes of a whole sweep keeps rounding errors from
            // piling up over the rotations.
            b[i] += z[i];
            d[i] = b[i];
            z[i] = 0.0;
        }
    }
    // A NaN above the diagonal ends here too, since the sum then never equals zero.
    throw std::runtime_error("Too many iterations in routine jacobi");
}
