#pragma once

#include <zk_math/constants.hpp>
#include <zk_math/ransac.hpp>
#include <zk_math/subsampler_iterator.hpp>

#include <zk_utils/logger.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <vector>

namespace zk::math::fitting {

struct sphere
{
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    double radius = 1.0;
};

namespace detail {

// Distance of the point from the sphere's surface. Absolute: with a signed residual every point inside a
// candidate sphere would pass residual ≤ t, so a sphere swallowing clutter would win.
inline float sphere_residual(const Eigen::Vector3f& point, const sphere& s)
{
    return static_cast<float>(std::fabs((point.cast<double>() - s.center).norm() - s.radius));
}

// Least-squares sphere by fixed-point iteration on the centre (at most 500 steps); radius = mean distance,
// or the given radius when it is known. On a small cap the free radius is poorly determined and its
// iteration creeps along the view direction far longer than 500 steps; with the radius held the same
// iteration is the fixed point of the fixed-radius least squares and settles in a few steps.
inline sphere least_squares_sphere(const std::vector<Eigen::Vector3f>& points, float fixed_radius = 0.f)
{
    const float count = static_cast<float>(points.size());
    Eigen::Vector3f a = Eigen::Vector3f::Zero();
    for (const auto& p : points)
        a += p;
    a /= count;
    Eigen::Vector3f center = a;
    float radius = 0.f;
    for (int iteration = 0; iteration < 500; ++iteration) {
        float l = 0.f;
        Eigen::Vector3f d = Eigen::Vector3f::Zero();
        for (const auto& p : points) {
            const Eigen::Vector3f diff = p - center;
            const float dist = diff.norm();
            if (dist > 0.f) {
                l += dist;
                d -= diff / dist;
            }
        }
        l /= count;
        d /= count;
        radius = fixed_radius > 0.f ? fixed_radius : l;
        const Eigen::Vector3f next = a + radius * d;
        const bool converged = (next - center).squaredNorm() <= 0.f;
        center = next;
        if (converged)
            break;
    }
    return { center.cast<double>(), static_cast<double>(radius) };
}

// Three points and the radius give the sphere on the normal's side of the sample's order.
inline bool fixed_radius_sphere_from_three(const Eigen::Vector3f& p0, const Eigen::Vector3f& p1,
    const Eigen::Vector3f& p2, float radius, sphere& out)
{
    const Eigen::Vector3f u = (p1 - p0).normalized();
    const Eigen::Vector3f v = (p2 - p0).normalized();
    const Eigen::Vector3f n = u.cross(v).normalized();
    if (n.isZero(0.f))
        return false;
    const Eigen::Vector3f e2 = n.cross(u).normalized();
    // Circumcentre in the plane (u, e2) with p0 at the origin and p1 on the u axis.
    const float bx = (p1 - p0).dot(u);
    const float cx = (p2 - p0).dot(u);
    const float cy = (p2 - p0).dot(e2);
    const float x = bx * 0.5f;
    const float y = (cx * cx + cy * cy - bx * cx) / (2.f * cy);
    const Eigen::Vector3f c = p0 + x * u + y * e2;
    const float rho = (p0 - c).norm();
    if (!(radius >= rho + 0.001f))
        return false;
    const Eigen::Vector3f center = c + n * std::sqrt(radius * radius - (p0 - c).squaredNorm());
    out = { center.cast<double>(), static_cast<double>(radius) };
    return true;
}

// Intersection of the planes bisecting p1p2, p2p3 and p3p4.
inline sphere sphere_from_four(const Eigen::Vector3f& p1f, const Eigen::Vector3f& p2f,
    const Eigen::Vector3f& p3f, const Eigen::Vector3f& p4f)
{
    const Eigen::Vector3d p1 = p1f.cast<double>(), p2 = p2f.cast<double>(), p3 = p3f.cast<double>(),
                          p4 = p4f.cast<double>();
    const Eigen::Vector3d n1 = (p2 - p1).normalized(), n2 = (p3 - p2).normalized(),
                          n3 = (p4 - p3).normalized();
    const double d1 = n1.dot(0.5 * (p1 + p2)), d2 = n2.dot(0.5 * (p2 + p3)), d3 = n3.dot(0.5 * (p3 + p4));
    const Eigen::Vector3d line = n1.cross(n2);
    const double det = n3.dot(line);
    const Eigen::Vector3d center = (d1 * n2.cross(n3) + d2 * n3.cross(n1) + d3 * line) / det;
    return { center, (center - p1).norm() };
}

// The report of a fit that found inliers.
template<class Ransac>
void fill_sphere_report(ransac_report& report, const Ransac& r, const ransac::parameters_t& params,
    std::uint64_t n, std::uint32_t s, const std::vector<Eigen::Vector3f>& best_fit, const sphere& fitted)
{
    report.parameters = params;
    report.num_samples = n;
    report.subsampling_used = s;
    report.compute_report_results(r, sphere_residual, best_fit, fitted);
}

inline bool sphere_parameters_usable(const ransac::parameters_t& params)
{
    return params.p > 0 && params.p < 1 && params.threshold > 0 && params.max_points_for_fitting > 0;
}

// Runs fit(first, last, n, s) on the n points (s = 1), or on every s-th point above the limit; best_fit,
// which receives the inliers, must be empty.
template<class It, class Fit>
sphere fit_with_subsampling(It first, It last, const ransac::parameters_t& params,
    const std::vector<Eigen::Vector3f>& best_fit, Fit&& fit)
{
    ZK_RELEASE_ASSERT(best_fit.size() == 0, zk::utils::assertion_kind::precondition);
    // Parameters read from a partial file hold zeros: refuse them instead of ending the process.
    if (!sphere_parameters_usable(params)) {
        zk::utils::logging::logger::instance().log(__FILE__, __LINE__, zk::utils::logging::log_level::warning,
            "sphere fit refused: RANSAC parameters out of range");
        return {};
    }
    const auto n = static_cast<std::uint64_t>(last - first);
    if (n == 0)
        return {}; // the loop's precondition; no points simply give no sphere
    const std::uint64_t limit = params.max_points_for_fitting;
    if (n > limit) {
        const auto s = static_cast<std::uint32_t>(n / limit + 1);
        const subsampler_iterator<It> sub_first(first, s);
        const subsampler_iterator<It> sub_last(last, s);
        return fit(sub_first, sub_last, n, s);
    }
    return fit(first, last, n, std::uint32_t { 1 });
}

} // namespace detail

// RANSAC sphere of the given radius through samples of three points, centre refined by least squares on the
// inliers, which go to best_fit (empty on entry). Without inliers: the default sphere, report untouched.
template<class It>
sphere fit_fixed_radius_sphere_to_points_ransac(It first, It last, double radius,
    std::vector<Eigen::Vector3f>& best_fit, ransac_report& report, const ransac::parameters_t& params)
{
    return detail::fit_with_subsampling(
        first, last, params, best_fit, [&](auto f, auto l, std::uint64_t n, std::uint32_t s) {
            using iter = decltype(f);
            ransac r;
            sphere model;
            const float r_f = static_cast<float>(radius);
            r.run(
                f, l,
                [r_f](const std::vector<iter>& sample, sphere& out) {
                    return detail::fixed_radius_sphere_from_three(
                        *sample[0], *sample[1], *sample[2], r_f, out);
                },
                detail::sphere_residual, model, 3, params.threshold, params.p, params.min_iterations,
                params.max_data_fit_trials, params.max_iterations);
            r.fill_best_fit(f, l, best_fit);
            if (best_fit.empty())
                return sphere {};
            sphere refined = detail::least_squares_sphere(best_fit, r_f);
            refined.radius = radius;
            detail::fill_sphere_report(report, r, params, n, s, best_fit, refined);
            return refined;
        });
}

// RANSAC sphere through samples of four points, then the least-squares sphere of the inliers (to best_fit,
// empty on entry). Without inliers: the default sphere, report untouched.
template<class It>
sphere fit_sphere_to_points_ransac(It first, It last, std::vector<Eigen::Vector3f>& best_fit,
    ransac_report& report, const ransac::parameters_t& params)
{
    return detail::fit_with_subsampling(
        first, last, params, best_fit, [&](auto f, auto l, std::uint64_t n, std::uint32_t s) {
            using iter = decltype(f);
            ransac r;
            sphere model;
            r.run(
                f, l,
                [](const std::vector<iter>& sample) {
                    return detail::sphere_from_four(*sample[0], *sample[1], *sample[2], *sample[3]);
                },
                detail::sphere_residual,
                [](const std::vector<iter>& sample) {
                    const Eigen::Vector3f& p1 = *sample[0];
                    const Eigen::Vector3f m = (*sample[1] - p1).cross(*sample[2] - p1);
                    return m.dot(*sample[3] - p1) <= constf::ZERO_TOLERANCE;
                },
                model, 4, params.threshold, params.p, params.min_iterations, params.max_data_fit_trials,
                params.max_iterations);
            r.fill_best_fit(f, l, best_fit);
            if (best_fit.empty())
                return sphere {};
            const sphere fitted = detail::least_squares_sphere(best_fit);
            detail::fill_sphere_report(report, r, params, n, s, best_fit, fitted);
            return fitted;
        });
}

} // namespace zk::math::fitting
