#pragma once
// What the name matching, the automatic searches and the solution edits of targets_registration
// share: the point pair of a match, the checked fit and the ranking key.
#include <zk_algorithms/registration/targets_registration.hpp>

#include <Eigen/Geometry>

namespace zk::registration::targets_support {

// Maps each cloud's target positions into the frame of the fits: working transform after the
// cloud's global model-view matrix.
struct fit_frame
{
    Eigen::Affine3d moving;
    Eigen::Affine3d reference;

    fit_frame(const UnstructuredPointCloud& moving_cloud, const UnstructuredPointCloud& reference_cloud,
        const targets_registration::transform_type& working);
};

// The pair of match (moving index, reference index). With describe set the pair carries the scan
// names and image coordinates; otherwise those stay at their defaults. Throws std::out_of_range for
// an index outside its cloud's targets.
points_pair pair_of_match(const UnstructuredPointCloud& moving, const UnstructuredPointCloud& reference,
    const targets_registration::match& m, const fit_frame& frame, bool describe);

// True when the valid pairs fix a rigid motion under the registration's constraints: enough of them,
// and moving points (with the fixed origin, if any) neither coincident nor on one line, or, with the
// vertical fixed, not all on one vertical line.
bool determines_motion(const point_list_registration& registration);

// Fits the registration's pairs. False, with the registration's results unreliable, when the pairs do
// not fix the motion or the fit fails.
bool checked_fit(point_list_registration& registration);

// Ranking key of a fitted solution: more inliers and smaller errors rank higher. An exact fit
// (error 0) stays finite and ranked by its inlier count.
double ranking_quality(std::size_t inlier_count, double mean_error);

} // namespace zk::registration::targets_support
