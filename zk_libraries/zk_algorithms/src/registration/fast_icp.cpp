/*
 * Aligns a moving scan to a reference scan by repeated point-to-plane matching, changing only the
 * headings about z while both scan origins stay where the input poses put them. The loop pairs
 * points through a tree over the reference points, lets Ceres solve for one or two yaw increments,
 * measures the error again and tests the stop rules. Inliers, angles, transforms and search
 * distance are members that each step takes from the step before, so the order inside the loop
 * matters. The outcome is left in m_status and the two transforms.
 */
#include <zk_algorithms/registration/fast_icp.hpp>

#include "../algorithms_assert.hpp"
#include "../algorithms_log.hpp"
#include "fast_icp_cost_functions.hpp"

#include <zk_math/constants.hpp>

#include <ceres/ceres.h>
#include <nanoflann.hpp>

#include <Eigen/Geometry>

#include <cmath>

namespace zk::registration {

// The index refers to range, and range points straight into the scan's vector, so neither this
// object may be relocated nor the vector resized while the tree is in use.
struct fast_icp_kdtree
{
    // The scan's point range as the index's dataset.
    struct point_range
    {
        const Eigen::Vector3f* first = nullptr;
        const Eigen::Vector3f* end = nullptr;

        std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(end - first); }
        float kdtree_get_pt(std::size_t i, std::size_t dim) const { return first[i][static_cast<int>(dim)]; }
        // Returning false makes nanoflann work out the bounding box itself.
        template<class Box> bool kdtree_get_bbox(Box&) const { return false; }
    };
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, point_range>,
        point_range, 3, std::uint32_t>;

    explicit fast_icp_kdtree(const std::vector<Eigen::Vector3f>& points)
        : range { points.data(), points.data() + points.size() }
        , tree(3, range, nanoflann::KDTreeSingleIndexAdaptorParams(10))
    {
        tree.buildIndex();
    }

    // Must stay declared before tree: members are built in this order and the index takes range by
    // reference.
    point_range range;
    tree_t tree;
};

// Defaulted here, below the full definition of fast_icp_kdtree, because destroying a scan's tree
// needs the complete type.
fast_icp_scan::fast_icp_scan() = default;
fast_icp_scan::~fast_icp_scan() = default;
fast_icp_scan::fast_icp_scan(fast_icp_scan&&) noexcept = default;
fast_icp_scan& fast_icp_scan::operator=(fast_icp_scan&&) noexcept = default;

namespace {

using fast_affine = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

fast_icp_matrix yaw_rotation(double angle)
{
    fast_icp_matrix m = fast_icp_matrix::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return m;
}

fast_icp_matrix without_translation(fast_icp_matrix m)
{
    m.topRightCorner<3, 1>().setZero();
    return m;
}

fast_icp_matrix with_translation(fast_icp_matrix m, const Eigen::Vector3d& t)
{
    m.topRightCorner<3, 1>() = t;
    return m;
}

// Reads the heading from the first column, which is exact for a pure turn about z: at 30 degrees
// the entries are 0.5 and 0.866, and atan2 gives 30 degrees back, in radians.
double yaw_of(const fast_icp_matrix& r)
{
    return std::atan2(r(1, 0), r(0, 0));
}

Eigen::Vector3d applied(const fast_icp_matrix& m, const Eigen::Vector3f& p)
{
    return m.topLeftCorner<3, 3>() * p.cast<double>() + m.topRightCorner<3, 1>();
}

// For directions such as normals, which must not pick up the translation.
Eigen::Vector3d turned(const fast_icp_matrix& m, const Eigen::Vector3f& v)
{
    return m.topLeftCorner<3, 3>() * v.cast<double>();
}

void solve_problem(ceres::Problem& problem)
{
    ceres::Solver::Options options;
    // There are only one or two unknowns, so the Jacobian is that many columns wide and a dense QR
    // is cheap.
    options.linear_solver_type = ceres::DENSE_QR;
    options.function_tolerance = 1e-6;
    options.gradient_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
}

// One residual block per inlier, in inlier order, then the solve.
template<class AddBlock>
void solve_over_inliers(const std::vector<fast_icp_inlier>& inliers, AddBlock&& add_block)
{
    // The problem owns the cost blocks added to it and frees them on return; the parameters they
    // point to stay with the caller.
    ceres::Problem problem;
    for (const fast_icp_inlier& inlier : inliers)
        add_block(problem, inlier);
    solve_problem(problem);
}

} // namespace

fast_icp::fast_icp() = default;

void fast_icp::run()
{
    using namespace zk::algorithms::detail;
    ZK_RELEASE_ASSERT(m_reference_scan != nullptr, ::zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_moving_scan != nullptr, ::zk::utils::assertion_kind::precondition);
    // A normal list of another length than the points would be read past its end.
    for (const fast_icp_scan* scan : { m_reference_scan, m_moving_scan })
        if (scan->normals.size() != scan->points.size()) {
            ZK_ALG_LOG(log_error, "Fast ICP: a scan has {} points but {} normals", scan->points.size(),
                scan->normals.size());
            m_status = algorithms_error::wrong_parameters;
            m_reference_transform = m_reference_scan->pose;
            m_moving_transform = m_moving_scan->pose;
            return;
        }
    build_reference_kdtree();
    initialise();
    for (;;) {
        // Saved before compute_inliers overwrites m_error, so the variation test compares the
        // errors after two successive solves. In the first round it is the maximum search
        // distance.
        m_previous_error = m_error;
        // Without any pair there is nothing to solve; m_status is already set and the transforms
        // keep their latest values.
        if (!compute_inliers())
            return;
        switch (m_type) {
        case fast_icp_type::mutual_rotation:
            solve_mutual_rotation();
            break;
        case fast_icp_type::reference_fixed:
            solve_reference_fixed();
            break;
        default:
            m_status = algorithms_error::icp_type_not_supported;
            return;
        }
        // The next round accepts plane distances up to five times the mean error, at least 0.001
        // and at most the maximum. With a maximum of 2, an error of 0.03 gives 0.15, 0.0001 gives
        // 0.001 and 1.0 gives 2.
        m_search_distance = std::min(std::max(5.0 * m_error, 0.001), m_max_search_distance);

        ++m_iterations;
        const double e = m_error;
        // The change is taken relative to the new error: going from 0.0110 to 0.0100 is a
        // variation of 0.1.
        const double e0 = m_previous_error;
        // An error of 0 makes the quotient infinite or undefined: the variation rule does not fire.
        if (m_min_error_variation > std::fabs(e - e0) / e)
            m_status = algorithms_error::icp_min_error_variation_reached;
        else if (m_min_error > e)
            m_status = algorithms_error::icp_min_error_reached;
        else if (m_iterations >= m_max_iterations)
            m_status = algorithms_error::icp_max_iterations_reached;
        if (m_status != algorithms_error::icp_not_converged)
            return;
    }
}

void fast_icp::build_reference_kdtree()
{
    // The old tree is freed first, so two trees are not held at once. Rebuilding on each run also
    // keeps the index in step with the current points.
    m_reference_scan->kdtree.reset();
    m_reference_scan->kdtree = std::make_unique<fast_icp_kdtree>(m_reference_scan->points);
}

void fast_icp::initialise()
{
    m_inliers.clear();
    m_inliers.reserve(m_moving_scan->points.size());
    // No error has been measured yet, so both values start at the widest distance that can be
    // accepted.
    m_error = m_previous_error = m_max_search_distance;
    m_iterations = 0;
    m_status = algorithms_error::icp_not_converged;
    // Comparing cosines avoids an acos per pair; a cutoff of 45 degrees becomes about 0.7071.
    m_normal_cutoff_cos = std::cos(m_normal_cutoff_deg * zk::math::constants<double>::DEG_TO_RAD);
    m_search_distance = m_max_search_distance;
    m_reference_transform = m_reference_scan->pose;
    m_moving_transform = m_moving_scan->pose;
    // Other types need no angles, as the switch in run turns them down before a solve.
    if (m_type != fast_icp_type::mutual_rotation && m_type != fast_icp_type::reference_fixed)
        return;
    m_moving_rotation = without_translation(m_moving_scan->pose);
    m_moving_origin = m_moving_scan->pose.topRightCorner<3, 1>();
    m_reference_rotation = without_translation(m_reference_scan->pose);
    m_reference_origin = m_reference_scan->pose.topRightCorner<3, 1>();
    m_reference_angle = yaw_of(m_reference_rotation);
    m_moving_angle = yaw_of(m_moving_rotation);
}

// Takes the nearest reference point for each moving point and keeps the pair if it passes three
// tests: point distance, normal angle and plane distance. Several moving points may share one
// reference point.
tl::expected<void, std::error_code> fast_icp::compute_inliers()
{
    m_inliers.clear();
    // Maps the moving frame into the reference frame. The tree is built in reference coordinates,
    // so it stays usable while the transforms change.
    const fast_icp_matrix t
        = (fast_affine(m_reference_transform).inverse(Eigen::Affine) * fast_affine(m_moving_transform))
              .matrix();
    const Eigen::Matrix3f r = t.topLeftCorner<3, 3>().cast<float>();
    const std::vector<Eigen::Vector3f>& moving_points = m_moving_scan->points;
    const std::vector<Eigen::Vector3f>& moving_normals = m_moving_scan->normals;
    const std::vector<Eigen::Vector3f>& reference_points = m_reference_scan->points;
    const std::vector<Eigen::Vector3f>& reference_normals = m_reference_scan->normals;
    // The tree returns squared distances, so the limit is squared too: 2 becomes 4.
    const double max_sq = m_max_search_distance * m_max_search_distance;
    const fast_icp_kdtree::tree_t& tree = m_reference_scan->kdtree->tree;
    double sum = 0.0;
    for (std::size_t i = 0; i < moving_points.size(); ++i) {
        const Eigen::Vector3f q = applied(t, moving_points[i]).cast<float>();
        std::uint32_t j = 0;
        float s = 0.0f;
        if (tree.knnSearch(q.data(), 1, &j, &s) == 0)
            continue;
        // Written as a negated comparison so that a NaN distance is rejected as well; the two
        // tests below do the same.
        if (!(max_sq > s))
            continue;
        const Eigen::Vector3f& n = reference_normals[j];
        float c = (r * moving_normals[i]).dot(n);
        // When orientation is not to be relied on, opposite normals count as parallel: -0.9
        // becomes 0.9.
        if (!m_oriented_normals)
            c = std::fabs(c);
        if (!(c > m_normal_cutoff_cos))
            continue;
        // Distance along the reference normal only, so sliding within the surface costs nothing.
        // This is held against the shrinking search distance, while the point distance above keeps
        // the fixed maximum.
        const float d = std::fabs((q - reference_points[j]).dot(n));
        if (!(m_search_distance > d))
            continue;
        m_inliers.push_back({ i, j, q });
        sum += d;
    }
    if (m_inliers.empty()) {
        m_status = algorithms_error::matches_not_found;
        return make_unexpected_result(algorithms_error::matches_not_found);
    }
    m_error = sum / static_cast<double>(m_inliers.size());
    return {};
}

// Solves for the moving scan's heading alone; the reference transform stays at its input pose.
void fast_icp::solve_reference_fixed()
{
    using zk::math::cost_function::reference_fixed_origin;
    m_reference_delta = 0.0;
    m_moving_delta = 0.0;
    solve_over_inliers(m_inliers, [this](ceres::Problem& problem, const fast_icp_inlier& inlier) {
        const std::size_t j = inlier.reference_index;
        // The reference point and normal are brought into the common frame here because they do
        // not change during the solve. The moving point stays in its own frame, since the functor
        // turns it by the trial angle.
        auto* functor = new reference_fixed_origin { applied(
                                                         m_reference_transform, m_reference_scan->points[j]),
            m_moving_scan->points[inlier.moving_index].cast<double>(),
            turned(m_reference_rotation, m_reference_scan->normals[j]), m_moving_origin, m_moving_angle };
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<reference_fixed_origin, 1, 1>(functor), nullptr, &m_moving_delta);
    });
    // The increment is folded into the base angle, and the delta is zeroed again before the next
    // solve. A base of 0.50 with a delta of 0.02 continues from 0.52.
    m_moving_angle += m_moving_delta;
    m_moving_rotation = yaw_rotation(m_moving_angle);
    m_moving_transform = with_translation(m_moving_rotation, m_moving_origin);
    update_error();
}

// Solves for both headings at once, with each scan turning about its own origin.
void fast_icp::solve_mutual_rotation()
{
    using zk::math::cost_function::mutual_rotation_fixed_origins;
    m_reference_delta = 0.0;
    m_moving_delta = 0.0;
    solve_over_inliers(m_inliers, [this](ceres::Problem& problem, const fast_icp_inlier& inlier) {
        const std::size_t j = inlier.reference_index;
        // Both points and the normal stay in their scan frames, as the residual turns them by
        // angles that are still unknown.
        auto* functor = new mutual_rotation_fixed_origins { m_reference_scan->points[j],
            m_moving_scan->points[inlier.moving_index], m_reference_scan->normals[j], m_reference_origin,
            m_moving_origin, m_reference_angle, m_moving_angle };
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<mutual_rotation_fixed_origins, 1, 1, 1>(functor), nullptr,
            &m_reference_delta, &m_moving_delta);
    });
    m_reference_angle += m_reference_delta;
    m_moving_angle += m_moving_delta;
    m_reference_rotation = yaw_rotation(m_reference_angle);
    m_moving_rotation = yaw_rotation(m_moving_angle);
    m_reference_transform = with_translation(m_reference_rotation, m_reference_origin);
    m_moving_transform = with_translation(m_moving_rotation, m_moving_origin);
    update_error();
}

// Averages the plane distances over the same pairs that were just solved, using the new
// transforms, so it shows what the solve achieved before new pairs are chosen. The list cannot be
// empty here, because run stops when compute_inliers finds no pair.
void fast_icp::update_error()
{
    double sum = 0.0;
    for (const fast_icp_inlier& inlier : m_inliers) {
        const Eigen::Vector3d a
            = applied(m_reference_transform, m_reference_scan->points[inlier.reference_index]);
        const Eigen::Vector3d b = applied(m_moving_transform, m_moving_scan->points[inlier.moving_index]);
        const Eigen::Vector3d n
            = turned(m_reference_rotation, m_reference_scan->normals[inlier.reference_index]);
        sum += std::fabs((a - b).dot(n));
    }
    m_error = sum / static_cast<double>(m_inliers.size());
}

} // namespace zk::registration
