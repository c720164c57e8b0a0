/*
 * Checks that the filter writes one normal per grid cell, three floats each, into the INCLINATION
 * colour layer, turned towards the scanner at the origin. Windows of a synthetic room scan are
 * refitted one by one and compared float for float, then held against the scene's analytic
 * normals. Tiny hand-made grids cover the flat and the single-point window. The last test runs the
 * filter with a canceled thread, then resets the thread and runs again on the same cloud.
 */
#include <zk_algorithms/deprecated/local_plane_normal_filter.hpp>
#include <zk_algorithms/pca_frame.hpp>

#include "grid_scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::LocalPlaneNormalFilter;

// Null when the cloud has no such layer. The pointer reads straight from the layer, so fetch it
// again after each run, since a run can replace the layer.
const float* normals_of(const GridPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(layername::INCLINATION);
    return layer ? static_cast<const float*>(layer->readData()) : nullptr;
}

TEST(local_plane_normal_filter, normals_equal_brute_force_fits_and_the_analytic_ones_off_edges)
{
    auto scan = make_room_scan(180, 60);
    for (int radius : { 1, 2 }) {
        // Each radius gets its own copy, so the layer of radius 1 cannot pass for the result of
        // radius 2.
        auto cloud = std::make_unique<GridPointCloud>(*scan.cloud);
        LocalPlaneNormalFilter filter;
        ASSERT_EQ(filter.process({ cloud.get(), radius }), cloud.get());
        const float* normals = normals_of(*cloud);
        ASSERT_NE(normals, nullptr);
        EXPECT_EQ(cloud->findColor(layername::INCLINATION)->getTypeTag(), QString("3f"));
        int checked_analytic = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 180; ++x) {
                const int i = x + 180 * y;
                const float* n = normals + 3 * i;
                if (scan.hole[i]) {
                    // A sum of squares is exactly zero only if all three components are.
                    EXPECT_EQ(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 0.0f);
                    continue;
                }
                std::vector<float> window;
                bool spiked = false;
                for (int j : window_cells(*cloud, x, y, radius, true)) {
                    window.insert(window.end(), cloud->points() + 3 * j, cloud->points() + 3 * j + 3);
                    spiked = spiked || scan.spike[j];
                }
                const auto frame = zk::compute_pca_frame(window.data(), window.data() + window.size());
                Eigen::Vector3f expected = frame.axes.col(2);
                const float* p = cloud->points() + 3 * i;
                // The sign of a fitted axis is arbitrary. A positive dot product means it points
                // away from the origin: p = (5, 0, 0) with axis (1, 0, 0) gives 5, so it becomes
                // (-1, 0, 0).
                if (p[0] * expected.x() + p[1] * expected.y() + p[2] * expected.z() > 0.0f)
                    expected = -expected;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(n[c], expected[c]) << x << ", " << y << " r " << radius;
                // The size counts floats, so 9 means three points, the fewest that fix a plane.
                if (!scan.edge[i] && !spiked && window.size() >= 9) {
                    const float dot = n[0] * scan.normals[i].x() + n[1] * scan.normals[i].y() + n[2] * scan.normals[i].z();
                    EXPECT_GT(dot, std::cos(1.0f * 3.14159265f / 180.0f)) << x << ", " << y;
                    ++checked_analytic;
                }
            }
        // Without this bound the analytic check could pass by skipping every cell.
        EXPECT_GT(checked_analytic, 2500); // windows free of spikes and edges
    }
}

TEST(local_plane_normal_filter, planar_and_lone_windows_face_the_scanner)
{
    // A 3 x 3 patch of the plane z = 5 and, in a second grid, one lone cell at (2, 0, 0).
    auto plane = std::make_unique<GridPointCloud>();
    plane->resize(3, 3);
    for (int i = 0; i < 9; ++i) {
        plane->points()[3 * i] = float(i % 3) - 1.0f;
        plane->points()[3 * i + 1] = float(i / 3) - 1.0f;
        plane->points()[3 * i + 2] = 5.0f;
    }
    LocalPlaneNormalFilter filter;
    filter.process({ plane.get(), 1 });
    const float* n = normals_of(*plane);
    ASSERT_NE(n, nullptr);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(n[3 * i], 0.0f, 1e-6f);
        EXPECT_NEAR(n[3 * i + 1], 0.0f, 1e-6f);
        EXPECT_NEAR(n[3 * i + 2], -1.0f, 1e-6f);
    }
    auto lone = std::make_unique<GridPointCloud>();
    lone->resize(3, 1);
    lone->points()[3] = 2.0f;
    // Two different non-zero states, both of which must count as removed.
    lone->getPointStatus()[0].status = 1;
    lone->getPointStatus()[2].status = 2;
    filter.process({ lone.get(), 1 });
    const float* m = normals_of(*lone);
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m[3], -1.0f); // the x axis, turned
    EXPECT_FLOAT_EQ(m[4], 0.0f);
    EXPECT_FLOAT_EQ(m[5], 0.0f);
    for (int c : { 0, 1, 2, 6, 7, 8 }) // removed cells keep the allocation's zeros
        EXPECT_EQ(m[c], 0.0f);
}

TEST(local_plane_normal_filter, a_canceled_run_keeps_the_previous_normals)
{
    auto scan = make_room_scan(60, 20);
    std::vector<Eigen::Vector3f> old(scan.normals.size(), Eigen::Vector3f(0, 0, 1));
    ColorType* before = add_vector_layer(*scan.cloud, layername::INCLINATION, old);
    // Clears the mark so that the check after the canceled run speaks of that run alone.
    scan.cloud->resetModifiedBinaries();
    W5Thread thread;
    thread.cancelProcess();
    LocalPlaneNormalFilter filter(&thread);
    EXPECT_EQ(filter.process({ scan.cloud.get(), 1 }), scan.cloud.get());
    EXPECT_EQ(scan.cloud->findColor(layername::INCLINATION), before);
    EXPECT_EQ(scan.cloud->getNumColors(), 1);
    EXPECT_EQ(normals_of(*scan.cloud)[2], 1.0f);
    EXPECT_FALSE(scan.cloud->isModifiedBinaries());
    // A later run replaces it.
    thread.resetProcessCanceled();
    filter.process({ scan.cloud.get(), 1 });
    EXPECT_EQ(scan.cloud->getNumColors(), 1);
    EXPECT_TRUE(scan.cloud->isModifiedBinaries());
    // Cell (30, 12) of the 60 wide grid is index 750, its x component float 2250.
    EXPECT_NEAR(normals_of(*scan.cloud)[3 * (30 + 60 * 12)], -1.0f, 1e-4f); // the wall at x = 5
}

} // namespace
