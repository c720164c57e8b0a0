/*
 * Nearest-triangle and line queries on a grid of triangles are compared with slow searches over
 * the full triangle list. The helpers build a mixed scene as a flat list of corners, three per
 * triangle, and solve the same questions by different mathematics, so that a shared mistake is
 * unlikely. Other tests cover duplicate triangles, queries from several threads, grids made from
 * scans, and saved files that are whole or damaged. Random queries use fixed seeds, so a failure
 * can be repeated.
 */
#include <W5Core/GridPointCloud.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace {

// A bumpy open surface, a sphere and a few loose triangles: flat and round parts, big and small ones.
std::vector<Eigen::Vector3d> test_triangles()
{
    // The list ends up with 3082 triangles: 1800 from the surface, 1280 from the sphere, the roof
    // and one without area.
    std::vector<Eigen::Vector3d> corners;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j) {
            // Neighbouring cells compute a shared corner from the same height function, so the
            // surface has no gaps.
            const auto h = [](double x, double y) { return 0.3 * std::sin(x) * std::cos(0.7 * y); };
            const Eigen::Vector3d p00(i, j, h(i, j)), p10(i + 1, j, h(i + 1, j)), p01(i, j + 1, h(i, j + 1)),
                p11(i + 1, j + 1, h(i + 1, j + 1));
            // Both halves share the diagonal from p00 to p11 and run counterclockwise seen from
            // above, so their normals point up.
            corners.insert(corners.end(), { p00, p10, p11, p00, p11, p01 });
        }
    // With radius 4 and its centre moved to (15, 15, 8), the sphere spans heights 4 to 12, clear
    // of the surface below and of the roof at 20 and above.
    std::unique_ptr<TriangleMeshes> sphere(TriangleMeshes::makeSphere(4.0, 3));
    const IndexedMesh& s = *sphere->mesh(0);
    for (const IndexedTriangleVertexes& t : s.getTriangleVertexes())
        for (int k = 0; k < 3; ++k)
            corners.push_back(s.getRawVertexes()[t[k]].cast<double>() + Eigen::Vector3d(15, 15, 8));
    corners.insert(corners.end(), { { -5, -5, 20 }, { 40, -5, 20 }, { -5, 40, 21 } }); // a large roof
    corners.insert(corners.end(), { { 3, 3, 3 }, { 3, 3, 3 }, { 3, 3, 3 } }); // degenerate
    return corners;
}

struct brute_hit
{
    double squared = std::numeric_limits<double>::infinity();
    double t = std::numeric_limits<double>::infinity();
};

// For p = (3, 4, 0) and the segment from (0, 0, 0) to (1, 0, 0), the projection 3 is clamped to 1,
// and the result is 2 * 2 + 4 * 4 = 20.
double segment_squared_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    const Eigen::Vector3d ab = b - a;
    const double len2 = ab.squaredNorm();
    // A segment of zero length would divide by zero, so the distance is then taken to a.
    const double t = len2 > 0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    return (a + t * ab - p).squaredNorm();
}

// Exact, by another route than the grid's: the foot on the plane when it falls inside, else the
// nearest edge.
double brute_squared_distance(const std::vector<Eigen::Vector3d>& c, const Eigen::Vector3d& p)
{
    // Infinity remains when the list holds no triangle.
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t + 2 < c.size(); t += 3) {
        const Eigen::Vector3d n = (c[t + 1] - c[t]).cross(c[t + 2] - c[t]);
        // A triangle without area has no usable normal, and its matrix could not be inverted. It
        // falls through to the edges, which still give the right distance.
        if (n.norm() > 1e-12) {
            Eigen::Matrix3d m;
            // The columns are two edges and the unit normal. Solving for p then gives the two
            // weights along the edges and, as x[2], the height above the plane.
            m << c[t + 1] - c[t], c[t + 2] - c[t], n.normalized();
            const Eigen::Vector3d x = m.inverse() * (p - c[t]);
            if (x[0] >= 0 && x[1] >= 0 && x[0] + x[1] <= 1) {
                best = std::min(best, x[2] * x[2]);
                // With the foot inside the triangle, no edge can be nearer than the height.
                continue;
            }
        }
        for (int e = 0; e < 3; ++e)
            best = std::min(best, segment_squared_distance(p, c[t + e], c[t + (e + 1) % 3]));
    }
    return best;
}

// The line parameter of least |t| over all triangles (Cramer's rule, independent of the grid's code).
double brute_line_hit(const std::vector<Eigen::Vector3d>& c, const Eigen::Vector3d& o, const Eigen::Vector3d& d)
{
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t + 2 < c.size(); t += 3) {
        Eigen::Matrix3d m;
        // From o + s * d = corner + u * e1 + v * e2 follows a linear system in u, v and s, which
        // is why the direction enters negated.
        m << c[t + 1] - c[t], c[t + 2] - c[t], -d;
        // A determinant near zero means a line parallel to the triangle or a triangle without
        // area. Neither counts as a hit.
        if (std::abs(m.determinant()) < 1e-12)
            continue;
        const Eigen::Vector3d x = m.inverse() * (o - c[t]);
        // Sizes are compared without sign, since a line runs both ways, but the parameter is kept
        // with its sign.
        if (x[0] >= 0 && x[1] >= 0 && x[0] + x[1] <= 1 && std::abs(x[2]) < std::abs(best))
            best = x[2];
    }
    return best;
}

} // namespace

TEST(UniformTriangleGridTest, QueriesEqualABruteForce)
{
    const std::vector<Eigen::Vector3d> corners = test_triangles();
    UniformTriangleGrid grid;
    grid.setTriangles(corners);
    // The triangle without area is counted too, so indices in the grid match positions in the
    // list.
    ASSERT_EQ(grid.getNumTriangles(), corners.size() / 3);
    // Queries in a moved frame.
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    // The grid is turned and moved while the brute force stays in the original frame. A rotation
    // and a shift keep lengths, so distances from both must agree.
    transform.linear() = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    transform.translation() = Eigen::Vector3d(100, -50, 7);
    grid.setTransform(transform);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> coord(-10.0, 45.0), unit(-1.0, 1.0);
    for (int i = 0; i < 150; ++i) {
        // The range reaches beyond the surface on all sides, and heights from -6 to 27 fall both
        // under and over the roof.
        const Eigen::Vector3d p(coord(rng), coord(rng), coord(rng) * 0.6);
        UniformTriangleGrid::query q;
        const double squared = grid.squared_distance_to_closest(transform * p, q);
        const double expected = brute_squared_distance(corners, p);
        ASSERT_GE(q.triangle, 0);
        // The tolerance grows with the expected value, as rounding does, but does not fall below
        // 1e-9.
        ASSERT_NEAR(squared, expected, 1e-9 * std::max(1.0, expected)) << i;
        // The closest point is returned in the moved frame, so it is compared with the moved query
        // point.
        EXPECT_NEAR((q.closest - transform * p).squaredNorm(), squared, 1e-8);
        UniformTriangleGrid::query s;
        // The sign tells the side of the triangle, and the size must equal the unsigned result.
        EXPECT_NEAR(std::abs(grid.signed_squared_distance(transform * p, s)), squared, 1e-9);

        const Eigen::Vector3d d(unit(rng), unit(rng), unit(rng));
        UniformTriangleGrid::query l;
        const double t = brute_line_hit(corners, p, d);
        // A direction is turned but not shifted, so only the linear part applies to d.
        ASSERT_EQ(grid.intersect_line(transform * p, transform.linear() * d, l), std::isfinite(t)) << i;
        if (std::isfinite(t)) {
            ASSERT_NEAR(std::abs(l.hit_distance), std::abs(t), 1e-9) << i;
            // d is not of unit length, so hit_distance counts in multiples of d: the hit lies at p
            // + hit_distance * d.
            EXPECT_LT((l.closest - transform * (p + l.hit_distance * d)).norm(), 1e-9);
        }
    }
    // The roof is above everything: from below it the signed distance is negative (behind its normal).
    UniformTriangleGrid::query below;
    // The roof checks below are written in the original frame.
    grid.setTransform(Eigen::Affine3d::Identity());
    // Above (0, 0) the roof has a height of about 20.11, so 19.9 lies below it and 20.5 above.
    const double sign = grid.signed_squared_distance(Eigen::Vector3d(0, 0, 19.9), below);
    EXPECT_NEAR(sign, -brute_squared_distance(corners, Eigen::Vector3d(0, 0, 19.9)), 1e-9); // its normal points up
    EXPECT_GT(grid.signed_squared_distance(Eigen::Vector3d(0, 0, 20.5), below), 0.0);

    UniformTriangleGrid empty;
    UniformTriangleGrid::query none;
    // A squared distance cannot be negative, so -1 clearly marks a grid without triangles.
    EXPECT_EQ(empty.squared_distance(Eigen::Vector3d::Zero(), none), -1.0);
    EXPECT_FALSE(empty.intersect_line(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), none));
}

// A dense wavy sheet given twice over: near it, far above it (the coarse cells) and beside it, every
// query finds the nearest distance, and of two equal triangles the one listed first.
TEST(UniformTriangleGridTest, DenseSheetsGiveTheNearestAndTheFirstOfEqualTriangles)
{
    // 48 points a side give 47 * 47 cells and 4418 triangles over a square of 11.75.
    const int side = 48;
    const auto at = [](int i, int j) {
        const double x = 0.25 * i, y = 0.25 * j;
        return Eigen::Vector3d(x, y, 0.4 * std::sin(x) * std::cos(1.3 * y));
    };
    std::vector<Eigen::Vector3d> corners;
    for (int i = 0; i + 1 < side; ++i)
        for (int j = 0; j + 1 < side; ++j)
            for (const Eigen::Vector3d& c : { at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1) })
                corners.push_back(c);
    const std::size_t once = corners.size() / 3;
    // The copy is needed because a vector must not insert a range of its own elements, which may
    // move as it grows. It also serves as the list for the brute force.
    const std::vector<Eigen::Vector3d> single = corners;
    corners.insert(corners.end(), single.begin(), single.end());
    UniformTriangleGrid grid;
    grid.setTriangles(corners);
    std::mt19937 rng(23);
    // The sheet covers 0 to 11.75, so some queries fall beside it.
    std::uniform_real_distribution<double> across(-2.0, 14.0), off(-0.3, 0.3), far(20.0, 60.0);
    for (int i = 0; i < 600; ++i) {
        const double x = across(rng), y = across(rng);
        // Every fifth query lies far above the sheet, and the others are within 0.3 of its height
        // at that place.
        const double z = i % 5 == 0 ? far(rng) : 0.4 * std::sin(x) * std::cos(1.3 * y) + off(rng);
        const Eigen::Vector3d p(x, y, z);
        UniformTriangleGrid::query q;
        const double squared = grid.squared_distance_to_closest(p, q);
        const double expected = brute_squared_distance(single, p);
        ASSERT_NEAR(squared, expected, 1e-12 * std::max(1.0, expected)) << i;
        EXPECT_GE(q.triangle, 0) << i;
        // The second copy of a triangle has an index higher by 4418, so an index below that limit
        // shows that the first of the two was chosen.
        EXPECT_LT(q.triangle, std::int64_t(once)) << i;
        EXPECT_NEAR((q.closest - p).squaredNorm(), squared, 1e-12 * std::max(1.0, squared)) << i;
    }
}

TEST(UniformTriangleGridTest, EightThreadsAgreeWithOneAndNoVertexOccludesItself)
{
    std::unique_ptr<TriangleMeshes> sphere(TriangleMeshes::makeSphere(10.0, 4));
    UniformTriangleGrid grid;
    ASSERT_TRUE(grid.setModel(sphere.get(), 0, true));
    const IndexedMesh& s = *sphere->mesh(0);
    const std::size_t n = s.getRawVertexes().size();
    std::vector<double> single(n), parallel(n);
    // char and not bool, since std::vector<bool> packs several elements into one byte, and threads
    // writing neighbours would race.
    std::vector<char> occludedSingle(n), occludedParallel(n);
    // Each run handles every step-th vertex from its own start, so no two threads write the same
    // element. The query object is local to each call, and only the grid is shared.
    const auto run = [&](std::size_t first, std::size_t step, std::vector<double>& out, std::vector<char>& occluded) {
        for (std::size_t i = first; i < n; i += step) {
            const Eigen::Vector3d v = s.getRawVertexes()[i].cast<double>();
            UniformTriangleGrid::query q;
            // The vertices lie at radius 10, so this point is 3 outside and the result is about 9.
            out[i] = grid.squared_distance(1.3 * v, q);
            double distance = 0;
            // From outside along the normal to the vertex: nothing in between but the vertex's own surface.
            occluded[i] = grid.testIntersectionAndDistance(2.0 * v, v, distance);
        }
    };
    run(0, 1, single, occludedSingle);
    std::vector<std::thread> threads;
    // The start index is captured by value, because the loop variable changes while the threads
    // run.
    for (std::size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { run(t, 8, parallel, occludedParallel); });
    // The results may be read only after all threads have ended.
    for (std::thread& t : threads)
        t.join();
    // Exact equality is fair here, because each element comes from the same calculation in both
    // runs.
    EXPECT_EQ(single, parallel);
    EXPECT_EQ(occludedSingle, occludedParallel);
    EXPECT_EQ(std::count(occludedSingle.begin(), occludedSingle.end(), 1), 0);

    // From the far side the sphere does hide the vertex, at the distance of the near side.
    double distance = 0;
    const Eigen::Vector3d v = s.getRawVertexes()[0].cast<double>();
    ASSERT_TRUE(grid.testIntersectionAndDistance(-2.0 * v, v, distance));
    // The ray starts 20 from the centre on the other side and meets the sphere after 10. The
    // facets lie slightly inside the true sphere, hence the tolerance.
    EXPECT_NEAR(distance, 10.0, 0.05);
}

TEST(UniformTriangleGridTest, GridCloudsGiveTwoTrianglesPerValidCell)
{
    // Four columns and three rows of points, one unit apart in the plane z = 0, form 3 * 2 cells.
    GridPointCloud scan;
    scan.resize(4, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float* p = scan.points() + 3 * scan.getPointIndex(c, r);
            p[0] = float(c);
            p[1] = float(r);
            p[2] = 0.0f;
        }
    // This point is a corner of the grid and belongs to one cell only.
    scan.setPointStatus(static_cast<std::uint32_t>(scan.getPointIndex(3, 2)), Model::INVALID);
    UniformTriangleGrid grid;
    ASSERT_TRUE(grid.setModel(&scan, 0, false));
    // One of the six cells is lost, which leaves five cells and ten triangles.
    EXPECT_EQ(grid.getNumTriangles(), 2u * (3 * 2 - 1));
    UniformTriangleGrid::query q;
    EXPECT_NEAR(grid.squared_distance(Eigen::Vector3d(1.5, 0.5, 2.0), q), 4.0, 1e-12);
    EXPECT_NEAR(grid.squared_distance(Eigen::Vector3d(1.9, 1.9, 0.0), q), 0.0, 1e-12);
    // The nearest remaining surface is the cell to the left, 0.9 away, so the result is about
    // 0.81.
    EXPECT_GT(grid.squared_distance(Eigen::Vector3d(2.9, 1.95, 0.0), q), 0.0); // the cell of the invalid point is empty
}

TEST(UniformTriangleGridTest, SavedGridsReopenAndDamagedFilesFail)
{
    QTemporaryDir dir;
    const std::vector<Eigen::Vector3d> corners = test_triangles();
    UniformTriangleGrid grid;
    grid.setTriangles(corners);
    Eigen::Affine3d transform(Eigen::Translation3d(1, 2, 3));
    // The transform is saved along with the triangles, and the equal query results after loading
    // depend on it.
    grid.setTransform(transform);
    const QString path = dir.filePath(QStringLiteral("site.rtg"));
    grid.setFilePath(path);
    ASSERT_TRUE(grid.save());

    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(path));
    // The pointer is only borrowed, as object keeps ownership.
    auto* read = qobject_cast<UniformTriangleGrid*>(object.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getStatus(), Model::Unloaded);
    ASSERT_TRUE(read->load());
    EXPECT_EQ(read->getNumTriangles(), grid.getNumTriangles());
    UniformTriangleGrid::query a, b;
    const Eigen::Vector3d p(7.5, 3.25, 1.0);
    // The stored corners must come back bit for bit, so the same query gives exactly the same
    // number.
    EXPECT_EQ(read->squared_distance_to_closest(p, a), grid.squared_distance_to_closest(p, b));
    EXPECT_EQ(a.closest, b.closest);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray description = file.readAll();
    file.close();
    // The patterns stop before the closing quote or the next number, so the rest of the text stays
    // well formed. With 3082 triangles the corner count being replaced is 9246.
    const struct
    {
        const char* name;
        QByteArray from, to;
    } cases[] = {
        { "forged", QByteArray("triangles=\"") + QByteArray::number(qulonglong(grid.getNumTriangles())),
            "triangles=\"1431655764" },
        { "count", QByteArray("count=\"") + QByteArray::number(qulonglong(corners.size())), "count=\"4000000000" },
        { "transform", "<Transform>1 ", "<Transform>nan " },
    };
    for (const auto& c : cases) {
        QByteArray damaged = description;
        // Without this check a pattern that no longer matches would leave the description
        // undamaged.
        ASSERT_TRUE(damaged.contains(c.from)) << c.name;
        damaged.replace(c.from, c.to);
        const QString damagedPath = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".rtg"));
        // Each damaged description gets a full copy of the arrays in its own folder, such as
        // "forged_data", so the description alone is at fault.
        QDir().mkpath(dir.filePath(QString::fromLatin1(c.name) + QStringLiteral("_data")));
        for (const QString& f : QDir(dir.filePath(QStringLiteral("site_data"))).entryList(QDir::Files))
            QFile::copy(dir.filePath(QStringLiteral("site_data/") + f),
                dir.filePath(QString::fromLatin1(c.name) + QStringLiteral("_data/") + f));
        QFile out(damagedPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(damaged);
        out.close();
        std::unique_ptr<W5Object> refused(ObjectFactory::instance()->createObject(damagedPath));
        // A damaged file may be refused at either step: the factory returns null, or the object is
        // made and load() fails.
        if (refused) {
            auto* g = qobject_cast<UniformTriangleGrid*>(refused.get());
            ASSERT_NE(g, nullptr);
            EXPECT_FALSE(g->load()) << c.name;
        }
    }
    // A truncated array.
    for (const QString& f : QDir(dir.filePath(QStringLiteral("site_data"))).entryList(QDir::Files)) {
        // This comes last because the cases above copy the arrays while they are still whole.
        QFile data(dir.filePath(QStringLiteral("site_data/") + f));
        ASSERT_TRUE(data.resize(data.size() / 3));
    }
    std::unique_ptr<W5Object> truncated(ObjectFactory::instance()->createObject(path));
    // The description was not touched, so the object is still created, and only load() can find
    // the short arrays.
    ASSERT_NE(truncated, nullptr);
    EXPECT_FALSE(qobject_cast<UniformTriangleGrid*>(truncated.get())->load());
}
