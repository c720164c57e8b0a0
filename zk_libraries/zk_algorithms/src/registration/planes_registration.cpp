/*
 * Estimates rotations about z plus translations that lay a moving set of planar features onto a
 * reference set. run() pairs planes of similar theta, generate_proposals() turns each pair into a
 * candidate transform, and candidates are then either scored and clustered by
 * compute_multiple_transforms() or, when there are too many, thinned out unscored by
 * compute_solutions_from_many_similar_matches(). Both paths fill m_solutions, ordered by inliers,
 * with m_current_solution as the cursor into it. compute_matching_surface_elements() then re-ranks
 * these solutions by voting with surface elements, so it needs a successful run() first.
 * m_candidates lives only inside run(), which limits count_support() to that time.
 */
#include <zk_algorithms/registration/planes_registration.hpp>

#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_math/constants.hpp>

#include <W5Core/Format.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/Stopwatch.h>
#include <zk_utils/release_assert.hpp>

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace zk::registration {

namespace {

using zk::segmentation::planar_feature;
using zk::segmentation::surface_element;
using zk::segmentation::surface_element_map;
using math_constants = zk::math::constants<double>;

// Scoring one proposal walks the whole candidate list again, so the cost grows with the square of
// the candidate pairs. The limit applies to moving count times reference count: 500 x 500 is still
// scored, 501 x 500 is not.
constexpr std::uint64_t max_scored_combinations = 250000;

// One step into [-pi, pi]; enough for sums and differences of two wrapped angles.
double planes_wrap(double a)
{
    // Exactly pi or -pi stays as it is. Example: 3.0 - (-3.0) = 6.0 comes back as about -0.283.
    if (a > math_constants::PI)
        return a - math_constants::TWO_PI;
    if (a < -math_constants::PI)
        return a + math_constants::TWO_PI;
    return a;
}

constexpr int planes_log_info = zk::algorithms::detail::log_info;

// Rotation about +z: x' = x cos a - y sin a, y' = x sin a + y cos a.
Eigen::Matrix3d planes_rotation_z(double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    Eigen::Matrix3d r;
    r << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
    return r;
}

// The rotation acts first and the translation second, p' = R p + t, which matches how proposals
// derive t from the two centroids.
Eigen::Affine3d planes_yaw_transform(double angle, const Eigen::Vector3d& translation)
{
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    t.linear() = planes_rotation_z(angle);
    t.translation() = translation;
    return t;
}

// Per-thread accumulators have one slot per worker; each loop runs over the slots it was sized for.
std::size_t planes_worker_slots()
{
    return static_cast<std::size_t>(zk::algorithms::detail::worker_slot_count());
}

// The snapped translation keeps the expected length up to rounding, which grows with that length: far
// from the origin (1e8 m) an absolute 1e-8 is below one unit in the last place.
bool planes_snapped_length_holds(const Eigen::Vector3d& snapped, const Eigen::Vector3d& expected)
{
    const double length = expected.norm();
    // Below a length of 1 the tolerance stays absolute; above it, it scales with the length.
    return std::fabs(snapped.norm() - length) <= math_constants::ZERO_TOLERANCE * std::max(1.0, length);
}

bool by_inliers_descending(const plane_match& a, const plane_match& b)
{
    return a.inliers > b.inliers;
}

// A stable bottom-up merge sort that stays within the list for any comparison, consistent or not.
template<class Before> void planes_merge_sort(std::vector<plane_match>& items, Before before)
{
    // The comparison used with this sort works with tolerances and is not transitive, which
    // std::sort does not permit. Here the indexes depend on the run widths alone, so a
    // contradictory answer can only affect the order.
    std::vector<plane_match> buffer(items.size());
    const std::size_t n = items.size();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both ends are clamped for lengths that are no power of two. With 5 items and width 4
            // the runs are [0,4) and [4,5); with width 1 the last item has an empty partner and is
            // just copied.
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t a = lo, b = mid, out = lo;
            // The right item goes first only if it is strictly before the left one, which keeps
            // equal items in their old order.
            while (a < mid && b < hi)
                buffer[out++] = before(items[b], items[a]) ? items[b++] : items[a++];
            while (a < mid)
                buffer[out++] = items[a++];
            while (b < hi)
                buffer[out++] = items[b++];
        }
        items.swap(buffer);
    }
}

// Running and weighted means of angles are taken relative to a base angle, so a group that straddles
// +-pi averages to about +-pi rather than to 0.
double planes_mean_angle(double base, double weighted_offsets, double total_weight)
{
    // total_weight must not be zero. Example: base 3.1 and a second angle -3.1 give offsets 0 and
    // 0.083, so the mean is 3.1 + 0.083 / 2, about pi.
    return planes_wrap(base + weighted_offsets / total_weight);
}

// State for voting on one transform. counts and squared_distances have one entry per slot and must
// keep equal length; the reference map is not copied and has to outlive the context.
struct voting_context
{
    const surface_element_map& reference;
    Eigen::Affine3d transform;
    // Inverse transpose of the transform, used to carry normals.
    Eigen::Matrix4d normal_matrix;
    double inv_cell_size;
    // Cosine of the angle tolerance, so that a dot product of unit normals can be compared without
    // calling acos for each element.
    double cos_tolerance;
    std::vector<std::uint64_t> counts;
    std::vector<float> squared_distances;
};

// Takes the absolute dot product, so normals pointing in opposite directions count as the same
// plane orientation.
struct compare_normals_both_sides
{
    static bool accept(double cos_tolerance, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
    {
        return cos_tolerance <= std::fabs(a.dot(b));
    }
};

// Keeps the sign: opposite normals give a dot product of -1 and are rejected.
struct compare_normals_one_side
{
    static bool accept(double cos_tolerance, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
    {
        return cos_tolerance <= a.dot(b);
    }
};

// Carries one moving surface element into the reference grid and counts it when the reference
// element of that cell has a compatible normal.
template<class NormalTest> struct se_voter
{
    // Held by reference so that copies of the voter write to the same counters.
    voting_context& context;

    void operator()(surface_element_map::const_iterator it, int thread) const
    {
        const surface_element& moving = it->second;
        const Eigen::Vector3d p = context.transform * moving.centroid;
        // floor is needed for negative coordinates. With cell size 0.5, x = -0.2 gives -0.4 and
        // cell -1; a plain cast would truncate to 0 and mix it with the cell on the other side of
        // the origin. The reference map must be keyed with the same cell size.
        const zk::math::cell_index cell { static_cast<std::int32_t>(
                                              std::floor(p.x() * context.inv_cell_size)),
            static_cast<std::int32_t>(std::floor(p.y() * context.inv_cell_size)),
            static_cast<std::int32_t>(std::floor(p.z() * context.inv_cell_size)) };
        const auto found = context.reference.find(cell);
        // Only the cell the centroid falls into is looked up, not its neighbours.
        if (found == context.reference.end())
            return;
        // The inverse transpose has zeros in its upper right column, so the 1 appended by
        // homogeneous() adds nothing to the first three components. The translation ends up in the
        // fourth one, which head<3>() drops.
        const Eigen::Vector3d n = (context.normal_matrix * moving.normal.homogeneous()).head<3>();
        const surface_element& reference = found->second;
        if (!NormalTest::accept(context.cos_tolerance, n, reference.normal))
            return;
        // The worker index selects a separate counter for each worker, which is why there is no
        // lock or atomic here.
        const auto slot = static_cast<std::size_t>(thread);
        ++context.counts[slot];
        // The difference is taken in double and only then narrowed, so large coordinates do not
        // lose their small residual in float.
        context.squared_distances[slot] += (reference.centroid - p).cast<float>().squaredNorm();
    }
};

// Fills the per-thread counts and squared-distance sums of the context for one transform.
void planes_vote(voting_context& context, const surface_element_map& moving, bool one_sided)
{
    // An empty moving map gives zero slots, and the total count is then 0. The assignments below
    // also wipe the result of an earlier vote with the same context.
    const std::size_t slots = std::min(planes_worker_slots(), moving.size());
    context.counts.assign(slots, 0);
    context.squared_distances.assign(slots, 0.0f);
    // The normal test is chosen once as a template argument rather than once per element.
    if (one_sided)
        zk::algorithms::detail::for_each_element_in_slots(moving.cbegin(), moving.cend(),
            static_cast<int>(slots), se_voter<compare_normals_one_side> { context });
    else
        zk::algorithms::detail::for_each_element_in_slots(moving.cbegin(), moving.cend(),
            static_cast<int>(slots), se_voter<compare_normals_both_sides> { context });
}

voting_context make_voting_context(const surface_element_map& reference, const Eigen::Affine3d& transform,
    double cell_size, double angle_tolerance)
{
    // This is aggregate initialization: the values must follow the order in which voting_context
    // declares its fields. cell_size must not be zero.
    return { reference, transform, transform.matrix().inverse().transpose(), 1.0 / cell_size,
        std::cos(angle_tolerance), {}, {} };
}

std::uint64_t planes_total_count(const voting_context& context)
{
    std::uint64_t total = 0;
    for (const std::uint64_t c : context.counts)
        total += c;
    return total;
}

} // namespace

// Stores copies of both lists and runs on them. The address checks skip the copy when a caller
// passes the stored lists themselves.
tl::expected<void, std::error_code> planes_registration::run(
    const std::vector<planar_feature>& reference, const std::vector<planar_feature>& moving)
{
    if (&reference != &m_reference_features)
        m_reference_features = reference;
    if (&moving != &m_moving_features)
        m_moving_features = moving;
    return run();
}

// Works on the stored feature lists and replaces earlier matches and solutions. m_status is set to
// the same code that is returned, so both have to change together.
tl::expected<void, std::error_code> planes_registration::run()
{
    if (m_constrained) {
        // Example with cell size 0.5 and horizontal confidence 0.1: max(0.2, 0.707) gives 0.707.
        // As 0.5 > 0.2, refinement is on and the tolerance becomes max(1.414, 1.5) = 1.5.
        m_xy_tolerance = std::max(2.0 * m_horizontal_confidence, 1.414 * m_cell_size);
        m_z_tolerance = std::max(2.0 * m_vertical_confidence, m_cell_size);
        // If the cells are coarser than twice the confidence, the expected translation is the more
        // precise value, and proposals are snapped onto it. The gate is widened below because the
        // unsnapped values are coarse.
        m_refine_xy_transl = m_cell_size > 2.0 * m_horizontal_confidence;
        m_refine_z_transl = m_cell_size > 2.0 * m_vertical_confidence;
        if (m_refine_xy_transl)
            m_xy_tolerance = std::max(2.0 * m_xy_tolerance, 1.5);
        if (m_refine_z_transl)
            m_z_tolerance = std::max(2.0 * m_z_tolerance, 1.5);
        // Only the horizontal length is constrained, not the direction, so the expected positions
        // form a circle.
        m_constrained_horizontal_distance = m_constrained_translation.head<2>().norm();
    } else {
        // compute_multiple_transforms() reads these flags without looking at m_constrained; left
        // over from a constrained run they would snap an unconstrained one.
        m_refine_xy_transl = false;
        m_refine_z_transl = false;
    }

    m_current_solution = 0;
    W5Stopwatch stopwatch;
    stopwatch.start();

    const std::size_t reference_count = m_reference_features.size();
    const std::size_t moving_count = m_moving_features.size();
    // m_candidates[j] lists the moving planes whose theta fits reference plane j. A worker writes
    // only to the list of the j it handles and to its own counter.
    m_candidates.assign(reference_count, {});
    std::vector<std::uint64_t> candidate_counts(planes_worker_slots(), 0);
    zk::algorithms::detail::for_each_in_slots(std::size_t(0), reference_count,
        static_cast<int>(candidate_counts.size()), [&](std::size_t j, int thread) {
            const double inclination = m_reference_features[j].theta;
            std::vector<std::size_t>& list = m_candidates[j];
            for (std::size_t i = 0; i < moving_count; ++i)
                if (m_angle_tolerance > std::fabs(inclination - m_moving_features[i].theta)) {
                    list.push_back(i);
                    ++candidate_counts[static_cast<std::size_t>(thread)];
                }
        });
    std::uint64_t candidate_pairs = 0;
    for (const std::uint64_t c : candidate_counts)
        candidate_pairs += c;

    m_solutions.clear();
    // Must be reset here, because generate_proposals() writes the flag only for unconstrained
    // runs.
    m_too_many_combinations = false;
    m_matches.clear();
    // Two-sided normals yield two proposals per pair, one of them turned by pi.
    // generate_proposals() also reads this capacity to size its per-thread lists.
    m_matches.reserve(static_cast<std::size_t>(candidate_pairs * (m_one_sided_normals ? 1 : 2)));
    generate_proposals();

    // Used only while proposals are made and scored, so the memory is released before clustering.
    m_candidates.clear();
    m_candidates.shrink_to_fit();

    if (m_matches.empty()) {
        m_status = static_cast<std::int32_t>(algorithms_error::matches_not_found);
        return make_unexpected_result(algorithms_error::matches_not_found);
    }

    if (m_verbose) {
        for (std::uint64_t i = 0; i < m_matches.front().inliers && i < m_matches.size(); ++i) {
            const plane_match& m = m_matches[static_cast<std::size_t>(i)];
            const auto text
                = [](double v) { return zk::Format::format_precision_localized(v, 4).toStdString(); };
            ZK_ALG_LOG(planes_log_info, "Plane match: N inliers: {}, diffTheta: {}, Tx: {}, Ty: {}, Tz: {}.",
                m.inliers, text(m.angle), text(m.translation.x()), text(m.translation.y()),
                text(m.translation.z()));
        }
    }

    stopwatch.stop();
    if (m_verbose)
        ZK_ALG_LOG(planes_log_info,
            "Coarse registration from planes ran in {} secs. Ref. planes: {}, mov. planes: {}.",
            stopwatch.elapsedTimeString().toStdString(), reference_count, moving_count);

    // With too many combinations, generate_proposals() has already filled m_solutions.
    if (!m_too_many_combinations)
        compute_multiple_transforms();

    if (m_solutions.empty()) {
        // Every cluster was dropped as impossible to snap onto the expected translation.
        m_status = static_cast<std::int32_t>(algorithms_error::matches_not_found);
        return make_unexpected_result(algorithms_error::matches_not_found);
    }
    m_status = static_cast<std::int32_t>(algorithms_error::no_error);
    return {};
}

// One pair of planes is enough for a full transform: the difference in phi gives the rotation
// about z, and the centroids then give the translation. Proposals are gathered per worker and
// joined in m_matches afterwards.
void planes_registration::generate_proposals()
{
    // count_support() compares against this value, so it has to be set before the first proposal
    // is scored.
    m_squared_distance_tolerance = m_distance_tolerance * m_distance_tolerance;
    // Constrained runs are scored whatever their size. The factors are widened before multiplying
    // so that the product is formed in 64 bits.
    if (!m_constrained)
        m_too_many_combinations = static_cast<std::uint64_t>(m_moving_features.size())
                * static_cast<std::uint64_t>(m_reference_features.size())
            > max_scored_combinations;
    const bool scored = !m_too_many_combinations;
    const bool two_sided = !m_one_sided_normals;

    const std::size_t slots = planes_worker_slots();
    std::vector<std::vector<plane_match>> per_thread(slots);
    const std::size_t expected = m_matches.capacity() / slots + 1;
    for (auto& list : per_thread)
        list.reserve(expected);

    const auto propose = [&](std::size_t j, std::size_t i, bool flipped, std::vector<plane_match>& out) {
        const planar_feature& ref = m_reference_features[j];
        const planar_feature& mov = m_moving_features[i];
        // With both phi in [-pi, pi] the flipped difference lies in [-3 pi, pi], still one step
        // away from the wrapped range. Example: -3 - 3 - pi = -9.142 becomes -2.858.
        const double angle = planes_wrap(ref.phi - mov.phi - (flipped ? math_constants::PI : 0.0));
        const Eigen::Matrix3d rotation = planes_rotation_z(angle);
        // The translation puts the rotated moving centroid exactly onto the reference centroid.
        // inliers starts at 1, so unscored matches carry equal weight when they are merged later.
        plane_match match { 1, j, i, angle, ref.centroid - rotation * mov.centroid };
        // Must come before scoring, since the check may move the translation and the support has
        // to belong to the final one.
        if (m_constrained && !match_respects_constraints(match))
            return;
        if (scored)
            match.inliers = count_support(angle, rotation, match.translation, two_sided);
        out.push_back(match);
    };

    zk::algorithms::detail::for_each_balanced_in_slots(std::uint64_t(0),
        static_cast<std::uint64_t>(m_reference_features.size()), static_cast<int>(slots), 1,
        [&](std::uint64_t j, int thread) {
            std::vector<plane_match>& out = per_thread[static_cast<std::size_t>(thread)];
            const auto reference = static_cast<std::size_t>(j);
            for (const std::size_t i : m_candidates[reference]) {
                propose(reference, i, false, out);
                if (two_sided)
                    propose(reference, i, true, out);
            }
        });

    for (const auto& list : per_thread)
        m_matches.insert(m_matches.end(), list.begin(), list.end());

    if (m_too_many_combinations)
        compute_solutions_from_many_similar_matches();
}

// Counts the candidate pairs that agree with a transform in both angle and centroid position. It
// needs m_candidates and m_squared_distance_tolerance to be set, and only reads members, so
// workers can call it at the same time.
std::uint64_t planes_registration::count_support(
    double angle, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation, bool modulo_pi) const
{
    std::uint64_t support = 0;
    for (std::size_t j = 0; j < m_reference_features.size(); ++j) {
        const planar_feature& ref = m_reference_features[j];
        for (const std::size_t i : m_candidates[j]) {
            const planar_feature& mov = m_moving_features[i];
            // With modulo_pi a difference near pi is accepted too: for d = 3.12 and tolerance
            // 0.05, |3.12 - pi| is about 0.022 and passes.
            const double d = std::fabs(planes_wrap(planes_wrap(angle + mov.phi) - ref.phi));
            const bool angle_agrees = m_angle_tolerance > d
                || (modulo_pi && m_angle_tolerance > std::fabs(d - math_constants::PI));
            if (!angle_agrees)
                continue;
            // The distance is measured between centroids in all three axes, not along the plane
            // normal.
            if ((ref.centroid - (rotation * mov.centroid + translation)).squaredNorm()
                < m_squared_distance_tolerance)
                ++support;
        }
    }
    return support;
}

// Besides testing the match, this rewrites its translation when refinement is on. A rejected match
// is left unchanged.
bool planes_registration::match_respects_constraints(plane_match& match) const
{
    Eigen::Vector3d& t = match.translation;
    const double h = t.head<2>().norm();
    // Testing h * h also treats lengths so tiny that their square underflows to zero as having no
    // direction.
    const Eigen::Vector2d direction
        = h * h > 0.0 ? Eigen::Vector2d(t.head<2>() / h) : Eigen::Vector2d(t.head<2>());
    // Written as a negated comparison so that a NaN distance is rejected rather than let through.
    if (!(m_xy_tolerance >= std::fabs(h - m_constrained_horizontal_distance)))
        return false;
    if (!(m_z_tolerance > std::fabs(t.z() - m_constrained_translation.z())))
        return false;
    const bool snap_both = m_refine_xy_transl && m_refine_z_transl;
    // Without a horizontal direction the translation cannot be put onto the expected circle.
    if (snap_both && !(h * h > 0.0) && m_constrained_horizontal_distance > 0.0)
        return false;
    // Keeps the direction and replaces the length. Example: (3, 4) with expected distance 6
    // becomes 6 * (0.6, 0.8) = (3.6, 4.8).
    if (m_refine_xy_transl)
        t.head<2>() = m_constrained_horizontal_distance * direction;
    if (m_refine_z_transl)
        t.z() = m_constrained_translation.z();
    // With the horizontal length and z both replaced, the full length has to equal that of the
    // expected translation.
    if (snap_both)
        ZK_RELEASE_ASSERT(planes_snapped_length_holds(t, m_constrained_translation),
            zk::utils::assertion_kind::postcondition);
    return true;
}

// Merges the best-supported matches into clusters and turns these into solutions. m_matches must
// not be empty, as its front is read.
void planes_registration::compute_multiple_transforms()
{
    std::sort(m_matches.begin(), m_matches.end(), by_inliers_descending);
    // Takes as many matches as the best one has inliers, but at least 10 and never more than
    // exist: best 25 of 400 gives 25, best 4 of 7 gives 7.
    const std::size_t k = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::uint64_t>(m_matches.front().inliers, 10)), m_matches.size());
    const double join_distance = 2.0 * m_cell_size;
    std::vector<transform_cluster> clusters;
    for (std::size_t n = 0; n < k; ++n) {
        const plane_match& match = m_matches[n];
        // A match joins the first cluster within both tolerances, not the nearest one. Distances
        // are taken to the running mean, so the descending order matters: strong matches found the
        // clusters.
        auto joined = std::find_if(clusters.begin(), clusters.end(), [&](const transform_cluster& c) {
            return std::fabs(planes_wrap(c.angle - match.angle)) < m_angle_tolerance
                && (c.avg_translation - match.translation).squaredNorm() < join_distance * join_distance;
        });
        if (joined == clusters.end()) {
            clusters.push_back({ match.angle, match.translation, match.inliers, 1 });
            continue;
        }
        // The member count from before this match is needed for both means. Example: angle 0.10
        // with 2 members and a match at 0.16 gives 0.10 + 0.06 / 3 = 0.12.
        const double m = joined->members;
        joined->angle = planes_mean_angle(joined->angle, planes_wrap(match.angle - joined->angle), m + 1.0);
        joined->avg_translation = (m * joined->avg_translation + match.translation) / (m + 1.0);
        joined->members += 1;
        // A sum over members, so a plane pair supporting several of them is counted several times.
        // It serves as a ranking weight.
        joined->inliers += match.inliers;
    }

    const bool snap_both = m_refine_xy_transl && m_refine_z_transl;
    // The mean of points on a circle lies inside it, so it is scaled out again: (5, 0) and (4, 3)
    // average to (4.5, 1.5), which becomes about (4.743, 1.581) for distance 5.
    for (transform_cluster& c : clusters) {
        if (m_refine_xy_transl) {
            const double length = c.avg_translation.head<2>().norm();
            if (length > 0.0)
                c.avg_translation.head<2>() *= m_constrained_horizontal_distance / length;
        }
        if (m_refine_z_transl)
            c.avg_translation.z() = m_constrained_translation.z();
    }
    std::sort(clusters.begin(), clusters.end(),
        [](const transform_cluster& a, const transform_cluster& b) { return a.inliers > b.inliers; });

    m_solutions.reserve(clusters.size());
    for (const transform_cluster& c : clusters) {
        // Opposite members can cancel to no horizontal direction; such a mean has no place on the circle.
        if (snap_both && !(c.avg_translation.head<2>().norm() > 0.0)
            && m_constrained_horizontal_distance > 0.0)
            continue;
        if (snap_both)
            ZK_RELEASE_ASSERT(planes_snapped_length_holds(c.avg_translation, m_constrained_translation),
                zk::utils::assertion_kind::postcondition);
        // The last two values are placeholders until compute_matching_surface_elements() fills
        // them.
        m_solutions.push_back({ c.angle, c.avg_translation, planes_yaw_transform(c.angle, c.avg_translation),
            c.inliers, 0, 0.0f });
    }
}

// Reduces unscored matches by repeated merging; the merged weight takes the place of a support
// count. m_matches is overwritten with the result.
void planes_registration::compute_solutions_from_many_similar_matches()
{
    if (m_matches.empty())
        return;
    W5Stopwatch stopwatch;
    stopwatch.start();
    std::exception_ptr failure;
    // failure and this are used from the spawned thread, which relies on the call returning only
    // after that thread has ended.
    w5std::spawn_and_wait([this, &failure] {
        try {
            std::size_t before = 0;
            // Merged means can come within range of each other, so passes repeat until the count
            // no longer changes. A pass never returns more matches than it got, so the loop ends.
            do {
                before = m_matches.size();
                std::vector<plane_match> msolutions = sort_and_cluster_matches(m_matches);
                ZK_RELEASE_ASSERT(msolutions.size() > 0, zk::utils::assertion_kind::postcondition);
                m_matches = std::move(msolutions);
            } while (m_matches.size() != before);
            std::sort(m_matches.begin(), m_matches.end(), by_inliers_descending);
            // Example: a best weight of 12 keeps 24 matches, a best weight of 3 keeps 10.
            const auto keep
                = static_cast<std::size_t>(std::max<std::uint64_t>(2 * m_matches.front().inliers, 10));
            if (m_matches.size() > keep)
                m_matches.resize(keep);
        } catch (...) {
            // The spawned thread must not throw; the failure is raised again on the caller's thread.
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);

    m_solutions.reserve(m_matches.size());
    for (const plane_match& m : m_matches)
        m_solutions.push_back(
            { m.angle, m.translation, planes_yaw_transform(m.angle, m.translation), m.inliers, 0, 0.0f });
    stopwatch.stop();
    if (m_verbose)
        ZK_ALG_LOG(planes_log_info, "Computing of {} solution transforms took {}", m_solutions.size(),
            stopwatch.elapsedTimeString().toStdString());
}

// One merging pass: sorting brings similar matches next to each other, then each run of neighbours
// close to its first element becomes one weighted mean. Similar matches that did not end up
// adjacent stay separate in this pass.
std::vector<plane_match> planes_registration::sort_and_cluster_matches(
    const std::vector<plane_match>& matches) const
{
    const double e = 2.0 * m_cell_size;
    const double w = m_angle_tolerance;
    std::vector<plane_match> sorted = matches;
    // Compares x, y, z and then angle, moving on when a difference is within tolerance. This is
    // not transitive: with e = 1, x values 0, 0.8 and 1.6 tie pairwise as neighbours, yet 0 comes
    // before 1.6. Hence planes_merge_sort.
    planes_merge_sort(sorted, [e, w](const plane_match& a, const plane_match& b) {
        const Eigen::Vector3d d = a.translation - b.translation;
        for (int axis = 0; axis < 3; ++axis) {
            if (d[axis] < -e)
                return true;
            if (d[axis] > e)
                return false;
        }
        return planes_wrap(a.angle - b.angle) < -w;
    });

    std::vector<plane_match> out;
    out.reserve(sorted.size());
    const double squared_distance = 4.0 * m_cell_size * m_cell_size;
    std::size_t p = 0;
    while (p < sorted.size()) {
        const plane_match& first = sorted[p];
        std::size_t r = p + 1;
        // Closeness is measured to the first element, not the previous one, so a long chain of
        // small steps cannot drift into one group.
        while (r < sorted.size() && std::fabs(planes_wrap(sorted[r].angle - first.angle)) < w
            && (sorted[r].translation - first.translation).squaredNorm() < squared_distance)
            ++r;
        if (r - p == 1) {
            out.push_back(first);
        } else {
            plane_match merged;
            double offsets = 0.0;
            Eigen::Vector3d translation = Eigen::Vector3d::Zero();
            for (std::size_t q = p; q < r; ++q) {
                const auto n = static_cast<double>(sorted[q].inliers);
                merged.inliers += sorted[q].inliers;
                // Offsets are weighted by inliers. Example: first angle 0.10 with weight 1 and
                // 0.16 with weight 2 give 0.12 / 3 = 0.04, so the mean is 0.14.
                offsets += n * planes_wrap(sorted[q].angle - first.angle);
                translation += n * sorted[q].translation;
            }
            // Not zero: this path runs on unscored matches, which start at 1 inlier, and merging
            // only adds to that.
            const auto total = static_cast<double>(merged.inliers);
            merged.angle = planes_mean_angle(first.angle, offsets, total);
            merged.translation = translation / total;
            out.push_back(merged);
        }
        p = r;
    }
    return out;
}

// Votes with one given transform and leaves m_solutions alone. error is a mean squared distance,
// and stays at 1000 when nothing matches.
void planes_registration::compute_match_and_error_for_transform(const surface_element_map& reference,
    const surface_element_map& moving, const Eigen::Affine3d& transform, std::uint64_t& count,
    double& error) const
{
    count = 0;
    error = 1000.0;
    voting_context context = make_voting_context(reference, transform, m_cell_size, m_angle_tolerance);
    planes_vote(context, moving, m_one_sided_normals);
    count = planes_total_count(context);
    if (count > 0) {
        double sum = 0.0;
        for (const float s : context.squared_distances)
            sum += s;
        error = sum / static_cast<double>(count);
    }
}

// Rates each solution by the surface elements that match under its transform, then re-sorts. It
// uses solution.transform, so poses applied beforehand take part in the vote.
void planes_registration::compute_matching_surface_elements(
    const surface_element_map& reference, const surface_element_map& moving)
{
    for (plane_solution& solution : m_solutions) {
        voting_context context
            = make_voting_context(reference, solution.transform, m_cell_size, m_angle_tolerance);
        planes_vote(context, moving, m_one_sided_normals);
        solution.matching_elements = planes_total_count(context);
        float sum = 0.0f;
        for (const float s : context.squared_distances)
            sum += s;
        // No match leaves the same "no fit" value as the single-transform check.
        solution.mean_squared_distance
            = solution.matching_elements > 0 ? sum / static_cast<float>(solution.matching_elements) : 1000.0f;
    }
    std::sort(m_solutions.begin(), m_solutions.end(), [](const plane_solution& a, const plane_solution& b) {
        return a.matching_elements > b.matching_elements;
    });
    // Sorting has moved the solutions, so an old index would point to a different one.
    m_current_solution = 0;
    // at() throws std::out_of_range if there are no solutions.
    const plane_solution& best = m_solutions.at(0);

    // Percentages in integer arithmetic; an empty map overlaps nothing.
    const auto percent_of = [&](std::size_t size) -> std::uint64_t {
        // Multiplying first keeps the integer division useful: 3 of 250 gives 300 / 250 = 1, while
        // 2 of 250 gives 0.
        return size > 0 ? best.matching_elements * 100 / static_cast<std::uint64_t>(size) : 0;
    };
    // The smaller map decides: 5 matches are 1 percent of 400 but 0 of 1000, and the status is
    // left as it was. It changes only if both shares are below 1 percent.
    if (std::max(percent_of(moving.size()), percent_of(reference.size())) == 0)
        m_status = static_cast<std::int32_t>(algorithms_error::scans_not_overlapping);
}

bool planes_registration::go_to_next_solution()
{
    // Adding 1 on the left avoids size() - 1, which would wrap around for an empty list.
    if (m_current_solution + 1 < m_solutions.size()) {
        ++m_current_solution;
        return true;
    }
    return false;
}

bool planes_registration::go_to_previous_solution()
{
    // Checked before the decrement, so the index stays at 0 at the front of the list.
    if (m_current_solution > 0) {
        --m_current_solution;
        return true;
    }
    return false;
}

// Applies moving_pose first, then the solution, then reference_pose. The result replaces the
// stored transform, so a second call composes on top of the first, while the angle and translation
// fields keep the values from run().
void planes_registration::set_reference_and_moving_poses(
    const Eigen::Affine3d& reference_pose, const Eigen::Affine3d& moving_pose)
{
    for (plane_solution& solution : m_solutions)
        solution.transform = reference_pose * solution.transform * moving_pose;
}

} // namespace zk::registration
