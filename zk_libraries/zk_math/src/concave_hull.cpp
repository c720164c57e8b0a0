#include <zk_math/concave_hull.hpp>

#include <zk_math/constants.hpp>
#include <zk_math/math_error.hpp>
#include <zk_math/polygon_2d.hpp>

#include <zk_utils/logger.hpp>
#include <zk_utils/release_assert.hpp>

#include <boost/pool/pool_alloc.hpp>
#include <fmt/format.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace {

using index_t = std::uint64_t;
// The only state shared between hulls on different threads: the process-wide pool behind these nodes,
// which locks its own mutex.
using used_set_t = std::set<index_t, std::less<index_t>, boost::fast_pool_allocator<index_t>>;

// The k-d tree's view of the caller's points; the box is given to the tree as its root box.
struct hull_dataset
{
    std::size_t count = 0;
    const Eigen::Vector2f* points = nullptr;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t idx, std::size_t dim) const
    {
        return points[idx][static_cast<Eigen::Index>(dim)];
    }
    template<class BBOX> bool kdtree_get_bbox(BBOX& bb) const
    {
        bb[0].low = min_x;
        bb[0].high = max_x;
        bb[1].low = min_y;
        bb[1].high = max_y;
        return true;
    }
};

using hull_kdtree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, hull_dataset>,
    hull_dataset, 2, std::size_t>;

// Angle of (dx, dy) in (−π, π], by octants with the one-argument arctangent.
double hull_direction_angle(double dx, double dy)
{
    using c = zk::math::constd;
    if (dy > dx && dy > -dx)
        return c::HALF_PI - std::atan(dx / dy);
    if (dy > dx) {
        const double a = std::atan(dy / dx);
        return a <= 0.0 ? c::PI + a : a - c::PI;
    }
    if (dy > -dx)
        return std::atan(dy / dx);
    return -c::HALF_PI - std::atan(dx / dy);
}

float hull_squared_distance(const Eigen::Vector2f& a, const Eigen::Vector2f& b)
{
    return (a - b).squaredNorm();
}

} // namespace

class zk::math::concave_hull::impl
{
public:
    impl(const Eigen::Vector2f* begin, const Eigen::Vector2f* end, index_t k)
        : m_begin(begin)
        , m_end(end)
        , m_count(static_cast<index_t>(end - begin))
        // A neighbour count of 0 could never widen and would walk forever.
        , m_smallest_k(std::min<index_t>(std::max<index_t>(k, 1), m_count))
        , m_largest_k(std::min<index_t>(10 * std::max<index_t>(k, 1), m_count))
    { }

    std::error_code compute();

    std::vector<index_t> m_concave_hull;
    std::vector<index_t> m_convex_hull;

private:
    std::error_code compute_convex_hull();
    void compute_concave_hull(index_t smallest_k, index_t largest_k);
    bool all_points_inside() const;
    void build_tree();
    void search(index_t query, index_t count);
    bool crosses_outline(const Eigen::Vector2d& p, std::size_t lowest) const;
    bool closing_turn_is_valid() const;
    bool folds_back(index_t candidate) const;
    void classify_boundary_points();
    Eigen::Vector2d point_d(index_t i) const { return m_begin[i].cast<double>(); }
    void set_tolerances();

    const Eigen::Vector2f* m_begin;
    const Eigen::Vector2f* m_end;
    index_t m_count;
    index_t m_smallest_k;
    index_t m_largest_k;
    index_t m_current_k = 0;
    // The collinearity tolerances (twice a triangle's area, a length) shrink with sets smaller than a
    // metre, which would otherwise look collinear throughout; larger sets keep the absolute ones.
    double m_area_tolerance = constd::ZERO_TOLERANCE;
    double m_length_tolerance = constd::ZERO_TOLERANCE;
    std::vector<std::size_t> m_neighbour_indices;
    std::vector<float> m_neighbour_distances;
    index_t m_found = 0;
    // Per point: the convex-hull edge it lies on (edge j runs from hull vertex j to j + 1), on_hull_vertex
    // for copies of a hull vertex's position, or off_hull_boundary.
    std::vector<std::uint32_t> m_boundary_edge;
    static constexpr std::uint32_t off_hull_boundary = 0xffffffffu;
    static constexpr std::uint32_t on_hull_vertex = 0xfffffffeu;
    hull_dataset m_dataset;
    std::unique_ptr<hull_kdtree_t> m_tree;
};

std::error_code zk::math::concave_hull::impl::compute()
{
    m_concave_hull.clear();
    m_convex_hull.clear();
    const index_t n = m_count;
    if (n <= 2)
        return math_error::not_enough_points;
    set_tolerances();
    if (n == 3) {
        const auto& p0 = m_begin[0];
        const auto& p1 = m_begin[1];
        const auto& p2 = m_begin[2];
        const double det = (double(p2.y()) - p0.y()) * (double(p1.x()) - p0.x())
            - (double(p2.x()) - p0.x()) * (double(p1.y()) - p0.y());
        if (std::fabs(det) < m_area_tolerance || det == 0.0)
            return math_error::collinear_points;
        m_concave_hull = det > 0.0 ? std::vector<index_t> { 0, 1, 2 } : std::vector<index_t> { 0, 2, 1 };
        return math_error::success;
    }
    if (const auto ec = compute_convex_hull(); ec) {
        m_convex_hull.clear();
        return ec;
    }
    m_concave_hull.reserve(m_largest_k);
    build_tree();
    classify_boundary_points();
    // The walk only sees k neighbours at a time and can cut off points behind a bay it turned into. Such an
    // outline is no hull: walk again with twice the neighbours. With all points as neighbours the walk is a
    // gift wrapping of the convex hull, which holds every point.
    index_t smallest_k = m_smallest_k;
    index_t largest_k = m_largest_k;
    while (true) {
        compute_concave_hull(smallest_k, largest_k);
        if (smallest_k >= m_count || all_points_inside())
            break;
        m_concave_hull.clear();
        smallest_k = std::min<index_t>(2 * smallest_k, m_count);
        largest_k = std::min<index_t>(10 * smallest_k, m_count);
    }
    return math_error::success;
}

void zk::math::concave_hull::impl::set_tolerances()
{
    Eigen::Vector2d lo = point_d(0);
    Eigen::Vector2d hi = lo;
    for (index_t i = 1; i < m_count; ++i) {
        lo = lo.cwiseMin(point_d(i));
        hi = hi.cwiseMax(point_d(i));
    }
    const double scale = std::min(1.0, (hi - lo).maxCoeff());
    m_length_tolerance = constd::ZERO_TOLERANCE * scale;
    m_area_tolerance = constd::ZERO_TOLERANCE * scale * scale;
}

void zk::math::concave_hull::impl::build_tree()
{
    m_dataset.count = m_count;
    m_dataset.points = m_begin;
    m_dataset.min_x = m_dataset.max_x = m_begin[0].x();
    m_dataset.min_y = m_dataset.max_y = m_begin[0].y();
    for (const auto* p = m_begin; p != m_end; ++p) {
        m_dataset.min_x = std::min(m_dataset.min_x, p->x());
        m_dataset.max_x = std::max(m_dataset.max_x, p->x());
        m_dataset.min_y = std::min(m_dataset.min_y, p->y());
        m_dataset.max_y = std::max(m_dataset.max_y, p->y());
    }
    m_tree = std::make_unique<hull_kdtree_t>(2, m_dataset, nanoflann::KDTreeSingleIndexAdaptorParams(10));
}

void zk::math::concave_hull::impl::search(index_t query, index_t count)
{
    // The duplicate marking asks for 4 neighbours whatever k is.
    const index_t capacity = std::max<index_t>(count, 4);
    if (m_neighbour_indices.size() < capacity) {
        m_neighbour_indices.resize(capacity);
        m_neighbour_distances.resize(capacity);
    }
    const float q[2] = { m_begin[query].x(), m_begin[query].y() };
    m_found = m_tree->knnSearch(q, count, m_neighbour_indices.data(), m_neighbour_distances.data());
}

std::error_code zk::math::concave_hull::impl::compute_convex_hull()
{
    ZK_RELEASE_ASSERT(m_convex_hull.size() == 0, zk::utils::assertion_kind::precondition);

    index_t pivot = 0;
    for (index_t i = 1; i < m_count; ++i) {
        const auto& p = m_begin[i];
        const auto& b = m_begin[pivot];
        if (p.y() < b.y() || (p.y() == b.y() && p.x() < b.x()))
            pivot = i;
    }
    const Eigen::Vector2f& pv = m_begin[pivot];

    std::vector<index_t> candidates;
    candidates.reserve(m_count);
    for (index_t i = 0; i < m_count; ++i)
        if (i != pivot && m_begin[i] != pv)
            candidates.push_back(i);
    if (candidates.size() < 2)
        return math_error::not_enough_points;

    const Eigen::Vector2d pd = pv.cast<double>();
    // Offsets from the pivot and squared distances, computed once for the sort.
    std::vector<Eigen::Vector2d> offset(m_count);
    std::vector<float> distance(m_count);
    for (const index_t i : candidates) {
        offset[i] = point_d(i) - pd;
        distance[i] = hull_squared_distance(m_begin[i], pv);
    }
    // Stable: the tolerance makes the order not strictly transitive, which an introsort must not see.
    std::stable_sort(candidates.begin(), candidates.end(), [&](index_t a, index_t b) {
        const Eigen::Vector2d& da = offset[a];
        const Eigen::Vector2d& db = offset[b];
        const double cross = da.x() * db.y() - da.y() * db.x();
        if (std::fabs(cross) < m_area_tolerance)
            return distance[a] > distance[b];
        return cross > 0.0;
    });

    // Keep only the farthest point of each run of points collinear with the pivot.
    std::vector<index_t> merged;
    merged.reserve(candidates.size());
    index_t survivor = candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const index_t c = candidates[i];
        const Eigen::Vector2d b = point_d(survivor);
        const Eigen::Vector2d cd = point_d(c);
        const double det = (pd.x() - b.x()) * (cd.y() - b.y()) - (pd.y() - b.y()) * (cd.x() - b.x());
        if (std::fabs(det) < m_area_tolerance) {
            if (!(hull_squared_distance(m_begin[survivor], pv) > hull_squared_distance(m_begin[c], pv)))
                survivor = c;
            continue;
        }
        if (det > 0.0)
            zk::utils::logging::logger::instance().log(__FILE__, __LINE__,
                zk::utils::logging::log_level::warning,
                fmt::format("points are not counterclockwise, determinant is: {}", det));
        merged.push_back(survivor);
        survivor = c;
    }
    merged.push_back(survivor);
    if (merged.size() < 2)
        return math_error::not_enough_points;

    m_convex_hull.reserve(30);
    m_convex_hull.push_back(pivot);
    m_convex_hull.push_back(merged[0]);
    m_convex_hull.push_back(merged[1]);
    for (std::size_t i = 2; i < merged.size(); ++i) {
        const Eigen::Vector2d c = point_d(merged[i]);
        // Never pops the pivot's successor: only inconsistent rounding could ask for it.
        while (m_convex_hull.size() > 2) {
            const Eigen::Vector2d t = point_d(m_convex_hull.back());
            const Eigen::Vector2d s = point_d(m_convex_hull[m_convex_hull.size() - 2]);
            const double det = (c.y() - s.y()) * (t.x() - s.x()) - (t.y() - s.y()) * (c.x() - s.x());
            if (std::fabs(det) < m_area_tolerance || det <= 0.0)
                m_convex_hull.pop_back();
            else
                break;
        }
        m_convex_hull.push_back(merged[i]);
    }
    m_convex_hull.shrink_to_fit();
    return math_error::success;
}

// Whether the edge from the walk's last point to p crosses the outline's segments (e_(i−1), e_i) for i from
// size − 2 down to lowest: the last segment ends at the edge's start, and the closing edge also skips the
// first one, which starts at the pivot.
bool zk::math::concave_hull::impl::crosses_outline(const Eigen::Vector2d& p, std::size_t lowest) const
{
    const std::size_t size = m_concave_hull.size();
    if (size < 3)
        return false;
    const Eigen::Vector2d l = point_d(m_concave_hull.back());
    for (std::size_t i = size - 2; i >= lowest; --i)
        if (polygon_2d::segments_intersect(p, l, point_d(m_concave_hull[i]), point_d(m_concave_hull[i - 1]),
                m_area_tolerance, m_length_tolerance))
            return true;
    return false;
}

// The closing edge must come down onto the pivot and turn left there; otherwise it would run along the
// first edge. Rejecting the candidate lets the walk widen or fall back to the convex-hull edge.
bool zk::math::concave_hull::impl::closing_turn_is_valid() const
{
    const Eigen::Vector2f& first = m_begin[m_concave_hull.front()];
    const Eigen::Vector2f& last = m_begin[m_concave_hull.back()];
    const Eigen::Vector2f& second = m_begin[m_concave_hull[1]];
    return first.y() < last.y() && first.y() <= second.y()
        && polygon_2d::counterclockwise(
               last.cast<double>(), first.cast<double>(), second.cast<double>(), m_area_tolerance)
        > 0.0;
}

// An edge straight back along the last one would overlap it, which the crossing test does not see.
bool zk::math::concave_hull::impl::folds_back(index_t candidate) const
{
    const std::size_t size = m_concave_hull.size();
    if (size < 2)
        return false;
    const Eigen::Vector2d prev = point_d(m_concave_hull[size - 2]);
    const Eigen::Vector2d l = point_d(m_concave_hull.back());
    const Eigen::Vector2d p = point_d(candidate);
    return polygon_2d::orientation(prev, l, p, m_area_tolerance) == 0 && (p - l).dot(prev - l) > 0.0;
}

// Points on the convex hull's boundary may only be stepped on while walking along their own hull edge:
// visited from a neighbouring stretch they would touch that edge when the walk falls back to it.
void zk::math::concave_hull::impl::classify_boundary_points()
{
    const std::size_t h = m_convex_hull.size();
    std::vector<Eigen::Vector2d> v(h);
    for (std::size_t j = 0; j < h; ++j)
        v[j] = point_d(m_convex_hull[j]);
    const auto on_edge = [&](std::size_t j, const Eigen::Vector2d& p) {
        const auto& a = v[j];
        const auto& b = v[(j + 1) % h];
        return polygon_2d::orientation(a, b, p, m_area_tolerance) == 0
            && polygon_2d::on_segment_box(a, p, b, m_length_tolerance);
    };
    const auto cross_from_pivot = [&](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
        return (a.x() - v[0].x()) * (b.y() - v[0].y()) - (a.y() - v[0].y()) * (b.x() - v[0].x());
    };

    m_boundary_edge.assign(m_count, off_hull_boundary);
    for (index_t i = 0; i < m_count; ++i) {
        const Eigen::Vector2d p = point_d(i);
        // The hull is a fan around the pivot: the last vertex j with p counter-clockwise of pivot→v_j.
        std::size_t lo = 1, hi = h - 1;
        while (lo < hi) {
            const std::size_t mid = (lo + hi + 1) / 2;
            if (cross_from_pivot(v[mid], p) >= 0.0)
                lo = mid;
            else
                hi = mid - 1;
        }
        const std::size_t j = lo;
        for (std::size_t e : { j - 1, j, (j + 1) % h, h - 1 }) {
            if (on_edge(e, p)) {
                const bool at_vertex = p == v[e] || p == v[(e + 1) % h];
                m_boundary_edge[i] = at_vertex ? on_hull_vertex : static_cast<std::uint32_t>(e);
                break;
            }
        }
    }
}

void zk::math::concave_hull::impl::compute_concave_hull(const index_t smallest_k, const index_t largest_k)
{
    ZK_RELEASE_ASSERT(m_convex_hull.size() > 0, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_concave_hull.empty(), zk::utils::assertion_kind::precondition);

    const index_t q = m_convex_hull.front();
    used_set_t usedPoints;
    m_concave_hull.push_back(q);
    m_current_k = smallest_k;

    for (const index_t v : m_convex_hull) {
        search(v, 4);
        for (index_t i = 0; i < m_found; ++i) {
            const index_t nb = m_neighbour_indices[i];
            if (nb != v && m_begin[nb] == m_begin[v])
                usedPoints.insert(nb);
        }
    }
    usedPoints.insert(q);
    for (std::size_t i = 2; i < m_convex_hull.size(); ++i)
        usedPoints.insert(m_convex_hull[i]);

    std::size_t target_pos = 1; // position in m_convex_hull of the next vertex to reach
    index_t last_reached = q;
    const auto advance_target = [&](index_t reached) {
        last_reached = reached;
        target_pos = (target_pos + 1) % m_convex_hull.size();
        usedPoints.erase(m_convex_hull[target_pos]);
        m_current_k = smallest_k;
    };

    struct candidate_t
    {
        double delta_angle;
        index_t index;
    };
    std::vector<candidate_t> candidates;
    candidates.reserve(largest_k);

    while (true) {
        const index_t current = m_concave_hull.back();
        const Eigen::Vector2f& cp = m_begin[current];
        search(current, m_current_k);

        double e = 0.0;
        if (m_concave_hull.size() > 1) {
            const Eigen::Vector2d d = point_d(current) - point_d(m_concave_hull[m_concave_hull.size() - 2]);
            e = hull_direction_angle(d.x(), d.y());
        }

        candidates.clear();
        for (index_t i = 0; i < m_found; ++i) {
            const index_t nb = m_neighbour_indices[i];
            if (nb == current || usedPoints.count(nb) != 0 || m_begin[nb] == cp)
                continue;
            const Eigen::Vector2d d = point_d(nb) - point_d(current);
            double c = hull_direction_angle(d.x(), d.y());
            while (c < e - constd::PI)
                c += constd::TWO_PI;
            while (c > e + constd::PI)
                c -= constd::TWO_PI;
            double deltaAngle = c - e + constd::PI;
            if (deltaAngle < 0.0 && deltaAngle > -1e-12) // rounding of the normalisation above
                deltaAngle = 0.0;
            ZK_RELEASE_ASSERT(deltaAngle >= 0.0, zk::utils::assertion_kind::postcondition);
            candidates.push_back({ deltaAngle, nb });
        }
        std::sort(candidates.begin(), candidates.end(),
            [](const candidate_t& a, const candidate_t& b) { return a.delta_angle < b.delta_angle; });

        const index_t target = m_convex_hull[target_pos];
        bool accepted = false;
        for (const auto& cand : candidates) {
            const index_t c = cand.index;
            bool ok;
            if (c == q) {
                ok = target_pos == 0 && !crosses_outline(point_d(q), 2) && closing_turn_is_valid();
            } else {
                const std::uint32_t edge = m_boundary_edge[c];
                const std::size_t stretch = (target_pos + m_convex_hull.size() - 1) % m_convex_hull.size();
                ok = (c == target || edge == off_hull_boundary || edge == stretch) && !folds_back(c)
                    && !crosses_outline(point_d(c), 1);
            }
            if (!ok)
                continue;
            m_concave_hull.push_back(c);
            usedPoints.insert(c);
            if (c == target) {
                ZK_RELEASE_ASSERT(
                    usedPoints.find(target) != usedPoints.end(), zk::utils::assertion_kind::postcondition);
                advance_target(c);
            }
            accepted = true;
            break;
        }

        if (!accepted) {
            while (m_concave_hull.back() != last_reached) {
                usedPoints.erase(m_concave_hull.back());
                m_concave_hull.pop_back();
            }
            if (m_current_k + smallest_k > largest_k) {
                m_concave_hull.push_back(target);
                usedPoints.insert(target);
                advance_target(target);
            } else {
                m_current_k += smallest_k;
            }
        }

        if (m_concave_hull.back() == m_concave_hull.front() && m_concave_hull.size() > m_convex_hull.size())
            break;
    }

    m_concave_hull.pop_back();
    ZK_RELEASE_ASSERT(
        m_concave_hull.size() >= m_convex_hull.size(), zk::utils::assertion_kind::postcondition);
    m_concave_hull.shrink_to_fit();
}

// Even-odd test of every point against the outline, a point on an edge counting as inside. Edges are
// bucketed by rows of y so that each point meets only the few edges of its row.
bool zk::math::concave_hull::impl::all_points_inside() const
{
    const std::size_t m = m_concave_hull.size();
    std::vector<Eigen::Vector2d> v(m);
    double y_min = std::numeric_limits<double>::infinity();
    double y_max = -y_min;
    for (std::size_t i = 0; i < m; ++i) {
        v[i] = point_d(m_concave_hull[i]);
        y_min = std::min(y_min, v[i].y());
        y_max = std::max(y_max, v[i].y());
    }
    const std::size_t rows = std::max<std::size_t>(1, m);
    const double row_height = (y_max - y_min) / static_cast<double>(rows);
    const auto row_of = [&](double y) {
        if (!(row_height > 0.0))
            return std::size_t { 0 };
        const double r = std::floor((y - y_min) / row_height);
        return static_cast<std::size_t>(std::clamp(r, 0.0, static_cast<double>(rows - 1)));
    };
    std::vector<std::vector<std::uint32_t>> edges_of_row(rows);
    for (std::size_t i = 0; i < m; ++i) {
        const auto& a = v[i];
        const auto& b = v[(i + 1) % m];
        const std::size_t r1 = row_of(std::min(a.y(), b.y()));
        const std::size_t r2 = row_of(std::max(a.y(), b.y()));
        for (std::size_t r = r1; r <= r2; ++r)
            edges_of_row[r].push_back(static_cast<std::uint32_t>(i));
    }

    for (const auto* p = m_begin; p != m_end; ++p) {
        const Eigen::Vector2d q = p->cast<double>();
        if (q.y() < y_min || q.y() > y_max)
            return false;
        bool inside = false;
        for (const std::uint32_t i : edges_of_row[row_of(q.y())]) {
            const auto& a = v[i];
            const auto& b = v[(i + 1) % m];
            if (polygon_2d::orientation(a, b, q, m_area_tolerance) == 0
                && polygon_2d::on_segment_box(a, q, b, m_length_tolerance)) {
                inside = true;
                break;
            }
            if ((a.y() > q.y()) != (b.y() > q.y())
                && q.x() < a.x() + (q.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y()))
                inside = !inside;
        }
        if (!inside)
            return false;
    }
    return true;
}

zk::math::concave_hull::concave_hull(
    const Eigen::Vector2f* begin, const Eigen::Vector2f* end, std::uint64_t k)
{
    ZK_RELEASE_ASSERT(end > begin, zk::utils::assertion_kind::precondition);
    m_d = std::make_unique<impl>(begin, end, k);
}

zk::math::concave_hull::~concave_hull() = default;

std::error_code zk::math::concave_hull::compute()
{
    return zk_d_func()->compute();
}

const std::vector<std::uint64_t>& zk::math::concave_hull::hull() const
{
    return zk_d_func()->m_concave_hull;
}
