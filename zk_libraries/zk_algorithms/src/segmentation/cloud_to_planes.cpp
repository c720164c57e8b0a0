/*
 * Turns a point cloud into small plane patches, one per cubic cell, and joins neighbouring patches
 * into larger planar features. extract sorts the points into cells, fits a plane in each cell in
 * parallel and stores the good fits in m_surface_elements. group_elements_into_planes numbers
 * these elements and joins them into m_planar_features; prune_surface_elements depends on that
 * numbering, so it has to follow the grouping with no new extract in between.
 * esteem_vertical_direction derives an up direction and a levelling pose from the features, which
 * rotate_planar_features_by_pose and compute_ap_scan then apply.
 */
#include <zk_algorithms/segmentation/cloud_to_planes.hpp>

#include "../algorithms_assert.hpp"
#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"
#include "sample_plane.hpp"
#include "segmentation/voxelize_points.hpp"

#include <zk_algorithms/pca_frame.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/ransac.hpp>

#include <W5Core/Format.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <iterator>
#include <set>

namespace zk::segmentation {

namespace {

constexpr int c2p_log_info = zk::algorithms::detail::log_info;

// Work item of one cell. The element starts out value-initialised and is filled when a plane is
// accepted; extract takes a normal of exactly zero as the mark of a cell without a plane.
struct c2p_cell
{
    std::vector<std::uint32_t> indices;
    surface_element element;
};

using c2p_cells = std::unordered_map<zk::math::cell_index, c2p_cell, zk::math::cell_index_hasher>;

// Outcome counters of the cell fits. A cell raises exactly one of the four, so their sum must
// equal the number of cells; extract asserts this.
struct pfStats
{
    std::uint32_t ransac_converged = 0;
    std::uint32_t ransac_reached_max_iterations = 0;
    std::uint32_t too_few_inliers_to_fit_plane = 0;
    std::uint32_t too_few_points_to_fit_plane = 0;
};

// Tallies of one fitting thread, kept apart so that the threads need no lock. The confidence and
// iteration values cover converged cells alone.
struct c2p_fitter_stats
{
    pfStats counts;
    double confidence_sum = 0.0;
    // Holds a sum while the thread runs; at the end of its loop the thread replaces it with its
    // rounded mean per converged cell.
    std::uint32_t iteration_sum = 0;
    std::uint32_t max_iterations = 0;
};

// Random access over the points of one cell, through the cell's index vector.
class point_indices_iterator
{
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Eigen::Vector3f;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Eigen::Vector3f;

    point_indices_iterator() = default;
    point_indices_iterator(const std::uint32_t* begin, const std::uint32_t* current, const std::uint32_t* end,
        const float* points)
        : m_indices_begin(begin)
        , m_curr_index_ptr(current)
        , m_indices_end(end)
        , m_points_begin(points)
    {
        // The end position is a legal place to stand, so the upper bound is inclusive here, unlike
        // in operator*.
        ZK_ALG_ASSERT(m_curr_index_ptr >= m_indices_begin && m_curr_index_ptr <= m_indices_end);
    }

    // Returns the point by value: it is assembled from three packed floats, so there is no stored
    // Eigen vector to refer to. This is also why the reference type is a plain value.
    Eigen::Vector3f operator*() const
    {
        ZK_ALG_ASSERT(m_curr_index_ptr >= m_indices_begin && m_curr_index_ptr < m_indices_end);
        const float* p = m_points_begin + 3 * std::size_t(*m_curr_index_ptr);
        return { p[0], p[1], p[2] };
    }
    Eigen::Vector3f operator[](difference_type k) const { return *(*this + k); }

    // The other moves and offsets are built on this operator, so its range check covers them too.
    // The one-past-the-end position passes.
    point_indices_iterator& operator+=(difference_type k)
    {
        m_curr_index_ptr += k;
        check_range(*this);
        return *this;
    }
    point_indices_iterator& operator-=(difference_type k) { return *this += -k; }
    point_indices_iterator& operator++() { return *this += 1; }
    point_indices_iterator& operator--() { return *this += -1; }
    friend point_indices_iterator operator+(point_indices_iterator it, difference_type k) { return it += k; }
    friend point_indices_iterator operator-(point_indices_iterator it, difference_type k) { return it -= k; }
    // Distances and comparisons make sense within one cell only, because they compare addresses
    // inside its index vector; check_same asserts this.
    friend difference_type operator-(const point_indices_iterator& lhs, const point_indices_iterator& rhs)
    {
        check_same(lhs, rhs);
        return lhs.m_curr_index_ptr - rhs.m_curr_index_ptr;
    }
    friend bool operator==(const point_indices_iterator& lhs, const point_indices_iterator& rhs)
    {
        check_same(lhs, rhs);
        return lhs.m_curr_index_ptr == rhs.m_curr_index_ptr;
    }
    friend bool operator<(const point_indices_iterator& lhs, const point_indices_iterator& rhs)
    {
        check_same(lhs, rhs);
        return lhs.m_curr_index_ptr < rhs.m_curr_index_ptr;
    }
    friend bool operator>(const point_indices_iterator& lhs, const point_indices_iterator& rhs) { return rhs < lhs; }
    friend bool operator<=(const point_indices_iterator& lhs, const point_indices_iterator& rhs) { return !(rhs < lhs); }
    friend bool operator>=(const point_indices_iterator& lhs, const point_indices_iterator& rhs) { return !(lhs < rhs); }

private:
    static void check_range(const point_indices_iterator& lhs)
    {
        ZK_ALG_ASSERT(lhs.m_curr_index_ptr >= lhs.m_indices_begin && lhs.m_curr_index_ptr <= lhs.m_indices_end);
    }
    static void check_same(const point_indices_iterator& lhs, const point_indices_iterator& rhs)
    {
        ZK_ALG_ASSERT(lhs.m_points_begin == rhs.m_points_begin && lhs.m_indices_begin == rhs.m_indices_begin);
    }

    const std::uint32_t* m_indices_begin = nullptr;
    const std::uint32_t* m_curr_index_ptr = nullptr;
    const std::uint32_t* m_indices_end = nullptr;
    const float* m_points_begin = nullptr;
};

using c2p_plane_model = detail::sample_plane;

// Sum of directions that should all point up: flipped into the upper half-space by their z.
void c2p_add_up(Eigen::Vector3d& sum, const Eigen::Vector3d& direction)
{
    // Planes give directions of arbitrary sign, which would cancel when summed. For example (0.6,
    // 0, -0.8) is added as (-0.6, 0, 0.8). A z of exactly 0 takes the subtracting branch.
    if (direction.z() > 0.0)
        sum += direction;
    else
        sum -= direction;
}

// A zero vector comes back unchanged instead of being divided by zero, so callers can get a result
// that is not of unit length.
Eigen::Vector3d c2p_unit(const Eigen::Vector3d& v)
{
    const double length = v.norm();
    return length > 0.0 ? Eigen::Vector3d(v / length) : v;
}

// Horizontal means that the normal lies within 45 degrees of the z axis, up or down: |z| of at
// least about 0.707. A normal (0, 0.6, 0.8) counts as horizontal, (0.8, 0, 0.6) as vertical.
bool c2p_is_horizontal(const planar_feature& f)
{
    return std::fabs(f.normal.z()) >= std::cos(zk::math::constants<double>::PI / 4.0);
}

// Runs body(i) for i in [0, n) on n threads, waiting as the framework's loops do.
template<class Body> void c2p_on_threads(int n, Body&& body)
{
    w5std::ParallelFor<w5std::DefaultCall>::run(0, n, [&](int i) { body(i); });
}

} // namespace

cloud_to_planes::cloud_to_planes()
{
    // Goes through the setter so that the angle and its cached cosine agree from the start.
    set_max_angle_for_normals_coplanar_degrees(10.0);
}

cloud_to_planes::~cloud_to_planes() = default;

// The cosine is cached because the grouping compares it with a dot product for each pair of
// neighbours. The vertical estimate takes its tolerance from it as well, so a change here affects
// both.
void cloud_to_planes::set_max_angle_for_normals_coplanar_degrees(double degrees)
{
    m_max_angle_for_normals_coplanar_degrees = degrees;
    m_cos_max_angle_for_normals_coplanar = std::cos(degrees * zk::math::constants<double>::DEG_TO_RAD);
}

// The pose and its inverse must change together. The Affine mode inverts the linear part in
// general form, so a pose that is not a pure rotation and shift is handled too.
void cloud_to_planes::set_model_pose(const plane_pose& pose)
{
    m_model_pose = pose;
    m_model_pose_inverse = pose.inverse(Eigen::Affine);
}

// Expects a non-null cloud, a positive cell size and a positive inlier threshold smaller than the
// cell. The cloud pointer is kept in a member; the planar features of an earlier run stay until
// the next grouping.
void cloud_to_planes::extract(UnstructuredPointCloud* cloud, double cellSize, double plane_inlier_threshold)
{
    m_upc = cloud;
    m_inv_cell_size = 1.0 / cellSize;
    m_plane_inlier_threshold = plane_inlier_threshold;
    ZK_ALG_ASSERT(m_upc);
    ZK_ALG_ASSERT(m_inv_cell_size > 0);
    ZK_ALG_ASSERT(m_plane_inlier_threshold > 0);
    ZK_ALG_ASSERT(cellSize > m_plane_inlier_threshold);

    // Cleared before the early returns below, so that an unreadable or empty cloud does not leave
    // the elements of the previous one behind.
    m_surface_elements.clear();
    // A cloud that cannot be read gives no elements, as an empty one would.
    if (m_upc->getStatus() != 1 && !m_upc->load()) {
        ZK_ALG_LOG(zk::algorithms::detail::log_error, "The cloud {} could not be loaded for plane extraction.",
            m_upc->name().toStdString());
        return;
    }
    const float* points = m_upc->points();
    const Model::PointStatus* status = m_upc->getPointStatus();
    const std::uint32_t count = m_upc->getNumPoints();
    if (count == 0 || points == nullptr || status == nullptr)
        return;

    // Voxelisation: each thread fills its own map from a contiguous slice of the cloud.
    const int n = zk::algorithms::detail::worker_slot_count();
    detail::voxelize_input input;
    input.points = points;
    input.count = count;
    input.status = status;
    input.skip_origin = true;
    input.inv_cell_size = static_cast<float>(m_inv_cell_size);
    input.cell_reserve = 100;
    input.workers = n;
    detail::voxelized_points voxels = detail::voxelize_points(input);
    if (voxels.out_of_grid > 0)
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning,
            "{} points of cloud {} were left out of the cells: their coordinates are not numbers or too large "
            "for the cell size.",
            voxels.out_of_grid, m_upc->name().toStdString());
    c2p_cells pointCellsSurfaceElements;
    pointCellsSurfaceElements.reserve(voxels.cells.size());
    for (auto& [cell, indices] : voxels.cells)
        pointCellsSurfaceElements.emplace(cell, c2p_cell { std::move(indices), surface_element {} });
    // The index vectors have been moved out; dropping the emptied map releases its nodes before
    // the fitting starts.
    voxels.cells = detail::cell_points_map();

    W5Stopwatch stopwatch;
    stopwatch.start();
    // A flat list lets the threads reach cells by number. The pointers stay valid because the map
    // gains and loses no entries while they are in use.
    std::vector<c2p_cell*> cell_list;
    cell_list.reserve(pointCellsSurfaceElements.size());
    for (auto& entry : pointCellsSurfaceElements)
        cell_list.push_back(&entry.second);
    // No more threads than cells. Without cells m is 0, the fitter list is empty and the loop
    // below has nothing to run.
    const int m = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), cell_list.size()));
    std::vector<c2p_fitter_stats> fitters(static_cast<std::size_t>(std::max(m, 0)));
    const double threshold = m_plane_inlier_threshold;
    const auto residual = [](const Eigen::Vector3f& p, const c2p_plane_model& plane) {
        return detail::distance_to(plane, p);
    };
    // Three picks of the same position cannot span a plane. The comparison is by position in the
    // cell, not by coordinates, so distinct indices with equal coordinates go on to plane_through.
    const auto estimator = [](const std::vector<point_indices_iterator>& sample, c2p_plane_model& plane) {
        if (sample[0] == sample[1] || sample[0] == sample[2] || sample[1] == sample[2])
            return false;
        return detail::plane_through(*sample[0], *sample[1], *sample[2], plane);
    };
    c2p_on_threads(m, [&](int f) {
        c2p_fitter_stats& stats = fitters[static_cast<std::size_t>(f)];
        std::vector<float> buffer;
        // Thread f takes the cells f, f + m, f + 2m and so on: with m = 4, thread 1 gets 1, 5, 9.
        // The shares are disjoint, so writing the elements and statistics needs no lock.
        for (std::size_t c = static_cast<std::size_t>(f); c < cell_list.size(); c += static_cast<std::size_t>(m)) {
            c2p_cell& cell = *cell_list[c];
            const std::size_t size = cell.indices.size();
            if (size < 3) {
                ++stats.counts.too_few_points_to_fit_plane;
                continue;
            }
            const std::uint32_t* begin = cell.indices.data();
            const std::uint32_t* end = begin + size;
            const point_indices_iterator first(begin, begin, end, points);
            const point_indices_iterator last(begin, end, end, points);
            zk::math::ransac ransac;
            c2p_plane_model plane;
            const int result = ransac.run(first, last, estimator, residual, plane, 3, threshold, 0.999999, 200, 100, 2000);
            const double confidence = static_cast<double>(ransac.best_inlier_count) / static_cast<double>(size);
            // Acceptance depends on the inlier share, not on how the search ended. The bound is
            // exclusive: 6 inliers of 10 points are rejected, 7 are accepted. A rejected cell
            // keeps its empty element.
            if (!(confidence > 0.6)) {
                ++stats.counts.too_few_inliers_to_fit_plane;
                continue;
            }
            buffer.clear();
            // Packs the inliers as consecutive x, y, z floats for the refit. The buffer is shared
            // by the thread's cells and must be cleared for each, or points of an earlier cell
            // would enter the fit.
            for (std::size_t k = 0; k < size && k < ransac.best_inliers.size(); ++k)
                if (ransac.best_inliers[k]) {
                    const float* p = points + 3 * std::size_t(begin[k]);
                    buffer.insert(buffer.end(), p, p + 3);
                }
            // The search serves to pick the inliers; the stored plane comes from this refit over
            // them and not from the three-point model. The third axis is taken as the normal, so
            // it has to be the direction of least spread.
            const zk::pca_frame frame = zk::compute_pca_frame(buffer.data(), buffer.data() + buffer.size());
            surface_element& element = cell.element;
            element.centroid = frame.centroid.cast<double>();
            element.normal = c2p_unit(frame.axes.col(2).cast<double>());
            double distance = element.normal.dot(element.centroid);
            // Fixes the sign of the normal so that it points to the side of the origin. A centroid
            // (0, 0, 2) with normal (0, 0, 1) gives distance 2 and becomes normal (0, 0, -1),
            // distance -2. The grouping compares signed normals and needs this common orientation.
            if (distance > 0.0) {
                element.normal = -element.normal;
                distance = -distance;
            }
            element.distance = static_cast<float>(distance);
            if (result == zk::math::ransac::finished) {
                ++stats.counts.ransac_converged;
                stats.iteration_sum += ransac.iterations;
                stats.max_iterations = std::max(stats.max_iterations, ransac.iterations);
                stats.confidence_sum += confidence;
            } else {
                // Stopped at the iteration limit, or its trials ran out with a usable plane already found.
                ++stats.counts.ransac_reached_max_iterations;
            }
        }
        // The guard avoids a division by zero for a thread in which no cell converged. Three
        // converged cells with 100 iterations in total leave 33 here.
        if (stats.counts.ransac_converged != 0)
            stats.iteration_sum = static_cast<std::uint32_t>(
                std::round(static_cast<double>(stats.iteration_sum) / stats.counts.ransac_converged));
    });
    stopwatch.stop();
    if (m_verbose)
        ZK_ALG_LOG(c2p_log_info, "Planes have been fitted with RANSAC in {}.", stopwatch.elapsedTimeString().toStdString());

    pfStats totals;
    double confidence_sum = 0.0;
    std::uint64_t mean_iterations_sum = 0;
    std::uint32_t max_iterations = 0;
    for (const auto& stats : fitters) {
        totals.ransac_converged += stats.counts.ransac_converged;
        totals.ransac_reached_max_iterations += stats.counts.ransac_reached_max_iterations;
        totals.too_few_inliers_to_fit_plane += stats.counts.too_few_inliers_to_fit_plane;
        totals.too_few_points_to_fit_plane += stats.counts.too_few_points_to_fit_plane;
        confidence_sum += stats.confidence_sum;
        mean_iterations_sum += stats.iteration_sum;
        max_iterations = std::max(max_iterations, stats.max_iterations);
    }
    // From here on the name pfStats means these totals and hides the type of the same name.
    const pfStats& pfStats = totals;
    ZK_ALG_ASSERT(pointCellsSurfaceElements.size()
        == (pfStats.ransac_converged + pfStats.ransac_reached_max_iterations + pfStats.too_few_inliers_to_fit_plane
            + pfStats.too_few_points_to_fit_plane));
    if (m_verbose) {
        ZK_ALG_LOG(c2p_log_info,
            "RANSAC converged {} times, reached max iter. {} times, there were too few inliers {} times and too few "
            "points {} times.",
            pfStats.ransac_converged, pfStats.ransac_reached_max_iterations, pfStats.too_few_inliers_to_fit_plane,
            pfStats.too_few_points_to_fit_plane);
        // A mean of the per-thread means: each thread weighs the same, however many of its cells
        // converged. It is used for the log line alone.
        const double mean_iterations = fitters.empty()
            ? 0.0
            : std::round(static_cast<double>(mean_iterations_sum) / static_cast<double>(fitters.size()));
        const double confidence = pfStats.ransac_converged == 0 ? 0.0 : confidence_sum / pfStats.ransac_converged;
        ZK_ALG_LOG(c2p_log_info,
            "On average, RANSAC iterated {} times. Max number of iterations: {}. Avg plane confidence: {}",
            static_cast<std::uint64_t>(mean_iterations), max_iterations,
            zk::Format::format_precision_localized(confidence, 6).toStdString());
    }

    // The zero tolerance makes this an exact test, dropping cells whose normal was never set while
    // keeping very small components of real normals.
    for (const auto& [cell, entry] : pointCellsSurfaceElements)
        if (!entry.element.normal.isZero(0.0))
            m_surface_elements.emplace(cell, entry.element);
}

// Builds a graph of neighbouring elements with similar normals and turns each connected part of
// sufficient size into one planar feature. It renumbers the elements on each call, which makes
// earlier indices obsolete.
void cloud_to_planes::group_elements_into_planes()
{
    m_planar_features.clear();
    W5Stopwatch stopwatch;
    stopwatch.start();

    const std::size_t count = m_surface_elements.size();
    std::vector<surface_element*> elements;
    std::vector<zk::math::cell_index> cells;
    elements.reserve(count);
    cells.reserve(count);
    std::uint64_t number = 0;
    // The index stored in an element is its position in elements, cells, adjacency and later
    // m_in_planar_feature. The map must not change during the grouping, since the pointers and
    // numbers refer to it.
    for (auto& [cell, element] : m_surface_elements) {
        element.index = number++;
        elements.push_back(&element);
        cells.push_back(cell);
    }

    std::vector<std::vector<std::size_t>> adjacency(count);
    for (std::size_t u = 0; u < count; ++u) {
        const zk::math::cell_index& c = cells[u];
        // Looks at the 26 cells that touch this one by a face, an edge or a corner.
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0 && dz == 0)
                        continue;
                    const auto found = m_surface_elements.find({ c.x + dx, c.y + dy, c.z + dz });
                    if (found == m_surface_elements.end())
                        continue;
                    const std::size_t v = static_cast<std::size_t>(found->second.index);
                    // At the default 10 degrees the limit is about 0.985: normals 8 degrees apart
                    // (0.990) link, 12 degrees apart (0.978) do not. It holds between direct
                    // neighbours, so along a chain the normals of one feature can drift further
                    // apart.
                    if (!(elements[u]->normal.dot(found->second.normal) > m_cos_max_angle_for_normals_coplanar))
                        continue;
                    auto& list = adjacency[u];
                    // Links are entered on both sides at once, so when the loop later reaches v it
                    // meets the same pair again. This check keeps the lists free of duplicates.
                    if (std::find(list.begin(), list.end(), v) != list.end())
                        continue;
                    list.push_back(v);
                    adjacency[v].push_back(u);
                }
    }

    m_in_planar_feature.assign(count, false);
    std::vector<bool> visited(count, false);
    for (std::size_t j = 0; j < count; ++j) {
        if (visited[j])
            continue;
        // Breadth-first search from j. The set doubles as the record of what has been queued, so
        // cycles in the graph do not make the search run on.
        std::set<std::size_t> members { j };
        std::deque<std::size_t> queue { j };
        while (!queue.empty()) {
            const std::size_t e = queue.front();
            queue.pop_front();
            for (const std::size_t v : adjacency[e])
                if (members.insert(v).second)
                    queue.push_back(v);
        }
        // Marked before the size test, so that a group that is too small is not searched again
        // from each of its other members.
        for (const std::size_t e : members)
            visited[e] = true;
        if (members.size() < m_min_elements_per_feature)
            continue;
        planar_feature feature;
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        // Each element counts equally, whatever its number of points. The distance is then
        // recomputed from the averaged normal and centroid so that the three values fit together.
        for (const std::size_t e : members) {
            m_in_planar_feature[e] = true;
            normal += elements[e]->normal;
            centroid += elements[e]->centroid;
        }
        feature.normal = c2p_unit(normal);
        feature.centroid = centroid / static_cast<double>(members.size());
        feature.distance = feature.normal.dot(feature.centroid);
        feature.index = static_cast<std::uint32_t>(m_planar_features.size());
        feature.elements_count = members.size();
        m_planar_features.push_back(feature);
    }
    m_planar_features.shrink_to_fit();
    for (auto& feature : m_planar_features)
        feature.update_spherical_coords();

    stopwatch.stop();
    if (m_verbose)
        ZK_ALG_LOG(c2p_log_info,
            "Grouping of SE into planar features took {} secs, {} planar features have been extracted from {} "
            "surface elements.",
            stopwatch.elapsedTimeString().toStdString(), m_planar_features.size(), count);
}

// Removes the elements that the last grouping left outside a feature. An index beyond the flags
// counts as not kept. The surviving elements keep their numbers, so gaps remain until the next
// grouping.
void cloud_to_planes::prune_surface_elements()
{
    std::size_t removed = 0;
    for (auto it = m_surface_elements.begin(); it != m_surface_elements.end();) {
        const auto index = static_cast<std::size_t>(it->second.index);
        const bool kept = index < m_in_planar_feature.size() && m_in_planar_feature[index];
        if (kept) {
            ++it;
        } else {
            // erase returns the following entry; advancing the erased iterator would be invalid.
            it = m_surface_elements.erase(it);
            ++removed;
        }
    }
    if (m_verbose)
        ZK_ALG_LOG(c2p_log_info,
            "{} surface elements have been filtered out because not belonging to bigger planar features.", removed);
}

// Finds the up direction on which most features agree, then averages over the agreeing ones and
// builds the levelling pose, replacing one given by set_model_pose.
void cloud_to_planes::esteem_vertical_direction()
{
    // With too few features for a sample of three, z is taken as up; the vertical confidence and
    // the model pose keep their former values.
    if (m_planar_features.size() < 3) {
        m_vertical_direction = Eigen::Vector3d::UnitZ();
        return;
    }
    using feature_it = std::vector<planar_feature>::const_iterator;
    // At 10 degrees this is about 0.015, used for both kinds of plane in the residual below.
    const double t = 1.0 - m_cos_max_angle_for_normals_coplanar;
    // A horizontal plane votes with its own normal, vertical planes vote in pairs: the cross
    // product of two wall normals runs along both walls. Parallel walls give a zero product and
    // add nothing. A lone wall in the sample has no partner and is ignored.
    const auto estimator = [](const std::vector<feature_it>& sample, Eigen::Vector3d& v) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        std::vector<Eigen::Vector3d> verticals;
        for (const feature_it& f : sample) {
            if (c2p_is_horizontal(*f))
                sum += f->normal.z() > 0.0 ? f->normal : Eigen::Vector3d(-f->normal);
            else
                verticals.push_back(f->normal);
        }
        for (std::size_t k = 0; k + 1 < verticals.size(); ++k)
            c2p_add_up(sum, c2p_unit(verticals[k].cross(verticals[k + 1])));
        v = c2p_unit(sum);
        return true;
    };
    // Horizontal normals should be parallel to v, wall normals perpendicular to it. Both terms
    // measure the same deviation: a floor normal 10 degrees off v gives 1 - cos 10, a wall normal
    // at 80 degrees gives 1 - sin 80, both about 0.015.
    const auto residual = [](const planar_feature& f, const Eigen::Vector3d& v) {
        return c2p_is_horizontal(f) ? 1.0 - std::fabs(f.normal.dot(v)) : 1.0 - f.normal.cross(v).norm();
    };
    zk::math::ransac ransac;
    Eigen::Vector3d model = Eigen::Vector3d::UnitZ();
    const feature_it first = m_planar_features.cbegin();
    const feature_it last = m_planar_features.cend();
    ransac.run(first, last, estimator, residual, model, 3, t, 0.9999, 100, 100, 2000);

    m_vertical_confidence
        = static_cast<double>(ransac.best_inlier_count) / static_cast<double>(m_planar_features.size());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> verticals;
    for (std::size_t i = 0; i < m_planar_features.size() && i < ransac.best_inliers.size(); ++i) {
        if (!ransac.best_inliers[i])
            continue;
        const planar_feature& f = m_planar_features[i];
        if (c2p_is_horizontal(f))
            sum += f.normal.z() > 0.0 ? f.normal : Eigen::Vector3d(-f.normal);
        else
            verticals.push_back(f.normal);
    }
    // Unlike in the estimator the products are not normalised, so a pair weighs by the sine of the
    // angle between its walls and nearly parallel walls, whose product is poorly defined, count
    // little.
    for (std::size_t k = 0; k + 1 < verticals.size(); ++k)
        c2p_add_up(sum, verticals[k].cross(verticals[k + 1]));
    m_vertical_direction = c2p_unit(sum);

    const Eigen::Vector3d& v = m_vertical_direction;
    // Completes v to a right-handed frame, with x perpendicular to v and without a y part. For v =
    // (0.6, 0, 0.8) this gives x = (0.8, 0, -0.6) and y = (0, 1, 0); for v = z it is the identity.
    const Eigen::Vector3d x = c2p_unit(Eigen::Vector3d(v.z(), 0.0, -v.x()));
    const Eigen::Vector3d y = c2p_unit(v.cross(x));
    plane_pose levelling = plane_pose::Identity();
    levelling.linear().col(0) = x;
    levelling.linear().col(1) = y;
    levelling.linear().col(2) = v;
    // The columns map z onto v, which is the way back from the levelled frame; the model pose is
    // therefore the inverse and turns v onto z.
    m_model_pose_inverse = levelling;
    m_model_pose = levelling.inverse(Eigen::Affine);
}

// Changes the features in place, so a second call applies the pose once more. The surface elements
// stay in the original frame.
void cloud_to_planes::rotate_planar_features_by_pose()
{
    for (auto& feature : m_planar_features) {
        const plane_pose pose = m_model_pose * feature.to_pose();
        feature.from_pose(pose);
        feature.update_spherical_coords();
    }
}

void cloud_to_planes::set_planar_features_normals_up()
{
    constexpr double pi = zk::math::constants<double>::PI;
    for (auto& feature : m_planar_features) {
        if (!(feature.normal.z() < 0.0))
            continue;
        // Normal and distance change sign together, which leaves the plane itself unchanged. The
        // angles are adjusted to match instead of being recomputed, so they must be up to date
        // beforehand. A phi of 0.5 becomes about -2.64, and -0.5 becomes 2.64, staying within -pi
        // to pi.
        feature.normal = -feature.normal;
        feature.distance = -feature.distance;
        feature.theta = pi - feature.theta;
        feature.phi = feature.phi < 0.0 ? feature.phi + pi : feature.phi - pi;
    }
}

// Writes the current elements as points with normals, so calling it after the pruning limits the
// scan to elements of larger planes. Entry i of both arrays belongs to the same element. The
// pose's shift applies to centroids but not to normals, which are directions.
void cloud_to_planes::compute_ap_scan()
{
    m_ap_scan = std::make_unique<zk::registration::fast_icp_scan>();
    m_ap_scan->points.resize(m_surface_elements.size());
    m_ap_scan->normals.resize(m_surface_elements.size());
    auto pointIt = m_ap_scan->points.begin();
    auto normalIt = m_ap_scan->normals.begin();
    for (const auto& [cell, element] : m_surface_elements) {
        *pointIt++ = (m_model_pose * element.centroid).cast<float>();
        *normalIt++ = (m_model_pose.linear() * element.normal).cast<float>();
    }
    ZK_RELEASE_ASSERT(pointIt == m_ap_scan->points.end(), zk::utils::assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(normalIt == m_ap_scan->normals.end(), zk::utils::assertion_kind::postcondition);
}

} // namespace zk::segmentation
