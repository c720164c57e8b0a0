/*
 * Triangulates outlines with holes and judges the result without relying on a particular choice of
 * triangles. A contour_triangulator takes its outline and holes as plain members and fills a
 * Triangulation2D, whose vertexes are the outline's points followed by those of the holes. The
 * helper measure sums the triangle areas and also tests the centroids, since a right total alone
 * could hide overlaps and gaps that cancel out. Further tests cover refused input and instances
 * working in parallel.
 */
#include <zk_algorithms/meshing/contour_triangulator.hpp>

#include <W5Core/Shapes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using zk::meshing::contour_triangulator;
using ring = std::vector<Eigen::Vector2d>;

ring square(double x, double y, double side, bool counter_clockwise = true)
{
    ring r { { x, y }, { x + side, y }, { x + side, y + side }, { x, y + side } };
    if (!counter_clockwise)
        std::reverse(r.begin(), r.end());
    return r;
}

double shoelace(const ring& r)
{
    double a = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto& p = r[i];
        const auto& q = r[(i + 1) % r.size()];
        a += p.x() * q.y() - q.x() * p.y();
    }
    return std::abs(a) / 2;
}

// Even-odd ray cast towards +x, toggling at each edge crossed. One end of the edge must be above p
// and the other not, which skips horizontal edges and keeps the division from being by zero.
bool inside(const ring& r, const Eigen::Vector2d& p)
{
    bool in = false;
    for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
        if ((r[i].y() > p.y()) != (r[j].y() > p.y())
            && p.x() < (r[j].x() - r[i].x()) * (p.y() - r[i].y()) / (r[j].y() - r[i].y()) + r[i].x())
            in = !in;
    return in;
}

// Sum of the triangle areas, and whether every centroid lies in the filled region (odd rule).
struct filled
{
    double area = 0;
    bool centroids_inside = true;
};

filled measure(const contour_triangulator& t, const Triangulation2D& out)
{
    filled f;
    const auto& v = out.vertexes();
    for (const auto& tri : out.triangles()) {
        const Eigen::Vector2d a = v[tri.a], b = v[tri.b], c = v[tri.c];
        f.area += std::abs((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x()) / 2;
        const Eigen::Vector2d centre = (a + b + c) / 3;
        int crossings = inside(t.contour, centre) ? 1 : 0;
        for (const auto& h : t.holes)
            crossings += inside(h, centre) ? 1 : 0;
        // Nested rings alternate: a centroid on an island lies in the outline, the hole and the
        // island ring, which makes 3 and counts as filled, while 2 means it lies in a hole.
        f.centroids_inside = f.centroids_inside && crossings % 2 == 1;
    }
    return f;
}

contour_triangulator many_holes(int count)
{
    contour_triangulator t;
    t.contour = { { 0, 0 }, { 2.0 * count, 0 }, { 2.0 * count, 4 }, { 0, 4 } };
    // Hole i spans x from 2i + 0.5 to 2i + 1.5, so neighbours stay 1 apart. The winding alternates
    // from hole to hole.
    for (int i = 0; i < count; ++i)
        t.holes.push_back(square(2.0 * i + 0.5, 1.5, 1.0, i % 2 == 0));
    return t;
}

} // namespace

TEST(ContourTriangulatorTest, SquaresHolesAndNesting)
{
    const struct
    {
        const char* what;
        ring outer;
        std::vector<ring> holes;
        // 0 skips the count check. Otherwise the count is points + 2 * holes - 2, so one square
        // hole gives 8 + 2 - 2 = 8.
        std::size_t triangles;
        double area;
    } rows[] = {
        { "square", square(0, 0, 2), {}, 2, 4 },
        { "square with a hole", square(0, 0, 10), { square(3, 3, 4, false) }, 8, 100 - 16 },
        { "hole wound like the outline", square(0, 0, 10), { square(3, 3, 4, true) }, 8, 100 - 16 },
        { "island in a hole", square(0, 0, 10), { square(2, 2, 6), square(4, 4, 2) }, 0, 100 - 36 + 4 },
    };
    for (const auto& r : rows) {
        contour_triangulator t;
        t.contour = r.outer;
        t.holes = r.holes;
        Triangulation2D out;
        ASSERT_TRUE(t.triangulate(out)) << r.what;
        if (r.triangles)
            EXPECT_EQ(out.triangles().size(), r.triangles) << r.what;
        const auto f = measure(t, out);
        EXPECT_NEAR(f.area, r.area, 1e-9) << r.what;
        EXPECT_TRUE(f.centroids_inside) << r.what;
        ASSERT_EQ(out.vertexes().size(), 4 * (1 + r.holes.size()));
        if (!r.holes.empty())
            EXPECT_EQ(out.vertexes()[4], r.holes[0][0]) << r.what; // holes follow the outline
    }
}

TEST(ContourTriangulatorTest, RefusalsLeaveTheOutputAlone)
{
    Triangulation2D out;
    // A marker vertex, so that a refusal that cleared or refilled the output would show.
    out.setVertexes({ { 7, 7 } });
    contour_triangulator two;
    two.contour = { { 0, 0 }, { 1, 0 } };
    EXPECT_FALSE(two.triangulate(out));
    contour_triangulator bow;
    bow.contour = { { 0, 0 }, { 2, 2 }, { 2, 0 }, { 0, 2 } }; // crosses itself
    EXPECT_FALSE(bow.triangulate(out));
    ASSERT_EQ(out.vertexes().size(), 1u);
    EXPECT_TRUE(out.triangles().empty());
}

TEST(ContourTriangulatorTest, ManyHolesAndInstancesSideBySide)
{
    // More contours than a fixed table of 100 would hold.
    const auto t = many_holes(150);
    Triangulation2D out;
    ASSERT_TRUE(t.triangulate(out));
    // 604 points and 150 holes give 604 + 300 - 2 = 902 triangles.
    EXPECT_EQ(out.triangles().size(), std::size_t(4 + 4 * 150 + 2 * 150 - 2));
    const auto f = measure(t, out);
    EXPECT_NEAR(f.area, 4.0 * 300 - 150.0, 1e-9);
    EXPECT_TRUE(f.centroids_inside);

    // One instance gone while others work: nothing of theirs is shared with it.
    auto survivor = std::make_unique<contour_triangulator>(many_holes(40));
    { contour_triangulator gone = many_holes(3); Triangulation2D tmp; ASSERT_TRUE(gone.triangulate(tmp)); }
    // Sized before the threads start; each thread writes only its own element, and the joins come
    // before the reads. A count stays 0 if no call succeeds.
    std::vector<std::size_t> counts(2, 0);
    std::thread a([&] { Triangulation2D o; for (int i = 0; i < 5; ++i) if (survivor->triangulate(o)) counts[0] = o.triangles().size(); });
    std::thread b([&] { Triangulation2D o; for (int i = 0; i < 5; ++i) if (t.triangulate(o)) counts[1] = o.triangles().size(); });
    a.join();
    b.join();
    EXPECT_EQ(counts[0], std::size_t(4 + 160 + 80 - 2));
    EXPECT_EQ(counts[1], out.triangles().size());
}
