/*
 * Tests a polygon triangulator by properties of its result instead of stored triangle lists.
 * Generators build combs, spirals, stars and untangled random polygons; a checker first confirms
 * that its polygon is simple and counter-clockwise, then runs the triangulator and examines the
 * triangle count, the indices and the areas. A triangulator object reads a range of vertices and
 * holds an error code and a triangle list, and both compute() and check_morphological_errors()
 * replace them. Malformed polygons have to yield a particular code and no triangles.
 */
#include <zk_math/triangulator.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace triangulator_tests {

using zk::math::polygon_2d::triangulator;
using code = triangulator::error_code_t;

namespace {

using polygon_t = std::vector<Eigen::Vector2d>;

// Half the sum of the cross products of successive vertices, the last paired with the first:
// positive for counter-clockwise order, 0 for no vertices. The unit square gives (0 + 1 + 1 + 0) /
// 2 = 1.
long double signed_area(const polygon_t& p)
{
    long double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto& u = p[i];
        const auto& v = p[(i + 1) % p.size()];
        a += static_cast<long double>(u.x()) * v.y() - static_cast<long double>(v.x()) * u.y();
    }
    return a / 2;
}

// Positive when c lies to the left of the line from a to b, zero when the three are collinear. The
// casts come before the subtractions, so the differences are not first rounded to double.
long double triangle_area(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
    return ((static_cast<long double>(b.x()) - a.x()) * (static_cast<long double>(c.y()) - a.y())
               - (static_cast<long double>(b.y()) - a.y()) * (static_cast<long double>(c.x()) - a.x()))
        / 2;
}

long double cross3(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
    return triangle_area(a, b, c) * 2;
}

// The zero test is exact, with no tolerance; the box test then limits the line to the segment,
// ends included. For (0, 0) to (4, 0), the point (2, 0) is on it and (5, 0) is not.
bool on_segment(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p)
{
    return cross3(a, b, p) == 0 && std::min(a.x(), b.x()) <= p.x() && p.x() <= std::max(a.x(), b.x())
        && std::min(a.y(), b.y()) <= p.y() && p.y() <= std::max(a.y(), b.y());
}

// Exact check of the fixture itself: counter-clockwise, and edges meet only at the vertex two neighbours
// share.
bool is_simple_ccw(const polygon_t& p)
{
    const std::size_t m = p.size();
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            const auto &a = p[i], &b = p[(i + 1) % m], &c = p[j], &d = p[(j + 1) % m];
            if (a == c)
                return false;
            // Neighbouring edges share a vertex, so they fail only when one folds back along the
            // other. The second condition is the pair of first and last edge, where the shared
            // vertex is p[0].
            if (j == i + 1 || (i == 0 && j == m - 1)) {
                const auto& far1 = j == i + 1 ? a : b;
                const auto& far2 = j == i + 1 ? d : c;
                const auto& shared = j == i + 1 ? b : a;
                // Tested both ways round, because either edge may be the longer. In (0, 0), (4,
                // 0), (2, 0) the edge from (4, 0) returns over the first one.
                if (on_segment(shared, far1, far2) || on_segment(shared, far2, far1))
                    return false;
                continue;
            }
            // Two edges cross properly when each has its ends strictly on opposite sides of the
            // other. A zero means a collinear point and is left to the on_segment tests below,
            // which catch touching and overlap.
            const auto d1 = cross3(a, b, c), d2 = cross3(a, b, d), d3 = cross3(c, d, a), d4 = cross3(c, d, b);
            if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
                return false;
            if (on_segment(a, b, c) || on_segment(a, b, d) || on_segment(c, d, a) || on_segment(c, d, b))
                return false;
        }
    }
    return signed_area(p) > 0;
}

// n − 2 triangles over distinct vertices, none clockwise, whose areas add up to the polygon's: together with
// the orientation this means they cover it without overlap.
void expect_triangulated(const polygon_t& poly, const std::string& what)
{
    SCOPED_TRACE(what);
    // A fatal failure returns from this helper only, not from the calling test. Passing means a
    // positive area and so at least three vertices, which keeps size() - 2 from wrapping.
    ASSERT_TRUE(is_simple_ccw(poly));
    triangulator t(poly.data(), poly.data() + poly.size());
    ASSERT_EQ(t.compute(), code::TRIANGULATION_ERROR_NONE);
    const auto& tris = t.triangulation();
    ASSERT_EQ(tris.size(), poly.size() - 2);
    const long double area = signed_area(poly);
    // The two sums agree only if no triangle is negative: areas 1.1 and -0.1 would give 1.0 and
    // 1.2.
    long double sum = 0, sum_abs = 0;
    for (const auto& tri : tris) {
        ASSERT_LT(std::max({ tri.a, tri.b, tri.c }), poly.size());
        EXPECT_TRUE(tri.a != tri.b && tri.b != tri.c && tri.a != tri.c);
        const long double ta = triangle_area(poly[tri.a], poly[tri.b], poly[tri.c]);
        EXPECT_GE(ta, -1e-9L * area) << tri.a << " " << tri.b << " " << tri.c;
        sum += ta;
        sum_abs += std::fabs(ta);
    }
    EXPECT_NEAR(static_cast<double>(sum / area), 1.0, 1e-9);
    EXPECT_NEAR(static_cast<double>(sum_abs / area), 1.0, 1e-9);
}

polygon_t regular(int n, double r = 1.0)
{
    polygon_t p;
    for (int i = 0; i < n; ++i)
        p.emplace_back(r * std::cos(2 * M_PI * i / n), r * std::sin(2 * M_PI * i / n));
    return p;
}

// Teeth of height 3 over [2i, 2i + 1] with gaps of height 1 between them, on a base; counter-clockwise.
// Every tooth side is a vertical edge.
polygon_t comb(int teeth)
{
    // comb(2) gives (0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3): teeth from
    // right to left, four vertices per tooth in all.
    polygon_t p { { 0, 0 }, { 2.0 * teeth - 1, 0 } };
    for (int i = teeth - 1; i >= 0; --i) {
        p.emplace_back(2.0 * i + 1, 3);
        p.emplace_back(2.0 * i, 3);
        if (i > 0) {
            p.emplace_back(2.0 * i, 1);
            p.emplace_back(2.0 * i - 1, 1);
        }
    }
    return p;
}

// A band winding around the origin: the outer curve outwards, the inner one back.
polygon_t spiral(int steps, double turns)
{
    polygon_t p;
    for (int i = 0; i <= steps; ++i) {
        // The radius grows by 2 * pi, about 6.28, in a turn while the band is 0.8 wide, so
        // successive windings stay apart. Both curves use the same angles, giving 2 * (steps + 1)
        // vertices.
        const double t = turns * 2 * M_PI * i / steps;
        p.emplace_back((1.8 + t) * std::cos(t), (1.8 + t) * std::sin(t));
    }
    for (int i = steps; i >= 0; --i) {
        const double t = turns * 2 * M_PI * i / steps;
        p.emplace_back((1 + t) * std::cos(t), (1 + t) * std::sin(t));
    }
    return p;
}

// Random star-shaped polygon around the origin.
polygon_t random_star(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<double> r(0.2, 1.0);
    polygon_t p;
    for (int i = 0; i < n; ++i) {
        // The jitter is 0.1 to 0.5 of a slot, so the angles rise strictly and the widest gap is
        // 1.4 slots. Even for n = 3 that is 168 degrees, below a half turn, which keeps the origin
        // inside and the polygon simple.
        const double a = 2 * M_PI * (i + 0.5 * r(rng)) / n;
        const double rad = r(rng);
        p.emplace_back(rad * std::cos(a), rad * std::sin(a));
    }
    return p;
}

// Random points joined in random order, then untangled by reversing crossing stretches (2-opt): simple
// polygons with many reflex vertices.
polygon_t random_untangled(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<double> u(0.0, 100.0);
    polygon_t p;
    for (int i = 0; i < n; ++i)
        p.emplace_back(u(rng), u(rng));
    // Sees proper crossings only. Edges that merely touch or overlap get through, so the caller
    // still has to check the result with is_simple_ccw.
    const auto crossing = [](const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
                              const Eigen::Vector2d& d) {
        const auto d1 = cross3(a, b, c), d2 = cross3(a, b, d), d3 = cross3(c, d, a), d4 = cross3(c, d, b);
        return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
    };
    // This ends because each reversal swaps two crossing edges for two that are shorter in total:
    // the perimeter falls every time, and n points have finitely many orders.
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < n; ++i)
            for (int j = i + 2; j < n; ++j)
                if (!(i == 0 && j == n - 1) && crossing(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n])) {
                    // Reversing p[i + 1] to p[j] replaces the edges i to i + 1 and j to j + 1 by i
                    // to j and i + 1 to j + 1; the stretch between keeps its edges, only walked
                    // backwards.
                    std::reverse(p.begin() + i + 1, p.begin() + j + 1);
                    changed = true;
                }
    }
    if (signed_area(p) < 0)
        std::reverse(p.begin(), p.end());
    return p;
}

} // namespace

TEST(triangulator, unit_square)
{
    const polygon_t sq { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
    triangulator t(sq.data(), sq.data() + sq.size());
    EXPECT_EQ(t.error_code(), code::TRIANGULATION_ERROR_NOT_COMPUTED);
    EXPECT_EQ(t.compute(), code::TRIANGULATION_ERROR_NONE);
    expect_triangulated(sq, "square");
}

TEST(triangulator, polygon_problems_have_their_codes)
{
    struct Case
    {
        const char* name;
        polygon_t poly;
        code expected;
    };
    // The bow-tie and the three collinear points both have signed area 0 but different codes, so
    // the area alone does not choose the code. In "duplicate before orientation", (0, 1) occurs
    // twice and the area is 0 as well; the duplicate has to win.
    const std::vector<Case> cases {
        { "clockwise square", { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } },
            code::TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE },
        { "closing copy of the first vertex", { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 0 } },
            code::TRIANGULATION_ERROR_DUPLICATE_VERTICES },
        { "vertices within the tolerance", { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 1 + 5e-9, 1 - 5e-9 }, { 0, 1 } },
            code::TRIANGULATION_ERROR_DUPLICATE_VERTICES },
        { "bow-tie", { { 0, 0 }, { 1, 1 }, { 1, 0 }, { 0, 1 } },
            code::TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING },
        { "three collinear", { { 0, 0 }, { 1, 0 }, { 2, 0 } },
            code::TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE },
        { "crossing far from the leftmost vertex",
            { { 0, 0 }, { 10, 0 }, { 10, 4 }, { 6, 4 }, { 8, -1 }, { 7, 5 }, { 0, 4 } },
            code::TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING },
        { "vertex touching an edge", { { 0, 0 }, { 4, 0 }, { 4, 4 }, { 2, 0 }, { 0, 4 } },
            code::TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING },
        { "edges overlapping",
            { { 0, 0 }, { 4, 0 }, { 4, 2 }, { 3, 2 }, { 3, 0 }, { 1, 0 }, { 1, 2 }, { 0, 2 } },
            code::TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING },
        { "duplicate before orientation", { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 0, 1 } },
            code::TRIANGULATION_ERROR_DUPLICATE_VERTICES },
        { "two vertices", { { 0, 0 }, { 1, 0 } }, code::TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE },
        { "no vertex", {}, code::TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE },
    };
    for (const auto& c : cases) {
        triangulator t(c.poly.data(), c.poly.data() + c.poly.size());
        EXPECT_EQ(t.check_morphological_errors(), c.expected) << c.name;
        EXPECT_EQ(t.compute(), c.expected) << c.name;
        EXPECT_EQ(t.error_code(), c.expected) << c.name;
        EXPECT_TRUE(t.triangulation().empty()) << c.name;
    }
}

TEST(triangulator, valid_polygons_are_covered_by_n_minus_2_triangles)
{
    expect_triangulated(regular(3), "triangle");
    expect_triangulated(regular(50), "convex 50-gon");
    expect_triangulated(comb(12), "comb");
    expect_triangulated(spiral(200, 2.5), "spiral");
    // W and its mirror image: split and merge vertices.
    const polygon_t w { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 0 }, { 4, 0 }, { 4, 3 }, { 3, 3 }, { 2, 2 },
        { 1, 3 }, { 0, 3 } };
    expect_triangulated(w, "W");
    // Negating x turns the order clockwise, so the vertices are taken backwards to restore
    // counter-clockwise.
    polygon_t m;
    for (auto it = w.rbegin(); it != w.rend(); ++it)
        m.emplace_back(-it->x(), it->y());
    expect_triangulated(m, "mirrored W");
    // Merges followed by splits in one region.
    const polygon_t zig { { 0, 0 }, { 6, 0 }, { 6, 4 }, { 5, 4 }, { 4, 1 }, { 3, 4 }, { 2, 1 }, { 1, 4 },
        { 0, 4 } };
    expect_triangulated(zig, "zig-zag top");
    const polygon_t h { { 0, 0 }, { 1, 0 }, { 1, 2 }, { 3, 2 }, { 3, 0 }, { 4, 0 }, { 4, 5 }, { 3, 5 },
        { 3, 3 }, { 1, 3 }, { 1, 5 }, { 0, 5 } };
    expect_triangulated(h, "H with vertical edges");
}

TEST(triangulator, collinear_runs_and_equal_x)
{
    // A square with points along every side, and a staircase of vertical edges.
    polygon_t sq;
    // Each side emits its starting corner and leaves its end to the next loop, so no vertex is
    // repeated: 4 * 5 = 20 vertices, 18 triangles.
    for (int i = 0; i < 5; ++i)
        sq.emplace_back(i, 0);
    for (int i = 0; i < 5; ++i)
        sq.emplace_back(5, i);
    for (int i = 5; i > 0; --i)
        sq.emplace_back(i, 5);
    for (int i = 5; i > 0; --i)
        sq.emplace_back(0, i);
    expect_triangulated(sq, "square with collinear runs");

    polygon_t stairs { { 0, 0 }, { 6, 0 } };
    for (int i = 6; i > 0; --i) {
        stairs.emplace_back(i, 7 - i);
        stairs.emplace_back(i - 1, 7 - i);
    }
    expect_triangulated(stairs, "staircase");
}

TEST(triangulator, random_simple_polygons)
{
    std::mt19937 rng(77);
    for (int trial = 0; trial < 300; ++trial) {
        const polygon_t p = random_star(rng, 3 + trial % 60);
        expect_triangulated(p, "star " + std::to_string(trial));
        // Float input goes through the same path.
        std::vector<Eigen::Vector2f> pf;
        for (const auto& v : p)
            pf.push_back(v.cast<float>());
        triangulator tf(pf.data(), pf.data() + pf.size());
        EXPECT_EQ(tf.compute(), code::TRIANGULATION_ERROR_NONE);
    }
    for (int trial = 0; trial < 150; ++trial) {
        const polygon_t p = random_untangled(rng, 4 + trial % 70);
        if (is_simple_ccw(p)) // (almost always)
            expect_triangulated(p, "untangled " + std::to_string(trial));
    }
}

TEST(triangulator, compute_again_gives_the_same_triangles)
{
    const polygon_t h { { 0, 0 }, { 1, 0 }, { 1, 2 }, { 3, 2 }, { 3, 0 }, { 4, 0 }, { 4, 5 }, { 3, 5 },
        { 3, 3 }, { 1, 3 }, { 1, 5 }, { 0, 5 } };
    triangulator t(h.data(), h.data() + h.size());
    ASSERT_EQ(t.compute(), code::TRIANGULATION_ERROR_NONE);
    std::vector<std::array<std::uint32_t, 3>> first;
    for (const auto& tri : t.triangulation())
        first.push_back({ tri.a, tri.b, tri.c });
    // The check drops the triangles even when it finds no error, so compute() has to run again
    // before they are read.
    EXPECT_EQ(t.check_morphological_errors(), code::TRIANGULATION_ERROR_NONE);
    EXPECT_TRUE(t.triangulation().empty());
    ASSERT_EQ(t.compute(), code::TRIANGULATION_ERROR_NONE);
    std::vector<std::array<std::uint32_t, 3>> second;
    for (const auto& tri : t.triangulation())
        second.push_back({ tri.a, tri.b, tri.c });
    EXPECT_EQ(first, second);
}

} // namespace triangulator_tests
