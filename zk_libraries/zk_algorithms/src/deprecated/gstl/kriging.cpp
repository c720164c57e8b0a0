/*
 * Sets up and solves the linear system behind a kriging estimate at one target, then turns the
 * solution into a value. The weights come out in neighbour order, so a combiner must be given the
 * same neighbours in the same order, as it pairs the two by index. The status has to be checked
 * before the variance is read, because a failed solve leaves it unwritten.
 */
#include "deprecated/gstl/kriging.hpp"

#include <Eigen/Core>
#include <Eigen/QR>

#include <cstddef>

namespace zk::gstl {

int kriging_weights(std::vector<double>& weights, double& variance, const location& target,
    const std::vector<sample>& neighbours, const covariance& c, const constraint_set& constraints)
{
    // Cleared before the early returns, so a reused vector cannot carry old weights past a
    // failure.
    weights.clear();
    const Eigen::Index n = Eigen::Index(neighbours.size());
    if (n == 0)
        return kriging_empty_neighbourhood;
    const Eigen::Index m = constraints.kind == constraint_set::simple ? 0
        : constraints.kind == constraint_set::ordinary                 ? 1
                                                                       : Eigen::Index(constraints.functions.size());
    const Eigen::Index size = n + m;
    // Covariances fill the top left n by n block and constraints border it, with zeros left in the
    // corner. Two samples under ordinary kriging give the rows (c00, c01, 1), (c01, c11, 1), (1,
    // 1, 0).
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(size, size);
    Eigen::VectorXd b(size);
    const auto at = [&](Eigen::Index i) { return location { neighbours[std::size_t(i)].x, neighbours[std::size_t(i)].y }; };
    for (Eigen::Index i = 0; i < n; ++i) {
        const location li = at(i);
        // Only j >= i is evaluated and then mirrored, so c must be symmetric in its arguments.
        for (Eigen::Index j = i; j < n; ++j)
            A(i, j) = A(j, i) = c(li, at(j));
        b(i) = c(li, target);
    }
    for (Eigen::Index k = 0; k < m; ++k) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double f = constraints.kind == constraint_set::ordinary ? 1.0 : constraints.functions[std::size_t(k)](at(i));
            A(i, n + k) = A(n + k, i) = f;
        }
        b(n + k) = constraints.kind == constraint_set::ordinary ? 1.0 : constraints.functions[std::size_t(k)](target);
    }
    // Column pivoting reveals the rank: two samples at one place, or a trend the samples cannot
    // separate, make it deficient, and such a system has no unique set of weights. The threshold is
    // relative to the largest pivot, so the test follows the system's own scale.
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
    qr.setThreshold(1e-12);
    if (qr.rank() < size)
        return kriging_singular;
    const Eigen::VectorXd x = qr.solve(b);
    if (!x.allFinite())
        return kriging_singular;
    weights.assign(x.data(), x.data() + n);
    // The dot product includes the constraint multipliers that follow the weights in x. With one
    // sample, ordinary kriging, c = 1 at zero distance and 0.5 to the target, x = (1, -0.5), b =
    // (0.5, 1) and the variance is 1 - 0 = 1.
    variance = c(target, target) - x.dot(b);
    return kriging_ok;
}

double Kriging_combiner_impl::operator()(const std::vector<double>& weights, const std::vector<sample>& neighbours) const
{
    double sum = 0.0;
    for (std::size_t i = 0; i < weights.size() && i < neighbours.size(); ++i)
        sum += weights[i] * neighbours[i].z;
    return sum;
}

// Weights 0.5 and 0.2 on values 10 and 20 with mean 5 give 9 + 0.3 * 5 = 10.5.
double SK_combiner::operator()(const std::vector<double>& weights, const std::vector<sample>& neighbours) const
{
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        total += weights[i];
        if (i < neighbours.size())
            sum += weights[i] * neighbours[i].z;
    }
    return sum + (1.0 - total) * m_mean;
}

} // namespace zk::gstl
