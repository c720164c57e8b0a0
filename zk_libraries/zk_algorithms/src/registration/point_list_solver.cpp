/*
 * Registers two point lists without comparing names between them: candidate matches come from
 * points_list_matcher, triples of them are fitted, and a triple with a small error is grown by
 * further matches as long as the error allows. The triples are tested in worker slots, each
 * collecting its own solutions, which are then merged and ranked. run has to come before
 * best_solution, and its outcome stays in m_status for get_result.
 */
#include <zk_algorithms/registration/point_list_solver.hpp>

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/features/points_list_matcher.hpp>

#include "named_point_pairs.hpp"
#include "../worker_slots.hpp"

#include <W5Core/ParallelFor.h>
#include <zk_utils/combinations.hpp>

#include <QThreadPool>

#include <algorithm>
#include <stdexcept>

namespace zk::registration {

namespace {

// Positions relative to the mean of their list, so that the matcher sees both lists around a
// common origin. An empty list gives an empty result.
std::vector<Eigen::Vector3d> centred(const std::vector<named_point>& list)
{
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const named_point& p : list)
        c += p.first;
    if (!list.empty())
        c /= static_cast<double>(list.size());
    std::vector<Eigen::Vector3d> out;
    out.reserve(list.size());
    for (const named_point& p : list)
        out.push_back(p.first - c);
    return out;
}

using detail::make_pair_of;

// The fit of a candidate set; false when it cannot be fitted (degenerate set).
bool refit(point_list_registration& r, std::vector<points_pair>& pairs)
{
    // On success pairs comes back with the new errors. When fit throws, pairs is unchanged while r
    // keeps the set that was tried.
    r.pairs = pairs;
    r.set_directions_along_the_list();
    try {
        r.fit(nullptr);
    } catch (const QString&) {
        return false;
    }
    pairs = r.pairs;
    return std::isfinite(r.mean_error);
}

} // namespace

i_point_list_solver::~i_point_list_solver() = default;

tl::expected<void, std::error_code> point_list_solver::run(
    std::vector<named_point>& moving, std::vector<named_point>& reference)
{
    if (&moving != &m_moving_points)
        m_moving_points = moving;
    if (&reference != &m_reference_points)
        m_reference_points = reference;
    return run();
}

tl::expected<void, std::error_code> point_list_solver::run()
{
    m_best_index = 0;
    // Each search ranks only its own solutions.
    m_solutions.clear();
    const std::vector<Eigen::Vector3d> moving = centred(m_moving_points);
    const std::vector<Eigen::Vector3d> reference = centred(m_reference_points);
    // The first index of a match refers to the moving points, the second to the reference points.
    const std::vector<zk::features::index_pair> matches
        = zk::features::points_list_matcher(reference, moving);
    if (matches.size() < 3) {
        m_status = static_cast<int>(algorithms_error::matches_not_found);
        return get_result();
    }
    const auto combinations = zk::utils::algorithms::get_combinations(matches.size(), 3);
    const int slots = zk::algorithms::detail::worker_slot_count();
    // One list per slot, so the workers append without a lock.
    std::vector<std::vector<solution_entry>> found(static_cast<std::size_t>(slots));
    const float threshold = m_error_threshold;

    auto evaluate = [&](std::size_t index, int thread) {
        const auto& s = combinations[index];
        // A triple must not use a point twice: matches (0, 4) and (0, 7) share moving point 0, so
        // the triple is skipped.
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 3; ++b)
                if (matches[s[a]].first == matches[s[b]].first
                    || matches[s[a]].second == matches[s[b]].second)
                    return;
        std::vector<points_pair> pairs;
        for (int a = 0; a < 3; ++a)
            pairs.push_back(
                make_pair_of(m_moving_points[matches[s[a]].first], m_reference_points[matches[s[a]].second]));
        auto registration = std::make_shared<point_list_registration>();
        if (!refit(*registration, pairs))
            return;
        // Exact data fit with error 0 and are as acceptable as any other.
        const double e = registration->mean_error;
        if (!(e >= 0.0 && e < threshold))
            return;
        // Greedy growth: the remaining matches are tried once each, in list order, and stay if the
        // mean error of the enlarged set does not exceed the threshold. Points already used are
        // recognised by their names.
        for (std::size_t j = 0; j < matches.size(); ++j) {
            if (j == s[0] || j == s[1] || j == s[2])
                continue;
            const named_point& m = m_moving_points[matches[j].first];
            const named_point& r = m_reference_points[matches[j].second];
            const bool taken = std::any_of(pairs.begin(), pairs.end(), [&](const points_pair& p) {
                return p.moving_name == m.second || p.reference_name == r.second;
            });
            if (taken)
                continue;
            pairs.push_back(make_pair_of(m, r));
            if (!refit(*registration, pairs) || threshold < registration->mean_error)
                pairs.pop_back();
        }
        // The last trial may have been rejected, which leaves the registration with the enlarged
        // set, so the accepted pairs are fitted once more.
        if (!refit(*registration, pairs))
            return;
        found[static_cast<std::size_t>(thread)].push_back(
            { registration, static_cast<int>(pairs.size()), static_cast<float>(registration->mean_error) });
    };
    zk::algorithms::detail::for_each_in_slots(std::size_t { 0 }, combinations.size(), slots, evaluate);

    for (auto& part : found)
        m_solutions.insert(
            m_solutions.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    if (m_solutions.empty()) {
        m_status = static_cast<int>(algorithms_error::solution_not_found);
        return get_result();
    }
    // More pairs win over a smaller error: 5 pairs at 0.02 rank before 4 pairs at 0.001.
    std::sort(m_solutions.begin(), m_solutions.end(), [](const solution_entry& a, const solution_entry& b) {
        return a.pair_count != b.pair_count ? a.pair_count > b.pair_count : a.mean_error < b.mean_error;
    });
    m_status = 0;
    return get_result();
}

tl::expected<void, std::error_code> point_list_solver::get_result()
{
    if (m_status == 0)
        return {};
    return tl::unexpected(zk::make_error_code(static_cast<algorithms_error>(m_status)));
}

// Throws when there is no solution. The reference points into m_solutions, which the next run
// clears, so a caller that keeps the solution has to copy the pointer.
const std::shared_ptr<point_list_registration>& point_list_solver::best_solution() const
{
    if (m_best_index >= m_solutions.size())
        throw std::out_of_range("invalid vector subscript");
    return m_solutions[m_best_index].registration;
}

} // namespace zk::registration
