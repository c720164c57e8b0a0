/*
 * Registers two named point lists by comparing triangles instead of names. The two-argument run
 * thins out both lists, builds the usable triangles of each and computes a rotation and
 * translation for each congruent pair found. These candidates are clustered by rotation, since the
 * true motion turns up in many triangles while chance matches scatter. The largest cluster
 * supplies the point pairs, which point_list_registration fits and which are trimmed while the
 * mean error is too large and more than three are left. Triangles and matches hold indices, so the
 * position vectors and the named lists must keep the same order during a run.
 */
#include <zk_algorithms/registration/point_list_solver_2.hpp>

#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"
#include "named_point_pairs.hpp"
#include "triangle_assignments.hpp"
#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/ParallelFor.h>
#include <W5Core/Stopwatch.h>
#include <zk_math/constants.hpp>
#include <zk_math/matrix_formatter.hpp>
#include <zk_utils/release_assert.hpp>

#include <Eigen/Eigenvalues>

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>

namespace zk::registration {

using namespace zk::algorithms::detail;

namespace {

constexpr double duplicate_distance = 0.01;
// The same position error turns a small triangle further than a large one, so triangles with a
// shorter perimeter are not used.
constexpr double min_triangle_perimeter = 0.3;
constexpr double perimeter_window = 0.1;
constexpr double max_triangle_residual = 1.0;
// Compared with 1 - |cos(angle / 2)|: 0.01 means a cosine of 0.99, thus rotations up to about 16
// degrees apart.
constexpr double rotation_distance_threshold = 0.01;

// Eigen reads a four-vector as (x, y, z, w), the order used here, but four single numbers as (w,
// x, y, z); mixing them up gives a wrong rotation without any error.
Eigen::Quaterniond as_quaternion(const Eigen::Vector4d& xyzw)
{
    return Eigen::Quaterniond(xyzw);
}

Eigen::Matrix3d skew_of(const Eigen::Vector3d& u)
{
    Eigen::Matrix3d k;
    k << 0.0, -u.z(), u.y(), u.z(), 0.0, -u.x(), -u.y(), u.x(), 0.0;
    return k;
}

// Q(r)^T W(m) of the dual-quaternion least squares, for the pure quaternions of two points.
Eigen::Matrix4d pure_qt_w(const Eigen::Vector3d& r, const Eigen::Vector3d& m)
{
    // With scalar parts of 0 the product of the two 4x4 matrices shrinks to these blocks, so no
    // full product is formed.
    Eigen::Matrix4d out;
    const Eigen::Vector3d c = r.cross(m);
    out.topLeftCorner<3, 3>() = skew_of(r) * skew_of(m) + r * m.transpose();
    out.topRightCorner<3, 1>() = -c;
    out.bottomLeftCorner<1, 3>() = -c.transpose();
    out(3, 3) = r.dot(m);
    return out;
}

// W(m) - Q(r) for pure quaternions.
Eigen::Matrix4d pure_w_minus_q(const Eigen::Vector3d& r, const Eigen::Vector3d& m)
{
    Eigen::Matrix4d out;
    const Eigen::Vector3d diff = m - r;
    out.topLeftCorner<3, 3>() = -skew_of(m + r);
    out.topRightCorner<3, 1>() = diff;
    out.bottomLeftCorner<1, 3>() = -diff.transpose();
    out(3, 3) = 0.0;
    return out;
}

using point_triple = std::array<Eigen::Vector3d, 3>;

// Rotation (x, y, z, w) carrying the centred moving triple onto the centred reference triple; the
// identity when the eigen solve gives no usable estimate.
Eigen::Vector4d triple_rotation(const point_triple& moving, const point_triple& reference)
{
    // Same quadratic form as in dual_quaternion_fit, for exactly three pairs. Both triples have to
    // be centred: c3 then sums to zero up to rounding, c1 alone decides the rotation, and the
    // caller can work out the translation from the centroids.
    const Eigen::Vector4d identity(0.0, 0.0, 0.0, 1.0);
    constexpr double n = 3.0;
    Eigen::Matrix4d c1 = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d c3 = Eigen::Matrix4d::Zero();
    for (std::size_t i = 0; i < 3; ++i) {
        c1 += pure_qt_w(reference[i], moving[i]);
        c3 += pure_w_minus_q(reference[i], moving[i]);
    }
    c1 *= -2.0;
    c3 *= 2.0;
    const Eigen::Matrix4d a = 0.5 * (c3.transpose() * c3 / (2.0 * n) - c1 - c1.transpose());
    const Eigen::EigenSolver<Eigen::Matrix4d> solver(a, true);
    if (solver.info() != Eigen::Success)
        return identity;
    Eigen::Index best = 0;
    for (Eigen::Index i = 1; i < 4; ++i)
        if (solver.eigenvalues()[i].real() > solver.eigenvalues()[best].real())
            best = i;
    // c1 adds nothing to the trace and the c3 part is never negative, so only rounding can bring
    // the largest eigenvalue below zero.
    if (solver.eigenvalues()[best].real() < 0.0)
        return identity;
    const Eigen::Vector4d q = solver.eigenvectors().col(best).real();
    // Unusable estimates keep the identity, so every candidate stays a unit dual quaternion.
    if (!q.allFinite() || !(q.squaredNorm() > 0.0))
        return identity;
    return q.normalized();
}

Eigen::Vector3d centroid_of(const point_triple& p)
{
    return (p[0] + p[1] + p[2]) / 3.0;
}

// The vertices of a triangle correspondence, each side centred on its own centroid.
struct centred_triangles
{
    point_triple moving;
    point_triple reference;
    Eigen::Vector3d moving_centroid;
    Eigen::Vector3d reference_centroid;
};

centred_triangles centred_vertices(const std::array<vertex_correspondence, 3>& correspondences,
    const std::vector<Eigen::Vector3d>& moving_points, const std::vector<Eigen::Vector3d>& reference_points)
{
    centred_triangles out;
    for (std::size_t v = 0; v < 3; ++v) {
        out.moving[v] = moving_points[static_cast<std::size_t>(correspondences[v].first)];
        out.reference[v] = reference_points[static_cast<std::size_t>(correspondences[v].second)];
    }
    // Both centroids are taken before any vertex is shifted, because the shift would change them.
    out.moving_centroid = centroid_of(out.moving);
    out.reference_centroid = centroid_of(out.reference);
    for (std::size_t v = 0; v < 3; ++v) {
        out.moving[v] -= out.moving_centroid;
        out.reference[v] -= out.reference_centroid;
    }
    return out;
}

// Orders by x, then y, then z, largest first. NaN would break the ordering that the sort needs, so
// run rejects such lists beforehand.
bool descending_position(const named_point& a, const named_point& b)
{
    const Eigen::Vector3d& p = a.first;
    const Eigen::Vector3d& q = b.first;
    if (p.x() != q.x())
        return p.x() > q.x();
    if (p.y() != q.y())
        return p.y() > q.y();
    return p.z() > q.z();
}

bool all_finite(const std::vector<named_point>& list)
{
    return std::all_of(list.begin(), list.end(), [](const named_point& p) { return p.first.allFinite(); });
}

// One pair of the correspondence set with its place in that set, for the trimming.
struct indexed_pair
{
    std::int32_t index = 0;
    points_pair pair;
};

void set_pairs_of(point_list_registration& registration, const std::vector<indexed_pair>& records)
{
    registration.pairs.clear();
    registration.pairs.reserve(records.size());
    for (const indexed_pair& r : records)
        registration.pairs.push_back(r.pair);
    registration.set_directions_along_the_list();
}

} // namespace

// Stores the motion as r and d = t r / 2, with t as a pure quaternion. A zero rotation stays zero
// instead of being divided by its length. For the identity rotation and t = (2, 0, 0), d is (1, 0,
// 0, 0), from which translation() gets (2, 0, 0) back.
dual_quaternion dual_quaternion::from_rotation_translation(
    const Eigen::Vector4d& rotation, const Eigen::Vector3d& t)
{
    dual_quaternion out;
    out.r = rotation;
    if (out.r.squaredNorm() > 0.0)
        out.r.normalize();
    const Eigen::Quaterniond pure(0.0, t.x(), t.y(), t.z());
    out.d = 0.5 * (pure * as_quaternion(out.r)).coeffs();
    return out;
}

Eigen::Vector3d dual_quaternion::translation() const
{
    return 2.0 * (as_quaternion(d) * as_quaternion(r).conjugate()).vec();
}

Eigen::Matrix3d dual_quaternion::rotation_matrix() const
{
    return as_quaternion(r).toRotationMatrix();
}

bool dual_quaternion::is_unit_dual() const
{
    // With d = t r / 2 and a pure t, d is at right angles to r, so this product is zero apart from
    // rounding.
    const double rd = r.dot(d);
    return r.squaredNorm() - 1.0 <= zk::math::constants<double>::ZERO_TOLERANCE && rd >= -1e-5 && rd <= 1e-5;
}

// The dot product of two unit quaternions is the cosine of half the angle between the rotations,
// and its sign is dropped because r and -r are the same rotation. Equal rotations give 0, half a
// turn gives 1.
double dual_quaternion::rotation_distance(const dual_quaternion& other) const
{
    return 1.0 - std::fabs(r.dot(other.r));
}

point_list_solver_2::~point_list_solver_2() = default;

// The search needs lists passed in. This overload has none, so it reports solution_not_found and
// leaves m_status and the last solution as they are.
tl::expected<void, std::error_code> point_list_solver_2::run()
{
    return tl::unexpected(zk::make_error_code(algorithms_error::solution_not_found));
}

tl::expected<void, std::error_code> point_list_solver_2::get_result()
{
    if (m_status == 0)
        return {};
    return tl::unexpected(zk::make_error_code(static_cast<algorithms_error>(m_status)));
}

// Null after a failed run. The reference is to the member, so the next run changes what the caller
// sees.
const std::shared_ptr<point_list_registration>& point_list_solver_2::best_solution() const
{
    return m_best_solution;
}

bool point_list_solver_2::option_flag() const
{
    return m_option_flag;
}

void point_list_solver_2::set_option_flag(bool flag)
{
    m_option_flag = flag;
}

void point_list_solver_2::set_error_threshold(const float& threshold)
{
    m_error_threshold = threshold;
}

// Sorts the caller's list and moves the kept points to its front. A point is compared with the
// last kept one: of x = 0.016, 0.008 and 0.000 the second is dropped, being 0.008 from the first,
// and the third stays, being 0.016 from it. Returns the number removed.
std::size_t point_list_solver_2::remove_duplicates(std::vector<named_point>& list)
{
    if (list.empty())
        return 0;
    // Stable, so that names of equal positions keep their order.
    std::stable_sort(list.begin(), list.end(), descending_position);
    std::size_t kept = 1;
    for (std::size_t i = 1; i < list.size(); ++i) {
        if ((list[i].first - list[kept - 1].first).norm() <= duplicate_distance)
            continue;
        // Moving an element onto itself could lose its name.
        if (i != kept)
            list[kept] = std::move(list[i]);
        ++kept;
    }
    const std::size_t removed = list.size() - kept;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return removed;
}

// Measures a triangle and marks it usable when it is not close to a line. The test uses angles and
// so ignores size, which triangle_list checks by the perimeter.
triangle_info point_list_solver_2::valid_triangle(
    const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
{
    constexpr double pi = zk::math::constants<double>::PI;
    constexpr double eps = zk::math::constants<double>::ZERO_TOLERANCE;
    triangle_info info;
    info.side_01 = (b - a).norm();
    info.side_12 = (c - b).norm();
    info.side_20 = (a - c).norm();
    info.perimeter = info.side_01 + info.side_12 + info.side_20;
    info.max_side = std::max({ info.side_01, info.side_12, info.side_20 });
    auto unit = [](const Eigen::Vector3d& v) -> Eigen::Vector3d {
        const double length = v.norm();
        return length > 0.0 ? Eigen::Vector3d(v / length) : v;
    };
    // If a and b coincide, u is zero, the angles come out as 90, 90 and 0 degrees, and the 0 fails
    // the test for the smallest angle.
    const Eigen::Vector3d u = unit(a - b);
    const Eigen::Vector3d v = unit(a - c);
    const Eigen::Vector3d w = unit(b - c);
    const double at_a = std::acos(u.dot(v));
    // Both directions have to start at b: a - b is u, but c - b is -w, hence the minus sign.
    const double at_b = std::acos(-u.dot(w));
    const double at_c = pi - at_a - at_b;
    info.max_angle = std::max({ at_a, at_b, at_c });
    // The largest angle has to stay clear of pi and the smallest clear of 0: |min - eps| > eps
    // rules out the range from 0 to 2 eps.
    const double min_angle = std::min({ at_a, at_b, at_c });
    // NaN angles fail both comparisons.
    info.valid = pi - info.max_angle > eps && std::fabs(min_angle - eps) > eps;
    return info;
}

// Takes triples with i < j < k, so a triangle appears once; 100 points already make 161700
// triples. match_triangle depends on the result being sorted by perimeter.
std::vector<triangle_info> point_list_solver_2::triangle_list(
    const std::vector<Eigen::Vector3d>& points, double min_perimeter)
{
    const auto n = static_cast<std::int32_t>(points.size());
    std::vector<triangle_info> out;
    // Filtering while enumerating keeps the rejected triples out of memory.
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = i + 1; j < n; ++j)
            for (std::int32_t k = j + 1; k < n; ++k) {
                triangle_info t = valid_triangle(points[i], points[j], points[k]);
                if (!(t.perimeter >= min_perimeter) || !t.valid)
                    continue;
                t.vertices = { i, j, k };
                out.push_back(t);
            }
    std::stable_sort(out.begin(), out.end(),
        [](const triangle_info& a, const triangle_info& b) { return a.perimeter < b.perimeter; });
    ZK_ALG_LOG(log_info, "{} triangles after filtering.", out.size());
    return out;
}

// Tries the listed ways of laying one triangle on the other and takes the first under which all
// three sides agree, even if an isosceles triangle allows others. The correspondences are written
// only when the result is true.
bool point_list_solver_2::congruent(
    const triangle_info& t, const triangle_info& u, std::array<vertex_correspondence, 3>& correspondences)
{
    // A tenth of the longest side of both triangles: 2.0 and 2.1 give 0.21. The floor of 0.01
    // takes over when that side is shorter than 0.1.
    const double tolerance = std::max(0.1 * std::max(t.max_side, u.max_side), 0.01);
    const std::array<double, 3> ts { t.side_01, t.side_12, t.side_20 };
    const std::array<double, 3> us { u.side_01, u.side_12, u.side_20 };
    for (const detail::triangle_assignment& a : detail::triangle_assignments) {
        bool fits = true;
        for (std::size_t k = 0; k < 3 && fits; ++k)
            fits = std::fabs(ts[k] - us[static_cast<std::size_t>(a.sides[k])]) < tolerance;
        if (!fits)
            continue;
        for (std::size_t v = 0; v < 3; ++v)
            correspondences[v] = { t.vertices[v], u.vertices[static_cast<std::size_t>(a.vertex_of[v])] };
        return true;
    }
    return false;
}

// Adds a candidate transform for each reference triangle that agrees in perimeter, in its sides
// and after the fit. It writes to out alone, so calls can run side by side when each has its own
// out.
void point_list_solver_2::match_triangle(const triangle_info& moving,
    const std::vector<triangle_info>& references_by_perimeter,
    const std::vector<Eigen::Vector3d>& moving_points, const std::vector<Eigen::Vector3d>& reference_points,
    std::vector<triangle_match>& out)
{
    // The list is sorted by perimeter, so the window [p - 0.1, p + 0.1] is one range.
    const auto first = std::lower_bound(references_by_perimeter.begin(), references_by_perimeter.end(),
        moving.perimeter - perimeter_window,
        [](const triangle_info& t, double p) { return t.perimeter < p; });
    // The upper end lies above the lower one, so the search can start at first. A perimeter of 3.0
    // covers 2.9 to 3.1.
    const auto last
        = std::upper_bound(first, references_by_perimeter.end(), moving.perimeter + perimeter_window,
            [](double p, const triangle_info& t) { return p < t.perimeter; });
    for (auto u = first; u != last; ++u) {
        triangle_match match;
        if (!congruent(moving, *u, match.correspondences))
            continue;
        const centred_triangles c = centred_vertices(match.correspondences, moving_points, reference_points);
        const Eigen::Vector4d rotation = triple_rotation(c.moving, c.reference);
        const Eigen::Matrix3d rot = as_quaternion(rotation).toRotationMatrix();
        // Mean distance of the three vertices after the rotation; both sides are centred, so no
        // translation is needed here.
        double residual = 0.0;
        for (std::size_t v = 0; v < 3; ++v)
            residual += (c.reference[v] - rot * c.moving[v]).norm();
        residual /= 3.0;
        if (!(residual < max_triangle_residual))
            continue;
        match.q = dual_quaternion::from_rotation_translation(
            rotation, c.reference_centroid - rot * c.moving_centroid);
        out.push_back(match);
    }
}

// One pass over the candidates: each joins the cluster with the nearest mean rotation within the
// threshold or opens a new one. Translations play no part in the choice. The means move as members
// join, so the order of the candidates affects the result.
std::vector<transformation_cluster> point_list_solver_2::cluster(
    const std::vector<triangle_match>& candidates, double rotation_threshold)
{
    std::vector<transformation_cluster> clusters;
    for (const triangle_match& c : candidates) {
        // This pointer into clusters stays valid, because the vector grows only when no cluster
        // was chosen.
        transformation_cluster* best = nullptr;
        double best_distance = std::numeric_limits<double>::infinity();
        for (transformation_cluster& k : clusters) {
            const double d = k.mean.rotation_distance(c.q);
            if (d < rotation_threshold && d < best_distance) {
                best = &k;
                best_distance = d;
            }
        }
        if (!best) {
            clusters.push_back({ { c }, c.q, Eigen::Vector4d::Zero(), 1 });
            continue;
        }
        // The translation is a running midpoint; the rotation the normalised sum of the aligned
        // rotations of the members after the first.
        const Eigen::Vector3d t = 0.5 * (best->mean.translation() + c.q.translation());
        // Without a common sign, q and -q would cancel in the sum although they are the same
        // rotation.
        const Eigen::Vector4d aligned = best->mean.r.dot(c.q.r) < 0.0 ? Eigen::Vector4d(-c.q.r) : c.q.r;
        best->rotation_sum += aligned;
        Eigen::Vector4d rotation = best->rotation_sum / static_cast<double>(best->count);
        if (rotation.squaredNorm() > 0.0)
            rotation.normalize();
        // The midpoint gives later members more weight: translations of 0, 4 and 8 along one axis
        // lead to 2 and then to 5, not to the average 4.
        best->mean = dual_quaternion::from_rotation_translation(rotation, t);
        best->members.push_back(c);
        ++best->count;
    }
    return clusters;
}

// Makes one-to-one pairs in two steps: each moving point keeps the reference point with the
// smallest residual, then each reference point keeps the best of the moving points that chose it.
// A moving point that loses the second step gets no other partner. Residuals are taken about the
// centroids of each triangle, so the rotation is enough.
std::vector<points_pair> point_list_solver_2::fill_points_matches(const transformation_cluster& cluster,
    const Eigen::Matrix3d& rotation, const std::vector<Eigen::Vector3d>& moving_points,
    const std::vector<Eigen::Vector3d>& reference_points, const std::vector<named_point>& moving,
    const std::vector<named_point>& reference)
{
    using entry = std::pair<std::int32_t, double>; // (other index, residual)
    // Say moving 0 meets reference 5 at 0.02 and 6 at 0.05, and moving 1 meets 5 at 0.01. The
    // first step keeps 0-5 and 1-5, the second only 1-5.
    std::multimap<std::int32_t, entry> by_moving;
    for (const triangle_match& member : cluster.members) {
        const centred_triangles c = centred_vertices(member.correspondences, moving_points, reference_points);
        for (std::size_t v = 0; v < 3; ++v) {
            const double residual = (c.reference[v] - rotation * c.moving[v]).norm();
            by_moving.emplace(
                member.correspondences[v].first, entry { member.correspondences[v].second, residual });
        }
    }
    // The smallest residual of each key range, the first one on ties.
    auto smallest = [](auto range_begin, auto range_end) {
        auto chosen = range_begin;
        for (auto it = range_begin; it != range_end; ++it)
            if (it->second.second < chosen->second.second)
                chosen = it;
        return chosen;
    };
    std::multimap<std::int32_t, entry> swapped_map;
    for (auto it = by_moving.begin(); it != by_moving.end();) {
        const auto range_end = by_moving.upper_bound(it->first);
        const auto chosen = smallest(it, range_end);
        // Key and partner change places, so that the second step can group by reference point.
        swapped_map.emplace(chosen->second.first, entry { chosen->first, chosen->second.second });
        it = range_end;
    }
    std::vector<points_pair> pairs;
    for (auto it = swapped_map.begin(); it != swapped_map.end();) {
        const auto range_end = swapped_map.upper_bound(it->first);
        const auto item_to_be_added = smallest(it, range_end);
        ZK_RELEASE_ASSERT(item_to_be_added != swapped_map.end(), zk::utils::assertion_kind::assertion);
        // The indices were made for the position vectors, so the named lists must hold the same
        // points in the same order.
        const named_point& ref = reference[static_cast<std::size_t>(item_to_be_added->first)];
        const named_point& mov = moving[static_cast<std::size_t>(item_to_be_added->second.first)];
        points_pair p = detail::make_pair_of(mov, ref);
        p.error = item_to_be_added->second.second;
        pairs.push_back(std::move(p));
        it = range_end;
    }
    return pairs;
}

// Drops the pairs with the largest first-fit error one by one until the mean error is below the
// threshold or three pairs are left. A QString thrown by fit passes through to run.
void point_list_solver_2::fit_and_trim(point_list_registration& registration, double threshold)
{
    registration.fit(nullptr);
    double mean_error = registration.mean_error;
    ZK_ALG_LOG(log_info, "Mean error: {}m.", mean_error);

    std::vector<indexed_pair> records;
    records.reserve(registration.pairs.size());
    for (std::size_t i = 0; i < registration.pairs.size(); ++i)
        records.push_back({ static_cast<std::int32_t>(i), registration.pairs[i] });
    // The order is that of the first fit's residuals; later fits do not change it.
    std::stable_sort(records.begin(), records.end(),
        [](const indexed_pair& a, const indexed_pair& b) { return a.pair.error < b.pair.error; });
    // mean_error belongs to the set before the removal. With a threshold of 0.05 and five pairs at
    // 0.08, the worst goes and leaves, say, four at 0.03. The next round takes out another, finds
    // 0.03 below the threshold, puts the pair back and stops.
    while (records.size() > 3) {
        indexed_pair removed = std::move(records.back());
        records.pop_back();
        set_pairs_of(registration, records);
        registration.fit(nullptr);
        if (!(threshold <= mean_error)) {
            records.push_back(std::move(removed));
            break;
        }
        mean_error = registration.mean_error;
    }
    std::sort(records.begin(), records.end(),
        [](const indexed_pair& a, const indexed_pair& b) { return a.index < b.index; });
    // The loop can end with a fit that lacks the pair just put back, so the final set is fitted
    // once more.
    set_pairs_of(registration, records);
    registration.fit(nullptr);
}

// Runs the stages in order and returns an error code as soon as one leaves nothing to work with.
// The caller's lists are sorted and thinned out, even when a later stage fails.
tl::expected<void, std::error_code> point_list_solver_2::run(
    std::vector<named_point>& moving, std::vector<named_point>& reference)
{
    // A run that fails leaves no solution, so a registration of other lists is never taken for its result.
    m_best_solution.reset();
    auto fail = [this](algorithms_error e) {
        m_status = static_cast<std::int32_t>(e);
        return get_result();
    };
    if (moving.size() < 3 || reference.size() < 3) {
        ZK_ALG_LOG(log_info, "To small datasets found. Min num of points is 3.");
        return fail(algorithms_error::matches_not_found);
    }
    // Sorting needs ordered coordinates.
    if (!all_finite(moving) || !all_finite(reference)) {
        ZK_ALG_LOG(log_warning, "Point lists with non-finite coordinates cannot be registered.");
        return fail(algorithms_error::wrong_parameters);
    }

    ZK_ALG_LOG(
        log_info, "Removing duplicates points from moving points, which has {} points.", moving.size());
    const std::size_t moving_removed = remove_duplicates(moving);
    std::cout << moving_removed << " points removed. Moving vector has " << moving.size() << " points.\n";
    ZK_ALG_LOG(log_info, "Removing duplicates points from reference, which has {} points.", reference.size());
    const std::size_t reference_removed = remove_duplicates(reference);
    ZK_ALG_LOG(log_info, "{} points removed from references. Reference vector has {} points.",
        reference_removed, reference.size());
    if (moving.size() < 3 || reference.size() < 3) {
        ZK_ALG_LOG(log_info,
            "Moving dataset has {} points, and reference dataset has {} cannot compute any rigid "
            "transformation.",
            moving.size(), reference.size());
        return fail(algorithms_error::matches_not_found);
    }

    // Filled only after sorting and thinning, so that an index means the same point here and in
    // the named lists.
    m_moving_points.clear();
    m_moving_points.reserve(moving.size());
    for (const named_point& p : moving)
        m_moving_points.push_back(p.first);
    m_reference_points.clear();
    m_reference_points.reserve(reference.size());
    for (const named_point& p : reference)
        m_reference_points.push_back(p.first);

    W5Stopwatch stopwatch;
    stopwatch.start();
    const std::vector<triangle_info> mov_tri_list = triangle_list(m_moving_points, min_triangle_perimeter);
    ZK_ALG_LOG(log_info, "Moving triangle lists contains {} triangles.", mov_tri_list.size());
    const std::vector<triangle_info> ref_tri_list = triangle_list(m_reference_points, min_triangle_perimeter);
    ZK_ALG_LOG(log_info, "Reference triangle lists contains {} triangles.", ref_tri_list.size());
    if (mov_tri_list.empty() || ref_tri_list.empty())
        return fail(algorithms_error::matches_not_found);
    ZK_ALG_LOG(log_info, "Min/Max length moving perimeters: {}m/{}m.", mov_tri_list.front().perimeter,
        mov_tri_list.back().perimeter);
    ZK_ALG_LOG(log_info, "Min/Max length reference perimeters: {}m/{}m.", ref_tri_list.front().perimeter,
        ref_tri_list.back().perimeter);
    ZK_ALG_LOG(log_info, "Creating the triangle list as a bst.");

    const int slots = zk::algorithms::detail::worker_slot_count();
    // Each slot appends to its own list, so no lock is taken; the lists are joined afterwards.
    std::vector<std::vector<triangle_match>> found(static_cast<std::size_t>(slots));
    zk::algorithms::detail::for_each_in_slots(
        std::size_t { 0 }, mov_tri_list.size(), slots, [&](std::size_t idx, int thread) {
            ZK_RELEASE_ASSERT(idx < mov_tri_list.size(), zk::utils::assertion_kind::assertion);
            match_triangle(mov_tri_list[idx], ref_tri_list, m_moving_points, m_reference_points,
                found[static_cast<std::size_t>(thread)]);
        });
    std::vector<triangle_match> transformations;
    for (auto& part : found)
        transformations.insert(transformations.end(), part.begin(), part.end());
    stopwatch.stop();
    ZK_ALG_LOG(log_info, "Matching took: {}", stopwatch.elapsedTimeString().toStdString());
    stopwatch.start();
    ZK_ALG_LOG(log_info, "Transformation set size: {}", transformations.size());
    if (transformations.empty())
        return fail(algorithms_error::matches_not_found);

    ZK_ALG_LOG(log_info,
        "Check whether all transformations meet the orthonormality condition. Hence check if all DQs are "
        "Unit "
        "DQs.");
    // Clustering compares rotations by their dot product, which measures an angle only for unit
    // quaternions, so this check comes first.
    for (const triangle_match& m : transformations)
        ZK_RELEASE_ASSERT(m.q.is_unit_dual(), zk::utils::assertion_kind::assertion);
    ZK_ALG_LOG(log_info, "Orthonormality test passed.");

    ZK_ALG_LOG(log_info, "Clustering...");
    ZK_ALG_LOG(log_info, "Rot distance threshold: {}.", rotation_distance_threshold);
    std::vector<transformation_cluster> clusters = cluster(transformations, rotation_distance_threshold);
    ZK_ALG_LOG(log_info, "Clustering finished");
    stopwatch.stop();
    ZK_ALG_LOG(log_info, "Clustering took: {}.", stopwatch.elapsedTimeString().toStdString());
    ZK_ALG_LOG(log_info, "Size of clusters: ");
    // Stable: of clusters equally large, the one opened first wins.
    std::stable_sort(clusters.begin(), clusters.end(),
        [](const transformation_cluster& a, const transformation_cluster& b) { return a.count > b.count; });
    ZK_ALG_LOG(log_info, "The bigger cluster has {} elements while the smaller one has {} elements.",
        clusters.front().count, clusters.back().count);

    // Only the rotation of the cluster is used further on. Its translation is just logged, and the
    // transform of the result comes from fitting the point pairs.
    const transformation_cluster& best = clusters.front();
    point_list_registration::transform_type final_transform
        = point_list_registration::transform_type::Identity();
    final_transform.linear() = best.mean.rotation_matrix();
    final_transform.translation() = best.mean.translation();
    ZK_ALG_LOG(log_info, "Final Transform: {}", final_transform);

    auto registration = std::make_shared<point_list_registration>();
    registration->pairs = fill_points_matches(
        best, final_transform.linear(), m_moving_points, m_reference_points, moving, reference);
    ZK_ALG_LOG(log_info, "Correspondences set size: {} ", registration->pairs.size());
    try {
        fit_and_trim(*registration, static_cast<double>(m_error_threshold));
    } catch (const QString& failure) {
        // fit throws when fewer pairs than minimum_pairs() came out of the cluster, or when the
        // eigen solve fails.
        ZK_ALG_LOG(log_warning, "The correspondences could not be fitted: {}", failure.toStdString());
        return fail(algorithms_error::solution_not_found);
    }
    m_best_solution = std::move(registration);
    m_status = 0;
    return get_result();
}

} // namespace zk::registration
