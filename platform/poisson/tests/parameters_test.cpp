/*
 * Runs pairs of reconstructions on one cloud with two different settings and checks how the
 * resulting meshes compare. A table holds the pairs: a function that makes the cloud, two that
 * edit a Settings, and a check that receives both meshes in the same order. The test walks the
 * table, starts both settings at depth 6, lets the entry change them, reconstructs twice and hands
 * over the meshes once neither is empty. The helpers above the table make clouds or reduce a mesh
 * to one number, so the checks can use ratios and bounds instead of stored meshes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "reconstruction.hpp"

using namespace poisson_test;

namespace {

// Mean absolute deviation from a sphere about the origin, so errors on both sides add up: vertices
// at radii 0.9 and 1.1 give 0.1 here, while mean_radius gives 1.0 for them. An empty mesh gets
// 1e9, which no bound on a small error accepts.
double radius_error(const Mesh& m, double radius)
{
    double sum = 0;
    for (const auto& v : m.vertices)
        sum += std::abs(std::hypot(v[0], v[1], v[2]) - radius);
    return m.vertices.empty() ? 1e9 : sum / m.vertices.size();
}

double mean_radius(const Mesh& m)
{
    double sum = 0;
    for (const auto& v : m.vertices)
        sum += std::hypot(v[0], v[1], v[2]);
    return m.vertices.empty() ? 0 : sum / m.vertices.size();
}

// Takes one edge per triangle, from its first corner to its second. That is a sample of the edges,
// not their true mean, and serves for comparing two meshes measured the same way.
double mean_edge(const Mesh& m)
{
    double sum = 0;
    for (const auto& t : m.triangles) {
        const auto& a = m.vertices[t[0]];
        const auto& b = m.vertices[t[1]];
        sum += std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    }
    return m.triangles.empty() ? 0 : sum / m.triangles.size();
}

// Samples on the faces of the cube [-1, 1]^3 with outward normals.
Cloud cube(int n)
{
    Cloud c;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    // Both start at zero, which leaves the normal with its one component along
                    // axis.
                    std::array<double, 3> p {}, nrm {};
                    p[axis] = side;
                    // Samples sit at the middles of an n by n grid, so none falls on an edge of
                    // the cube, where the normal would be ambiguous. With n = 40 they run from
                    // -0.975 to 0.975, and the six faces give 9600 samples.
                    p[(axis + 1) % 3] = -1 + 2 * (i + 0.5) / n;
                    p[(axis + 2) % 3] = -1 + 2 * (j + 0.5) / n;
                    nrm[axis] = side;
                    c.points.push_back(p);
                    c.normals.push_back(nrm);
                }
    return c;
}

// Mean distance of the vertices to the cube's surface.
double cube_error(const Mesh& m)
{
    double sum = 0;
    for (const auto& v : m.vertices) {
        // The largest coordinate decides the case. Outside, the distance is the length of the
        // excess over 1 on each axis: (1.3, 1.4, 0) gives sqrt(0.09 + 0.16) = 0.5. Inside, it is
        // the gap to the nearest face: (0.9, 0.2, 0) gives 0.1.
        const double inf = std::max({ std::abs(v[0]), std::abs(v[1]), std::abs(v[2]) });
        double outside = 0;
        for (int k = 0; k < 3; ++k)
            outside += std::pow(std::max(0.0, std::abs(v[k]) - 1), 2);
        sum += inf > 1 ? std::sqrt(outside) : 1 - inf;
    }
    return sum / std::max<std::size_t>(1, m.vertices.size());
}

// Lower half of a sphere: an open bowl.
Cloud bowl(std::size_t n)
{
    // The cut below lies at z = 0.2, a little above the equator. As sphere spaces its samples
    // evenly in z, 60 percent stay: n = 6000 makes 12000 samples and keeps 7200.
    Cloud all = sphere(2 * n, 1.0, { 0, 0, 0 }), c;
    for (std::size_t i = 0; i < all.points.size(); ++i)
        if (all.points[i][2] < 0.2) {
            c.points.push_back(all.points[i]);
            c.normals.push_back(all.normals[i]);
        }
    return c;
}

// Mesh vertices lying within one finest cell of a face of the reconstruction cube.
std::size_t near_cube_faces(const Mesh& m)
{
    std::size_t n = 0;
    for (const auto& v : m.vertices) {
        bool near = false;
        for (int k = 0; k < 3; ++k) {
            // Position along the cube's edge, from 0 to 1. The bound of 1/64 is one cell at depth
            // 6, the depth the test sets by default; a case at another depth would need another
            // bound. A vertex beyond a face counts as well.
            const double u = (v[k] - (m.centre[k] - m.edge / 2)) / m.edge;
            near = near || u < 1.0 / 64 || u > 1 - 1.0 / 64;
        }
        // A vertex near two or three faces still counts once.
        n += near ? 1 : 0;
    }
    return n;
}

// The values run parallel to the vertices and must be at least as many. When nothing is picked the
// result is 0, which fails a lower bound but passes an upper one, so an upper bound needs a
// companion check on the same region.
double mean_where(const Mesh& m, const std::vector<double>& values,
    const std::function<bool(const std::array<double, 3>&)>& pick)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < m.vertices.size(); ++i)
        if (pick(m.vertices[i])) {
            sum += values[i];
            ++n;
        }
    return n ? sum / n : 0;
}

// The first corner alone places a triangle, so one that straddles the border of the region is
// counted wholly or not at all.
std::size_t triangles_where(const Mesh& m, const std::function<bool(const std::array<double, 3>&)>& pick)
{
    std::size_t n = 0;
    for (const auto& t : m.triangles)
        n += pick(m.vertices[t[0]]) ? 1 : 0;
    return n;
}

// Largest distance from a vertex of a to the nearest vertex of b, brute force over a grid of buckets.
double hausdorff(const Mesh& a, const Mesh& b)
{
    double worst = 0;
    for (const auto& p : a.vertices) {
        // Every vertex of a is measured against every vertex of b, so the time grows with the
        // product of the two counts. If b is empty, 1e30 stays as the distance.
        double best = 1e30;
        for (const auto& q : b.vertices)
            best = std::min(best, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
        worst = std::max(worst, best);
    }
    return worst;
}

// One row of the table. The two editing functions receive settings whose depth is already 6 and
// change only what the row is about.
struct Case
{
    std::string name;
    std::function<Cloud()> cloud;
    std::function<void(Settings&)> a, b;
    std::function<void(const Mesh& a, const Mesh& b)> check;
};

} // namespace

TEST(PoissonParameters, EachParameterHasItsEffect)
{
    auto ball = [] { return sphere(8000, 1.0, { 0, 0, 0 }); };
    const std::vector<Case> cases = {
        { "depth: about four times the triangles per level, smaller error", ball,
            [](Settings& s) { s.depth = 5; }, [](Settings& s) { s.depth = 6; },
            [](const Mesh& a, const Mesh& b) {
                // One more level halves the cell, and a surface then crosses about four times as
                // many cells. The bounds 3 and 5.5 leave room around 4 for the way the sphere
                // falls on the grid.
                const double ratio = double(b.triangles.size()) / a.triangles.size();
                EXPECT_GT(ratio, 3.0);
                EXPECT_LT(ratio, 5.5);
                EXPECT_LT(radius_error(b, 1), radius_error(a, 1));
            } },
        { "scale: the cube and its cells grow", ball, [](Settings& s) { s.scale = 1.1f; },
            [](Settings& s) { s.scale = 2.0f; },
            [](const Mesh& a, const Mesh& b) {
                // The cell is the cloud's longest side times the scale over 2^depth. Side and
                // depth are the same in both runs and cancel, leaving 2.0 / 1.1, about 1.82; the
                // tolerance covers 1.1f not being exactly 1.1.
                EXPECT_NEAR(b.cell / a.cell, 2.0 / 1.1, 1e-6);
                // The bound is looser than 1.82 because the larger cube also shifts the grid
                // against the sphere, which changes how the triangles are cut.
                EXPECT_GT(mean_edge(b) / mean_edge(a), 1.5);
            } },
        { "point weight: samples nearer, corners sharper", [] { return cube(40); },
            [](Settings& s) { s.point_weight = 0; }, [](Settings& s) { s.point_weight = 4; },
            [](const Mesh& a, const Mesh& b) { EXPECT_LT(cube_error(b), 0.8 * cube_error(a)); } },
        { "iterations: fewer sweeps leave a larger residual at the finest depth", ball,
            [](Settings& s) {
                s.iterations = 1;
                s.show_residual = true;
            },
            [](Settings& s) {
                s.iterations = 8;
                s.show_residual = true;
            },
            [](const Mesh& a, const Mesh& b) {
                // back() is the last level and needs a non-empty list.
                EXPECT_GT(a.level_residuals.back(), 2 * b.level_residuals.back());
                EXPECT_GT(radius_error(a, 1), radius_error(b, 1));
            } },
        { "full depth: complete levels", ball, [](Settings& s) { s.full_depth = 3; },
            [](Settings& s) { s.full_depth = 5; },
            [](const Mesh& a, const Mesh& b) {
                // A complete level d has 8^d nodes: 4096 at depth 4 and 32768 at depth 5. With
                // full depth 3 the tree refines depth 4 only in part, so its count stays below
                // that.
                EXPECT_LT(a.nodes_per_depth[4], 4096u);
                EXPECT_EQ(b.nodes_per_depth[4], 4096u);
                EXPECT_EQ(b.nodes_per_depth[5], 32768u);
                EXPECT_LT(a.nodes, b.nodes);
            } },
        { "base depth: sparse samples splat no coarser than it, finer than their density warrants",
            [] {
                // With 300 samples on a unit sphere, neighbours lie about sqrt(4 pi / 300) = 0.2
                // apart, while a cell at depth 5 measures only 2/32 = 0.0625 times the scale.
                return sphere(300, 1.0, { 0, 0, 0 });
            },
            [](Settings& s) {
                s.depth = 7;
                s.base_depth = 2;
            },
            [](Settings& s) {
                s.depth = 7;
                s.base_depth = 5;
            },
            [](const Mesh& a, const Mesh& b) {
                EXPECT_NE(a.triangles.size(), b.triangles.size());
                // Splats held to depth 5 or finer are small against the gaps between samples, so
                // the surface between them gets worse. The larger error is the effect this case
                // looks for.
                EXPECT_GT(radius_error(b, 1), 1.3 * radius_error(a, 1));
            } },
        { "boundary: an open bowl differs at the cube faces", [] { return bowl(6000); },
            [](Settings& s) {
                s.boundary = 1;
                // At scale 1 the cube is as wide as the bowl, whose widest ring then touches the
                // side faces. With a margin the boundary condition would have much less to act on.
                s.scale = 1.0f;
            },
            [](Settings& s) {
                s.boundary = 2;
                s.scale = 1.0f;
            },
            [](const Mesh& a, const Mesh& b) {
                EXPECT_NE(near_cube_faces(a), near_cube_faces(b));
                // Guards against a difference of a few stray vertices: at least one of the meshes
                // must have real surface at the faces.
                EXPECT_GT(std::max(near_cube_faces(a), near_cube_faces(b)), 20u);
            } },
        { "boundary: a sphere well inside agrees", ball, [](Settings& s) { s.boundary = 0; },
            [](Settings& s) { s.boundary = 1; },
            [](const Mesh& a, const Mesh& b) { EXPECT_NEAR(mean_radius(a), mean_radius(b), 0.1 * a.cell); } },
        { "linear fit: vertices move", ball, [](Settings& s) { s.linear_fit = true; },
            [](Settings& s) { s.linear_fit = false; },
            [](const Mesh& a, const Mesh& b) {
                // The loop below pairs vertices by index, which needs equal counts. A failed
                // ASSERT in a check leaves only that lambda, and the test goes on with the next
                // case.
                ASSERT_EQ(a.vertices.size(), b.vertices.size());
                double moved = 0;
                for (std::size_t i = 0; i < a.vertices.size(); ++i)
                    moved = std::max(moved,
                        std::hypot(a.vertices[i][0] - b.vertices[i][0], a.vertices[i][1] - b.vertices[i][1],
                            a.vertices[i][2] - b.vertices[i][2]));
                // The two fits must differ visibly, by at least a hundredth of a cell somewhere,
                // while the second stays within half a cell of the sphere on average.
                EXPECT_GT(moved, 0.01 * a.cell);
                EXPECT_LT(radius_error(b, 1), 0.5 * a.cell);
            } },
        { "confidence: the surface follows the confident samples",
            [] {
                // Two interleaved spheres: radius 1 confident, radius 1.15 not.
                Cloud c = sphere(6000, 1.0, { 0, 0, 0 }), outer = sphere(6000, 1.15, { 0, 0, 0 });
                // Confidences run parallel to the points, so the outer sphere's values are
                // appended in step with its points and normals.
                c.confidences.assign(c.points.size(), 1.0);
                for (std::size_t i = 0; i < outer.points.size(); ++i) {
                    c.points.push_back(outer.points[i]);
                    c.normals.push_back(outer.normals[i]);
                    c.confidences.push_back(0.1);
                }
                return c;
            },
            [](Settings& s) { s.use_confidence = false; },
            [](Settings& s) {
                s.use_confidence = true;
                // The weight is the confidence raised to the exponent, as the normals have length
                // 1: the outer samples count 0.1^2 = 0.01 against 1 for the inner ones.
                s.confidence_exponent = 2;
            },
            [](const Mesh& a, const Mesh& b) {
                // Both spheres have the same number of samples, so unweighted they pull equally.
                // The confidences must at least halve the distance of the mean radius from 1.
                EXPECT_LT(std::abs(mean_radius(b) - 1.0), 0.5 * std::abs(mean_radius(a) - 1.0));
            } },
        { "confidence exponent: a larger exponent follows the confident samples more",
            [] {
                Cloud c = sphere(6000, 1.0, { 0, 0, 0 }), outer = sphere(6000, 1.15, { 0, 0, 0 });
                c.confidences.assign(c.points.size(), 1.0);
                for (std::size_t i = 0; i < outer.points.size(); ++i) {
                    c.points.push_back(outer.points[i]);
                    c.normals.push_back(outer.normals[i]);
                    c.confidences.push_back(0.3);
                }
                return c;
            },
            [](Settings& s) {
                s.use_confidence = true;
                // The outer samples weigh 0.3^0.5, about 0.55.
                s.confidence_exponent = 0.5;
            },
            [](Settings& s) {
                s.use_confidence = true;
                // Now they weigh 0.3^3 = 0.027, so the surface should move inwards.
                s.confidence_exponent = 3;
            },
            [](const Mesh& a, const Mesh& b) { EXPECT_LT(mean_radius(b), mean_radius(a)); } },
        { "confidence bias: coarser where unsure",
            [] {
                Cloud c = sphere(12000, 1.0, { 0, 0, 0 });
                for (const auto& p : c.points)
                    c.confidences.push_back(p[2] > 0 ? 1.0 : 0.02);
                return c;
            },
            [](Settings& s) {
                s.use_confidence = true;
                s.depth = 7;
            },
            [](Settings& s) {
                s.use_confidence = true;
                s.depth = 7;
                // The bias works on the logarithm of the confidence: the upper half, at 1, gets
                // log 1 = 0 and stays as it was, while the lower half, at 0.02, is moved to
                // coarser depths.
                s.confidence_bias = 1;
            },
            [](const Mesh& a, const Mesh& b) {
                // The band between -0.2 and 0.2 belongs to neither region, as the confidence jumps
                // at z = 0 and the effect blurs there.
                auto lower = [](const std::array<double, 3>& v) { return v[2] < -0.2; };
                auto upper = [](const std::array<double, 3>& v) { return v[2] > 0.2; };
                // The unsure half must lose at least 30 percent of its triangles, and the sure
                // half may lose at most 20 percent, which shows that the bias acts locally.
                EXPECT_LT(triangles_where(b, lower), 0.7 * triangles_where(a, lower));
                EXPECT_GT(triangles_where(b, upper), 0.8 * triangles_where(a, upper));
            } },
        { "colour pull: colours follow the two hemispheres, 0 gives black",
            [] {
                Cloud c = sphere(8000, 1.0, { 0, 0, 0 });
                for (const auto& p : c.points)
                    c.colours.push_back(
                        p[2] > 0 ? std::array<double, 3> { 1, 0, 0 } : std::array<double, 3> { 0, 0, 1 });
                return c;
            },
            [](Settings& s) {
                s.use_color = true;
                // A pull of 0 makes the reconstruction drop the sample data before extraction, so
                // no colour field is built at all. That is why the check can ask for exactly 0.
                s.color_pull = 0;
            },
            [](Settings& s) {
                s.use_color = true;
                s.color_pull = 32;
            },
            [](const Mesh& a, const Mesh& b) {
                for (const auto& c : a.colours)
                    EXPECT_EQ(c[0] + c[1] + c[2], 0.0);
                std::vector<double> red, blue;
                for (const auto& c : b.colours) {
                    red.push_back(c[0]);
                    blue.push_back(c[2]);
                }
                // Colours blend where the hemispheres meet, so vertices within 0.3 of the seam are
                // left out.
                auto top = [](const std::array<double, 3>& v) { return v[2] > 0.3; };
                auto bottom = [](const std::array<double, 3>& v) { return v[2] < -0.3; };
                EXPECT_GT(mean_where(b, red, top), 0.95);
                EXPECT_GT(mean_where(b, blue, bottom), 0.95);
                // This upper bound would also hold if no vertex were picked; the blue check on the
                // same region rules that out.
                EXPECT_LT(mean_where(b, red, bottom), 0.05);
            } },
        { "precision: float and double agree", ball, [](Settings& s) { s.use_double = false; },
            [](Settings& s) { s.use_double = true; },
            [](const Mesh& a, const Mesh& b) {
                EXPECT_EQ(a.vertices.size(), b.vertices.size());
                // Each vertex is compared with the nearest one of the other mesh, so this does not
                // rely on both precisions numbering their vertices alike.
                EXPECT_LT(hausdorff(a, b), 1e-4 * a.cell);
            } },
        { "densities: higher where the samples are ten times denser",
            [] {
                // The upper half comes from the dense sphere and the lower from the sparse one,
                // 10000 samples against 1000. The tests > 0 and <= 0 keep the halves from
                // overlapping.
                Cloud dense = sphere(20000, 1.0, { 0, 0, 0 }), sparse = sphere(2000, 1.0, { 0, 0, 0 }), c;
                for (std::size_t i = 0; i < dense.points.size(); ++i)
                    if (dense.points[i][2] > 0) {
                        c.points.push_back(dense.points[i]);
                        c.normals.push_back(dense.normals[i]);
                    }
                for (std::size_t i = 0; i < sparse.points.size(); ++i)
                    if (sparse.points[i][2] <= 0) {
                        c.points.push_back(sparse.points[i]);
                        c.normals.push_back(sparse.normals[i]);
                    }
                return c;
            },
            [](Settings& s) { s.depth = 7; }, [](Settings& s) { s.depth = 7; },
            [](const Mesh&, const Mesh& b) {
                auto top = [](const std::array<double, 3>& v) { return v[2] > 0.3; };
                auto bottom = [](const std::array<double, 3>& v) { return v[2] < -0.3; };
                // Only the second mesh is examined, as both runs have the same settings. The
                // samples differ tenfold; asking for a factor of 5 allows for the smoothing of the
                // estimate.
                EXPECT_GT(mean_where(b, b.densities, top), 5 * mean_where(b, b.densities, bottom));
            } },
        { "threads: one and eight agree", ball, [](Settings& s) { s.threads = 1; },
            [](Settings& s) { s.threads = 8; },
            [](const Mesh& a, const Mesh& b) {
                // Compares index by index, so the order of the vertices must not depend on the
                // number of threads either. The tolerance below allows for sums that round
                // differently when added in another order.
                ASSERT_EQ(a.vertices.size(), b.vertices.size());
                double worst = 0;
                for (std::size_t i = 0; i < a.vertices.size(); ++i)
                    worst = std::max(worst,
                        std::hypot(a.vertices[i][0] - b.vertices[i][0], a.vertices[i][1] - b.vertices[i][1],
                            a.vertices[i][2] - b.vertices[i][2]));
                EXPECT_LT(worst, 1e-5 * a.cell);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built once for both runs, so a difference between the meshes comes from the settings.
        const Cloud cloud = c.cloud();
        Settings sa, sb;
        // Set before the row's functions run, so that a row can replace it, as those at depth 7
        // do.
        sa.depth = sb.depth = 6;
        c.a(sa);
        c.b(sb);
        const Mesh a = reconstruct(cloud, sa);
        const Mesh b = reconstruct(cloud, sb);
        // An ASSERT here ends the whole test, and later rows do not run. The checks rely on it:
        // several divide by counts from the first mesh.
        ASSERT_FALSE(a.vertices.empty());
        ASSERT_FALSE(b.vertices.empty());
        c.check(a, b);
    }
}
