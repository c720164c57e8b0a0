/*
 * Checks the radii that PointRadiusFilter stores in a cloud's layername::RADIUS layer. The tests
 * build a cloud, call process with the cloud and a radius cap, then look the layer up again. The
 * expected radius is the distance to the third nearest neighbour or twice the distance to the
 * nearest one, whichever is smaller, and at most the cap. The other tests cover a cancelled
 * thread, a null cloud and a path that cannot be written.
 */
#include <zk_algorithms/deprecated/point_radius_filter.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>
#include <W5Core/Thread.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::deprecated::PointRadiusFilter;

// A missing layer gives an empty vector, so the size assertion after each call fails before any
// element is read.
std::vector<float> radii_of(UnstructuredPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(layername::RADIUS);
    if (layer == nullptr)
        return {};
    const auto* v = static_cast<const float*>(layer->readData());
    return { v, v + cloud.getNumPoints() };
}

TEST(point_radius_filter, radii_equal_brute_force_four_neighbour_distances)
{
    const points3 points = noisy_sphere(1500, 1.0f, { 0, 0, 0 }, 0.01f, 4);
    auto cloud = make_cloud(points);
    for (std::size_t i = 0; i < points.size(); i += 50)
        cloud->getPointStatus()[i].status = 0x200u; // not drawable: radius 0, not a neighbour
    std::vector<bool> drawable(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        drawable[i] = i % 50 != 0;
    const auto knn = brute_knn(points, 4, &drawable);
    QTemporaryDir dir;
    cloud->setFilePath(dir.filePath("sphere.xml"));
    W5Thread thread;
    PointRadiusFilter filter(&thread);
    ASSERT_EQ(filter.process({ cloud.get(), 0.05f }), cloud.get());
    const auto radii = radii_of(*cloud);
    ASSERT_EQ(radii.size(), points.size());
    int capped = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!drawable[i]) {
            EXPECT_EQ(radii[i], 0.0f);
            continue;
        }
        // Rank 0 is the point itself, so rank 1 is the nearest neighbour and rank 3 the third.
        // Squares are compared first and one root is taken: sqrt(4 x d x d) is 2 x d.
        const float expected = std::min(std::sqrt(std::min(knn[i].sq_dist[3], 4 * knn[i].sq_dist[1])), 0.05f);
        EXPECT_NEAR(radii[i], expected, 1e-6f) << i;
        capped += radii[i] == 0.05f;
    }
    EXPECT_LT(capped, int(points.size()));
    EXPECT_EQ(cloud->findColor(layername::RADIUS)->semantics, 6);
}

TEST(point_radius_filter, a_cancel_returns_null_and_keeps_the_former_layer)
{
    auto cloud = make_cloud(noisy_sphere(2000, 1.0f, { 0, 0, 0 }, 0.01f, 5));
    auto* former = new ColorType(layername::RADIUS, "1f");
    former->allocateData(cloud->getNumPoints());
    cloud->addColor(former);
    W5Thread thread;
    thread.cancelProcess();
    log_capture logs;
    PointRadiusFilter filter(&thread);
    EXPECT_EQ(filter.process({ cloud.get(), 1.0f }), nullptr);
    // Comparing addresses shows that the old layer object was neither replaced nor removed by the
    // cancelled run.
    EXPECT_EQ(cloud->findColor(layername::RADIUS), former);
    EXPECT_EQ(filter.process({ nullptr, 1.0f }), nullptr);
}

TEST(point_radius_filter, a_layer_that_cannot_be_written_is_reported_and_kept)
{
    // Points A, B, C and D on a line at 0, 1, 3 and 10: A gets min(10, 2 x 1) = 2.
    auto cloud = make_cloud({ { 0, 0, 0 }, { 1, 0, 0 }, { 3, 0, 0 }, { 10, 0, 0 } });
    // No folder can be created under /proc, whatever the user's rights, so the write is bound to
    // fail.
    cloud->setFilePath("/proc/no-such-folder/line.xml");
    log_capture logs;
    PointRadiusFilter filter;
    // A failed save does not fail the run: the cloud is still returned, with its radii in memory.
    ASSERT_EQ(filter.process({ cloud.get(), 100.0f }), cloud.get());
    const auto radii = radii_of(*cloud);
    ASSERT_EQ(radii.size(), 4u);
    EXPECT_FLOAT_EQ(radii[0], 2.0f);
    EXPECT_EQ(logs.count("Error while saving point radiuses data.", 16), 1u);
    EXPECT_EQ(logs.count("Error while saving point radiuses data.", 256), 1u);
    EXPECT_TRUE(cloud->isModifiedBinaries());
}

} // namespace
