/*
 * Triangulates a simple counterclockwise outline in three steps that compute() runs in order.
 * init() sorts the vertices by x, separates equal x values and rejects duplicates, wrong
 * orientation and crossing edges. A left-to-right sweep then cuts the outline along diagonals into
 * x-monotone polygons, and a stack pass turns each of these into triangles of vertex indices. The
 * later steps return at once unless the shared error code is TRIANGULATION_ERROR_NONE. Both sweeps
 * use the same vertex order and the same ordered set of edges, which each clears before it starts.
 */
#include <zk_math/triangulator.hpp>

#include <zk_math/constants.hpp>
#include <zk_math/polygon_2d.hpp>

#include <zk_utils/release_assert.hpp>

#include <algorithm>
#include <numeric>
#include <set>

using zk::math::polygon_2d::triangulator;

namespace {

using vec2 = Eigen::Vector2d;
using zk::math::polygon_2d::counterclockwise;

// In a counterclockwise outline bottom edges run left to right and top edges right to left. Seen
// from a vertex, the edge to a next vertex on the right is therefore a bottom edge, and the edge
// to a previous vertex on the right a top edge.
enum class edge_type_t : int {
    TOP_EDGE = 0, // bounds the interior from above
    BOTTOM_EDGE = 1, // bounds the interior from below
};

// Regular vertices have one neighbour on each side in x. Start and split have both neighbours to
// the right, end and merge both to the left; start and end are convex, split and merge are not.
// Split and merge are the ones that break monotonicity and need a diagonal.
enum class vertex_type_t : int {
    regular_upper = 0,
    regular_lower = 1,
    split = 2,
    merge = 3,
    start = 4,
    end = 5,
};

// A piece of the outline that grows as the sweep adds vertices from left to right, so
// sorted_vertices stays in x order and holds both chains interleaved.
struct monotone_polygon
{
    std::vector<std::uint32_t> sorted_vertices;
    std::vector<std::uint32_t> bottom_chain;
    std::vector<std::uint32_t> top_chain;
    // Set while the last vertex of that chain is a merge vertex whose diagonal still lacks its
    // right end. The next vertex to touch the polygon supplies it and clears the flag; both must
    // be false before triangulation.
    bool last_top_vertex_is_merge = false;
    bool last_bottom_vertex_is_merge = false;

    void add_top(std::uint32_t v)
    {
        sorted_vertices.push_back(v);
        top_chain.push_back(v);
    }
    void add_bottom(std::uint32_t v)
    {
        sorted_vertices.push_back(v);
        bottom_chain.push_back(v);
    }
    // The first vertex and a vertex that closes the polygon belong to both chains.
    void add_all(std::uint32_t v)
    {
        sorted_vertices.push_back(v);
        top_chain.push_back(v);
        bottom_chain.push_back(v);
    }
};

struct sweep_edge
{
    edge_type_t edge_type;
    std::uint32_t start_vertex_id; // left endpoint
    std::uint32_t end_vertex_id; // right endpoint
    vec2 start_vertex;
    vec2 end_vertex;
    // A std::set hands out const elements; mutable lets a split vertex give an edge to another
    // polygon without erasing it.
    mutable monotone_polygon* polygon = nullptr; // not part of the order
};

bool shares_endpoint(const sweep_edge& a, const sweep_edge& b)
{
    return a.start_vertex_id == b.start_vertex_id || a.start_vertex_id == b.end_vertex_id
        || a.end_vertex_id == b.start_vertex_id || a.end_vertex_id == b.end_vertex_id;
}

// Bottom-to-top order of edges that do not cross, all spanning the sweep position.
bool edge_below(const sweep_edge& l, const sweep_edge& r)
{
    // Edges fanning out from one vertex are ordered by turn. For l from (0,0) to (1,0) and r from
    // (0,0) to (1,1) the value is negative, so l is below. The x comparison settles collinear
    // edges and gives false for an edge against itself.
    if (l.start_vertex_id == r.start_vertex_id) {
        const double c = counterclockwise(l.end_vertex, l.start_vertex, r.end_vertex);
        if (c != 0.0)
            return c < 0.0;
        return l.end_vertex.x() < r.end_vertex.x();
    }
    // The edges meet end to start. Both can be in the set for a moment, as the intersection check
    // may insert the new edge before it removes the old one. This test and the next give opposite
    // answers, so the order stays consistent.
    if (r.start_vertex_id == l.end_vertex_id)
        return true;
    if (l.start_vertex_id == r.end_vertex_id)
        return false;
    if (l.end_vertex_id == r.end_vertex_id) {
        const double c = counterclockwise(l.start_vertex, l.end_vertex, r.start_vertex);
        if (c != 0.0)
            return c > 0.0;
        return l.start_vertex.x() < r.start_vertex.x();
    }
    // If both ends of r lie on one side of l, that side decides. Otherwise the line through l cuts
    // r, and l is tested against r instead: for l (0,0)-(2,0) and r (1,1)-(5,-1) the signs differ,
    // but (0,0) lies right of r, so l is below.
    const double s1 = counterclockwise(l.start_vertex, l.end_vertex, r.start_vertex);
    const double s2 = counterclockwise(l.start_vertex, l.end_vertex, r.end_vertex);
    if ((s1 > 0.0 && s2 > 0.0) || (s1 < 0.0 && s2 < 0.0))
        return s1 > 0.0;
    return counterclockwise(r.start_vertex, r.end_vertex, l.start_vertex) < 0.0;
}

// Edges compare with edges, and with a point: an edge is below the point when the point is to its left.
struct sweep_edge_order
{
    using is_transparent = void;
    bool operator()(const sweep_edge& a, const sweep_edge& b) const { return edge_below(a, b); }
    // lower_bound(point) uses this overload. It passes over the edges strictly below the point and
    // stops at the first one that runs through the point or above it, which is how the sweep finds
    // the edges ending at a vertex.
    bool operator()(const sweep_edge& e, const vec2& v) const
    {
        return counterclockwise(e.start_vertex, e.end_vertex, v) > 0.0;
    }
    bool operator()(const vec2& v, const sweep_edge& e) const
    {
        return counterclockwise(e.start_vertex, e.end_vertex, v) < 0.0;
    }
};

using sweep_tree_t = std::set<sweep_edge, sweep_edge_order>;

#define ZK_TRI_ASSERT(cond) ZK_RELEASE_ASSERT(cond, zk::utils::assertion_kind::assertion)

} // namespace

// Holds the state shared by the steps. init() rebuilds everything except the vertices, whose
// nudged x values stay in place for a later run.
class triangulator::impl
{
public:
    // Copies the range [first, last) and widens float input to double, so the input need not
    // outlive the constructor and the later tests run in double.
    template<class Point> impl(const Point* first, const Point* last)
    {
        m_polygon_vertices.reserve(static_cast<std::size_t>(last - first));
        for (const Point* p = first; p != last; ++p)
            m_polygon_vertices.emplace_back(static_cast<double>(p->x()), static_cast<double>(p->y()));
        m_vert_count = static_cast<std::uint32_t>(m_polygon_vertices.size());
    }

    void init();
    void partition_into_monotone_polygon_by_plane_sweep();
    void triangulate_monotone_polygons();

    std::vector<vec2> m_polygon_vertices; // working copy: the checks nudge x
    // Vertex indices by increasing x, then y. Vertices themselves are not reordered, since an
    // index also encodes the neighbours along the outline.
    std::vector<std::uint32_t> m_sorted;
    sweep_tree_t m_line_sweep_tree;
    // Edges keep raw pointers to these polygons; the unique_ptr elements keep the addresses stable
    // while the vector grows.
    std::vector<std::unique_ptr<monotone_polygon>> m_monotone_polygons;
    std::vector<indexed_triangle> m_triangles;
    error_code_t m_error_code = TRIANGULATION_ERROR_NOT_COMPUTED;
    std::uint32_t m_vert_count = 0;

private:
    // The outline is closed: with 5 vertices prev_of(0) is 4 and next_of(4) is 0. The test comes
    // first because 0 - 1 would wrap in unsigned arithmetic.
    std::uint32_t prev_of(std::uint32_t v) const { return v == 0 ? m_vert_count - 1 : v - 1; }
    std::uint32_t next_of(std::uint32_t v) const { return v + 1 == m_vert_count ? 0 : v + 1; }
    const vec2& at(std::uint32_t v) const { return m_polygon_vertices[v]; }
    vertex_type_t classify(std::uint32_t v) const;
    sweep_edge make_edge(edge_type_t type, std::uint32_t a, std::uint32_t b, monotone_polygon* polygon) const;
    void check_polygon_is_nonintersecting();
    void check_nonintersecting_insert_segment(std::uint32_t a, std::uint32_t b);
    void check_nonintersecting_remove_segment(std::uint32_t a, std::uint32_t b);
    void insert_sweep_edge(edge_type_t type, std::uint32_t a, std::uint32_t b, monotone_polygon* polygon);
    monotone_polygon* new_polygon();
};

// Decides from the x order of the two neighbours, then from the turn when both are on the same
// side. In the triangle (0,0), (4,0), (2,3) the first vertex has both to the right and a turn of
// 12, so it is a start; the second is an end; the third, with its previous vertex right and its
// next left, is regular_upper. A straight turn counts as not convex.
vertex_type_t triangulator::impl::classify(std::uint32_t v) const
{
    const vec2& p = at(prev_of(v));
    const vec2& c = at(v);
    const vec2& n = at(next_of(v));
    if (p.x() >= c.x() && c.x() > n.x())
        return vertex_type_t::regular_upper;
    if (p.x() < c.x() && c.x() < n.x())
        return vertex_type_t::regular_lower;
    const bool convex = counterclockwise(p, c, n) > 0.0;
    if (p.x() >= c.x() && c.x() <= n.x())
        return convex ? vertex_type_t::start : vertex_type_t::split;
    return convex ? vertex_type_t::end : vertex_type_t::merge;
}

// Vertex a must be the left endpoint. Coordinates are copied, so edges have to be made after
// init() has nudged x.
sweep_edge triangulator::impl::make_edge(
    edge_type_t type, std::uint32_t a, std::uint32_t b, monotone_polygon* polygon) const
{
    return sweep_edge { type, a, b, at(a), at(b), polygon };
}

void triangulator::impl::init()
{
    ZK_TRI_ASSERT(m_vert_count >= 3);
    m_sorted.resize(m_vert_count);
    std::iota(m_sorted.begin(), m_sorted.end(), 0u);
    m_line_sweep_tree.clear();
    m_monotone_polygons.clear();
    m_triangles.clear();
    m_error_code = TRIANGULATION_ERROR_NOT_COMPUTED;

    std::sort(m_sorted.begin(), m_sorted.end(), [this](std::uint32_t a, std::uint32_t b) {
        return at(a).x() < at(b).x() || (at(a).x() == at(b).x() && at(a).y() < at(b).y());
    });

    // Duplicates are looked for before the nudge, which would pull equal points 1e-6 apart. Exact
    // duplicates are adjacent in the sorted order, so comparing neighbours finds them.
    constexpr double eps = zk::math::constd::ZERO_TOLERANCE;
    for (std::size_t i = 0; i + 1 < m_sorted.size(); ++i) {
        const vec2 d = at(m_sorted[i + 1]) - at(m_sorted[i]);
        if (std::fabs(d.x()) <= eps && std::fabs(d.y()) <= eps) {
            m_error_code = TRIANGULATION_ERROR_DUPLICATE_VERTICES;
            return;
        }
    }

    // Strictly increasing x, so that no edge is vertical for the sweeps.
    for (std::size_t i = 1; i < m_sorted.size(); ++i) {
        double& x = m_polygon_vertices[m_sorted[i]].x();
        // Compares with the already nudged predecessor, so x values 1, 1, 1 become 1, 1.000001,
        // 1.000002. A value is never lowered, and m_sorted stays valid.
        x = std::max(x, at(m_sorted[i - 1]).x() + 1e-6);
    }
    // For very large coordinates the step is lost to rounding, for example at x = 1e12; such input
    // stops here instead of reaching the sweeps with a vertical edge.
    for (auto it = m_sorted.begin(); it + 1 != m_sorted.end(); ++it)
        ZK_RELEASE_ASSERT(
            m_polygon_vertices[*(it + 1)].x() - m_polygon_vertices[*it].x() > constd::ZERO_TOLERANCE,
            zk::utils::assertion_kind::assertion);

    // The leftmost vertex is convex: its turn tells the orientation.
    if (classify(m_sorted.front()) != vertex_type_t::start) {
        // Both neighbours of the leftmost vertex are to its right, so classify() can answer only
        // start or split. Split means a clockwise order or a straight turn.
        m_error_code = TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE;
        return;
    }
    // Set before the check, which writes the code only when it finds a crossing.
    m_error_code = TRIANGULATION_ERROR_NONE;
    check_polygon_is_nonintersecting();
}

// Sweeps the vertices from left to right and keeps the edges crossing the sweep position in order.
// Crossing edges must become neighbours in that order before they meet, so it is enough to test
// pairs when an insertion or a removal makes them adjacent.
void triangulator::impl::check_polygon_is_nonintersecting()
{
    m_line_sweep_tree.clear();
    for (const std::uint32_t v : m_sorted) {
        for (const std::uint32_t other : { prev_of(v), next_of(v) }) {
            // No two x values are equal after the nudge, so an edge is inserted at its left
            // endpoint and removed at its right one.
            if (at(other).x() < at(v).x())
                check_nonintersecting_remove_segment(other, v);
            else
                check_nonintersecting_insert_segment(v, other);
            if (m_error_code == TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING)
                break;
        }
        if (m_error_code == TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING)
            break;
    }
    // Without an early stop, insertions and removals must have cancelled out.
    ZK_TRI_ASSERT(m_line_sweep_tree.empty() || m_error_code == TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING);
    m_line_sweep_tree.clear();
}

void triangulator::impl::check_nonintersecting_insert_segment(std::uint32_t a, std::uint32_t b)
{
    const vec2& A = at(a);
    const vec2& B = at(b);
    ZK_RELEASE_ASSERT(B.x() > A.x(), zk::utils::assertion_kind::assertion);
    // The type and the polygon are placeholders here; the order does not look at them.
    const sweep_edge edge = make_edge(edge_type_t::TOP_EDGE, a, b, nullptr);
    const auto [it, inserted] = m_line_sweep_tree.insert(edge);
    // A refused insertion means that neither edge is below the other, as with the collinear,
    // overlapping edges (0,0)-(4,0) and (1,0)-(3,0).
    if (!inserted) {
        ZK_TRI_ASSERT(!shares_endpoint(*it, edge));
        ZK_TRI_ASSERT(segments_intersect(it->start_vertex, it->end_vertex, A, B));
        m_error_code = TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING;
        return;
    }
    const auto crosses = [&](const sweep_edge& other) {
        return segments_intersect(A, B, other.start_vertex, other.end_vertex);
    };
    // Edges sharing an endpoint meet there by construction and would count as crossings, so they
    // are passed over. The search ends at the first other edge, crossing or not.
    for (auto above = std::next(it); above != m_line_sweep_tree.end(); ++above) {
        if (shares_endpoint(*above, edge))
            continue;
        if (crosses(*above))
            m_error_code = TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING;
        break;
    }
    for (auto below = it; below != m_line_sweep_tree.begin();) {
        // The step down comes first because the loop starts at the new edge itself, and the loop
        // condition has ruled out begin().
        --below;
        if (shares_endpoint(*below, edge))
            continue;
        if (crosses(*below))
            m_error_code = TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING;
        break;
    }
}

// Removing an edge makes the edges above and below it neighbours, so that pair is tested here.
void triangulator::impl::check_nonintersecting_remove_segment(std::uint32_t a, std::uint32_t b)
{
    const sweep_edge edge = make_edge(edge_type_t::TOP_EDGE, a, b, nullptr);
    const auto it = m_line_sweep_tree.find(edge);
    ZK_TRI_ASSERT(it != m_line_sweep_tree.end() && it->start_vertex_id == a && it->end_vertex_id == b);

    // Edges that also end at b leave the set at this same vertex, so the search looks past them on
    // both sides for the pair that stays.
    auto above = std::next(it);
    while (above != m_line_sweep_tree.end() && above->end_vertex_id == b)
        ++above;
    auto below = it;
    bool has_below = false;
    while (below != m_line_sweep_tree.begin()) {
        --below;
        if (below->end_vertex_id != b) {
            has_below = true;
            break;
        }
    }
    if (above != m_line_sweep_tree.end() && has_below && above->start_vertex_id != below->start_vertex_id
        && above->end_vertex_id != below->end_vertex_id
        && segments_intersect(above->start_vertex, above->end_vertex, below->start_vertex, below->end_vertex))
        m_error_code = TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING;
    // Erased last, since both searches start from this element.
    m_line_sweep_tree.erase(it);
}

monotone_polygon* triangulator::impl::new_polygon()
{
    m_monotone_polygons.push_back(std::make_unique<monotone_polygon>());
    return m_monotone_polygons.back().get();
}

// Expects a to be the left endpoint. The insertion has to succeed, because the earlier check has
// ruled out overlapping edges.
void triangulator::impl::insert_sweep_edge(
    edge_type_t type, std::uint32_t a, std::uint32_t b, monotone_polygon* polygon)
{
    ZK_RELEASE_ASSERT(at(b).x() > at(a).x(), zk::utils::assertion_kind::assertion);
    const bool inserted = m_line_sweep_tree.insert(make_edge(type, a, b, polygon)).second;
    ZK_TRI_ASSERT(inserted);
}

// Between two vertices the set alternates, from below, between the bottom and top edge of each
// interior strip. Both edges of a strip point to the same polygon, except while a merge vertex
// waits for its diagonal: then the bottom edge holds the polygon below that vertex and the top
// edge the one above. Each case finds its edges by position, adds the vertex to the polygons
// concerned and swaps the edges ending there for those starting there.
void triangulator::impl::partition_into_monotone_polygon_by_plane_sweep()
{
    if (m_error_code != TRIANGULATION_ERROR_NONE)
        return;
    auto& tree = m_line_sweep_tree;
    tree.clear();
    constexpr auto TOP = edge_type_t::TOP_EDGE;
    constexpr auto BOTTOM = edge_type_t::BOTTOM_EDGE;

    for (const std::uint32_t v : m_sorted) {
        const std::uint32_t prev = prev_of(v);
        const std::uint32_t next = next_of(v);
        const vec2& p = at(v);
        switch (classify(v)) {
        case vertex_type_t::start: {
            // A new strip opens here; both of its edges start at v and share one new polygon.
            monotone_polygon* poly = new_polygon();
            poly->add_all(v);
            insert_sweep_edge(TOP, v, prev, poly);
            insert_sweep_edge(BOTTOM, v, next, poly);
            break;
        }
        case vertex_type_t::regular_upper: {
            const auto it = tree.lower_bound(p);
            ZK_TRI_ASSERT(it != tree.end() && it->end_vertex_id == v && it->start_vertex_id == next
                && it->edge_type == TOP);
            monotone_polygon* poly = it->polygon;
            monotone_polygon* continuing = poly;
            // The strip holds two polygons joined at a merge vertex. The diagonal from there to v
            // closes the upper one, and the lower one, reached through the bottom edge, continues
            // with v on its top chain.
            if (poly->last_bottom_vertex_is_merge) {
                poly->last_bottom_vertex_is_merge = false;
                poly->add_all(v);
                ZK_TRI_ASSERT(it != tree.begin());
                continuing = std::prev(it)->polygon;
                ZK_TRI_ASSERT(continuing->last_top_vertex_is_merge);
                continuing->last_top_vertex_is_merge = false;
                continuing->add_top(v);
            } else {
                poly->add_top(v);
            }
            // The neighbours have been read by now, so the old edge can go before its successor
            // takes its place.
            tree.erase(it);
            insert_sweep_edge(TOP, v, prev, continuing);
            break;
        }
        case vertex_type_t::regular_lower: {
            const auto it = tree.lower_bound(p);
            ZK_TRI_ASSERT(it != tree.end() && it->end_vertex_id == v && it->start_vertex_id == prev
                && it->edge_type == BOTTOM);
            monotone_polygon* poly = it->polygon;
            monotone_polygon* continuing = poly;
            // Mirror image of the upper case: the diagonal closes the polygon below the merge
            // vertex, and the one held by the top edge continues.
            if (poly->last_top_vertex_is_merge) {
                poly->last_top_vertex_is_merge = false;
                poly->add_all(v);
                const auto above = std::next(it);
                ZK_TRI_ASSERT(above != tree.end());
                continuing = above->polygon;
                ZK_TRI_ASSERT(continuing->last_bottom_vertex_is_merge);
                continuing->last_bottom_vertex_is_merge = false;
                continuing->add_bottom(v);
            } else {
                poly->add_bottom(v);
            }
            tree.erase(it);
            insert_sweep_edge(BOTTOM, v, next, continuing);
            break;
        }
        // The vertex lies strictly inside a strip and divides it. The outline arrives along the
        // lower of the two new edges, so the edge to prev becomes the top of the lower strip and
        // the edge to next the bottom of the upper one.
        case vertex_type_t::split: {
            const auto above = tree.lower_bound(p);
            ZK_TRI_ASSERT(above != tree.end() && above != tree.begin() && above->edge_type == TOP
                && counterclockwise(above->start_vertex, above->end_vertex, p) < 0.0
                && above->start_vertex_id != v && above->end_vertex_id != v);
            const auto below = std::prev(above);
            ZK_TRI_ASSERT(below->edge_type == BOTTOM
                && counterclockwise(below->start_vertex, below->end_vertex, p) > 0.0
                && below->start_vertex_id != v && below->end_vertex_id != v);
            monotone_polygon* upper = above->polygon;
            monotone_polygon* lower = below->polygon;
            if (upper != lower) {
                // The pending diagonal of a merge vertex ends here.
                ZK_TRI_ASSERT(upper->last_bottom_vertex_is_merge && lower->last_top_vertex_is_merge);
                upper->last_bottom_vertex_is_merge = false;
                lower->last_top_vertex_is_merge = false;
                upper->add_bottom(v);
                lower->add_top(v);
                insert_sweep_edge(TOP, v, prev, lower);
                insert_sweep_edge(BOTTOM, v, next, upper);
            } else {
                monotone_polygon* poly = upper;
                // Without a pending merge, v is joined to the polygon's latest vertex u. It has to
                // be the left end of one of the two bounding edges, and that edge decides which
                // side of the diagonal the new polygon takes.
                const std::uint32_t u = poly->sorted_vertices.back();
                const bool diagonalStartsFromUpperEdge = above->start_vertex_id == u;
                const bool diagonalStartsFromLowerEdge = below->start_vertex_id == u;
                ZK_TRI_ASSERT(diagonalStartsFromUpperEdge || diagonalStartsFromLowerEdge);
                monotone_polygon* created = new_polygon();
                created->add_all(u);
                // With u on the upper edge, the new polygon takes the area above the diagonal and
                // with it that edge, while the old one stays below and gets v on its top chain.
                // The other branch mirrors this.
                if (diagonalStartsFromUpperEdge) {
                    poly->add_top(v);
                    created->add_bottom(v);
                    above->polygon = created;
                    insert_sweep_edge(TOP, v, prev, poly);
                    insert_sweep_edge(BOTTOM, v, next, created);
                } else {
                    poly->add_bottom(v);
                    created->add_top(v);
                    below->polygon = created;
                    insert_sweep_edge(TOP, v, prev, created);
                    insert_sweep_edge(BOTTOM, v, next, poly);
                }
            }
            break;
        }
        case vertex_type_t::merge: {
            // Two edges end at v, and the enclosing strip adds at least one below and one above
            // them.
            ZK_TRI_ASSERT(tree.size() >= 4);
            const auto lower_edge = tree.lower_bound(p);
            ZK_TRI_ASSERT(
                lower_edge != tree.end() && lower_edge->end_vertex_id == v && lower_edge->edge_type == TOP);
            const auto upper_edge = std::next(lower_edge);
            ZK_TRI_ASSERT(upper_edge != tree.end() && upper_edge->end_vertex_id == v
                && upper_edge->edge_type == BOTTOM);
            monotone_polygon* lower = lower_edge->polygon;
            monotone_polygon* upper = upper_edge->polygon;
            ZK_TRI_ASSERT(lower != upper);

            // Two strips join here. The upper one receives v on its bottom chain; if it was
            // already waiting at an earlier merge vertex, the diagonal to v first closes the
            // polygon on its bottom edge, and the one on its top edge receives v.
            monotone_polygon* upper_receiver = upper;
            if (upper->last_top_vertex_is_merge) {
                upper->last_top_vertex_is_merge = false;
                upper->add_all(v);
                const auto next_top = std::next(upper_edge);
                ZK_TRI_ASSERT(next_top != tree.end() && next_top->edge_type == TOP);
                upper_receiver = next_top->polygon;
            }
            upper_receiver->add_bottom(v);
            upper_receiver->last_bottom_vertex_is_merge = true;

            // The same for the lower strip, mirrored: after a closed diagonal, the polygon on the
            // strip's bottom edge receives v.
            monotone_polygon* lower_receiver = lower;
            if (lower->last_bottom_vertex_is_merge) {
                lower->last_bottom_vertex_is_merge = false;
                lower->add_all(v);
                ZK_TRI_ASSERT(lower_edge != tree.begin());
                const auto next_bottom = std::prev(lower_edge);
                ZK_TRI_ASSERT(next_bottom->edge_type == BOTTOM);
                lower_receiver = next_bottom->polygon;
            }
            lower_receiver->add_top(v);
            lower_receiver->last_top_vertex_is_merge = true;

            // What remains is one strip whose top and bottom edges point to different polygons,
            // both flagged as waiting at v.
            tree.erase(upper_edge);
            tree.erase(lower_edge);
            break;
        }
        case vertex_type_t::end: {
            const auto bottom_edge = tree.lower_bound(p);
            ZK_TRI_ASSERT(bottom_edge != tree.end() && bottom_edge->end_vertex_id == v
                && bottom_edge->start_vertex_id == prev && bottom_edge->edge_type == BOTTOM);
            const auto top_edge = std::next(bottom_edge);
            ZK_TRI_ASSERT(top_edge != tree.end() && top_edge->end_vertex_id == v
                && top_edge->start_vertex_id == next && top_edge->edge_type == TOP);
            monotone_polygon* lower = bottom_edge->polygon;
            monotone_polygon* upper = top_edge->polygon;
            // Two polygons in the closing strip mean a waiting merge vertex; its diagonal ends at
            // v, so v closes both.
            if (lower != upper) {
                ZK_TRI_ASSERT(lower->last_top_vertex_is_merge && upper->last_bottom_vertex_is_merge);
                lower->last_top_vertex_is_merge = false;
                upper->last_bottom_vertex_is_merge = false;
                lower->add_all(v);
            }
            upper->add_all(v);
            tree.erase(top_edge);
            tree.erase(bottom_edge);
            break;
        }
        }
    }
    ZK_TRI_ASSERT(tree.empty());
}

// Walks each polygon's vertices from left to right with a stack of those that can still take part
// in triangles. A vertex on the same chain as its predecessor cuts off corners while they are
// convex; a vertex on the opposite chain connects to the whole stack.
void triangulator::impl::triangulate_monotone_polygons()
{
    if (m_error_code != TRIANGULATION_ERROR_NONE)
        return;
    std::vector<std::uint32_t> stack;
    for (const auto& poly : m_monotone_polygons) {
        ZK_TRI_ASSERT(!poly->last_bottom_vertex_is_merge && !poly->last_top_vertex_is_merge);
        const auto& sorted = poly->sorted_vertices;
        const auto& top = poly->top_chain;
        ZK_TRI_ASSERT(sorted.size() >= 3);

        stack.assign({ sorted[0], sorted[1] });
        // Index of the next expected vertex of the top chain. Comparing against it tells the chain
        // of each vertex without a search; index 0 is the shared first vertex.
        std::size_t top_cursor = 1;
        bool previous_on_top = top.size() > 1 && sorted[1] == top[1];
        if (previous_on_top)
            ++top_cursor;
        else
            ZK_TRI_ASSERT(poly->bottom_chain.size() > 1 && sorted[1] == poly->bottom_chain[1]);

        const auto ccw_of = [this](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
            return counterclockwise(at(a), at(b), at(c));
        };
        for (std::size_t i = 2; i < sorted.size(); ++i) {
            const std::uint32_t d = sorted[i];
            const bool on_top = top_cursor < top.size() && d == top[top_cursor];
            if (on_top)
                ++top_cursor;
            if (on_top == previous_on_top) {
                while (stack.size() >= 2) {
                    const std::uint32_t h = stack.back();
                    const std::uint32_t l = stack[stack.size() - 2];
                    // The order of h and l depends on the chain so that a valid corner comes out
                    // counterclockwise. On the bottom chain l = (0,0), h = (1,-1), d = (2,0) gives
                    // 2 and is emitted; with h = (1,1) it gives -2 and h stays on the stack. A
                    // collinear corner gives 0 and waits as well.
                    const indexed_triangle t = on_top ? indexed_triangle(d, h, l) : indexed_triangle(d, l, h);
                    if (!(ccw_of(t.a, t.b, t.c) > 0.0))
                        break;
                    m_triangles.push_back(t);
                    stack.pop_back();
                }
                stack.push_back(d);
            } else {
                // Fans out from d over the stack: {a, b, c} yields triangles of d with b, c and
                // with a, b, and leaves {c, d}. The former top is kept because the edge from it to
                // d borders the area still to be covered.
                const std::uint32_t t = stack.back();
                std::uint32_t h = stack.back();
                stack.pop_back();
                while (!stack.empty()) {
                    const std::uint32_t l = stack.back();
                    stack.pop_back();
                    const indexed_triangle tri
                        = on_top ? indexed_triangle(d, l, h) : indexed_triangle(d, h, l);
                    // Zero area is accepted here, unlike on the same chain, because the fan
                    // empties the stack and no later vertex could take up a skipped one.
                    const bool triangleLegal = ccw_of(tri.a, tri.b, tri.c) >= 0.0;
                    ZK_TRI_ASSERT(triangleLegal);
                    m_triangles.push_back(tri);
                    h = l;
                }
                stack.push_back(t);
                stack.push_back(d);
            }
            previous_on_top = on_top;
        }
    }
}

triangulator::triangulator(const Eigen::Vector2f* first, const Eigen::Vector2f* last)
    : m_d(std::make_unique<impl>(first, last))
{ }

triangulator::triangulator(const Eigen::Vector2d* first, const Eigen::Vector2d* last)
    : m_d(std::make_unique<impl>(first, last))
{ }

// Defined here, where impl is a complete type, as the unique_ptr needs for its deletion.
triangulator::~triangulator() = default;

triangulator::error_code_t triangulator::check_morphological_errors()
{
    // Fewer than three vertices bound no area: an outline that cannot be meshed, not a reason to stop.
    if (m_d->m_vert_count < 3) {
        m_d->m_triangles.clear();
        return m_d->m_error_code = TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE;
    }
    // This also clears the triangles, so a check made after compute() leaves triangulation()
    // empty.
    m_d->init();
    return m_d->m_error_code;
}

triangulator::error_code_t triangulator::compute()
{
    if (check_morphological_errors() != TRIANGULATION_ERROR_NONE)
        return m_d->m_error_code;
    m_d->partition_into_monotone_polygon_by_plane_sweep();
    m_d->triangulate_monotone_polygons();
    // A simple polygon with n vertices splits into n - 2 triangles, and diagonals do not change
    // the sum: 6 vertices cut by one diagonal give two polygons with 8 vertices together, hence 8
    // - 4 = 4 triangles.
    const bool theoremRespected = m_d->m_error_code != TRIANGULATION_ERROR_NONE
        || m_d->m_triangles.size() == static_cast<std::size_t>(m_d->m_vert_count) - 2;
    ZK_TRI_ASSERT(theoremRespected);
    return m_d->m_error_code;
}

triangulator::error_code_t triangulator::error_code() const
{
    // TRIANGULATION_ERROR_NONE can also come from the check alone, without triangles having been
    // made.
    return m_d->m_error_code;
}

const std::vector<triangulator::indexed_triangle>& triangulator::triangulation() const
{
    // The reference points into this object; the next check or compute() replaces the contents.
    // Triangles index the vertices in the order given to the constructor.
    return m_d->m_triangles;
}
