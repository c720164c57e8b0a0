#pragma once

#include <zk_math/zk_math_export.h>

#include <zk_utils/release_assert.hpp>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

class QDomDocument;
class QDomElement;

namespace zk::math {

// State of one RANSAC estimation and the estimation loop over any random-access range.
class ZK_MATH_EXPORT ransac
{
public:
    struct ZK_MATH_EXPORT parameters_t
    {
        double threshold = 0.025; // inlier distance, metres
        std::uint32_t max_points_for_fitting = 2500;
        std::uint32_t min_iterations = 10000;
        std::uint32_t max_iterations = 50000;
        std::uint32_t max_data_fit_trials = 200;
        double p = 0.9999999;

        // An unattached "RANSACInputParameters" element of doc.
        QDomElement write_node(QDomDocument& doc) const;
        // Reads the six attributes; an absent or unreadable count gives 0, a threshold that is not
        // positive or a probability outside (0, 1) the default, with a warning. The tag name is not
        // checked.
        void parse_node(const QDomElement& element);
        std::string to_string() const;
    };

    // Result of run().
    enum : int {
        finished = 0, // confidence reached, or every element an inlier
        stopped_at_max_iterations = 1,
        failed = 2, // fewer elements than the sample size, or no usable sample within the trials
    };

    std::vector<std::uint8_t> best_inliers;
    std::uint64_t best_inlier_count = 0;
    std::uint32_t N = 1;
    std::uint32_t iterations = 0;

    // indices becomes 0 … n−1 for its size n; the state is reset for n elements.
    void init_variables(std::vector<std::uint64_t>& indices);
    // Iterations needed for probability p (log_one_minus_p = ln(1 − p)) of one outlier-free sample;
    // saturates at the largest 32-bit count.
    void compute_N(
        std::uint64_t inliers, std::uint64_t total, double log_one_minus_p, std::uint32_t sample_size);

    // Validating form: estimator(sample, model) fills the model and returns whether it could.
    template<class It, class Estimator, class Residual, class Model>
    int run(It first, It last, Estimator&& estimator, Residual&& residual, Model& model,
        std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
        std::uint32_t max_data_fit_trials, std::uint32_t max_iterations);

    // Degeneracy form: degenerate(sample) rejects a sample, estimator(sample) returns its model.
    template<class It, class Estimator, class Residual, class Degenerate, class Model>
    int run(It first, It last, Estimator&& estimator, Residual&& residual, Degenerate&& degenerate,
        Model& model, std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
        std::uint32_t max_data_fit_trials, std::uint32_t max_iterations);

    template<class It>
    static void check_parameters(double p, double t, std::uint32_t min_samples, It begin, It end)
    {
        ZK_RELEASE_ASSERT(p > 0 && p < 1, zk::utils::assertion_kind::precondition);
        ZK_RELEASE_ASSERT(t > 0, zk::utils::assertion_kind::precondition);
        ZK_RELEASE_ASSERT(min_samples > 0, zk::utils::assertion_kind::precondition);
        ZK_RELEASE_ASSERT(end > begin, zk::utils::assertion_kind::precondition);
    }

    // Flags residual ≤ t (a NaN residual is no inlier) per element in input order; returns their number.
    template<class It, class Residual, class Model>
    static std::uint64_t compute_inliers(It first, It last, Residual&& residual, const Model& model, double t,
        std::vector<std::uint8_t>& inliers);

    // Appends, in input order, the elements flagged in best_inliers.
    template<class It, class Point> void fill_best_fit(It first, It last, std::vector<Point>& best_fit) const;

private:
    template<class It, class DrawModel, class Residual, class Model>
    int run_loop(It first, It last, DrawModel&& draw_model, Residual&& residual, Model& model,
        std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
        std::uint32_t max_data_fit_trials, std::uint32_t max_iterations);
};

struct ZK_MATH_EXPORT ransac_report
{
    ransac::parameters_t parameters;
    std::uint64_t num_samples = 0;
    std::uint64_t subsampling_used = 1;
    double inliers_percentage = 0.0;
    std::int32_t ransac_iterations_needed = 0;
    double fitting_error = 0.0;

    // An unattached "RANSACReport" element holding the parameters as its only child.
    QDomElement write_node(QDomDocument& doc) const;
    // The last "RANSACInputParameters" child (if any) gives the parameters (as their parse_node reads
    // them); absent attributes of the report give 0.
    void parse_node(const QDomElement& element);

    // Fills the inlier percentage of the visited points, the iterations and the mean inlier residual.
    template<class Residual, class Point, class Model>
    void compute_report_results(
        const ransac& r, Residual&& residual, const std::vector<Point>& best_fit, const Model& model);
};

// Draws samples without replacement from a pool of indices.
class ZK_MATH_EXPORT optimal_ransac
{
public:
    // A Mersenne twister with the given seed feeding a uniform distribution over [0, 32767].
    explicit optimal_ransac(std::uint32_t seed);
    ~optimal_ransac();
    optimal_ransac(const optimal_ransac&) = delete;
    optimal_ransac& operator=(const optimal_ransac&) = delete;

    // k values of the pool without replacement; the pool's last k positions are consumed. k ≤ pool size.
    std::vector<std::uint64_t> random_sample(std::vector<std::uint64_t>& pool, std::uint64_t k);
    std::vector<std::uint64_t> random_sample(const std::vector<std::uint64_t>& pool, std::uint64_t k);
    // k of the indices 0 … n−1.
    std::vector<std::uint64_t> random_sample(std::uint64_t n, std::uint64_t k);

    void clear_random_generator();

private:
    std::mt19937* generator = nullptr;
    std::uniform_int_distribution<std::uint64_t>* distribution = nullptr;
    std::vector<std::uint64_t> indices;
};

// ---------------------------------------------------------------------------------------------------------

template<class It, class Residual, class Model>
std::uint64_t ransac::compute_inliers(
    It first, It last, Residual&& residual, const Model& model, double t, std::vector<std::uint8_t>& inliers)
{
    const auto n = static_cast<std::size_t>(last - first);
    std::uint64_t count = 0;
    auto inliers_it = inliers.begin();
    // Indexing instead of incrementing: a subsampling iterator must not step past the last visited element.
    for (std::size_t i = 0; i < n; ++i, ++inliers_it) {
        ZK_RELEASE_ASSERT(inliers_it < inliers.end(), zk::utils::assertion_kind::precondition);
        const double r = static_cast<double>(residual(first[static_cast<std::ptrdiff_t>(i)], model));
        const bool inlier = r <= t;
        *inliers_it = inlier ? 1 : 0;
        count += inlier ? 1 : 0;
    }
    return count;
}

template<class It, class Point>
void ransac::fill_best_fit(It first, It last, std::vector<Point>& best_fit) const
{
    ZK_RELEASE_ASSERT(best_fit.size() == 0, zk::utils::assertion_kind::precondition);
    const auto n = std::min(static_cast<std::size_t>(last - first), best_inliers.size());
    best_fit.reserve(best_inlier_count);
    for (std::size_t i = 0; i < n; ++i)
        if (best_inliers[i])
            best_fit.push_back(first[static_cast<std::ptrdiff_t>(i)]);
}

template<class It, class DrawModel, class Residual, class Model>
int ransac::run_loop(It first, It last, DrawModel&& draw_model, Residual&& residual, Model& model,
    std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
    std::uint32_t max_data_fit_trials, std::uint32_t max_iterations)
{
    check_parameters(p, t, min_samples, first, last);
    const auto n = static_cast<std::uint64_t>(last - first);
    if (n < min_samples)
        return failed;

    std::vector<std::uint64_t> indices(n);
    init_variables(indices);
    std::vector<std::uint8_t> inliers(n, 0);
    const double log_one_minus_p = std::log(1.0 - p);
    std::mt19937 twister(std::random_device {}());
    std::vector<It> sample(min_samples);
    Model working;

    while (true) {
        if (iterations >= min_iterations && iterations >= N)
            return finished;
        working = Model {};

        std::uint32_t trials = 0;
        while (true) {
            // Only the first min_samples positions are used, so shuffling those (partial Fisher–Yates)
            // draws the same uniform subsets as a full shuffle, in O(min_samples).
            for (std::uint32_t j = 0; j < min_samples; ++j) {
                std::uniform_int_distribution<std::uint64_t> pick(j, n - 1);
                std::swap(indices[j], indices[pick(twister)]);
                sample[j] = first + static_cast<std::ptrdiff_t>(indices[j]);
            }
            const bool usable = draw_model(sample, working);
            if (++trials > max_data_fit_trials)
                return failed;
            if (usable)
                break;
        }

        const std::uint64_t k = compute_inliers(first, last, residual, working, t, inliers);
        if (k > best_inlier_count) {
            best_inlier_count = k;
            model = working;
            best_inliers = inliers;
            if (k == n)
                return finished;
            if (iterations >= min_iterations)
                compute_N(k, n, log_one_minus_p, min_samples);
        }
        if (++iterations > max_iterations)
            return stopped_at_max_iterations;
    }
}

template<class It, class Estimator, class Residual, class Model>
int ransac::run(It first, It last, Estimator&& estimator, Residual&& residual, Model& model,
    std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
    std::uint32_t max_data_fit_trials, std::uint32_t max_iterations)
{
    return run_loop(
        first, last,
        [&](const std::vector<It>& sample, Model& working) { return estimator(sample, working); }, residual,
        model, min_samples, t, p, min_iterations, max_data_fit_trials, max_iterations);
}

template<class It, class Estimator, class Residual, class Degenerate, class Model>
int ransac::run(It first, It last, Estimator&& estimator, Residual&& residual, Degenerate&& degenerate,
    Model& model, std::uint32_t min_samples, double t, double p, std::uint32_t min_iterations,
    std::uint32_t max_data_fit_trials, std::uint32_t max_iterations)
{
    return run_loop(
        first, last,
        [&](const std::vector<It>& sample, Model& working) {
            if (degenerate(sample))
                return false;
            working = estimator(sample);
            return true;
        },
        residual, model, min_samples, t, p, min_iterations, max_data_fit_trials, max_iterations);
}

template<class Residual, class Point, class Model>
void ransac_report::compute_report_results(
    const ransac& r, Residual&& residual, const std::vector<Point>& best_fit, const Model& model)
{
    ZK_RELEASE_ASSERT(best_fit.size() != 0, zk::utils::assertion_kind::precondition);
    const double visited
        = std::round(static_cast<double>(num_samples) / static_cast<double>(subsampling_used));
    inliers_percentage = static_cast<double>(best_fit.size()) * 100.0 / visited;
    ransac_iterations_needed = static_cast<std::int32_t>(r.iterations);
    double sum = 0.0;
    for (const auto& point : best_fit)
        sum += static_cast<double>(residual(point, model));
    fitting_error = sum / static_cast<double>(best_fit.size());
}

} // namespace zk::math
