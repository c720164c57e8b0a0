/*
 * Checks the triangulations and the hull against geometry computed independently in plain floating
 * point: orientations, areas, volumes, circumcircles and half-spaces. Random inputs cover the
 * general case, and tables of small inputs pin down the dimension and the return values for
 * degenerate ones. Some tests play the classes against each other, such as triangle areas against
 * the area of the convex hull. Results are indices, so each check looks its coordinates up in the
 * same list that was passed in.
 */
#include <gte/convex_hull2.hpp>
#include <gte/delaunay2.hpp>
#include <gte/delaunay3.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

// The fixed seed repeats the points from run to run, but the distribution's output may differ
// between standard libraries, so no test should rely on particular coordinates.
std::vector<Eigen::Vector2d> random_points_2d(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::vector<Eigen::Vector2d> points(n);
    for (auto& p : points)
        p = Eigen::Vector2d(u(rng), u(rng));
    return points;
}

std::vector<Eigen::Vector3d> random_points_3d(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Eigen::Vector3d> points(n);
    for (auto& p : points)
        p = Eigen::Vector3d(u(rng), u(rng), u(rng));
    return points;
}

// Twice the signed area of the triangle, positive when counter-clockwise: (0,0), (1,0), (0,1)
// gives 1.
double cross2(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
    return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

// A sixth of the triple product: the unit corner tetrahedron gives 1/6. The sign depends on the
// order of the corners, so the tests take the absolute value.
double signed_volume(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
    const Eigen::Vector3d& d)
{
    return (b - a).dot((c - a).cross(d - a)) / 6.0;
}

// Outward, counter-clockwise triangles of the hull of points: each has every point on its inner
// side or on it.
bool point_inside_hull(const std::vector<Eigen::Vector3d>& points, const std::vector<std::size_t>& hull,
    const Eigen::Vector3d& q, double tolerance)
{
    for (std::size_t t = 0; t + 2 < hull.size(); t += 3) {
        const Eigen::Vector3d& a = points[hull[t]];
        // Normalised so that tolerance is a distance: a positive one lets q lie that far outside a
        // face plane, a negative one demands that it lie that deep inside.
        const Eigen::Vector3d n = (points[hull[t + 1]] - a).cross(points[hull[t + 2]] - a).normalized();
        if (n.dot(q - a) > tolerance)
            return false;
    }
    return true;
}

} // namespace

TEST(Delaunay2Test, TrianglesAreCounterClockwiseWithEmptyCircumcircles)
{
    // Random points and a regular grid, whose squares have four points on one circle.
    std::vector<Eigen::Vector2d> points = random_points_2d(300, 7);
    // The grid covers 20 to 25 on both axes, clear of the random points within 10 of the origin,
    // so no two of these points coincide with each other or with those.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            points.emplace_back(20.0 + i, 20.0 + j);
    gte::Delaunay2<double> delaunay;
    ASSERT_TRUE(delaunay(points));
    EXPECT_EQ(delaunay.GetDimension(), 2);
    const std::vector<std::size_t>& t = delaunay.GetIndices();
    ASSERT_EQ(t.size(), 3 * delaunay.GetNumTriangles());

    std::set<std::size_t> used;
    double area = 0.0;
    for (std::size_t k = 0; k < t.size(); k += 3) {
        const Eigen::Vector2d &a = points[t[k]], &b = points[t[k + 1]], &c = points[t[k + 2]];
        const double twice = cross2(a, b, c);
        // Fatal on failure, because the circumcentre below divides by this value.
        ASSERT_GT(twice, 0.0) << "triangle " << k / 3;
        area += 0.5 * twice;
        used.insert({ t[k], t[k + 1], t[k + 2] });
        // Circumcircle by the perpendicular bisectors.
        const double d = 2.0 * twice;
        const double a2 = a.squaredNorm(), b2 = b.squaredNorm(), c2 = c.squaredNorm();
        // For (0,0), (2,0), (0,2), d is 8 and both numerators are 8, giving the centre (1,1).
        const Eigen::Vector2d centre((a2 * (b.y() - c.y()) + b2 * (c.y() - a.y()) + c2 * (a.y() - b.y())) / d,
            (a2 * (c.x() - b.x()) + b2 * (a.x() - c.x()) + c2 * (b.x() - a.x())) / d);
        const double r = (a - centre).norm();
        // The triangle's own corners lie at distance r, and so may a fourth grid point, so the
        // bound allows equality and a little rounding.
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_GE((points[i] - centre).norm(), r - 1e-9 * (1.0 + r)) << "point " << i << " in triangle " << k / 3;
    }
    // Every point is a vertex, and the triangles tile the hull.
    EXPECT_EQ(used.size(), points.size());
    gte::ConvexHull2<double> hull;
    ASSERT_TRUE(hull(points, 1e-6));
    double hullArea = 0.0;
    const std::vector<std::size_t>& h = hull.GetHull();
    // A fan from the first hull vertex covers the hull because it is convex and counter-clockwise.
    // With all triangles positively oriented, an overlap would make their area sum too large and a
    // gap too small.
    for (std::size_t k = 1; k + 1 < h.size(); ++k)
        hullArea += 0.5 * cross2(points[h[0]], points[h[k]], points[h[k + 1]]);
    EXPECT_NEAR(area, hullArea, 1e-9 * hullArea);
}

TEST(Delaunay2Test, DimensionOfDegenerateInput)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        const char* what;
        std::vector<Eigen::Vector2d> points;
        int dimension;
        std::size_t triangles;
    } cases[] = {
        { "no point", {}, 0, 0 },
        { "one point", { { 1, 2 } }, 0, 0 },
        { "coincident", { { 1, 2 }, { 1, 2 }, { 1, 2 } }, 0, 0 },
        { "two points", { { 0, 0 }, { 1, 1 } }, 1, 0 },
        { "collinear", { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 5, 5 } }, 1, 0 },
        { "triangle", { { 0, 0 }, { 1, 0 }, { 0, 1 } }, 2, 1 },
        { "triangle and a point without coordinates", { { 0, 0 }, { nan, 0 }, { 1, 0 }, { 0, 1 } }, 2, 1 },
        { "square", { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } }, 2, 2 },
    };
    for (const auto& c : cases) {
        gte::Delaunay2<double> delaunay;
        // The call's return value must agree with the dimension; 0 and 1 both count as failure.
        EXPECT_EQ(delaunay(c.points), c.dimension == 2) << c.what;
        EXPECT_EQ(delaunay.GetDimension(), c.dimension) << c.what;
        EXPECT_EQ(delaunay.GetNumTriangles(), c.triangles) << c.what;
    }
    // The point without coordinates is not used; the others keep their positions.
    gte::Delaunay2<double> delaunay;
    // Picks the row with the NaN point by its position in the table, so a row added before it
    // shifts this index. The NaN is point 1, which leaves 0, 2 and 3.
    delaunay(cases[6].points);
    EXPECT_EQ(std::set<std::size_t>(delaunay.GetIndices().begin(), delaunay.GetIndices().end()),
        (std::set<std::size_t> { 0, 2, 3 }));
}

TEST(Delaunay3Test, CubeAndTetrahedronVolumesAndOutwardHulls)
{
    std::vector<Eigen::Vector3d> cube;
    // The bits of i are the coordinates: i = 5 gives (1, 0, 1).
    for (int i = 0; i < 8; ++i)
        cube.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    cube.emplace_back(0.5, 0.5, 0.5); // inside: a vertex of tetrahedra, not of the hull
    const std::vector<Eigen::Vector3d> tetra = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
    // The rows refer to the point lists above instead of copying them. The cube has 12 hull
    // triangles because each of its 6 square faces is cut into two.
    const struct
    {
        const char* what;
        const std::vector<Eigen::Vector3d>& points;
        double volume;
        std::size_t hullTriangles;
    } cases[] = { { "cube", cube, 1.0, 12 }, { "tetrahedron", tetra, 1.0 / 6.0, 4 } };
    for (const auto& c : cases) {
        gte::Delaunay3<double> delaunay;
        ASSERT_TRUE(delaunay(c.points)) << c.what;
        EXPECT_EQ(delaunay.GetDimension(), 3);
        double volume = 0.0;
        const std::vector<std::size_t>& t = delaunay.GetIndices();
        // The tetrahedra must fill the solid: overlaps would push the sum above the expected
        // volume and gaps below it.
        for (std::size_t k = 0; k < t.size(); k += 4)
            volume += std::abs(signed_volume(c.points[t[k]], c.points[t[k + 1]], c.points[t[k + 2]], c.points[t[k + 3]]));
        EXPECT_NEAR(volume, c.volume, 1e-12) << c.what;

        std::vector<std::size_t> hull;
        ASSERT_TRUE(delaunay.GetHull(hull)) << c.what;
        ASSERT_EQ(hull.size(), 3 * c.hullTriangles) << c.what;
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        for (const auto& p : c.points)
            centroid += p / static_cast<double>(c.points.size());
        for (std::size_t k = 0; k < hull.size(); k += 3) {
            const Eigen::Vector3d &a = c.points[hull[k]], &b = c.points[hull[k + 1]], &d = c.points[hull[k + 2]];
            // The centroid lies inside, so a normal that points away from it faces outward, which
            // confirms the counter-clockwise order seen from outside.
            EXPECT_GT((b - a).cross(d - a).dot(a - centroid), 0.0) << c.what << " triangle " << k / 3;
            EXPECT_NE(hull[k], 8u) << "the cube's centre is no hull vertex";
        }
    }
}

TEST(Delaunay3Test, DimensionOfDegenerateInputAndItsRefusals)
{
    const struct
    {
        const char* what;
        std::vector<Eigen::Vector3d> points;
        int dimension;
    } cases[] = {
        { "no point", {}, 0 },
        { "coincident", { { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 } }, 0 },
        { "collinear", { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } }, 1 },
        { "coplanar", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 }, { 0.3, 0.2, 0 } }, 2 },
    };
    for (const auto& c : cases) {
        gte::Delaunay3<double> delaunay;
        EXPECT_FALSE(delaunay(c.points)) << c.what;
        EXPECT_EQ(delaunay.GetDimension(), c.dimension) << c.what;
        EXPECT_EQ(delaunay.GetNumTetrahedra(), 0u) << c.what;
        // Filled beforehand, so that finding it empty shows GetHull cleared it despite refusing.
        std::vector<std::size_t> hull { 1, 2, 3 };
        EXPECT_FALSE(delaunay.GetHull(hull)) << c.what;
        EXPECT_TRUE(hull.empty()) << c.what;
        gte::Delaunay3<double>::SearchInfo info;
        EXPECT_THROW(delaunay.GetContainingTetrahedron(Eigen::Vector3d::Zero(), info), std::logic_error) << c.what;
    }
    // An object never built has dimension 0 and no impl, and must refuse in the same way as one
    // built from flat input.
    gte::Delaunay3<double> unused;
    gte::Delaunay3<double>::SearchInfo info;
    EXPECT_THROW(unused.GetContainingTetrahedron(Eigen::Vector3d::Zero(), info), std::logic_error);
}

// Point location is compared with a separate answer to the same question: a point is in the hull
// when it lies behind the plane of every hull triangle.
TEST(Delaunay3Test, ContainingTetrahedronAgreesWithTheHullsHalfSpaces)
{
    const std::vector<Eigen::Vector3d> reference = random_points_3d(200, 3);
    gte::Delaunay3<double> delaunay;
    ASSERT_TRUE(delaunay(reference));
    std::vector<std::size_t> hull;
    ASSERT_TRUE(delaunay.GetHull(hull));

    // Scaling by 1.3 spreads the queries beyond the cube that holds the reference points, so both
    // inside and outside answers occur.
    std::vector<Eigen::Vector3d> queries = random_points_3d(2000, 4);
    for (auto& q : queries)
        q *= 1.3;
    queries.push_back(reference[hull[0]]); // a hull vertex
    queries.push_back((reference[hull[0]] + reference[hull[1]] + reference[hull[2]]) / 3.0); // on a hull face
    // One record serves all queries, so each search starts from the tetrahedron of the last hit,
    // often far from the new point.
    gte::Delaunay3<double>::SearchInfo info;
    int inside = 0;
    const std::vector<std::size_t>& t = delaunay.GetIndices();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Eigen::Vector3d& q = queries[i];
        const std::size_t found = delaunay.GetContainingTetrahedron(q, info);
        const bool in = point_inside_hull(reference, hull, q, 1e-12);
        // Points within rounding of the hull may go either way.
        const bool far = in ? point_inside_hull(reference, hull, q, -1e-9) : !point_inside_hull(reference, hull, q, 1e-9);
        // The last two queries sit on the hull and never count as far from it, so they are picked
        // out by position.
        if (far || i >= queries.size() - 2)
            EXPECT_EQ(found != gte::Delaunay3<double>::invalid, in) << "query " << i;
        if (found == gte::Delaunay3<double>::invalid)
            continue;
        ++inside;
        // Fatal on failure, because found is used to index t just below.
        ASSERT_LT(found, delaunay.GetNumTetrahedra());
        EXPECT_EQ(info.finalTetrahedron, found);
        // The tetrahedron holds the point: its four sub-volumes add up to its own.
        const Eigen::Vector3d &a = reference[t[4 * found]], &b = reference[t[4 * found + 1]],
                              &c = reference[t[4 * found + 2]], &d = reference[t[4 * found + 3]];
        const double whole = std::abs(signed_volume(a, b, c, d));
        // Each term puts q in place of one corner. Inside or on the boundary the four volumes add
        // up to the whole; outside they add up to more.
        const double parts = std::abs(signed_volume(q, b, c, d)) + std::abs(signed_volume(a, q, c, d))
            + std::abs(signed_volume(a, b, q, d)) + std::abs(signed_volume(a, b, c, q));
        EXPECT_NEAR(parts, whole, 1e-12) << "query " << i;
    }
    // The cube of side 2 fills 8 / 17.576, about 46 percent, of the query cube of side 2.6, so at
    // most some 910 of 2000 random queries are expected inside. The wide limits only catch a
    // search that finds nearly nothing or nearly everything.
    EXPECT_GT(inside, 200);
    EXPECT_LT(inside, 1800);
}

TEST(ConvexHull2Test, HullIsCounterClockwiseAndHoldsEveryPoint)
{
    // These take indices 0 to 499, so the square's corners become 500 to 503 and the points on its
    // edges 504 to 506. Only the corners may appear in the hull.
    std::vector<Eigen::Vector2d> points = random_points_2d(500, 11);
    // Corners, points on the edges and inside of a square around them.
    for (const Eigen::Vector2d& p :
        { Eigen::Vector2d(-20, -20), Eigen::Vector2d(20, -20), Eigen::Vector2d(20, 20), Eigen::Vector2d(-20, 20),
            Eigen::Vector2d(0, -20), Eigen::Vector2d(20, 5), Eigen::Vector2d(-20, 0) })
        points.push_back(p);
    gte::ConvexHull2<double> hull;
    ASSERT_TRUE(hull(points, 1e-6));
    EXPECT_EQ(hull.GetDimension(), 2);
    const std::vector<std::size_t>& h = hull.GetHull();
    EXPECT_EQ(std::set<std::size_t>(h.begin(), h.end()), (std::set<std::size_t> { 500, 501, 502, 503 }));
    for (std::size_t k = 0; k < h.size(); ++k) {
        const Eigen::Vector2d& a = points[h[k]];
        // The modulo closes the polygon with the edge from the last vertex back to the first.
        const Eigen::Vector2d& b = points[h[(k + 1) % h.size()]];
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_GE(cross2(a, b, points[i]), 0.0) << "edge " << k << " point " << i;
    }
}

// All rows run with epsilon 1e-6. The two nearly degenerate rows with span 10 have a limit of
// 1e-5: a deviation of 2e-6 stays a line, while 1e-3 makes an area. The row around (3, 4) spans
// only 1e-7 and counts as a point.
TEST(ConvexHull2Test, DimensionFollowsTheTolerance)
{
    const struct
    {
        const char* what;
        std::vector<Eigen::Vector2d> points;
        int dimension;
    } cases[] = {
        { "no point", {}, 0 },
        { "coincident", { { 3, 4 }, { 3, 4 } }, 0 },
        { "within epsilon of one point", { { 3, 4 }, { 3 + 1e-7, 4 }, { 3, 4 - 1e-7 } }, 0 },
        { "collinear", { { 0, 0 }, { 1, 2 }, { 2, 4 }, { 0.5, 1 } }, 1 },
        { "nearly collinear", { { 0, 0 }, { 10, 0 }, { 5, 1e-6 }, { 3, -2e-6 } }, 1 },
        { "thin but flat", { { 0, 0 }, { 10, 0 }, { 5, 1e-3 } }, 2 },
    };
    for (const auto& c : cases) {
        gte::ConvexHull2<double> hull;
        EXPECT_EQ(hull(c.points, 1e-6), c.dimension == 2) << c.what;
        EXPECT_EQ(hull.GetDimension(), c.dimension) << c.what;
        // The hull must be empty for a point or a line, not hold the one or two extreme points.
        EXPECT_EQ(hull.GetHull().empty(), c.dimension != 2) << c.what;
    }
}
