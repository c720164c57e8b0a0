/*
 * Checks the inspection class, which writes one distance per cloud point, measured to reference
 * meshes. make_reference keeps a mesh in two forms: the grid handed to the library, and its
 * corners in global coordinates, which nearest_of and line_hit scan so that expected_measure can
 * predict the map. A run has a fixed order, wrapped by run_inspection: set_inspection_parameters
 * prepares the jobs, start and wait execute them, and distance_map is read last. Points without a
 * result hold d0, twice the largest reference range.
 */
#include <zk_algorithms/inspection/inspection.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::inspection;

using corners_t = std::vector<Eigen::Vector3d>;

// A closed latitude-longitude sphere, outward-facing triangles.
corners_t uv_sphere(const Eigen::Vector3d& centre, double radius, int rings, int sectors)
{
    // The sine is 0 at r = 0 and, up to rounding, at r = rings, so all sectors of those rings meet
    // in a pole. s = sectors lands on s = 0 again, which closes the seam.
    auto at = [&](int r, int s) {
        const double theta = M_PI * r / rings, phi = 2 * M_PI * s / sectors;
        return Eigen::Vector3d(centre + radius * Eigen::Vector3d(std::sin(theta) * std::cos(phi),
                                                    std::sin(theta) * std::sin(phi), std::cos(theta)));
    };
    corners_t c;
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < sectors; ++s) {
            const Eigen::Vector3d a = at(r, s), b = at(r + 1, s), d = at(r, s + 1), e = at(r + 1, s + 1);
            // At the first pole a and d coincide, so this triangle would have no area; the next
            // test drops the other one at the last pole, where b and e coincide. That leaves 2 ·
            // sectors · (rings - 1) triangles: 12 rings and 18 sectors give 396.
            if (r > 0)
                c.insert(c.end(), { a, b, d });
            if (r + 1 < rings)
                c.insert(c.end(), { d, b, e });
        }
    return c;
}

// A square of side 2·half in the plane z = 0, facing +z.
corners_t square(double half)
{
    return { { -half, -half, 0 }, { half, -half, 0 }, { half, half, 0 }, { -half, -half, 0 }, { half, half, 0 },
        { -half, half, 0 } };
}

// Rotates about the origin first, then moves by t. The angle is in radians, and the axis may have
// any non-zero length.
Eigen::Affine3d pose_at(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.translation() = t;
    return m;
}

struct mesh_ref
{
    // Owned here and lent to the inspection as a raw pointer, so the mesh_ref has to outlive the
    // run.
    std::unique_ptr<UniformTriangleGrid> grid;
    corners_t global; // the corners in global coordinates, for the brute-force answers
};

// The grid gets the local corners and the pose separately, while global has the pose already
// applied. Both must come from the same pose, or the brute-force answers describe another mesh.
mesh_ref make_reference(const corners_t& local, const Eigen::Affine3d& pose)
{
    mesh_ref r { std::make_unique<UniformTriangleGrid>(), {} };
    r.grid->setTriangles(local);
    r.grid->safeSetGlobalModelViewMatrix(pose);
    for (const auto& c : local)
        r.global.push_back(pose * c);
    return r;
}

// Closest point of p on triangle abc: the foot on the plane when its barycentric coordinates are all
// non-negative, else the nearest point of the three edges.
Eigen::Vector3d closest_on_triangle(
    const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
{
    // n is not a unit vector: its length is twice the triangle's area. Dividing by its squared
    // length makes up for that, both in the projection and in the weights.
    const Eigen::Vector3d n = (b - a).cross(c - a);
    const Eigen::Vector3d foot = p - (p - a).dot(n) / n.squaredNorm() * n;
    const double area = n.squaredNorm();
    // wa is the weight of corner a: the signed area of b, c, foot as a share of the whole,
    // negative when the foot lies beyond edge bc. wb is the same for b, and c gets what is left to
    // 1. A foot at the centroid gives 1/3 for all three.
    const double wa = (c - b).cross(foot - b).dot(n) / area;
    const double wb = (a - c).cross(foot - c).dot(n) / area;
    if (wa >= 0 && wb >= 0 && 1 - wa - wb >= 0)
        return foot;
    Eigen::Vector3d best;
    double best_d = std::numeric_limits<double>::infinity();
    const Eigen::Vector3d corners[3] = { a, b, c };
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d s = corners[i], e = corners[(i + 1) % 3];
        // u runs from 0 at s to 1 at e. The clamp turns a foot beyond either end into the corner
        // there, so corners need no case of their own.
        const double u = std::clamp((p - s).dot(e - s) / (e - s).squaredNorm(), 0.0, 1.0);
        const Eigen::Vector3d q = s + u * (e - s);
        if ((p - q).squaredNorm() < best_d) {
            best_d = (p - q).squaredNorm();
            best = q;
        }
    }
    return best;
}

struct brute_nearest
{
    // Infinity lets the first triangle win; closest and normal hold no value until then.
    double squared = std::numeric_limits<double>::infinity();
    Eigen::Vector3d closest;
    // A plain cross product of two edges, good for its direction or the sign of a dot product, not
    // as a unit vector.
    Eigen::Vector3d normal;
};

brute_nearest nearest_of(const corners_t& g, const Eigen::Vector3d& p)
{
    brute_nearest n;
    for (std::size_t t = 0; t + 2 < g.size(); t += 3) {
        const Eigen::Vector3d c = closest_on_triangle(p, g[t], g[t + 1], g[t + 2]);
        // Strict, so on a tie the earlier triangle stays. This matters on shared edges and
        // corners, because mode 3 takes its sign from the normal kept here.
        if ((p - c).squaredNorm() < n.squared) {
            n.squared = (p - c).squaredNorm();
            n.closest = c;
            n.normal = (g[t + 1] - g[t]).cross(g[t + 2] - g[t]);
        }
    }
    return n;
}

// The hit of least |t| of the whole line p + t·d; false when the line misses every triangle.
bool line_hit(const corners_t& g, const Eigen::Vector3d& p, const Eigen::Vector3d& d, double& best)
{
    bool hit = false;
    for (std::size_t t = 0; t + 2 < g.size(); t += 3) {
        const Eigen::Vector3d e1 = g[t + 1] - g[t], e2 = g[t + 2] - g[t];
        // Solves p + t·d = corner + u·e1 + v·e2 by Cramer's rule. d need not be a unit vector: the
        // result counts in lengths of d, and a negative one lies behind p.
        const Eigen::Vector3d h = d.cross(e2);
        const double det = e1.dot(h);
        // The determinant is 0 when d is parallel to the triangle or is the zero vector. The
        // threshold is tiny, so even very flat crossings still count.
        if (std::abs(det) < 1e-300)
            continue;
        const Eigen::Vector3d s = p - g[t];
        const double u = s.dot(h) / det;
        const Eigen::Vector3d q = s.cross(e1);
        const double v = d.dot(q) / det;
        if (u < 0 || v < 0 || u + v > 1)
            continue;
        const double tt = e2.dot(q) / det;
        // The first hit overwrites whatever the caller passed in; without a hit, best is left
        // untouched.
        if (!hit || std::abs(tt) < std::abs(best))
            best = tt;
        hit = true;
    }
    return hit;
}

// The value the Part's measure gives point w (global) of a cloud whose scanner sits at origin.
double expected_measure(int mode, const std::vector<const corners_t*>& refs, const Eigen::Vector3d& w,
    const Eigen::Vector3d& origin, const Eigen::Vector3d& axis, double d0)
{
    // The search limit of modes 0, 1 and 3, squared in float before widening, so it can differ
    // slightly from the square taken in double. A mesh beyond it gives no result and the point
    // keeps d0.
    const double bound = double(float(d0) * float(d0));
    switch (mode) {
    case 0: {
        double m = bound;
        for (const corners_t* g : refs)
            m = std::min(m, nearest_of(*g, w).squared);
        return m < bound ? std::sqrt(m) : d0;
    }
    case 1: {
        double best = bound;
        Eigen::Vector3d c;
        bool found = false;
        for (const corners_t* g : refs) {
            const brute_nearest n = nearest_of(*g, w);
            // With one mesh a distance of exactly 0 is a result. With several, a mesh the point
            // lies on is passed over and another may decide.
            if ((refs.size() == 1 ? n.squared >= 0 : n.squared > 0) && n.squared < best) {
                best = n.squared;
                c = n.closest;
                found = true;
            }
        }
        if (!found)
            return d0;
        // For a plane at z = 0 and a scanner at z = 5, a point at z = 1 gives 1 · 4 > 0 and so +1,
        // while a point at z = -1 gives -1 · 6 < 0 and so -1.
        return (w - c).dot(origin - w) >= 0 ? std::sqrt(best) : -std::sqrt(best);
    }
    case 3: {
        double best = bound;
        bool found = false;
        for (const corners_t* g : refs) {
            const brute_nearest n = nearest_of(*g, w);
            // Keeps a signed square: a point 0.5 behind the surface is held as -0.25 and returned
            // as -0.5.
            const double s = (w - n.closest).dot(n.normal) < 0 ? -n.squared : n.squared;
            // Not strict, unlike modes 0 and 1: of two meshes at equal distance the later one
            // gives the sign.
            if (std::abs(s) <= std::abs(best)) {
                best = s;
                found = true;
            }
        }
        return found ? (best < 0 ? -std::sqrt(-best) : std::sqrt(best)) : d0;
    }
    default: {
        // Modes 4 to 6 follow the axis at its given length, so their result is a multiple of that
        // length. Mode 2 looks towards the scanner with a unit vector, so its result is a
        // distance, positive on the scanner's side.
        Eigen::Vector3d dir = axis;
        if (mode == 2) {
            dir = origin - w;
            // A point exactly at the scanner keeps a zero direction; line_hit then finds nothing
            // and d0 is returned.
            if (dir.squaredNorm() > 0)
                dir.normalize();
        }
        double result = d0;
        for (const corners_t* g : refs) {
            double t = 0;
            // The sign of t is kept, but its size must be below what is held so far, so hits at d0
            // or farther are dropped.
            if (line_hit(*g, w, dir, t) && std::abs(result) > std::abs(t))
                result = t;
        }
        return result;
    }
    }
}

std::vector<float> run_inspection(inspection& insp, UnstructuredPointCloud* cloud, const QList<Model*>& refs,
    int cell, int mode, const Eigen::Vector3d& axis = { 0, 0, 1 })
{
    // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros need a function that returns
    // void.
    EXPECT_TRUE(insp.set_inspection_parameters(cloud, refs, cell, inspection::sign_mode(mode), axis));
    insp.start();
    insp.wait();
    const float* m = insp.distance_map();
    // A copy, so a map can still be compared after its inspection has gone out of scope, as the
    // pool limit test does.
    return std::vector<float>(m, m + cloud->getNumPoints());
}

TEST(inspection, the_seven_measures_equal_a_brute_force_search_over_the_triangles)
{
    mesh_ref sphere = make_reference(uv_sphere({ 0.2, -0.1, 0.3 }, 1.0, 12, 18), pose_at(0.3, { 1, 1, 0 }, { 50, 60, 2 }));
    mesh_ref floor = make_reference(square(1.5), pose_at(0.2, { 0, 1, 0 }, { 50, 60, 0.8 }));
    // Points in the sphere's box and around it; the scanner sits off to one side.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.6f, 1.6f);
    points3 pts;
    for (int i = 0; i < 600; ++i)
        pts.emplace_back(u(rng), u(rng), u(rng));
    const Eigen::Affine3d scanner = pose_at(-0.5, { 0, 0, 1 }, { 49.5, 61.0, 1.0 });
    // The points lie around (50, 60, 1) globally but are stored relative to the scanner. That
    // keeps the floats small, where rounding is finer than at 50 or 60.
    for (auto& p : pts)
        p = (scanner.inverse() * (Eigen::Vector3d(50, 60, 1) + p.cast<double>())).cast<float>();
    auto cloud = make_cloud(pts);
    cloud->safeSetGlobalModelViewMatrix(scanner);
    // Hides indices 0, 41, ... 574, 15 points in all; the i % 41 test below has to use the same
    // step.
    for (std::uint32_t i = 0; i < pts.size(); i += 41)
        cloud->getPointStatus()[i].status = 0x400u; // hidden: keeps d0
    // Its length is about 1.74, so a result counted in plain distance instead of axis lengths
    // would fail in modes 4 to 6.
    const Eigen::Vector3d axis(0.3, -0.2, 1.7);

    for (int refs_used : { 1, 2 })
        for (int mode = 0; mode <= 6; ++mode) {
            QList<Model*> refs { sphere.grid.get() };
            std::vector<const corners_t*> brute { &sphere.global };
            if (refs_used == 2) {
                refs.append(floor.grid.get());
                brute.push_back(&floor.global);
            }
            double range = 0;
            // The downcast relies on refs holding nothing but UniformTriangleGrid objects.
            for (Model* m : refs)
                range = std::max(range, static_cast<UniformTriangleGrid*>(m)->range());
            const double d0 = float(2 * range);
            inspection insp;
            const auto map = run_inspection(insp, cloud.get(), refs, 0, mode, axis);
            int results = 0;
            for (std::uint32_t i = 0; i < pts.size(); ++i) {
                // Starts from the stored float position, so the rounding made in storing it
                // affects both sides alike.
                const Eigen::Vector3d w = scanner * pts[i].cast<double>();
                const double expected
                    = i % 41 == 0 ? d0 : expected_measure(mode, brute, w, scanner.translation(), axis, d0);
                // The relative part is about two and a half float steps (2^-23 is about 1.2e-7);
                // the absolute part covers expected values close to 0.
                EXPECT_NEAR(map[i], float(expected), 1e-9 + 3e-7 * std::abs(expected))
                    << "mode " << mode << ", references " << refs_used << ", point " << i;
                results += float(expected) != float(d0);
            }
            // Counts points where the brute-force search itself found something, so the comparison
            // cannot pass on d0 values alone.
            EXPECT_GT(results, 100) << "mode " << mode;
        }
}

TEST(inspection, measures_of_points_above_a_plane)
{
    // A tilted plane square; points at known heights over it, the scanner above the plane.
    const Eigen::Affine3d pose = pose_at(0.4, { 1, 0, 0 }, { 3, 4, 5 });
    mesh_ref plane = make_reference(square(10.0), pose);
    points3 pts;
    std::vector<double> h;
    for (int i = 0; i < 21; ++i) {
        h.push_back(-1.0 + 0.1 * i);
        // The feet run from (-3, -2) to (3, 2) on a square that reaches 10 to each side, so its
        // edges play no part and the distance is |h|.
        pts.push_back((pose * Eigen::Vector3d(0.3 * i - 3, 0.2 * i - 2, h.back())).cast<float>());
    }
    auto cloud = make_cloud(pts);
    cloud->safeSetGlobalModelViewMatrix(Eigen::Affine3d::Identity());
    // The rotated local z axis, hence the plane's unit normal on the side its triangles face.
    const Eigen::Vector3d normal = pose.linear().col(2);
    struct case_t
    {
        int mode;
        Eigen::Vector3d axis;
        double (*expected)(double h);
    } cases[] = {
        { 0, { 0, 0, 1 }, [](double h) { return std::abs(h); } },
        { 3, { 0, 0, 1 }, [](double h) { return h; } },
        // Along an axis of length 2 through the plane's normal: the hit is at t = -h / 2.
        { 4, 2 * normal, [](double h) { return -h / 2; } },
        { 6, -normal, [](double h) { return h; } },
    };
    for (const case_t& c : cases) {
        inspection insp;
        // A point at h = 0.6 meets the plane along 2 · normal where 0.6 + 2t = 0, so t = -0.3, and
        // along -normal where 0.6 - t = 0, so t = 0.6.
        const auto map = run_inspection(insp, cloud.get(), { plane.grid.get() }, 0, c.mode, c.axis);
        for (std::size_t i = 0; i < pts.size(); ++i)
            EXPECT_NEAR(map[i], c.expected(h[i]), 1e-5) << "mode " << c.mode << " point " << i;
    }
}

// A grid of W x H positions on the plane z = 1 over a floor square, some positions not drawable.
std::unique_ptr<GridPointCloud> grid_over_floor(int w, int h, const std::vector<int>& hidden)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(w, h);
    float* p = grid->points();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Positions are stored row by row. The height grows by 0.01 along a row, so a value
            // taken from the wrong column shows up.
            const int i = x + y * w;
            p[3 * i] = 0.1f * x;
            p[3 * i + 1] = 0.1f * y;
            p[3 * i + 2] = 1.0f + 0.01f * x + 0.02f * y;
        }
    grid->setAllPointStatus(Model::VALID);
    for (int i : hidden)
        grid->getPointStatus()[i].status = 0x400u;
    // Has to follow the direct status writes, so that the count of valid points matches them.
    grid->recompute_num_valid_points();
    return grid;
}

TEST(inspection, cell_mode_gives_each_cell_the_value_of_its_first_drawable_position)
{
    mesh_ref floor = make_reference(square(20.0), Eigen::Affine3d::Identity());
    const int w = 11, h = 7, c = 3; // the last column and row of cells are partial
    // Cell (0, 0) has no drawable position; in cell (1, 0) the first drawable one is (4, 0).
    std::vector<int> hidden;
    // Hides 9 positions; index 3 below is the tenth, and the progress check relies on that count.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            hidden.push_back(x + y * w);
    hidden.push_back(3);
    auto grid = grid_over_floor(w, h, hidden);

    inspection points_run;
    const auto by_point = run_inspection(points_run, grid.get(), { floor.grid.get() }, 1, 0);
    inspection cells_run;
    const auto by_cell = run_inspection(cells_run, grid.get(), { floor.grid.get() }, c, 0);
    const float d0 = float(2 * floor.grid->range());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer division rounds down to the cell's first column and row: x = 10 gives 9, a
            // cell with just columns 9 and 10.
            const int cx = x / c * c, cy = y / c * c;
            int rep = -1;
            // Searches row by row; rep < 0 in both conditions ends both loops at the first
            // drawable position.
            for (int yy = cy; yy < std::min(cy + c, h) && rep < 0; ++yy)
                for (int xx = cx; xx < std::min(cx + c, w) && rep < 0; ++xx)
                    if (grid->isPointDrawable(std::uint32_t(xx + yy * w)))
                        rep = xx + yy * w;
            const float expected = rep < 0 ? d0 : by_point[std::size_t(rep)];
            EXPECT_EQ(by_cell[std::size_t(x + y * w)], expected) << x << ", " << y;
        }
    EXPECT_EQ(by_cell[4], by_point[4]);
    EXPECT_EQ(by_cell[3], by_point[4]); // not drawable, yet given its cell's value

    // Run by hand, the jobs raise the progress to final · (cells - 1) / cells, never to the final value.
    inspection by_hand;
    ASSERT_TRUE(by_hand.set_inspection_parameters(grid.get(), { floor.grid.get() }, c, inspection::absolute_values, { 0, 0, 1 }));
    // Runs the jobs one after another in this thread, without start().
    for (const auto& job : by_hand.jobs())
        job->process();
    // Cell counts round up: 11 columns in cells of 3 make 4, and 7 rows make 3.
    const int cells = 4 * 3;
    const unsigned final_value = by_hand.progressFinalValue();
    // 77 positions less 10 hidden ones give 67, and 67 · 11 / 12 is 61.4, so the progress ends at
    // 61.
    EXPECT_EQ(final_value, unsigned(w * h - 10));
    EXPECT_EQ(by_hand.progressValue(), unsigned(std::llround(double(final_value) * (cells - 1) / cells)));
}

TEST(inspection, point_mode_on_small_clouds_and_clouds_that_are_not_grids)
{
    mesh_ref floor = make_reference(square(5.0), Eigen::Affine3d::Identity());
    // Fewer points than jobs; a cell size on a cloud that is not a grid is ignored.
    auto cloud = make_cloud({ { 0, 0, 2 }, { 1, 1, -3 } });
    for (int cell : { 0, 1, 4 }) {
        inspection insp;
        const auto map = run_inspection(insp, cloud.get(), { floor.grid.get() }, cell, 3);
        // Mode 3 takes its sign from the floor's +z normal, so the point below it comes out as -3.
        EXPECT_NEAR(map[0], 2.0f, 1e-6f);
        EXPECT_NEAR(map[1], -3.0f, 1e-6f);
    }
    // References that are not meshes take no part: no jobs, the map keeps what it held.
    auto other = make_cloud({ { 0, 0, 0 } });
    inspection insp;
    // True means that preparation did not fail, not that there is work to run; jobs() tells that.
    EXPECT_TRUE(insp.set_inspection_parameters(cloud.get(), { other.get() }, 0, inspection::absolute_values, { 0, 0, 1 }));
    EXPECT_TRUE(insp.jobs().isEmpty());
    // 7 lies just past modes 0 to 6; it too is accepted and yields no jobs.
    EXPECT_TRUE(insp.set_inspection_parameters(cloud.get(), { floor.grid.get() }, 0, inspection::sign_mode(7), { 0, 0, 1 }));
    EXPECT_TRUE(insp.jobs().isEmpty());
}

TEST(inspection, a_pool_limit_other_than_the_thread_count_still_inspects_every_point)
{
    const int saved = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(saved + 3);
    mesh_ref floor = make_reference(square(5.0), Eigen::Affine3d::Identity());
    points3 pts;
    // 97 is prime, so no job count from 2 to 96 splits the points evenly, and a point lost in the
    // remainder would show.
    for (int i = 0; i < 97; ++i)
        pts.emplace_back(0.01f * i, 0.0f, 0.5f + 0.01f * i);
    auto cloud = make_cloud(pts);
    inspection insp;
    const auto map = run_inspection(insp, cloud.get(), { floor.grid.get() }, 0, 0);
    // Restored before the checks, because the limit belongs to the whole process and would carry
    // over into later tests.
    QThreadPool::globalInstance()->setMaxThreadCount(saved);
    EXPECT_EQ(insp.jobs().size(), insp.maxThreads());
    for (int i = 0; i < 97; ++i)
        EXPECT_NEAR(map[std::size_t(i)], 0.5f + 0.01f * i, 1e-6f) << i;
}

// The run uses as many jobs as the global pool allows, below the manager's threads too, and every
// limit gives the same map.
TEST(inspection, the_jobs_follow_the_pool_limit_it_is_given)
{
    const int saved = QThreadPool::globalInstance()->maxThreadCount();
    const mesh_ref ball = make_reference(uv_sphere({ 0.3, -0.2, 0.1 }, 2.0, 24, 48), Eigen::Affine3d::Identity());
    points3 pts;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int i = 0; i < 2000; ++i)
        pts.emplace_back(u(rng), u(rng), u(rng));
    auto cloud = make_cloud(pts);
    std::vector<float> first;
    for (const int limit : { 1, 2, 3 }) {
        QThreadPool::globalInstance()->setMaxThreadCount(limit);
        inspection insp;
        const auto map = run_inspection(insp, cloud.get(), { ball.grid.get() }, 0, inspection::absolute_values);
        // If maxThreads() were 2, limits 1, 2 and 3 would give 1, 2 and 2 jobs.
        EXPECT_EQ(insp.jobs().size(), std::min(limit, insp.maxThreads())) << limit;
        // The run with limit 1 sets the standard. The comparison is exact, as a point's value must
        // not depend on which job computes it.
        if (first.empty())
            first = map;
        else
            EXPECT_EQ(map, first) << limit;
    }
    QThreadPool::globalInstance()->setMaxThreadCount(saved);
}

TEST(inspection, a_failed_preparation_is_reported_and_leaves_no_jobs)
{
    mesh_ref floor = make_reference(square(5.0), Eigen::Affine3d::Identity());
    // A cloud whose description is read but whose point file has gone.
    QTemporaryDir dir;
    const QString path = dir.filePath("cloud.rup");
    auto saved = make_cloud({ { 0, 0, 1 }, { 0, 1, 1 } });
    saved->setFilePath(path);
    ASSERT_TRUE(saved->save(true));
    // Deletes the files in the cloud's subfolder but leaves the description readable, as loadXML
    // confirms below, so the failure comes from the points.
    for (const QFileInfo& f : QDir(saved->getSubfolderPath()).entryInfoList(QDir::Files))
        QFile::remove(f.absoluteFilePath());
    UnstructuredPointCloud unloadable;
    unloadable.setFilePath(path);
    ASSERT_TRUE(unloadable.loadXML());
    // Created after the setup, so the counts cover the preparation call and not the saving or
    // loading before it.
    log_capture logs;
    inspection insp;
    EXPECT_FALSE(insp.set_inspection_parameters(&unloadable, { floor.grid.get() }, 0, inspection::absolute_values, { 0, 0, 1 }));
    EXPECT_TRUE(insp.jobs().isEmpty());
    EXPECT_EQ(logs.count("Not enough memory or disk space!", 16), 1u);
    EXPECT_EQ(logs.count("Not enough memory or disk space!", 256), 1u);
}

TEST(inspection, a_cancelled_job_stops_after_its_current_point_and_logs_it)
{
    mesh_ref floor = make_reference(square(5.0), Eigen::Affine3d::Identity());
    points3 pts;
    for (int i = 0; i < 500; ++i)
        pts.emplace_back(0.001f * i, 0.0f, 1.0f);
    auto cloud = make_cloud(pts);
    inspection insp;
    ASSERT_TRUE(insp.set_inspection_parameters(cloud.get(), { floor.grid.get() }, 0, inspection::absolute_values, { 0, 0, 1 }));
    // Cancelled before start(), so the run has to keep the request rather than clear it.
    for (const auto& job : insp.jobs())
        job->cancelProcess();
    log_capture logs;
    insp.start();
    insp.wait();
    const int jobs = insp.jobs().size();
    EXPECT_EQ(logs.count("Canceled", 16), std::size_t(jobs));
    EXPECT_EQ(logs.count("Canceled", 256), std::size_t(jobs));
    const float* map = insp.distance_map();
    const float d0 = float(2 * floor.grid->range());
    // Job k takes point k first. With 4 jobs, points 0 to 3 get their height of 1 and points 4 to
    // 499 keep d0.
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(map[i], i < jobs ? 1.0f : d0) << i;
}

// Exposes the cell searches, which the run itself does not use (the measures are the library's own).
class cell_search_probe : public zk::algorithms::inspect_point
{
public:
    using inspect_point::inspect_point;
    // The tests call the searches directly and do not process a probe, so this value is not read.
    double compute_distance(const int&, const zk::algorithms::inspection_transform&) override { return 0.0; }
    int inside(GridPointCloud* g, const QRect& r) const { return find_drawable_point_inside_cell(g, r); }
    int border(GridPointCloud* g, const QRect& r) const { return find_drawable_point_on_cell_borders(g, r); }
    QRect cell(int k) const { return get_cell_from_index(k); }
};

// Before a run has laid out the grid's cells there is no cell to give (the layout divided by zero).
TEST(inspection, no_cell_is_given_before_the_cells_are_laid_out)
{
    // Declared before the probe, which holds its address, so that it is destroyed after it.
    inspection owner;
    const cell_search_probe probe(&owner, 0);
    EXPECT_TRUE(probe.cell(0).isNull());
    EXPECT_TRUE(probe.cell(7).isNull());
}

TEST(inspection, cell_searches_walk_from_the_centre_outwards_and_along_the_border)
{
    const int w = 7;
    struct case_t
    {
        const char* what;
        // Left, top, width and height: QRect(1, 1, 4, 4) covers columns and rows 1 to 4.
        QRect cell;
        std::vector<std::pair<int, int>> drawable; // (column, row)
        // Expected index, column + row · w, or -1 when nothing is found.
        int inside, border;
    } cases[] = {
        { "centre of a 5-cell", QRect(0, 0, 5, 5), { { 2, 2 }, { 0, 0 } }, 2 + 2 * w, 0 },
        { "second ring before the border", QRect(0, 0, 5, 5), { { 3, 1 }, { 0, 4 } }, 3 + 1 * w, 0 + 4 * w },
        // Columns left to right, top before bottom, then the inner rows left before right.
        { "border order", QRect(1, 1, 4, 4), { { 4, 2 }, { 1, 3 }, { 3, 4 } }, 3 + 4 * w, 3 + 4 * w },
        { "2-cell corners", QRect(2, 2, 2, 2), { { 2, 3 }, { 3, 3 } }, 2 + 3 * w, 2 + 3 * w },
        { "1-cell", QRect(6, 6, 1, 1), { { 6, 6 } }, 6 + 6 * w, 6 + 6 * w },
        { "nothing drawable", QRect(0, 0, 3, 3), {}, -1, -1 },
        { "empty cell", QRect(0, 0, 0, 0), { { 0, 0 } }, -1, -1 },
    };
    mesh_ref floor = make_reference(square(5.0), Eigen::Affine3d::Identity());
    for (const case_t& c : cases) {
        auto grid = grid_over_floor(w, w, {});
        // Closes all positions first; status 0 then opens the listed ones.
        grid->setAllPointStatus(Model::PointStatus { 0x400u });
        for (const auto& [x, y] : c.drawable)
            grid->getPointStatus()[x + y * w].status = 0;
        inspection owner;
        cell_search_probe probe(&owner, 0);
        // In the first case the centre (2, 2) wins over (0, 0) and gives 2 + 14 = 16, while the
        // border search passes over the centre and gives 0. In the border order case (3, 4) comes
        // before (1, 3) and (4, 2), because the top and bottom rows are walked first: 3 + 28 = 31.
        EXPECT_EQ(probe.inside(grid.get(), c.cell), c.inside) << c.what;
        EXPECT_EQ(probe.border(grid.get(), c.cell), c.border) << c.what;
    }
}

} // namespace
