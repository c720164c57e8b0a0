/*
 * Fits a model to noisy elements by repeated random sampling, and adapts camera calibration to
 * that scheme. The driver reaches the model only through fit, fit_error and data, and selects
 * elements with bit masks indexed like the list from data(). The calibration adapters turn a mask
 * into a list of pairs and hand it to fit_pairs, the one step that the pose-only variant replaces.
 */
#include "ModelFitterRansac.h"

#include <cmath>
#include <limits>

namespace zk::deprecated {

ModelFitterRansac::ModelFitterRansac(ModelFitter<zk::vision::projection_pair>* fitter)
    : ModelFitterRansac(fitter, std::random_device {}())
{ }

ModelFitterRansac::ModelFitterRansac(ModelFitter<zk::vision::projection_pair>* fitter, std::uint32_t seed)
    : m_fitter(fitter)
    , m_engine(seed)
{ }

void ModelFitterRansac::run(int sampleSize, int iterations, double threshold, unsigned minConsensus)
{
    const auto& elements = m_fitter->data();
    const int n = static_cast<int>(elements.size());
    m_bestInliers = 0;
    m_bestMeanError = std::numeric_limits<double>::max();
    if (n == 0 || sampleSize <= 0) {
        return;
    }
    // The clamp also keeps the redraw loop below finite, since it needs at least as many elements
    // as draws.
    if (sampleSize > n) {
        sampleSize = n;
    }
    // A sample of all elements is the same in each trial, so one trial is enough, even when
    // iterations is 0 or less.
    if (sampleSize == n) {
        iterations = 1;
    } else if (iterations <= 0) {
        return;
    }
    std::uniform_int_distribution<int> index(0, n - 1);
    for (int trial = 0; trial < iterations; ++trial) {
        m_sampleMask.assign(static_cast<std::size_t>(n), false);
        for (int s = 0; s < sampleSize; ++s) {
            int i = index(m_engine);
            while (m_sampleMask[static_cast<std::size_t>(i)]) {
                i = index(m_engine);
            }
            m_sampleMask[static_cast<std::size_t>(i)] = true;
        }
        m_fitter->fit(&m_sampleMask);
        m_consensusMask = m_sampleMask;
        // Sample members count without an error check: a sample of 4 with 6 others under the
        // threshold gives 10.
        unsigned counted = 0;
        for (int j = 0; j < n; ++j) {
            if (m_consensusMask[static_cast<std::size_t>(j)]) {
                ++counted;
            } else if (m_fitter->fit_error(elements[static_cast<std::size_t>(j)]) < threshold) {
                m_consensusMask[static_cast<std::size_t>(j)] = true;
                ++counted;
            }
        }
        if (counted < minConsensus) {
            continue;
        }
        m_fitter->fit(&m_consensusMask);
        double sum = 0.0;
        int inliers = 0;
        for (const auto& element : elements) {
            const double e = m_fitter->fit_error(element);
            if (e < threshold) {
                sum += e;
                ++inliers;
            }
        }
        // Errors 0.2, 0.4 and 0.9 with a threshold of 0.5 give a mean of 0.3 over 2 inliers.
        // Without inliers, 0.0 / 0 is NaN, the comparison fails and the trial is dropped.
        const double mean = sum / inliers;
        if (mean < m_bestMeanError) {
            m_bestMask = m_consensusMask;
            m_bestMeanError = mean;
            m_bestInliers = inliers;
        }
    }
}

} // namespace zk::deprecated

namespace zk::vision {

full_calibration::full_calibration(camera_calibration* calibration)
    : m_calibration(calibration)
{ }

void full_calibration::fit(const std::vector<bool>* mask)
{
    const std::vector<projection_pair>& all = m_calibration->pairs;
    std::vector<projection_pair> chosen;
    if (!mask) {
        chosen = all;
    } else if (mask->size() != all.size()) {
        // A mask of another length leaves the calibration as it was.
        return;
    } else {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if ((*mask)[i]) {
                chosen.push_back(all[i]);
            }
        }
    }
    fit_pairs(chosen);
}

double full_calibration::fit_error(const projection_pair& pair) const
{
    return m_calibration->fit_error(pair);
}

const std::vector<projection_pair>& full_calibration::data() const
{
    return m_calibration->pairs;
}

void full_calibration::fit_pairs(const std::vector<projection_pair>& pairs)
{
    m_calibration->calibrate(pairs);
}

void external_calibration::fit_pairs(const std::vector<projection_pair>& pairs)
{
    m_calibration->calibrate_external(pairs);
}

} // namespace zk::vision
