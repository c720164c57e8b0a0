/*
 * Checks delaunay_mesher from the outside: 3D hulls with their volume, 2D triangulations of
 * projected points, cloud projection onto a plane or into a camera, and point-in-hull queries.
 * Most tests build points from fixed seeds, run one mesher call, then compare the result with an
 * answer worked out here without the mesher. For triangulations that answer is the convex hull
 * area of the same 2D positions: the summed triangle area must match it and no triangle may be
 * turned over. Vertex order matters throughout, because triangle indices are used directly on the
 * input or projected lists.
 */
#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_algorithms/meshing/delaunay_mesher.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Offset.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using zk::meshing::delaunay_mesher;
using dm_points3 = delaunay_mesher::points3_t;
using dm_points2 = delaunay_mesher::points2_t;
// Each level is a single separate bit. The tests ask log_capture for one level at a time, so a
// text logged at two levels is counted once under each.
constexpr int dm_info = 4, dm_warning = 8, dm_error = 16, dm_user_info = 64, dm_user_error = 256;

// Twice the signed area of triangle a, b, c, positive when the turn is counter-clockwise. For
// (0,0), (1,0), (0,1) it is 1 * 1 - 0 * 0 = 1; swapping the last two gives -1.
double dm_cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
    return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

// Area of the convex hull (monotone chain), independent of the triangulation under test.
double dm_hull_area(dm_points2 p)
{
    // The chain needs the points from left to right, with ties in x broken by y. The list is taken
    // by value, so sorting leaves the caller's order, which triangle indices refer to, untouched.
    std::sort(p.begin(), p.end(), [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
        return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
    });
    // The lower chain pushes at most n points and the upper at most n - 1, so 2n slots are enough.
    std::vector<Eigen::Vector2d> h(2 * p.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Popping on zero as well as on right turns drops duplicates and points in the middle of
        // an edge, leaving strict corners only.
        while (k >= 2 && dm_cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    // Walks back from the second-last point, as the last one already ends the lower chain. The
    // limit t = k + 1 protects that shared point from being popped. The list must not be empty, or
    // p.size() - 1 wraps round.
    for (std::size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && dm_cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    double area = 0.0;
    // Fan of triangles from h[0]. The last entry repeats h[0], so the loop stops one short of it:
    // a unit square has k = 5, i takes 1 and 2, and the area is 0.5 + 0.5 = 1.
    for (std::size_t i = 1; i + 2 < k; ++i)
        area += 0.5 * dm_cross(h[0], h[i], h[i + 1]);
    return area;
}

// Summed area of the mesh's triangles in the 2-D positions of its vertices; false when one of them
// is turned clockwise (the triangles then overlap).
bool dm_area_in(const IndexedMesh& mesh, const dm_points2& uv, double& area)
{
    area = 0.0;
    // The cast only gives access to the accessor for a const mesh; the triangles are read, not
    // changed. uv must hold one position per mesh vertex, in vertex order.
    for (const IndexedTriangleVertexes& t : const_cast<IndexedMesh&>(mesh).getTriangleVertexes()) {
        const double twice = dm_cross(uv[t.v[0]], uv[t.v[1]], uv[t.v[2]]);
        // Written as a negated comparison so that NaN positions fail too, along with triangles of
        // zero area. On this early return, area holds only the sum so far.
        if (!(twice > 0.0))
            return false;
        area += 0.5 * twice;
    }
    return true;
}

// Height is a function of x and y, within 0.3 of zero, so the surface does not fold over itself
// when viewed along z. The seed makes a run repeatable.
dm_points3 dm_wavy_surface(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    dm_points3 points(n);
    for (auto& p : points) {
        // Separate declarators are evaluated in order, so x takes the first random number and y
        // the second. As two arguments of one constructor call in parentheses their order would be
        // unspecified.
        const double x = u(rng), y = u(rng);
        p = Eigen::Vector3d(x, y, 0.3 * std::sin(x) * std::cos(y));
    }
    return points;
}

// The spy keeps one argument list per emitted signal; the first argument is the progress value.
// Order and repeats are kept, so a test can compare the whole sequence.
std::vector<int> dm_progress_of(QSignalSpy& spy)
{
    std::vector<int> values;
    for (const QList<QVariant>& call : spy)
        values.push_back(call.at(0).toInt());
    return values;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void; after a wrong count
// it still goes on to mesh 0. Callers keep the TriangleMeshes alive while they use the returned
// reference.
IndexedMesh& dm_only_submesh(TriangleMeshes& meshes, const char* name)
{
    EXPECT_EQ(meshes.getNumMeshes(), 1);
    IndexedMesh* mesh = meshes.mesh(0);
    EXPECT_EQ(mesh->objectName(), QString::fromLatin1(name));
    EXPECT_FLOAT_EQ(mesh->getColor()[0], 0.5f);
    EXPECT_FLOAT_EQ(mesh->getColor()[3], 1.0f);
    return *mesh;
}

} // namespace

TEST(DelaunayMesherTest, HullsOfATetrahedronACubeAndASphere)
{
    dm_points3 cube;
    // The three bits of i choose the corner: i = 5 is binary 101, giving (101, 200, 51).
    for (int i = 0; i < 8; ++i)
        cube.emplace_back(100.0 + (i & 1), 200.0 + ((i >> 1) & 1), 50.0 + ((i >> 2) & 1));
    // This point and the next take indices 8 and 9, which the check for unused inner points relies
    // on.
    cube.emplace_back(100.5, 200.5, 50.5);
    cube.emplace_back(100.25, 200.75, 50.5);
    dm_points3 sphere;
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    // Scaling a triple of normal variates to unit length spreads the directions evenly over the
    // sphere, here with radius 2 about (3, -4, 7).
    for (int i = 0; i < 4000; ++i)
        sphere.push_back(Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized() * 2.0 + Eigen::Vector3d(3, -4, 7));
    // A cube has six square faces of two triangles each, hence 12. The sphere's hull has flat
    // faces, so its volume is allowed to be one percent off.
    const struct
    {
        const char* what;
        dm_points3 points;
        double volume;
        double tolerance;
        std::size_t triangles; // 0: not checked
    } cases[] = {
        { "tetrahedron", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, 1.0 / 6.0, 1e-12, 4 },
        { "cube with inner points", cube, 1.0, 1e-9, 12 },
        { "sphere points", sphere, 4.0 / 3.0 * M_PI * 8.0, 0.01 * 4.0 / 3.0 * M_PI * 8.0, 0 },
    };
    for (const auto& c : cases) {
        delaunay_mesher mesher;
        double volume = -1.0;
        std::unique_ptr<TriangleMeshes> meshes(mesher.compute_hull(c.points, volume));
        ASSERT_NE(meshes, nullptr) << c.what;
        EXPECT_NEAR(volume, c.volume, c.tolerance) << c.what;
        // A hull of points lying in or on a convex body cannot be larger than the body, so the
        // upper bound is tight even for the sphere, whose tolerance is wide.
        EXPECT_LE(volume, c.volume + 1e-9) << c.what;
        EXPECT_EQ(meshes->name(), QStringLiteral("Delaunay3D of points"));
        IndexedMesh& hull = dm_only_submesh(*meshes, "Hull");
        if (c.triangles != 0)
            EXPECT_EQ(hull.getNumTriangles(), c.triangles) << c.what;
        // Every point is a vertex, relative to the mean offset kept as the mesh's reference.
        const Eigen::Vector3d offset = OffsetReference::computeMeanOffsetOfPoints(c.points);
        EXPECT_TRUE(meshes->getGlobalReference().getOffset().isApprox(offset));
        ASSERT_EQ(hull.getRawVertexes().size(), c.points.size()) << c.what;
        for (std::size_t i = 0; i < c.points.size(); ++i)
            EXPECT_NEAR((hull.getRawVertexes()[i].cast<double>() + offset - c.points[i]).norm(), 0.0, 1e-5);
        // Triangles face outwards, and inner points are used by none.
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        // The mean of the points lies strictly inside a solid hull, which makes it a valid
        // reference for telling outward from inward.
        for (const auto& p : c.points)
            centre += p / double(c.points.size());
        std::vector<bool> used(c.points.size(), false);
        for (const IndexedTriangleVertexes& t : hull.getTriangleVertexes()) {
            const Eigen::Vector3d &a = c.points[t.v[0]], &b = c.points[t.v[1]], &d = c.points[t.v[2]];
            // The cross product is the face normal given by the vertex order. Its dot product with
            // a vector from the centre to the face is positive only if the normal points away from
            // the centre.
            EXPECT_GT((b - a).cross(d - a).dot(a - centre), 0.0) << c.what;
            used[t.v[0]] = used[t.v[1]] = used[t.v[2]] = true;
        }
        // The cases have 4, 10 and 4000 points, so the size picks out the cube, the only one with
        // inner points at 8 and 9.
        if (c.points.size() == cube.size())
            EXPECT_FALSE(used[8] || used[9]);
        EXPECT_TRUE(meshes->validTriangleNormals()) << c.what;
    }
}

TEST(DelaunayMesherTest, NonFinitePointsAreLeftOutOfTheHull)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // NaN, plus infinity and minus infinity each appear once, in different coordinates, between
    // and after the good points, so the compaction of the list is exercised as well.
    const dm_points3 points = { { 0, 0, 0 }, { nan, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, inf, 0 }, { 0, 0, 1 },
        { 0.1, 0.1, -inf } };
    const dm_points3 finite = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
    zk::algorithms::testing::log_capture log;
    delaunay_mesher mesher;
    double volume = -1.0;
    std::unique_ptr<TriangleMeshes> meshes(mesher.compute_hull(points, volume));
    ASSERT_NE(meshes, nullptr);
    EXPECT_NEAR(volume, 1.0 / 6.0, 1e-12);
    IndexedMesh& hull = dm_only_submesh(*meshes, "Hull");
    EXPECT_EQ(hull.getNumTriangles(), 4u);
    const Eigen::Vector3d offset = meshes->getGlobalReference().getOffset();
    // The offset must be the mean of the four finite points, (0.25, 0.25, 0.25). A single
    // non-finite value in the mean would spoil every vertex.
    EXPECT_TRUE(offset.isApprox(OffsetReference::computeMeanOffsetOfPoints(finite)));
    // The finite points, in input order.
    ASSERT_EQ(hull.getRawVertexes().size(), finite.size());
    for (std::size_t i = 0; i < finite.size(); ++i)
        EXPECT_NEAR((hull.getRawVertexes()[i].cast<double>() + offset - finite[i]).norm(), 0.0, 1e-6) << i;
    EXPECT_EQ(log.count("The 3D hull leaves out 3 points that are not finite.", dm_warning), 1u);

    // Only non-finite points: nothing to build a hull of.
    double unchanged = 42.0;
    // With no finite point left the result is null and the volume argument keeps the value it came
    // in with.
    EXPECT_EQ(mesher.compute_hull({ { nan, nan, nan }, { inf, 0, 0 } }, unchanged), nullptr);
    EXPECT_EQ(unchanged, 42.0);
}

TEST(DelaunayMesherTest, DegenerateHullsAreRefusedWithTheirMessage)
{
    // Points of a tilted plane and of a tilted line far from the origin: their coordinates are
    // rounded, so they lie off the plane or the line by a few units of the last place.
    const Eigen::Vector3d origin(431250.37, 5412873.91, 312.77);
    // a and b are perpendicular unit vectors that span the tilted plane; a alone is the direction
    // of the line.
    const Eigen::Vector3d a = Eigen::Vector3d(0.3, 0.7, 0.2).normalized();
    const Eigen::Vector3d b = a.cross(Eigen::Vector3d(0.1, -0.4, 0.9)).normalized();
    dm_points3 rounded_plane, rounded_line;
    for (int i = 0; i < 12; ++i) {
        rounded_line.push_back(origin + (0.37 * i - 1.9) * a);
        // Each row is shifted by 0.11 * i along b, giving a sheared 12 by 12 grid. The shear does
        // not change the area it covers.
        for (int j = 0; j < 12; ++j)
            rounded_plane.push_back(origin + (0.37 * i - 1.9) * a + (0.53 * j + 0.11 * i) * b);
    }
    const struct
    {
        const char* what;
        dm_points3 points;
        const char* message;
    } cases[] = {
        { "coplanar", { { 0, 0, 1 }, { 1, 0, 1 }, { 0, 1, 1 }, { 1, 1, 1 }, { 0.5, 0.2, 1 } },
            "The 3D hull cannot be computed for coplanar points" },
        { "collinear", { { 0, 0, 0 }, { 1, 2, 3 }, { 2, 4, 6 }, { -1, -2, -3 } },
            "The 3D hull cannot be computed for colinear points" },
        { "coplanar to rounding", rounded_plane, "The 3D hull cannot be computed for coplanar points" },
        { "collinear to rounding", rounded_line, "The 3D hull cannot be computed for colinear points" },
        { "coincident", { { 2, 2, 2 }, { 2, 2, 2 }, { 2, 2, 2 }, { 2, 2, 2 } },
            "The 3D hull cannot be computed for coincident points" },
        { "none", {}, "The 3D hull cannot be computed for coincident points" },
    };
    for (const auto& c : cases) {
        zk::algorithms::testing::log_capture log;
        delaunay_mesher mesher;
        double volume = 42.0;
        EXPECT_EQ(mesher.compute_hull(c.points, volume), nullptr) << c.what;
        // A refused hull must leave the caller's volume alone; 42 is a marker that none of these
        // cases could produce.
        EXPECT_EQ(volume, 42.0) << c.what;
        // The same text is expected once at each of the two error levels.
        EXPECT_EQ(log.count(c.message, dm_error), 1u) << c.what;
        EXPECT_EQ(log.count(c.message, dm_user_error), 1u) << c.what;
    }
    // A slab a hundredth of a millimetre thick at the same coordinates is a solid.
    dm_points3 slab = rounded_plane;
    // Loops over rounded_plane while appending to its copy, as growing the list being walked would
    // invalidate the iterators. Both vectors are perpendicular and of unit length, so their cross
    // product is the unit normal.
    for (const Eigen::Vector3d& p : rounded_plane)
        slab.push_back(p + 1e-5 * a.cross(b));
    delaunay_mesher mesher;
    double volume = 0.0;
    const std::unique_ptr<TriangleMeshes> solid(mesher.compute_hull(slab, volume));
    ASSERT_NE(solid, nullptr);
    // The grid covers 11 * 0.37 by 11 * 0.53, about 23.7, so the slab holds about 2.4e-4. The
    // bound is half of that, leaving room for coordinates rounded to about 1e-9.
    EXPECT_GT(volume, 0.5e-5 * 11 * 0.37 * 11 * 0.53);
}

TEST(DelaunayMesherTest, MeshesOfProjectedPointsCoverTheProjectedHull)
{
    const dm_points3 points = dm_wavy_surface(2000, 9);
    dm_points2 projected(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        projected[i] = points[i].head<2>();
    const double hullArea = dm_hull_area(projected);

    delaunay_mesher mesher;
    std::unique_ptr<TriangleMeshes> plain(mesher.compute_mesh_from_projected_points(points, projected));
    std::unique_ptr<TriangleMeshes> offset(mesher.compute_mesh_with_offset_from_projected_points(points, projected));
    // Both variants must give the same geometry; they differ only in the reference offset, which
    // is checked after the loop.
    for (TriangleMeshes* meshes : { plain.get(), offset.get() }) {
        ASSERT_NE(meshes, nullptr);
        EXPECT_EQ(meshes->name(), QStringLiteral("Delaunay2D of projected points"));
        IndexedMesh& mesh = dm_only_submesh(*meshes, "Submesh");
        const Eigen::Vector3d reference = meshes->getGlobalReference().getOffset();
        ASSERT_EQ(mesh.getRawVertexes().size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_NEAR((mesh.getRawVertexes()[i].cast<double>() + reference - points[i]).norm(), 0.0, 1e-5);
        double area = 0.0;
        ASSERT_TRUE(dm_area_in(mesh, projected, area));
        // With no triangle turned over, an overlap would make the sum too large and a gap too
        // small, so equality with the hull area shows an exact cover.
        EXPECT_NEAR(area, hullArea, 1e-9 * hullArea);
        EXPECT_EQ(meshes->getNumTriangles(), mesh.getNumTriangles());
        EXPECT_EQ(mesh.getRawNormals().size(), points.size());
    }
    EXPECT_TRUE(plain->getGlobalReference().getOffset().isZero());
    EXPECT_TRUE(offset->getGlobalReference().getOffset().isApprox(OffsetReference::computeMeanOffsetOfPoints(points)));
}

TEST(DelaunayMesherTest, TooFewCollinearOrMismatchedListsGiveNoMesh)
{
    const struct
    {
        const char* what;
        dm_points3 points;
        dm_points2 projected;
        bool message;
    } cases[] = {
        { "none", {}, {}, false },
        { "two", { { 0, 0, 0 }, { 1, 0, 0 } }, { { 0, 0 }, { 1, 0 } }, false },
        { "collinear", { { 0, 0, 0 }, { 1, 1, 5 }, { 2, 2, 0 } }, { { 0, 0 }, { 1, 1 }, { 2, 2 } }, false },
        { "more points than projections", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } },
            { { 0, 0 }, { 1, 0 }, { 0, 1 } }, true },
        { "more projections than points", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } },
            { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } }, true },
    };
    for (const auto& c : cases) {
        zk::algorithms::testing::log_capture log;
        delaunay_mesher mesher;
        EXPECT_EQ(mesher.compute_mesh_from_projected_points(c.points, c.projected), nullptr) << c.what;
        EXPECT_EQ(mesher.compute_mesh_with_offset_from_projected_points(c.points, c.projected), nullptr) << c.what;
        std::size_t errors = 0;
        // Only the presence of a message is checked, not its wording.
        for (const std::string& text : log.texts(dm_user_error))
            errors += text.empty() ? 0 : 1;
        // Both methods run under one log capture, so a mismatch in list sizes must give two
        // messages, one from each. Too few or collinear points give null silently.
        EXPECT_EQ(errors, c.message ? 2u : 0u) << c.what;
    }
}

TEST(DelaunayMesherTest, CloudOntoATiltedPlaneUsesItsDrawablePointsInThePlanesFrame)
{
    dm_points3 local = dm_wavy_surface(1500, 21);
    zk::algorithms::testing::points3 stored;
    for (const auto& p : local)
        stored.push_back(p.cast<float>());
    auto cloud = zk::algorithms::testing::make_cloud(stored);
    Eigen::Affine3d cloudPose = Eigen::Translation3d(1.0, 2.0, 0.5) * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ());
    cloud->setModelView(zk::Pose(cloudPose, OffsetReference(500000.0, 4000000.0, 80.0)));
    // Hides indices 0, 7, 14 and so on: 215 of the 1500 points, which leaves 1285 vertices.
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); i += 7)
        cloud->setPointStatus(i, Model::NOT_DRAWABLE);

    // A plane tilted against the cloud, with a reference of its own.
    const Eigen::Affine3d planeLocal = Eigen::Translation3d(3.0, -1.0, 2.0)
        * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY());
    Plane plane(zk::Pose(planeLocal, OffsetReference(500010.0, 3999990.0, 70.0)), 10.0, 10.0);

    delaunay_mesher mesher;
    // A spy records only signals emitted after it is connected, so it has to exist before the
    // mesher runs.
    QSignalSpy spy(mesher.get_observer(), &zk::meshing::delaunay_mesher_observer::progress_changed);
    std::unique_ptr<TriangleMeshes> meshes(mesher.compute_mesh_from_projected_points_on_plane(cloud.get(), &plane));
    ASSERT_NE(meshes, nullptr);
    EXPECT_EQ(dm_progress_of(spy), (std::vector<int> { 2, 3, 96, 97, 98 }));
    // The mesh takes over the cloud's pose, which is why its vertices can stay in the cloud's
    // local coordinates.
    EXPECT_TRUE(meshes->getModelView().getGlobalViewMatrix().isApprox(cloud->getModelView().getGlobalViewMatrix()));
    IndexedMesh& mesh = dm_only_submesh(*meshes, "Submesh");

    // The vertices are the drawable points in order; projected independently through the global
    // matrices, the triangles tile their hull.
    const Eigen::Affine3d toPlane = plane.safeGetGlobalModelViewMatrix().inverse() * cloud->safeGetGlobalModelViewMatrix();
    dm_points2 uv;
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        if (i % 7 == 0)
            continue;
        ASSERT_LT(k, mesh.getRawVertexes().size());
        // Compared exactly, as the stored float coordinates must come through without a round trip
        // via the plane's frame.
        EXPECT_EQ(mesh.getRawVertexes()[k], stored[i]) << i;
        // Moves the point from the cloud to the global frame, then into the plane's frame, and
        // drops the height above the plane.
        uv.push_back((toPlane * stored[i].cast<double>()).head<2>());
        ++k;
    }
    ASSERT_EQ(mesh.getRawVertexes().size(), k);
    double area = 0.0;
    ASSERT_TRUE(dm_area_in(mesh, uv, area));
    EXPECT_NEAR(area, dm_hull_area(uv), 1e-6 * area);
}

TEST(DelaunayMesherTest, CloudIntoACameraLeavesOutPointsBehindIt)
{
    // A surface below a camera looking down, and points above it, which it cannot see.
    const dm_points3 surface = dm_wavy_surface(1200, 33);
    zk::algorithms::testing::points3 stored;
    for (const auto& p : surface)
        stored.push_back(p.cast<float>());
    // These points sit at z = 25, above the eye at z = 20. The cloud is rotated about z only, so
    // their height stays the same.
    for (int i = 0; i < 50; ++i)
        stored.emplace_back(0.1f * i - 2.5f, 0.05f * i, 25.0f);
    const OffsetReference cloudReference(700000.0, 5200000.0, 300.0);
    const Eigen::Affine3d cloudPose(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d eye = cloudReference.getOffset() + Eigen::Vector3d(0.2, -0.1, 20.0);

    // Cameras with no reference of their own and with one that differs from the cloud's.
    for (const Eigen::Vector3d& cameraOffset : { Eigen::Vector3d::Zero().eval(), Eigen::Vector3d(699990.0, 5200010.0, 290.0) }) {
        SCOPED_TRACE(cameraOffset.transpose());
        auto cloud = zk::algorithms::testing::make_cloud(stored);
        cloud->setModelView(zk::Pose(cloudPose, cloudReference));
        // One hidden point in the surface checks that status and depth both filter the cloud.
        cloud->setPointStatus(3, Model::NOT_DRAWABLE);
        PerspectiveCamera camera;
        camera.getProjection()->setResolution(800, 600);
        camera.getProjection()->setFOVY(70.0);
        // Subtracting the camera's own offset here and adding it back as the reference below puts
        // the eye at the same global place in both rounds, so only the split between pose and
        // reference changes.
        const zk::Pose view = zk::Pose::buildCameraViewFromReferenceFrame(
            eye - cameraOffset, -Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY());
        camera.setModelView(zk::Pose(view.getLocalViewMatrix().inverse(Eigen::Affine), OffsetReference(cameraOffset)));

        delaunay_mesher mesher;
        QSignalSpy spy(mesher.get_observer(), &zk::meshing::delaunay_mesher_observer::progress_changed);
        std::unique_ptr<TriangleMeshes> meshes(mesher.compute_mesh_from_points_projected_on_camera(cloud.get(), &camera));
        ASSERT_NE(meshes, nullptr);
        EXPECT_EQ(dm_progress_of(spy), (std::vector<int> { 2, 3, 96, 97, 98 }));
        IndexedMesh& mesh = dm_only_submesh(*meshes, "Submesh");

        // An independent pinhole projection of the global points.
        const Eigen::Affine3d toCamera = camera.safeGetGlobalCameraViewMatrix() * cloud->safeGetGlobalModelViewMatrix();
        // Half the image height over the tangent of half the vertical field of view: 300 /
        // tan(35°), about 428 pixels.
        const double focal = 300.0 / std::tan(35.0 * M_PI / 180.0);
        dm_points2 uv;
        std::size_t k = 0;
        for (std::uint32_t i = 0; i < stored.size(); ++i) {
            const Eigen::Vector3d c = toCamera * stored[i].cast<double>();
            // The camera looks along its negative z axis, so visible points have negative z: about
            // -20 for the surface, and +5 for the points above the eye.
            if (i == 3 || c.z() >= 0.0)
                continue;
            ASSERT_LT(k, mesh.getRawVertexes().size());
            EXPECT_EQ(mesh.getRawVertexes()[k], stored[i]) << i;
            // Dividing by -z keeps the depth positive. The y axis is not flipped, so
            // counter-clockwise triangles stay counter-clockwise for dm_area_in.
            uv.emplace_back(400.0 + focal * c.x() / -c.z(), 300.0 + focal * c.y() / -c.z());
            ++k;
        }
        // 1200 surface points less the hidden one: 1199. None of the 50 points behind the camera
        // may count.
        EXPECT_EQ(k, surface.size() - 1);
        ASSERT_EQ(mesh.getRawVertexes().size(), k);
        double area = 0.0;
        ASSERT_TRUE(dm_area_in(mesh, uv, area));
        EXPECT_NEAR(area, dm_hull_area(uv), 1e-6 * area);
    }
}

TEST(DelaunayMesherTest, PointsInsideAHullAnswerPerQuery)
{
    std::mt19937 rng(17);
    // The range reaches half a unit past the unit cube on each side, so about one query in eight
    // falls inside it and both answers are well covered.
    std::uniform_real_distribution<double> u(-0.5, 1.5);
    dm_points3 queries(3000);
    for (auto& q : queries)
        q = Eigen::Vector3d(u(rng), u(rng), u(rng));
    // Neither lambda captures anything, so the unary plus in the table can turn it into the plain
    // function pointer that the struct stores.
    const auto in_tetrahedron = [](const Eigen::Vector3d& q) {
        return q.minCoeff() > 0.0 && q.sum() < 1.0;
    };
    const auto in_cube = [](const Eigen::Vector3d& q) { return q.minCoeff() > 0.0 && q.maxCoeff() < 1.0; };
    dm_points3 cube;
    for (int i = 0; i < 8; ++i)
        cube.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    cube.emplace_back(0.5, 0.4, 0.3);
    const struct
    {
        const char* what;
        dm_points3 reference;
        bool (*inside)(const Eigen::Vector3d&);
    } cases[] = {
        { "four points of a tetrahedron", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, +in_tetrahedron },
        { "cube", cube, +in_cube },
        { "five coplanar points", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 }, { 0.5, 0.5, 0 } },
            [](const Eigen::Vector3d&) { return false; } },
        { "none", {}, [](const Eigen::Vector3d&) { return false; } },
    };
    for (const auto& c : cases) {
        // Indices are collected in ascending order and the vectors are compared whole, so the
        // mesher must report each inside query once and in query order.
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < queries.size(); ++i)
            if (c.inside(queries[i]))
                expected.push_back(i);
        delaunay_mesher mesher;
        EXPECT_EQ(mesher.points_inside_hull(c.reference, queries), expected) << c.what;
    }
}

TEST(DelaunayMesherTest, OneObserverBoundToItsMesher)
{
    delaunay_mesher mesher;
    zk::meshing::delaunay_mesher_observer* observer = mesher.get_observer();
    ASSERT_NE(observer, nullptr);
    EXPECT_EQ(mesher.get_observer(), observer);
    EXPECT_EQ(observer->mesher(), &mesher);
    // The observer has no QObject parent, so Qt's parent-child ownership does not delete it.
    EXPECT_EQ(observer->parent(), nullptr);

    // Without an observer nothing is emitted, and the silent variant never reports.
    const dm_points3 points = dm_wavy_surface(50, 2);
    dm_points2 projected;
    for (const auto& p : points)
        projected.push_back(p.head<2>());
    // An observer exists and is being listened to here, so a count of zero shows that this method
    // itself emits nothing.
    QSignalSpy spy(observer, &zk::meshing::delaunay_mesher_observer::progress_changed);
    zk::algorithms::testing::log_capture log;
    std::unique_ptr<TriangleMeshes> meshes(mesher.compute_mesh_with_offset_from_projected_points(points, projected));
    ASSERT_NE(meshes, nullptr);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(log.texts(dm_user_info).empty());
    EXPECT_TRUE(log.texts(dm_info).empty());
}
