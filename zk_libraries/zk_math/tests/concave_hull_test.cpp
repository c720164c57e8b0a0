/*
 * Runs the concave hull on small sets with known outlines and on large random sets with no single
 * expected answer. The known outlines are compared index by index. For the others, an outline must
 * have at least three vertices, run counter-clockwise, not meet itself and enclose every input
 * point, all judged by geometry helpers written apart from the hull code. The outline is a list of
 * indices into the input points, so each check needs the same point vector that the hull was built
 * from.
 */
#include <zk_math/concave_hull.hpp>
#include <zk_math/math_error.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <random>
#include <string>

namespace concave_hull_tests {

using zk::math_error;
using zk::math::concave_hull;

namespace {

using points_t = std::vector<Eigen::Vector2f>;
using outline_t = std::vector<std::uint64_t>;

// Independent checks in long double without tolerances.
long double cross3(const Eigen::Vector2f& a, const Eigen::Vector2f& b, const Eigen::Vector2f& c)
{
    // Twice the signed area of the triangle, positive when c lies left of the line from a to b.
    // The coordinates are widened before the subtraction, so float rounding cannot flip a sign
    // near zero.
    return (static_cast<long double>(b.x()) - a.x()) * (static_cast<long double>(c.y()) - a.y())
        - (static_cast<long double>(b.y()) - a.y()) * (static_cast<long double>(c.x()) - a.x());
}

// Shoelace sum, positive for a counter-clockwise outline. For (0, 0), (1, 0), (0, 1) only the
// middle edge contributes, 1, and half of that is 0.5.
long double signed_area(const points_t& pts, const outline_t& h)
{
    long double area = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const auto& a = pts[h[i]];
        const auto& b = pts[h[(i + 1) % h.size()]];
        area += static_cast<long double>(a.x()) * b.y() - static_cast<long double>(b.x()) * a.y();
    }
    return area / 2;
}

bool proper_or_touching(
    const Eigen::Vector2f& a, const Eigen::Vector2f& b, const Eigen::Vector2f& c, const Eigen::Vector2f& d)
{
    // Each pair of signs tells on which sides of one segment's line the ends of the other lie. A
    // proper crossing needs opposite signs in both pairs.
    const auto d1 = cross3(a, b, c), d2 = cross3(a, b, d), d3 = cross3(c, d, a), d4 = cross3(c, d, b);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
        return true;
    // The box test means something only after a zero cross product: r is then on the line through
    // p and q, and the box decides whether it is within the segment.
    const auto in_box = [](const Eigen::Vector2f& p, const Eigen::Vector2f& q, const Eigen::Vector2f& r) {
        return std::min(p.x(), q.x()) <= r.x() && r.x() <= std::max(p.x(), q.x())
            && std::min(p.y(), q.y()) <= r.y() && r.y() <= std::max(p.y(), q.y());
    };
    return (d1 == 0 && in_box(a, b, c)) || (d2 == 0 && in_box(a, b, d)) || (d3 == 0 && in_box(c, d, a))
        || (d4 == 0 && in_box(c, d, b));
}

// Non-adjacent edges must not meet; adjacent ones only at their shared vertex.
std::string self_intersection(const points_t& pts, const outline_t& h)
{
    // Returns an empty text for a simple outline, otherwise a description of the first offending
    // pair of edges, so a failed comparison shows where to look.
    const std::size_t m = h.size();
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            // The last edge ends where edge 0 starts, so that pair counts as adjacent too; without
            // this, every closed outline would be reported as meeting itself.
            const bool adjacent = j == i + 1 || (i == 0 && j == m - 1);
            const auto& a = pts[h[i]];
            const auto& b = pts[h[(i + 1) % m]];
            const auto& c = pts[h[j]];
            const auto& d = pts[h[(j + 1) % m]];
            if (adjacent) {
                // Shared vertex: the other ends must not lie on the neighbour edge going back.
                const auto& shared = j == i + 1 ? b : a;
                const auto& p = j == i + 1 ? a : b;
                const auto& q = j == i + 1 ? d : c;
                // A zero cross product alone is allowed, since a vertex may sit in the middle of a
                // straight stretch. A positive dot product means both edges leave the shared
                // vertex in the same direction and overlap.
                if (cross3(p, shared, q) == 0 && (p - shared).dot(q - shared) > 0)
                    return "edges " + std::to_string(i) + " and " + std::to_string(j) + " fold back";
                continue;
            }
            if (proper_or_touching(a, b, c, d))
                return "edges " + std::to_string(i) + " and " + std::to_string(j) + " meet";
        }
    }
    return {};
}

// Winding number, with points on an edge counted as inside.
bool inside_or_on(const points_t& pts, const outline_t& h, const Eigen::Vector2f& p)
{
    int winding = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const auto& a = pts[h[i]];
        const auto& b = pts[h[(i + 1) % h.size()]];
        const auto c = cross3(a, b, p);
        if (c == 0 && std::min(a.x(), b.x()) <= p.x() && p.x() <= std::max(a.x(), b.x())
            && std::min(a.y(), b.y()) <= p.y() && p.y() <= std::max(a.y(), b.y()))
            return true;
        // An edge includes its lower end and excludes its upper one. A vertex level with p is
        // therefore counted for one of two rising edges, not for both, and horizontal edges are
        // not counted.
        if (a.y() <= p.y()) {
            if (b.y() > p.y() && c > 0)
                ++winding;
        } else if (b.y() <= p.y() && c < 0) {
            --winding;
        }
    }
    return winding != 0;
}

void expect_valid_outline(const points_t& pts, const outline_t& h, const std::string& what)
{
    SCOPED_TRACE(what);
    // The assertion leaves the function for short outlines, which keeps front() and back() from
    // being called on an empty one.
    ASSERT_GE(h.size(), 3u);
    // The outline is stored open: the closing edge from the last vertex to the first is implied
    // and the start index is not repeated.
    EXPECT_NE(h.front(), h.back());
    EXPECT_GT(signed_area(pts, h), 0.0L);
    EXPECT_EQ(self_intersection(pts, h), "");
    std::size_t outside = 0;
    // Misses are counted and checked once, so a bad outline gives one failure with a number and
    // not one for each point.
    for (const auto& p : pts)
        outside += inside_or_on(pts, h, p) ? 0 : 1;
    EXPECT_EQ(outside, 0u);
}

// The error code goes out only when the caller passes a pointer; otherwise a failed run shows up
// as an empty outline.
outline_t hull_of(const points_t& pts, std::uint64_t k, std::error_code* ec = nullptr)
{
    concave_hull h(pts.data(), pts.data() + pts.size(), k);
    const auto code = h.compute();
    if (ec)
        *ec = code;
    return h.hull();
}

points_t random_in(std::mt19937& rng, std::size_t n, const std::function<bool(float, float)>& keep)
{
    std::uniform_real_distribution<float> u(0.f, 10.f);
    points_t pts;
    // Draws in the 10 by 10 square until n points are accepted, so keep must accept a fair share
    // of it or the loop runs on.
    while (pts.size() < n) {
        const float x = u(rng), y = u(rng);
        if (keep(x, y))
            pts.emplace_back(x, y);
    }
    return pts;
}

} // namespace

TEST(concave_hull, degenerate_inputs_give_their_codes)
{
    struct Case
    {
        const char* name;
        points_t pts;
        math_error code;
    };
    // Exactly three points on a line, or with a duplicate among them, report collinear_points.
    // Larger sets without area report not_enough_points, so the code depends on the input count as
    // well as on the shape.
    const std::vector<Case> cases {
        { "one point", { { 1, 1 } }, math_error::not_enough_points },
        { "two points", { { 1, 1 }, { 2, 3 } }, math_error::not_enough_points },
        { "three collinear", { { 0, 0 }, { 1, 1 }, { 2, 2 } }, math_error::collinear_points },
        { "three with a duplicate", { { 0, 0 }, { 1, 1 }, { 0, 0 } }, math_error::collinear_points },
        { "four equal", { { 2, 2 }, { 2, 2 }, { 2, 2 }, { 2, 2 } }, math_error::not_enough_points },
        { "five on a line", { { 0, 0 }, { 4, 2 }, { 2, 1 }, { 1, 0.5f }, { 3, 1.5f } },
            math_error::not_enough_points },
        { "line with duplicates", { { 3, 3 }, { 1, 1 }, { 3, 3 }, { 1, 1 } }, math_error::not_enough_points },
    };
    for (const auto& c : cases) {
        std::error_code ec;
        const auto h = hull_of(c.pts, 4, &ec);
        EXPECT_EQ(ec, make_error_code(c.code)) << c.name;
        EXPECT_TRUE(h.empty()) << c.name;
    }
}

TEST(concave_hull, three_points_start_at_index_zero)
{
    // These points are listed clockwise, so the last two indices swap to make the outline
    // counter-clockwise. The next set is already counter-clockwise and keeps its order, starting
    // at index 0 although that point is the highest.
    EXPECT_EQ(hull_of({ { 0, 0 }, { 0, 1 }, { 1, 0 } }, 3), (outline_t { 0, 2, 1 }));
    EXPECT_EQ(hull_of({ { 5, 5 }, { 0, 0 }, { 9, 0 } }, 3), (outline_t { 0, 1, 2 }));
}

TEST(concave_hull, neighbour_count_decides_the_notches)
{
    const points_t pts { { 0, 0 }, { 6, 0 }, { 6, 2 }, { 0, 2 }, { 2, 1.6f }, { 4, 1.6f } };
    // Seen from (0, 0), the other points lie at 2, 2.56, 4.31, 6 and 6.32, so the corner (6, 0)
    // comes late. At 4 the outline dips to (4, 1.6) before reaching it, and from 5 upwards it goes
    // there directly. A count of 50 exceeds the set and must still work.
    EXPECT_EQ(hull_of(pts, 4), (outline_t { 0, 5, 1, 2, 4, 3 }));
    for (std::uint64_t k : { 5, 6, 50 })
        EXPECT_EQ(hull_of(pts, k), (outline_t { 0, 1, 2, 3 })) << k;
}

TEST(concave_hull, convex_position_gives_convex_hull_from_lowest_leftmost)
{
    // A regular 12-gon with two lowest vertices, shuffled.
    points_t pts;
    for (int i = 0; i < 12; ++i) {
        // The half step puts the first and last vertices at -75 and -105 degrees, equally low, so
        // the start has to be settled by x.
        const double a = (i + 0.5) * 2 * M_PI / 12 - M_PI / 2;
        pts.emplace_back(float(std::cos(a)), float(std::sin(a)));
    }
    std::mt19937 rng(3);
    // Shuffling keeps the input order from already being the expected outline.
    std::shuffle(pts.begin(), pts.end(), rng);
    const auto h = hull_of(pts, 4);
    ASSERT_EQ(h.size(), 12u);
    // Lowest, then leftmost of the lowest.
    for (std::size_t i = 0; i < pts.size(); ++i)
        EXPECT_TRUE(
            pts[h[0]].y() < pts[i].y() || (pts[h[0]].y() == pts[i].y() && pts[h[0]].x() <= pts[i].x()));
    expect_valid_outline(pts, h, "12-gon");
}

TEST(concave_hull, duplicated_convex_vertex_appears_once)
{
    const points_t pts { { 0, 0 }, { 4, 0 }, { 4, 4 }, { 0, 4 }, { 4, 4 }, { 2, 2 }, { 1, 3 } };
    const auto h = hull_of(pts, 4);
    // Indices 2 and 4 are both (4, 4). Either may represent the corner, but not both, so the sum
    // of their counts is checked.
    EXPECT_EQ(std::count(h.begin(), h.end(), 2) + std::count(h.begin(), h.end(), 4), 1);
    for (std::uint64_t v : { 0, 1, 3 })
        EXPECT_EQ(std::count(h.begin(), h.end(), v), 1);
    expect_valid_outline(pts, h, "duplicate vertex");
}

TEST(concave_hull, follows_concavities_and_contains_every_point)
{
    std::mt19937 rng(11);
    struct Shape
    {
        const char* name;
        std::function<bool(float, float)> keep;
        std::size_t n;
    };
    const std::vector<Shape> shapes {
        { "L shape", [](float x, float y) { return x < 3 || y < 3; }, 2000 },
        { "ring",
            [](float x, float y) {
                // A single outline cannot show the hole, so for the ring the checks ask only for a
                // simple outline around all points.
                const float r = std::hypot(x - 5, y - 5);
                return r > 3 && r < 5;
            },
            3000 },
        { "square", [](float, float) { return true; }, 5000 },
    };
    for (const auto& s : shapes) {
        const auto pts = random_in(rng, s.n, s.keep);
        for (std::uint64_t k : { 5, 10, 20 }) {
            const auto h = hull_of(pts, k);
            expect_valid_outline(pts, h, std::string(s.name) + " k=" + std::to_string(k));
        }
    }
    // The L's outline must go into the notch: its area stays well below the convex hull's 50.
    const auto l = random_in(rng, 4000, shapes[0].keep);
    // The L covers 100 - 7 * 7 = 51 units and its convex hull about 75.5, so an outline below 60
    // must have followed the notch.
    EXPECT_LT(signed_area(l, hull_of(l, 10)), 60.0L);
}

// A set a millimetre across has every triangle below the absolute tolerance of a metre-scale set; the
// tolerance follows the extent, so the outline stays simple and holds every point.
TEST(concave_hull, millimetre_sets_give_valid_outlines)
{
    std::mt19937 rng(23);
    const auto l_shape = [](float x, float y) { return x < 3 || y < 3; };
    for (int set = 0; set < 20; ++set) {
        // Even sets are L-shaped and odd ones fill the square. The explicit std::function is
        // needed because the two lambdas have unrelated types and the conditional needs a common
        // one.
        points_t pts = random_in(rng, 400, set % 2 == 0 ? std::function<bool(float, float)>(l_shape)
                                                         : [](float, float) { return true; });
        for (auto& p : pts)
            p *= 1e-4f; // 10 units become 1 mm
        const auto h = hull_of(pts, 10);
        expect_valid_outline(pts, h, "set " + std::to_string(set));
    }
}

// Integer grids put points on the convex hull's edges, where a walk from the neighbouring stretch must not
// step: the fallback along that hull edge would then touch the outline.
TEST(concave_hull, grid_points_on_hull_edges_and_copies)
{
    // The point (1, 4) occurs three times, and four points share the line x = 6, so the set
    // combines copies with points along a hull edge.
    const points_t fixture { { 6, 1 }, { 5, 5 }, { 4, 4 }, { 1, 4 }, { 6, 0 }, { 0, 1 }, { 1, 4 }, { 3, 6 },
        { 5, 4 }, { 1, 0 }, { 6, 4 }, { 6, 2 }, { 1, 4 }, { 4, 2 } };
    expect_valid_outline(fixture, hull_of(fixture, 5), "fixture");

    std::mt19937 rng(8);
    for (int size : { 4, 8, 16 }) {
        std::uniform_int_distribution<int> g(0, size);
        points_t pts;
        while (pts.size() < 300) {
            const int x = g(rng), y = g(rng);
            // Keeps an L of lattice sites: 16, 45 and 168 of them for the three sizes. All are
            // fewer than 300, so copies are certain.
            if (x <= size / 3 || y <= size / 3)
                pts.emplace_back(float(x), float(y));
        }
        for (std::uint64_t k : { 3, 5, 9, 20 })
            expect_valid_outline(
                pts, hull_of(pts, k), "grid " + std::to_string(size) + " k=" + std::to_string(k));
    }
}

TEST(concave_hull, small_neighbour_counts_terminate)
{
    std::mt19937 rng(5);
    const auto pts = random_in(rng, 300, [](float, float) { return true; });
    // Counts below three leave too little choice at each step, yet the run must end with a full
    // outline enclosing every point.
    for (std::uint64_t k : { 0, 1, 2, 3 })
        expect_valid_outline(pts, hull_of(pts, k), "k=" + std::to_string(k));
}

TEST(concave_hull, compute_twice_gives_the_same_outline)
{
    const points_t tri { { 0, 0 }, { 0, 1 }, { 1, 0 } };
    concave_hull h3(tri.data(), tri.data() + 3, 3);
    h3.compute();
    // A false error code means success. The second run must replace the outline, not append to it,
    // and both the three-point case and the general walk are tried.
    EXPECT_FALSE(h3.compute());
    EXPECT_EQ(h3.hull(), (outline_t { 0, 2, 1 }));

    const points_t pts { { 0, 0 }, { 6, 0 }, { 6, 2 }, { 0, 2 }, { 2, 1.6f }, { 4, 1.6f } };
    concave_hull h(pts.data(), pts.data() + pts.size(), 4);
    h.compute();
    EXPECT_FALSE(h.compute());
    EXPECT_EQ(h.hull(), (outline_t { 0, 5, 1, 2, 4, 3 }));
}

TEST(concave_hull, parallel_hulls_match_sequential_ones)
{
    std::mt19937 rng(21);
    std::vector<points_t> sets;
    for (int i = 0; i < 8; ++i)
        sets.push_back(random_in(rng, 3000, [](float x, float y) { return x < 4 || y < 4; }));
    std::vector<outline_t> sequential;
    for (const auto& s : sets)
        sequential.push_back(hull_of(s, 8));

    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<outline_t>> futures;
        // Each task builds its own hull object and only reads its point set, which outlives the
        // futures. A result that differs from the sequential one would point to state shared
        // between hull objects.
        for (const auto& s : sets)
            futures.push_back(std::async(std::launch::async, [&s] { return hull_of(s, 8); }));
        for (std::size_t i = 0; i < sets.size(); ++i) {
            ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(futures[i].get(), sequential[i]) << i;
        }
    }
}

} // namespace concave_hull_tests
