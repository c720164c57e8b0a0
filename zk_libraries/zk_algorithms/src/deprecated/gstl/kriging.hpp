#pragma once
// Kriging weights for a neighbourhood of samples in the plane, and the combiners that turn weights
// into an estimate. Simple kriging solves C w = c; ordinary kriging adds the constraint that the
// weights sum to 1; kriging with a trend makes the estimate unbiased for each trend function.
// Private to the library; exported only for its tests.
#include <zk_algorithms/zk_algorithms_export.h>

#include <functional>
#include <vector>

namespace zk::gstl {

struct location
{
    double x = 0.0;
    double y = 0.0;
};

struct sample
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Covariance between two locations.
using covariance = std::function<double(const location&, const location&)>;
using trend_function = std::function<double(const location&)>;

struct constraint_set
{
    enum kind_type { simple, ordinary, trend };
    kind_type kind = simple;
    std::vector<trend_function> functions; // kriging with a trend only

    static constraint_set simple_kriging() { return { simple, {} }; }
    static constraint_set ordinary_kriging() { return { ordinary, {} }; }
    static constraint_set kriging_with_trend(std::vector<trend_function> f) { return { trend, std::move(f) }; }
};

enum kriging_status : int {
    kriging_ok = 0,
    kriging_singular = 1,
    kriging_empty_neighbourhood = 2,
};

// Fills one weight per neighbour (in neighbourhood order) and the kriging variance. Returns
// kriging_ok, kriging_empty_neighbourhood, or kriging_singular when the system has no unique
// solution (duplicate samples, fewer samples than trend functions, a trend the samples cannot tell
// apart), which a rank-revealing factorisation finds; the weights are then left empty.
ZK_ALGORITHMS_EXPORT int kriging_weights(std::vector<double>& weights, double& variance, const location& target,
    const std::vector<sample>& neighbours, const covariance& c, const constraint_set& constraints);

// The weighted sum of the neighbours' values.
class ZK_ALGORITHMS_EXPORT Kriging_combiner_impl
{
public:
    double operator()(const std::vector<double>& weights, const std::vector<sample>& neighbours) const;
};

// The weighted sum plus the share of the mean that the weights leave: sum w z + (1 - sum w) m.
class ZK_ALGORITHMS_EXPORT SK_combiner
{
public:
    explicit SK_combiner(double mean)
        : m_mean(mean)
    { }
    double operator()(const std::vector<double>& weights, const std::vector<sample>& neighbours) const;

private:
    double m_mean;
};

} // namespace zk::gstl
