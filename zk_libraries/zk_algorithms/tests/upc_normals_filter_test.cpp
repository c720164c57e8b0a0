/*
 * Runs the deprecated UpcNormalsFilter on synthetic clouds and checks the normals layer it leaves,
 * the messages it logs and the pointer it returns. The pointer carries the outcome: the input
 * cloud after a run, also after a cancelled one, and null when the input is refused. A log_capture
 * is set up before process is called where messages are checked, and the W5Thread given to the
 * constructor is the channel for progress and cancelling.
 */
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>

#include "grid_scenes.hpp"
#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::UpcNormalsFilter;

// Gives null when the layer is missing, so callers assert on it before reading. The type is not
// checked: the cast holds only for layers that store floats, here three per point.
const float* layer_floats(const UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    return layer ? static_cast<const float*>(layer->readData()) : nullptr;
}

TEST(upc_normals_filter, a_tripod_scan_gets_normals_towards_its_origin_replacing_former_ones)
{
    auto scan = make_room_scan(90, 40, 23, 0);
    // The former normals all point along x, so a run that merely kept them would fail the
    // comparison with the room's own normals.
    std::vector<Eigen::Vector3f> old(scan.normals.size(), Eigen::Vector3f(1, 0, 0));
    add_vector_layer(*scan.cloud, layername::INCLINATION, old);
    scan.cloud->setFilePath("/tmp/room.grid");
    log_capture logs;
    W5Thread thread;
    UpcNormalsFilter filter(&thread);
    // Automatic has former normals at hand here, yet the tripod scan takes precedence and they are
    // replaced, not followed.
    ASSERT_EQ(filter.process({ scan.cloud.get(), 12, false, UpcNormalsFilter::Automatic }), scan.cloud.get());
    const std::string tripod = "Since cloud \"/tmp/room.grid\" is a tripod scan, normals will have verses towards the cloud's origin.";
    EXPECT_EQ(logs.count(tripod, 4), 1u);
    EXPECT_EQ(logs.count(tripod, 64), 1u);
    EXPECT_EQ(scan.cloud->findColor(layername::CURVATURE), nullptr);
    const float* n = layer_floats(*scan.cloud, layername::INCLINATION);
    ASSERT_NE(n, nullptr);
    int off_edge = 0;
    for (std::size_t i = 0; i < scan.normals.size(); ++i) {
        if (scan.hole[i])
            continue;
        const float* p = scan.cloud->points() + 3 * i;
        // The scanner sits at the origin, so p is also the viewing direction, and a normal turned
        // towards the origin has a dot product with it of at most zero.
        ASSERT_LE(n[3 * i] * p[0] + n[3 * i + 1] * p[1] + n[3 * i + 2] * p[2], 0.0f) << i;
        // Points flagged as edge are held only to the facing rule above. The others must lie
        // within 1 degree of the room's normal, and the dot product is signed, so the verse is
        // checked again.
        if (!scan.edge[i]) {
            EXPECT_GT(n[3 * i] * scan.normals[i].x() + n[3 * i + 1] * scan.normals[i].y()
                    + n[3 * i + 2] * scan.normals[i].z(),
                std::cos(3.14159265f / 180.0f))
                << i;
            ++off_edge;
        }
    }
    // Guards against a loop that passes because nearly every point was skipped as a hole or an
    // edge.
    EXPECT_GT(off_edge, 1000);
    EXPECT_GT(thread.progressFinalValue(), 0u);
    EXPECT_EQ(thread.progressText(), QString("Computing normals..."));
}

TEST(upc_normals_filter, spanning_tree_verses_agree_on_a_sphere_and_two_far_clusters)
{
    // The two spheres are about 47 apart at their closest, so no neighbourhood of 16 spans both
    // and no verse can pass from one to the other.
    points3 points = noisy_sphere(20000, 2.0f, { 0, 0, 0 }, 0.0001f, 7);
    const points3 far = noisy_sphere(8000, 1.0f, { 50, 0, 0 }, 0.0001f, 8);
    points.insert(points.end(), far.begin(), far.end());
    auto cloud = make_cloud(points);
    log_capture logs;
    UpcNormalsFilter filter;
    ASSERT_EQ(filter.process({ cloud.get(), 16, false, UpcNormalsFilter::AlongPreexistingNormals }), cloud.get());
    // Without former normals the request falls back to the spanning tree, with a warning.
    EXPECT_EQ(logs.at_level(8).size(), 1u);
    EXPECT_EQ(logs.at_level(128).size(), 1u);
    EXPECT_EQ(logs.count("Normals for cloud \"\" will be computed keeping verses consistent across neighboring points.", 4), 1u);
    // No curvature asked for: the one the tree needed is not left behind.
    EXPECT_EQ(cloud->findColor(layername::CURVATURE), nullptr);
    const float* n = layer_floats(*cloud, layername::INCLINATION);
    ASSERT_NE(n, nullptr);
    // Each cluster's normals all point out or all point in, within 1 degree of the radial.
    for (int part = 0; part < 2; ++part) {
        const Eigen::Vector3f centre = part == 0 ? Eigen::Vector3f(0, 0, 0) : Eigen::Vector3f(50, 0, 0);
        // Points 0 to 19999 belong to the first sphere and 20000 to 27999 to the second, in the
        // order they were joined above.
        const std::size_t begin = part == 0 ? 0 : 20000, end = part == 0 ? 20000 : 28000;
        int outward = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const Eigen::Vector3f radial = (points[i] - centre).normalized();
            const float dot = n[3 * i] * radial.x() + n[3 * i + 1] * radial.y() + n[3 * i + 2] * radial.z();
            EXPECT_GT(std::fabs(dot), std::cos(3.14159265f / 180.0f)) << i;
            outward += dot > 0;
        }
        // Either side is accepted, and the clusters may differ from each other, but a single point
        // against the rest of its cluster fails.
        EXPECT_TRUE(outward == 0 || outward == int(end - begin)) << "cluster " << part << ": " << outward;
    }
}

TEST(upc_normals_filter, hostile_neighbourhoods_give_a_message_and_null)
{
    auto cloud = make_cloud(noisy_plane(10, 0.1f, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 3));
    // Fewer than three neighbours cannot span a plane, so 2 is refused just like zero and a
    // negative count.
    for (int k : { 0, -4, 2 }) {
        log_capture logs;
        UpcNormalsFilter filter;
        EXPECT_EQ(filter.process({ cloud.get(), k, false, UpcNormalsFilter::TowardsOrigin }), nullptr) << k;
        EXPECT_FALSE(logs.at_level(16).empty()) << k;
    }
    // K above the point count is lowered, with the limit in the message.
    log_capture logs;
    UpcNormalsFilter filter;
    // The same cloud is used again after the refusals. Its 100 points allow at most 99 neighbours,
    // so 500 is lowered and the run still succeeds.
    EXPECT_EQ(filter.process({ cloud.get(), 500, true, UpcNormalsFilter::TowardsOrigin }), cloud.get());
    EXPECT_EQ(logs.count("Neighbourhood size is larger than number of valid points and will be limited to 99", 64), 1u);
    EXPECT_NE(cloud->findColor(layername::CURVATURE), nullptr);
    auto empty = make_cloud(points3 {});
    EXPECT_EQ(filter.process({ empty.get(), 8, false, UpcNormalsFilter::Automatic }), nullptr);
    EXPECT_EQ(filter.process({ nullptr, 8, false, UpcNormalsFilter::Automatic }), nullptr);
}

TEST(upc_normals_filter, a_cancel_from_another_thread_leaves_the_layers_as_they_were)
{
    // 400000 points with 48 neighbours each keep the worker busy long enough for the cancel to
    // arrive while it is still computing.
    auto cloud = make_cloud(noisy_sphere(400000, 5.0f, { 0, 0, 0 }, 0.01f, 11));
    std::vector<Eigen::Vector3f> old(cloud->getNumPoints(), Eigen::Vector3f(0, 0, 1));
    ColorType* before = add_vector_layer(*cloud, layername::INCLINATION, old);
    W5Thread thread;
    log_capture logs;
    Model* result = nullptr;
    std::thread run([&] {
        UpcNormalsFilter filter(&thread);
        result = filter.process({ cloud.get(), 48, false, UpcNormalsFilter::TowardsOrigin });
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for the first progress makes sure the cancel meets a run that has begun; the 20
    // second limit keeps the loop from spinning forever if none comes.
    while (thread.progressValue() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_LT(thread.progressValue(), thread.progressFinalValue()); // still running
    thread.cancelProcess();
    // result is a plain variable written by the other thread, so it may be read only after the
    // join.
    run.join();
    EXPECT_EQ(result, cloud.get());
    // Comparing the pointer shows that the layer object itself survived, and the z of the first
    // normal shows that its values were not overwritten part way.
    EXPECT_EQ(cloud->findColor(layername::INCLINATION), before);
    EXPECT_EQ(layer_floats(*cloud, layername::INCLINATION)[2], 1.0f);
    EXPECT_EQ(logs.count("The computation of normals was canceled by the user.", 128), 1u);
}

} // namespace
