#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <cstdint>
#include <random>
#include <vector>

namespace zk::deprecated {

// Anything the RANSAC driver can fit to a subset of its elements.
template<class Element> class ModelFitter
{
public:
    virtual ~ModelFitter() = default;
    // Fits to the elements whose bit is set; null means all of them.
    virtual void fit(const std::vector<bool>* mask) = 0;
    // The element's error under the model fitted last.
    virtual double fit_error(const Element& element) const = 0;
    virtual const std::vector<Element>& data() const = 0;
};

// Robust fitting: random samples are fitted, their consensus refitted, and the trial whose refitted
// consensus has the lowest mean inlier error is kept. The samples come from a seedable engine, so a
// run can be repeated.
class ZK_WIDGETS_EXPORT ModelFitterRansac
{
public:
    explicit ModelFitterRansac(ModelFitter<zk::vision::projection_pair>* fitter);
    ModelFitterRansac(ModelFitter<zk::vision::projection_pair>* fitter, std::uint32_t seed);

    void run(int sampleSize, int iterations, double threshold, unsigned minConsensus);

    const std::vector<bool>& bestMask() const { return m_bestMask; }
    int bestInliers() const { return m_bestInliers; }
    double bestMeanError() const { return m_bestMeanError; }

private:
    std::vector<bool> m_sampleMask;
    std::vector<bool> m_consensusMask;
    std::vector<bool> m_bestMask;
    int m_bestInliers = 0;
    double m_bestMeanError = 0.0;
    ModelFitter<zk::vision::projection_pair>* m_fitter = nullptr;
    std::mt19937 m_engine;
};

} // namespace zk::deprecated

namespace zk::vision {

// Fits intrinsic and extrinsic parameters of the calibration to the selected pairs of its own list.
class ZK_WIDGETS_EXPORT full_calibration : public zk::deprecated::ModelFitter<projection_pair>
{
public:
    explicit full_calibration(camera_calibration* calibration);
    void fit(const std::vector<bool>* mask) override;
    double fit_error(const projection_pair& pair) const override;
    const std::vector<projection_pair>& data() const override;

protected:
    virtual void fit_pairs(const std::vector<projection_pair>& pairs);
    camera_calibration* m_calibration;
};

// Fits only the camera pose, the calibration's intrinsic parameters held fixed.
class ZK_WIDGETS_EXPORT external_calibration : public full_calibration
{
public:
    using full_calibration::full_calibration;

protected:
    void fit_pairs(const std::vector<projection_pair>& pairs) override;
};

} // namespace zk::vision
