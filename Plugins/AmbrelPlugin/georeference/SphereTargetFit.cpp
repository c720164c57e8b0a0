#include "SphereTargetFit.h"

#include <zk_math/constants.hpp>
#include <zk_math/sphere_fitting.hpp>
#include <zk_math/subsampler_iterator.hpp>

namespace Ambrel {

std::uint32_t sphereTargetSubsamplingStep(std::size_t n, std::uint32_t maxPoints)
{
    if (maxPoints == 0 || n <= maxPoints)
        return 1;
    return static_cast<std::uint32_t>(n / maxPoints + 1);
}

tl::expected<SphereTargetFit, SphereTargetFitError> fitSphereTarget(
    const std::vector<Eigen::Vector3f>& points, const SphereTargetFitRequest& request,
    const Eigen::Affine3d& cameraToGlobal)
{
    if (points.size() <= 3)
        return tl::unexpected(SphereTargetFitError::NotEnoughPoints);

    const auto& params = request.parameters;
    const std::uint32_t step = sphereTargetSubsamplingStep(points.size(), params.max_points_for_fitting);

    SphereTargetFit result;
    result.report.parameters = params;
    result.report.num_samples = points.size();
    result.report.subsampling_used = step;

    const auto fit = [&](auto first, auto last) {
        if (request.constrainRadius)
            return zk::math::fitting::fit_fixed_radius_sphere_to_points_ransac(
                first, last, request.requiredRadius, result.inliers, result.report, params);
        return zk::math::fitting::fit_sphere_to_points_ransac(
            first, last, result.inliers, result.report, params);
    };
    zk::math::fitting::sphere sphere;
    if (step > 1) {
        const zk::math::subsampler_iterator first(points.begin(), step);
        const zk::math::subsampler_iterator last(points.end(), step);
        sphere = fit(first, last);
    } else {
        sphere = fit(points.begin(), points.end());
    }
    // The fit reports the points it was handed; the report names the whole selection and its step.
    result.report.num_samples = points.size();
    result.report.subsampling_used = step;

    // Without inliers the fit hands back its default sphere (origin, radius 1): that is no target.
    if (result.inliers.empty() || !(sphere.radius > zk::math::constants<double>::ZERO_TOLERANCE)
        || !sphere.center.allFinite())
        return tl::unexpected(SphereTargetFitError::NoSphere);

    result.center = sphere.center;
    result.radius = sphere.radius;
    result.globalCenter = cameraToGlobal * sphere.center;
    return result;
}

} // namespace Ambrel
