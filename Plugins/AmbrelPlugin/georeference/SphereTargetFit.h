#pragma once

#include <zk_math/ransac.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ambrel {

// What the sphere panel of the tag georeferencing dialog asks of a fit.
struct SphereTargetFitRequest
{
    zk::math::ransac::parameters_t parameters;
    bool constrainRadius = true;
    double requiredRadius = 0.0725; // metres, used when constrainRadius
};

struct SphereTargetFit
{
    Eigen::Vector3d center = Eigen::Vector3d::Zero(); // frame of the points
    Eigen::Vector3d globalCenter = Eigen::Vector3d::Zero(); // after the camera's model-view matrix
    double radius = 0.0;
    zk::math::ransac_report report;
    std::vector<Eigen::Vector3f> inliers; // of the points the fit saw
};

enum class SphereTargetFitError {
    NotEnoughPoints, // at most 3 points
    NoSphere, // no inlier, or a radius of at most the zero tolerance
};

// Step of the subsampling for n points and a limit of m points: n / m + 1 above the limit, else 1.
std::uint32_t sphereTargetSubsamplingStep(std::size_t n, std::uint32_t maxPoints);

// Fits a sphere by RANSAC to the points (single precision, in the frame of the current camera) and turns
// its centre into global coordinates with the camera's model-view matrix, in double precision. Above the
// parameters' point limit the fit sees every step-th point, the first included; the report then names
// all the points and the step.
tl::expected<SphereTargetFit, SphereTargetFitError> fitSphereTarget(
    const std::vector<Eigen::Vector3f>& points, const SphereTargetFitRequest& request,
    const Eigen::Affine3d& cameraToGlobal = Eigen::Affine3d::Identity());

} // namespace Ambrel
