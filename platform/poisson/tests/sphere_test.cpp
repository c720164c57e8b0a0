#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "reconstruction.hpp"

using namespace poisson_test;

TEST(PoissonSphere, ClosedOrientedAndOnTheSphere)
{
    const double radius = 1.0;
    const Cloud cloud = sphere(20000, radius, { 0.2, -0.1, 0.3 });
    Settings s;
    s.depth = 7;
    const Mesh mesh = reconstruct(cloud, s);
    for (const auto& [name, seconds] : mesh.phases)
        std::printf("%s %.3f\n", name.c_str(), seconds);
    ASSERT_GT(mesh.triangles.size(), 1000u);
    const Topology top = topology(mesh);
    EXPECT_TRUE(top.closed);
    EXPECT_TRUE(top.oriented);
    EXPECT_EQ(top.euler, 2);
    double worst = 0;
    for (const auto& v : mesh.vertices) {
        const double r = std::hypot(v[0] - 0.2, v[1] + 0.1, v[2] - 0.3);
        worst = std::max(worst, std::abs(r - radius));
    }
    EXPECT_LT(worst, 0.5 * mesh.cell) << "cell " << mesh.cell;
    // Outward: each triangle's normal points away from the centre.
    std::size_t outward = 0;
    for (const auto& t : mesh.triangles) {
        const auto& a = mesh.vertices[t[0]];
        const auto& b = mesh.vertices[t[1]];
        const auto& c = mesh.vertices[t[2]];
        const double e1[3] = { b[0] - a[0], b[1] - a[1], b[2] - a[2] },
                     e2[3] = { c[0] - a[0], c[1] - a[1], c[2] - a[2] };
        const double n[3]
            = { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0] };
        const double m[3] = { (a[0] + b[0] + c[0]) / 3 - 0.2, (a[1] + b[1] + c[1]) / 3 + 0.1,
            (a[2] + b[2] + c[2]) / 3 - 0.3 };
        if (n[0] * m[0] + n[1] * m[1] + n[2] * m[2] > 0)
            ++outward;
    }
    EXPECT_EQ(outward, mesh.triangles.size());
}

TEST(PoissonSphere, EmptyCloudGivesAnEmptyMesh)
{
    const Mesh mesh = reconstruct(Cloud {}, Settings {});
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.triangles.empty());
}
