/*
 * Computes the transform that lays the targets of a moving cloud onto those of a reference cloud.
 * run() discards old solutions, loads the stored descriptions and then either pairs targets by
 * name or starts the automatic search; both fill m_solutions, which is read through
 * m_current_solution. Positions are mapped by a fit_frame before fitting, and checked_fit refuses
 * sets of pairs that leave the motion open. A solution keeps its current and its original inliers,
 * so it can be refitted without some pairs and later restored.
 */
#include <zk_algorithms/registration/targets_registration.hpp>

#include "../algorithms_log.hpp"
#include "targets_registration_support.hpp"

#include <W5Core/PointCloud.h>

#include <Eigen/Eigenvalues>

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zk::registration {

namespace targets_support {

// Each point goes through its own cloud's global matrix first and then through the working
// transform. Both clouds get the same working transform, so a fit yields the motion that remains
// on top of it.
fit_frame::fit_frame(const UnstructuredPointCloud& moving_cloud,
    const UnstructuredPointCloud& reference_cloud, const targets_registration::transform_type& working)
    : moving(Eigen::Affine3d(working.matrix()) * moving_cloud.safeGetGlobalModelViewMatrix())
    , reference(Eigen::Affine3d(working.matrix()) * reference_cloud.safeGetGlobalModelViewMatrix())
{ }

// The first index of the match belongs to the moving cloud, the second to the reference cloud.
// With describe set, the pair also carries scan names and image positions, which the check for a
// determined motion does not use. The pair starts out valid; a caller that deselects it must reset
// the flag afterwards.
points_pair pair_of_match(const UnstructuredPointCloud& moving, const UnstructuredPointCloud& reference,
    const targets_registration::match& m, const fit_frame& frame, bool describe)
{
    const Model::TargetPoint& mt = *moving.targets().at(m.first);
    const Model::TargetPoint& rt = *reference.targets().at(m.second);
    points_pair p;
    p.reference_name = rt.name;
    p.reference_position = frame.reference * rt.position;
    p.moving_name = mt.name;
    p.moving_position = frame.moving * mt.position;
    if (describe) {
        p.reference_scan = reference.objectName();
        p.reference_image
            = { static_cast<float>(rt.imagePosition.x()), static_cast<float>(rt.imagePosition.y()) };
        p.moving_scan = moving.objectName();
        p.moving_image
            = { static_cast<float>(mt.imagePosition.x()), static_cast<float>(mt.imagePosition.y()) };
    }
    p.valid = true;
    return p;
}

// Tells whether the valid pairs leave no freedom in the motion. It measures how far the moving
// points spread: a free fit needs width across their best line, a fit with fixed vertical only
// needs horizontal distance. Points that coincide fail in both cases.
bool determines_motion(const point_list_registration& registration)
{
    if (registration.get_num_valid() < registration.minimum_pairs())
        return false;
    std::vector<Eigen::Vector3d> points;
    for (const points_pair& p : registration.pairs)
        if (p.valid)
            points.push_back(p.moving_position);
    // A fixed origin acts like one more point, so two targets that are not in line with it are
    // enough to form a triangle.
    if (registration.fit_mode == point_list_registration::origin_fixed)
        points.push_back(registration.moving_pose.translation());
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points)
        centroid += p;
    centroid /= static_cast<double>(points.size());
    // Spreads below this share of the set's extent, or within the rounding of its coordinates (in the
    // caller's length unit), count as none.
    constexpr double relative_tolerance = 1e-6;
    constexpr double rounding_tolerance = 1e-9;
    double extent = 0.0;
    double horizontal_extent = 0.0;
    double magnitude = 0.0;
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& p : points) {
        const Eigen::Vector3d d = p - centroid;
        extent = std::max(extent, d.norm());
        horizontal_extent = std::max(horizontal_extent, d.head<2>().norm());
        magnitude = std::max(magnitude, p.cwiseAbs().maxCoeff());
        scatter += d * d.transpose();
    }
    // Large coordinates hold less absolute precision, so the threshold grows with them: values
    // around 5000000 give about 0.005, values near zero about 1e-9.
    const double noise = rounding_tolerance * (1.0 + magnitude);
    if (!std::isfinite(extent) || !(extent > noise))
        return false;
    // For points within 100 units of the origin and an extent of 100, the relative share of 1e-4
    // outweighs the noise of about 1e-7.
    const double needed = std::max(relative_tolerance * extent, noise);
    // With the vertical fixed only the heading is left to turn. Points stacked along z would leave
    // it open, hence the test on x and y alone.
    if (registration.vertical_fixed)
        return horizontal_extent > needed;
    // Eigenvalues ascending: the middle one measures the width across the best line.
    const Eigen::Vector3d spread
        = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter, Eigen::EigenvaluesOnly)
              .eigenvalues()
              .cwiseMax(0.0)
              .cwiseSqrt();
    // Points at 0, 10 and 20 on one axis have a middle spread of 0 and are refused, as the set
    // could still turn about that axis. The second test is needed because the scatter sums over
    // all points, so spread[2] can exceed the extent when there are many.
    return spread[1] > needed && spread[1] > relative_tolerance * spread[2];
}

// Runs the fit only if the pairs determine the motion, and turns a failure thrown as QString into
// false. After true, the registration holds the transform, the mean error and the error of each
// pair; after false, none of these may be used.
bool checked_fit(point_list_registration& registration)
{
    if (!determines_motion(registration))
        return false;
    try {
        registration.fit(nullptr);
    } catch (const QString& failure) {
        ZK_ALG_LOG(zk::algorithms::detail::log_warning, "Target fit failed: {}", failure);
        return false;
    }
    // A fit can end without throwing and still produce NaN or infinity. A NaN would pass into the
    // quality and break the ordering that std::sort requires.
    return std::isfinite(registration.mean_error) && registration.transform.matrix().allFinite();
}

// Quality falls in proportion to the error but rises only with the logarithm of the count. Three
// inliers at an error of 0.01 score about 210, six at 0.01 about 279, six at 0.02 about 140. The
// added 1 keeps a single inlier, whose logarithm is 0, above zero.
double ranking_quality(std::size_t inlier_count, double mean_error)
{
    if (inlier_count == 0)
        return 0.0;
    // Far below any measurable target error; keeps exact fits finite.
    constexpr double smallest_error = 1e-12;
    return (std::log(static_cast<double>(inlier_count)) + 1.0) / std::max(mean_error, smallest_error);
}

} // namespace targets_support

using targets_support::checked_fit;
using targets_support::fit_frame;
using targets_support::pair_of_match;

// The error of 1000 is a placeholder until a fit or a distance check supplies a real one. Copying
// inliers into original_inliers relies on inliers being declared first, since members are
// initialised in declaration order.
targets_registration::solution::solution(const match& first, const match& second, const match& third)
    : inlier_count(3)
    , inliers { { first, 1000.0 }, { second, 1000.0 }, { third, 1000.0 } }
    , original_inliers(inliers)
{ }

// Gives 3, 2 or 1. It has to stay in step with minimum_matches, which applies the same rule to the
// settings of the search.
int targets_registration::solution::minimum_inliers() const
{
    return 3 - (origin_fixed ? 1 : 0) - (vertical_fixed ? 1 : 0);
}

// Resets the fit but leaves both inlier lists alone, so a caller that wants them emptied must do
// that itself.
void targets_registration::solution::clear_fit()
{
    transform = transform_type::Identity();
    mean_error = 1000.0;
    inlier_count = 0;
    transform_quality = 0.0;
}

point_list_registration targets_registration::solution::registration_for_refit() const
{
    point_list_registration r;
    r.vertical_fixed = vertical_fixed;
    // An origin-fixed solution has one pair fewer than a free fit needs: its refits keep the origin.
    r.fit_mode = origin_fixed ? point_list_registration::origin_fixed : 0;
    return r;
}

// Inlier count and quality are not set here; each caller derives them after taking the fit.
void targets_registration::solution::take_fit(const point_list_registration& r)
{
    transform = r.transform;
    mean_error = r.mean_error;
    mean_error_components = r.mean_error_components;
}

// Refits with only the inliers whose flag is set and then keeps just those. flags needs one entry
// per current inlier in the same order; a shorter vector makes at() throw before the solution is
// changed. A failure empties inliers, but original_inliers survives, so restore can still bring
// them back.
tl::expected<void, std::error_code> targets_registration::solution::recompute(
    const UnstructuredPointCloud* reference, const UnstructuredPointCloud* moving,
    const std::vector<bool>& flags, const transform_type& working_transform)
{
    if (!reference || !moving)
        throw std::invalid_argument("targets_registration::solution::recompute needs both clouds");
    const fit_frame frame(*moving, *reference, working_transform);
    point_list_registration r = registration_for_refit();
    r.pairs.reserve(inliers.size());
    int selected = 0;
    for (std::size_t k = 0; k < inliers.size(); ++k) {
        points_pair p = pair_of_match(*moving, *reference, inliers[k].first, frame, true);
        // Deselected pairs stay in the list as invalid instead of being left out, so r.pairs[k]
        // and inliers[k] keep referring to the same match.
        p.valid = flags.at(k);
        selected += p.valid ? 1 : 0;
        r.pairs.push_back(std::move(p));
    }
    r.set_directions_along_the_list();
    // Counting first separates the two failures: too few selected pairs report matches_not_found,
    // enough pairs that cannot be fitted report solution_not_found.
    if (selected < minimum_inliers()) {
        clear_fit();
        inliers.clear();
        return make_unexpected_result(algorithms_error::matches_not_found);
    }
    if (!checked_fit(r)) {
        clear_fit();
        inliers.clear();
        return make_unexpected_result(algorithms_error::solution_not_found);
    }
    std::vector<inlier> kept;
    kept.reserve(static_cast<std::size_t>(selected));
    for (std::size_t k = 0; k < inliers.size(); ++k)
        if (r.pairs[k].valid)
            kept.emplace_back(inliers[k].first, r.pairs[k].error);
    // The list may now be shorter, so the flags of the next call must match this new length.
    inliers = std::move(kept);
    take_fit(r);
    inlier_count = inliers.size();
    transform_quality = targets_support::ranking_quality(inlier_count, mean_error);
    return {};
}

// Refits with all inliers, either the current ones or the original set. It returns nothing: a
// failed fit shows only in the cleared values, such as an inlier_count of 0, while the inliers
// themselves remain.
void targets_registration::solution::recompute(const UnstructuredPointCloud* reference,
    const UnstructuredPointCloud* moving, const transform_type& working_transform, bool fromOriginalInliers)
{
    if (!reference || !moving)
        throw std::invalid_argument("targets_registration::solution::recompute needs both clouds");
    if (fromOriginalInliers)
        inliers = original_inliers;
    const fit_frame frame(*moving, *reference, working_transform);
    point_list_registration r = registration_for_refit();
    r.pairs.reserve(inliers.size());
    for (const inlier& in : inliers)
        r.pairs.push_back(pair_of_match(*moving, *reference, in.first, frame, true));
    r.set_directions_along_the_list();
    if (!checked_fit(r)) {
        clear_fit();
        return;
    }
    take_fit(r);
    inlier_count = inliers.size();
    transform_quality = targets_support::ranking_quality(inlier_count, mean_error);
}

// Undoes earlier deselections, which works because neither recompute ever changes
// original_inliers.
void targets_registration::solution::restore(const UnstructuredPointCloud* reference,
    const UnstructuredPointCloud* moving, const transform_type& working_transform)
{
    recompute(reference, moving, working_transform, true);
}

int targets_registration::minimum_matches() const
{
    return 3 - (m_vertical_fixed ? 1 : 0) - (m_constraint == 3 ? 1 : 0);
}

point_list_registration targets_registration::make_registration() const
{
    point_list_registration r;
    r.vertical_fixed = m_vertical_fixed;
    // The value 3 asks for one match fewer, which only an origin-fixed fit can spare.
    r.fit_mode = m_constraint == 3 ? point_list_registration::origin_fixed : 4 - m_constraint;
    return r;
}

// Uses the same conditions as make_registration, so that later refits of the solution hold the
// same origin and vertical as the search did.
targets_registration::solution targets_registration::make_solution() const
{
    solution s;
    s.origin_fixed = m_constraint == 3;
    s.vertical_fixed = m_vertical_fixed;
    return s;
}

// Takes the reference cloud first. Both clouds are stored, so a later run() without arguments
// works on the same two.
tl::expected<void, std::error_code> targets_registration::run(
    UnstructuredPointCloud* reference, UnstructuredPointCloud* moving)
{
    m_reference = reference;
    m_moving = moving;
    return run();
}

tl::expected<void, std::error_code> targets_registration::run()
{
    // Index and solutions are reset before the null check, so even a refused run leaves no results
    // of an earlier one behind.
    m_current_solution = 0;
    // A run ranks only its own solutions.
    m_solutions.clear();
    if (!m_reference || !m_moving) {
        m_result = tl::unexpected(std::make_error_code(std::errc::invalid_argument));
        return m_result;
    }
    // The descriptions hold the targets; a cloud made in memory has none on disk to read.
    if (m_moving->hasStoredDescription())
        m_moving->loadXML();
    if (m_reference->hasStoredDescription())
        m_reference->loadXML();
    m_result = m_match_by_names ? run_match_by_names() : run_auto_match2();
    return m_result;
}

bool targets_registration::go_to_next_solution()
{
    // Adding 1 on the left avoids size() - 1, which would wrap around to a huge value for an empty
    // list.
    if (m_current_solution + 1 >= m_solutions.size())
        return false;
    ++m_current_solution;
    return true;
}

std::vector<targets_registration::inlier> targets_registration::inliers() const
{
    // Without solutions the current index is 0 and equals the size, so the caller gets an empty
    // list.
    if (m_current_solution >= m_solutions.size())
        return {};
    return m_solutions[m_current_solution].inliers;
}

// Pairs every moving target with every reference target of the same name and fits them all at
// once, giving at most one solution. A name that occurs twice in one cloud and once in the other
// yields two pairs, and both count towards the number needed.
tl::expected<void, std::error_code> targets_registration::run_match_by_names()
{
    const auto& moving_targets = m_moving->targets();
    const auto& reference_targets = m_reference->targets();
    const fit_frame frame(*m_moving, *m_reference, m_transform);
    point_list_registration r = make_registration();
    std::vector<inlier> found;
    QStringList names;
    for (std::size_t i = 0; i < moving_targets.size(); ++i)
        for (std::size_t j = 0; j < reference_targets.size(); ++j) {
            if (reference_targets[j]->name != moving_targets[i]->name)
                continue;
            r.pairs.push_back(pair_of_match(*m_moving, *m_reference, { i, j }, frame, false));
            // Pushed together with its pair, so both lists share their indices; the 1000 is
            // replaced by the pair's error after the fit.
            found.push_back({ { i, j }, 1000.0 });
            names << moving_targets[i]->name;
        }
    if (!found.empty())
        ZK_ALG_LOG(zk::algorithms::detail::log_info,
            "The following {} common targets have been found between {} and {}: {}", found.size(),
            m_moving->name(), m_reference->name(), names.join(QStringLiteral(", ")));
    const int needed = minimum_matches();
    if (static_cast<int>(found.size()) < needed) {
        ZK_ALG_LOG(zk::algorithms::detail::log_info,
            "Not enough common targets have been found between {} and {} ({} out of {} needed)",
            m_moving->name(), m_reference->name(), found.size(), needed);
        return make_unexpected_result(algorithms_error::matches_not_found);
    }
    if (!checked_fit(r)) {
        ZK_ALG_LOG(zk::algorithms::detail::log_info,
            "The common targets between {} and {} do not fix the motion: they coincide or lie on one line",
            m_moving->name(), m_reference->name());
        return make_unexpected_result(algorithms_error::solution_not_found);
    }
    for (std::size_t k = 0; k < found.size(); ++k)
        found[k].second = r.pairs[k].error;
    solution s = make_solution();
    s.take_fit(r);
    s.inlier_count = found.size();
    // Five targets with a mean error of 0.02 score 4.9. This scale differs from ranking_quality,
    // but a run by names has a single solution and nothing to rank it against.
    s.transform_quality = (1.0 - s.mean_error) * static_cast<double>(s.inlier_count);
    s.inliers = found;
    // Moving found empties it, so this must come after the count and the copy into inliers.
    s.original_inliers = std::move(found);
    m_solutions.push_back(std::move(s));
    return {};
}

} // namespace zk::registration
