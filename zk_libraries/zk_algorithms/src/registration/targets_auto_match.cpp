// The automatic searches of targets_registration: congruent target triangles, or, with fewer than
// three targets in a cloud, combinations of the pairs a target matcher proposes.
#include <zk_algorithms/registration/targets_registration.hpp>

#include "targets_registration_support.hpp"
#include "../worker_slots.hpp"
#include "triangle_assignments.hpp"

#include <zk_algorithms/features/targets_matcher.hpp>

#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <zk_utils/combinations.hpp>

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>

namespace zk::registration {

namespace {

using targets_support::checked_fit;
using targets_support::fit_frame;
using targets_support::ranking_quality;

struct target_triangle
{
    std::array<std::size_t, 3> vertex;
    // sides 01, 12, 20
    std::array<double, 3> side;
    double perimeter;
    double longest_side;
};

// The search compares at most this many triangles per cloud, those of largest perimeter.
constexpr std::size_t triangle_cap = 1000;
// Whenever the solutions grow beyond the first bound they are cut back to the best of the second.
constexpr std::size_t solutions_high_water = 500;
constexpr std::size_t solutions_kept = 100;
// Targets closer than this many times a candidate's mean error join it as inliers.
constexpr double inlier_radius_factor = 5.2;
// Floor of that radius relative to the side tolerance, so exact data still find their inliers.
constexpr double inlier_radius_floor = 1e-6;
// Mean error below which a seed of the pairwise search is grown, and up to which a grown set stays.
constexpr double pairwise_growth_limit = 1.0;

// Each set of three targets appears once because i < j < k, and the indices in vertex refer to the
// cloud's target list. The result comes in index order unless the cap applies; then it is ordered
// by falling perimeter.
std::vector<target_triangle> find_all_triangles(const UnstructuredPointCloud& cloud)
{
    const auto& targets = cloud.targets();
    const std::size_t n = targets.size();
    std::vector<target_triangle> result;
    if (n < 3)
        return result;
    // This is the exact number of triples: 4 targets give 4 triangles, 19 give 969 and 20 give
    // 1140, so the cap first takes effect at 20 targets.
    result.reserve(n * (n - 1) * (n - 2) / 6);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            for (std::size_t k = j + 1; k < n; ++k) {
                const Eigen::Vector3d& a = targets[i]->position;
                const Eigen::Vector3d& b = targets[j]->position;
                const Eigen::Vector3d& c = targets[k]->position;
                target_triangle t { { i, j, k }, { (a - b).norm(), (b - c).norm(), (c - a).norm() }, 0.0,
                    0.0 };
                t.perimeter = t.side[0] + t.side[1] + t.side[2];
                t.longest_side = std::max({ t.side[0], t.side[1], t.side[2] });
                result.push_back(t);
            }
    if (result.size() > triangle_cap) {
        // Only the leading triangle_cap entries need ordering, since the rest are cut off right
        // after. The size check above keeps the middle iterator inside the vector.
        std::partial_sort(result.begin(), result.begin() + triangle_cap, result.end(),
            [](const target_triangle& l, const target_triangle& r) { return l.perimeter > r.perimeter; });
        result.resize(triangle_cap);
    }
    return result;
}

// One way to lay a moving triangle q onto a reference triangle p: side s of q must agree with side
// sides[s] of p, and vertex v of q goes to vertex vertex_of[v] of p.
using detail::triangle_assignment;
using detail::triangle_assignments;

// Target positions of both clouds in the frame of the fits.
struct mapped_targets
{
    // Both lists keep the order of the clouds' targets, so an index stored in a match or a
    // triangle is valid here as well.
    std::vector<Eigen::Vector3d> moving;
    std::vector<Eigen::Vector3d> reference;

    mapped_targets(const UnstructuredPointCloud& m, const UnstructuredPointCloud& r, const fit_frame& frame)
    {
        moving.reserve(m.targets().size());
        for (const auto& t : m.targets())
            moving.push_back(frame.moving * t->position);
        reference.reserve(r.targets().size());
        for (const auto& t : r.targets())
            reference.push_back(frame.reference * t->position);
    }
};

// Fits the solution's inliers and takes the fit; false when they do not fix the motion.
bool refit_inliers(
    targets_registration::solution& s, point_list_registration& r, const mapped_targets& mapped)
{
    // The same registration serves one candidate after another. Only its pairs are replaced; the
    // constraints set by make_registration stay in force.
    r.pairs.clear();
    r.pairs.reserve(s.inliers.size());
    for (const targets_registration::inlier& in : s.inliers) {
        points_pair p;
        p.moving_position = mapped.moving[in.first.first];
        p.reference_position = mapped.reference[in.first.second];
        // determines_motion counts and collects valid pairs only, so a pair without this flag
        // would not support the fit.
        p.valid = true;
        r.pairs.push_back(std::move(p));
    }
    r.set_directions_along_the_list();
    // On failure the solution keeps its previous transform and errors, which no longer belong to
    // its inliers, so callers must drop it.
    if (!checked_fit(r))
        return false;
    s.transform = r.transform;
    s.mean_error = r.mean_error;
    s.mean_error_components = r.mean_error_components;
    s.inlier_count = r.pairs.size();
    return true;
}

// Best solution first: run() sets the current solution to index 0, and go_to_next_solution walks
// down from there. Solutions of equal quality have no fixed order among themselves.
void sort_by_quality(std::vector<targets_registration::solution>& solutions)
{
    std::sort(solutions.begin(), solutions.end(),
        [](const targets_registration::solution& l, const targets_registration::solution& r) {
            return l.transform_quality > r.transform_quality;
        });
}

} // namespace

// Pairs every kept reference triangle with every kept moving triangle and tries each vertex
// assignment whose sides agree. Such a seed of three matches is fitted, all target pairings close
// to that fit are gathered, and the larger set is fitted again. Both clouds must be set, which
// run() checks beforehand.
tl::expected<void, std::error_code> targets_registration::run_auto_match2()
{
    // This path leaves before the clear below, and run_auto_match appends to m_solutions without
    // clearing it, so it relies on run() having emptied the list.
    if (m_moving->targets().size() < 3 || m_reference->targets().size() < 3)
        return run_auto_match();
    m_solutions.clear();
    point_list_registration r = make_registration();
    const std::vector<target_triangle> reference_triangles = find_all_triangles(*m_reference);
    const std::vector<target_triangle> moving_triangles = find_all_triangles(*m_moving);
    // Inliers are sought in the frame of the fits, so that a working transform cannot skew them.
    const mapped_targets mapped(*m_moving, *m_reference, fit_frame(*m_moving, *m_reference, m_transform));
    const solution flags = make_solution();

    for (const target_triangle& p : reference_triangles)
        for (const target_triangle& q : moving_triangles) {
            // The tolerance is a tenth of the longer of the two longest sides, but at least 0.01.
            // Longest sides of 4 and 5 give 0.5; two triangles with longest sides of 0.05 would
            // give 0.005 and get 0.01 instead.
            const double f = std::max(0.1 * std::max(q.longest_side, p.longest_side), 0.01);
            for (const triangle_assignment& a : triangle_assignments) {
                // Comparing sides is much cheaper than a fit and discards most unsuitable
                // assignments early. With f at 0.5, sides 3, 4, 5 against 3.2, 4.1, 5.3 agree,
                // while a difference of exactly 0.5 in one side does not.
                bool agree = true;
                for (int s = 0; s < 3 && agree; ++s)
                    agree = std::fabs(q.side[s] - p.side[a.sides[s]]) < f;
                if (!agree)
                    continue;
                // Moving index first, reference index second, as in every match. If vertex_of is
                // 1, 2, 0, q has vertices 0, 2, 5 and p has 1, 3, 4, the seeds are (0, 3), (2, 4)
                // and (5, 1).
                solution candidate({ q.vertex[0], p.vertex[a.vertex_of[0]] },
                    { q.vertex[1], p.vertex[a.vertex_of[1]] }, { q.vertex[2], p.vertex[a.vertex_of[2]] });
                // The solution carries the constraints itself because its later refits build their
                // registration from these two flags and not from the search's settings.
                candidate.origin_fixed = flags.origin_fixed;
                candidate.vertical_fixed = flags.vertical_fixed;
                if (!refit_inliers(candidate, r, mapped))
                    continue;
                const double e = candidate.mean_error;
                // Agreeing sides do not guarantee a good fit, above all when the constraints leave
                // little freedom, so the mean error has to pass the same tolerance.
                if (!(e < f))
                    continue;
                // A mean error of 0.02 gives a radius of 0.104. With an error of 0 and f at 0.5
                // the floor gives 5e-7; without it the strict comparison below would accept
                // nothing.
                const double radius = std::max(inlier_radius_factor * e, inlier_radius_floor * f);
                // The seeds are dropped and found again by the scan, which replaces their
                // placeholder distance of 1000 with a measured one.
                candidate.inliers.clear();
                for (std::size_t ref = 0; ref < mapped.reference.size(); ++ref)
                    for (std::size_t mov = 0; mov < mapped.moving.size(); ++mov) {
                        const double d
                            = (mapped.reference[ref] - candidate.transform * mapped.moving[mov]).norm();
                        if (d < radius)
                            candidate.inliers.push_back({ { mov, ref }, d });
                    }
                // The seeds lie within the radius by construction; a set that lost them is dropped.
                if (candidate.inliers.size() < 3)
                    continue;
                // With exactly three inliers the seed fit stands and inlier_count is still 3 from
                // the constructor. A larger set needs its own fit, which also updates the count
                // used for the ranking.
                if (candidate.inliers.size() > 3 && !refit_inliers(candidate, r, mapped))
                    continue;
                candidate.original_inliers = candidate.inliers;
                candidate.transform_quality = ranking_quality(candidate.inlier_count, candidate.mean_error);
                m_solutions.push_back(std::move(candidate));
            }
            // Keeps memory bounded, as up to a million triangle pairs can each add several
            // solutions. Cutting to 100 only beyond 500 means the sort runs rarely rather than
            // after every addition.
            if (m_solutions.size() > solutions_high_water) {
                std::partial_sort(m_solutions.begin(), m_solutions.begin() + solutions_kept,
                    m_solutions.end(), [](const solution& l, const solution& rv) {
                        return l.transform_quality > rv.transform_quality;
                    });
                m_solutions.resize(solutions_kept);
            }
        }
    if (m_solutions.empty())
        return make_unexpected_result(algorithms_error::matches_not_found);
    sort_by_quality(m_solutions);
    return {};
}

// Takes every combination of k proposed matches as a seed, adds further matches while the fit
// stays good, and ranks the outcomes. Combinations are processed in parallel, and new solutions
// are appended to m_solutions.
tl::expected<void, std::error_code> targets_registration::run_auto_match()
{
    const bool triangles = m_moving->targets().size() >= 3 && m_reference->targets().size() >= 3;
    zk::features::targets_matcher matcher;
    matcher.process({ m_moving, m_reference, triangles ? 1 : 0, {}, {} });
    const std::vector<match>& matches = matcher.matches;
    const std::size_t k = static_cast<std::size_t>(minimum_matches());
    // Fewer matches than the fit needs would leave no combination to try. The need is 3, less one
    // for a fixed vertical and one for a fixed origin.
    if (matches.size() < k)
        return make_unexpected_result(algorithms_error::matches_not_found);
    const auto combinations = zk::utils::algorithms::get_combinations(matches.size(), k);
    const std::size_t slots = static_cast<std::size_t>(zk::algorithms::detail::worker_slot_count());
    // Each worker slot has its own result list and registration, because a fit writes into its
    // registration. This lets the workers run without a lock.
    std::vector<std::vector<solution>> found(slots);
    std::vector<point_list_registration> registrations(slots, make_registration());
    const fit_frame frame(*m_moving, *m_reference, m_transform);
    const solution flags = make_solution();

    auto worker = [&](std::size_t c, int thread) {
        const auto& combination = combinations[c];
        // A target can take part only once, so a combination such as (0, 1) with (0, 2), which
        // uses moving target 0 twice, is skipped.
        for (std::size_t a = 0; a < combination.size(); ++a)
            for (std::size_t b = a + 1; b < combination.size(); ++b)
                if (matches[combination[a]].first == matches[combination[b]].first
                    || matches[combination[a]].second == matches[combination[b]].second)
                    return;
        point_list_registration& r = registrations[static_cast<std::size_t>(thread)];
        // Entry i of pairs and entry i of working describe the same match. Both must grow
        // together, since the errors are copied across by index at the end.
        std::vector<points_pair> pairs;
        std::vector<inlier> working;
        for (const auto index : combination) {
            pairs.push_back(
                targets_support::pair_of_match(*m_moving, *m_reference, matches[index], frame, true));
            working.push_back({ matches[index], 0.0 });
        }
        // The registration gets a copy, so pairs remains the list of accepted matches whatever the
        // fit does to r.pairs.
        r.pairs = pairs;
        if (!checked_fit(r))
            return;
        // Exact seeds (error 0) grow like any other.
        if (r.mean_error >= 0.0 && r.mean_error < pairwise_growth_limit) {
            for (std::size_t x = 0; x < matches.size(); ++x) {
                if (std::find(combination.begin(), combination.end(), x) != combination.end())
                    continue;
                points_pair candidate
                    = targets_support::pair_of_match(*m_moving, *m_reference, matches[x], frame, true);
                // A match is passed over when either of its target names is already held by an
                // accepted pair.
                const bool taken = std::any_of(pairs.begin(), pairs.end(), [&](const points_pair& held) {
                    return held.moving_name == candidate.moving_name
                        || held.reference_name == candidate.reference_name;
                });
                if (taken)
                    continue;
                pairs.push_back(std::move(candidate));
                r.pairs = pairs;
                // Matches are tried in index order, and each accepted one stays for the following
                // trials. One that makes the fit fail or lifts the mean error above 1.0 is taken
                // out again.
                if (!checked_fit(r) || r.mean_error > pairwise_growth_limit)
                    pairs.pop_back();
                else
                    working.push_back({ matches[x], 0.0 });
            }
        }
        // The last trial may have included a rejected match, so the accepted set is fitted once
        // more before its transform and errors are read.
        r.pairs = pairs;
        if (!checked_fit(r))
            return;
        for (std::size_t i = 0; i < working.size(); ++i)
            working[i].second = r.pairs[i].error;
        solution s = flags;
        s.take_fit(r);
        s.inlier_count = pairs.size();
        s.transform_quality = ranking_quality(s.inlier_count, s.mean_error);
        s.inliers = working;
        s.original_inliers = std::move(working);
        found[static_cast<std::size_t>(thread)].push_back(std::move(s));
    };
    // The slot number passed to the worker indexes found and registrations, so the count given
    // here must not exceed their size. The merge below needs all workers to have finished.
    zk::algorithms::detail::for_each_in_slots(
        std::size_t { 0 }, combinations.size(), static_cast<int>(slots), worker);

    for (auto& part : found)
        m_solutions.insert(
            m_solutions.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    if (m_solutions.empty())
        return make_unexpected_result(algorithms_error::matches_not_found);
    sort_by_quality(m_solutions);
    return {};
}

} // namespace zk::registration
