/*
 * Checks zk::filters::point_radius, which gives every drawable point a radius from its nearest
 * neighbours and attaches the result to the cloud as the layername::RADIUS layer. process takes
 * the cloud and a radius cap, plus an optional job handler, and returns the same cloud or an error
 * code. The values are compared with a brute-force search and with small cases worked by hand. The
 * remaining tests cover where the layer is written, the reported progress, a stop during the run
 * and a thread limit that changes while the run is starting.
 */
#include <zk_algorithms/filtering/point_radius.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_utils/utils_error.hpp>

#include <W5Core/LayerNames.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::filters::point_radius;

// The pointer leads into the layer's own buffer, so it must not be used after the cloud or the
// layer is gone. Null means that the cloud has no radius layer.
const float* radius_values(UnstructuredPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(layername::RADIUS);
    return layer != nullptr ? static_cast<const float*>(layer->readData()) : nullptr;
}

TEST(point_radius, equals_the_brute_force_four_nearest_rule)
{
    points3 pts = noisy_sphere(1500, 1.0f, { 0, 0, 0 }, 0.01f, 11);
    const points3 shell = outlier_shell(30, 2.0f, 3.0f, { 0, 0, 0 }, 12);
    pts.insert(pts.end(), shell.begin(), shell.end());
    auto cloud = make_cloud(pts);
    // Points that are not drawable are neither centres nor neighbours.
    std::vector<bool> drawable(pts.size(), true);
    for (std::size_t i = 0; i < pts.size(); i += 7) {
        // The status and the mask have to change together: brute_knn sees only the mask, the
        // filter only the status. A point hidden in one of them alone would shift the neighbours
        // of the points around it.
        cloud->getPointStatus()[i].status = 0x200;
        drawable[i] = false;
    }
    const float max_radius = 0.08f;
    const auto result = point_radius().process({ cloud.get(), max_radius }, nullptr);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, cloud.get());
    const float* radius = radius_values(*cloud);
    ASSERT_NE(radius, nullptr);
    const auto knn = brute_knn(pts, 4, &drawable);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!drawable[i]) {
            EXPECT_EQ(radius[i], 0.0f);
            continue;
        }
        // Rank 0 is the point itself, so ranks 1 and 3 are its first and third neighbours. With
        // squared distances 0.0004 and 0.0025 the smaller of 0.0025 and 4 x 0.0004 = 0.0016 wins,
        // and the radius is 0.04, below the cap of 0.08.
        const float expected
            = std::min(std::sqrt(std::min(knn[i].sq_dist[3], 4.0f * knn[i].sq_dist[1])), max_radius);
        EXPECT_FLOAT_EQ(radius[i], expected) << i;
    }
    const ColorType* layer = cloud->findColor(layername::RADIUS);
    EXPECT_EQ(layer->getTypeTag(), "1f");
    EXPECT_EQ(layer->semantics, 6);
    EXPECT_EQ(layer->getMinMappedValue(), 0.0);
    // The mapped range ends at the requested cap, whatever the largest radius in the layer is.
    EXPECT_DOUBLE_EQ(layer->getMaxMappedValue(), max_radius);
}

TEST(point_radius, small_configurations)
{
    // In the duplicate case the point at 1 has three neighbours at distance 1, so its third
    // neighbour (1) beats twice the nearest (2). The point at 2 has neighbours at 1, 2 and 2, and
    // both bounds give 2. On the line of five, an end point has its third neighbour at 3, so twice
    // the nearest distance decides. The single point has neither bound and takes the cap.
    const struct
    {
        points3 points;
        float max_radius;
        std::vector<float> expected;
    } cases[] = {
        // Two points: the third rank is not filled, so twice the nearest distance bounds the radius.
        { { { 0, 0, 0 }, { 1, 0, 0 } }, 0.03f, { 0.03f, 0.03f } },
        { { { 0, 0, 0 }, { 1, 0, 0 } }, 10.0f, { 2.0f, 2.0f } },
        // A duplicate point has radius 0.
        { { { 0, 0, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } }, 10.0f, { 0.0f, 0.0f, 1.0f, 2.0f } },
        // On a line of spacing 1 an inner point reaches its third neighbour at 2.
        { { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, { 3, 0, 0 }, { 4, 0, 0 } }, 10.0f, { 2, 2, 2, 2, 2 } },
        // A single point has no neighbour at all.
        { { { 5, 5, 5 } }, 0.5f, { 0.5f } },
    };
    for (const auto& c : cases) {
        auto cloud = make_cloud(c.points);
        ASSERT_TRUE(point_radius().process({ cloud.get(), c.max_radius }, nullptr));
        const float* radius = radius_values(*cloud);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_FLOAT_EQ(radius[i], c.expected[i]) << c.points.size() << " " << i;
    }
}

TEST(point_radius, writes_the_layer_into_the_cloud_data_folder)
{
    QTemporaryDir dir;
    auto cloud = make_cloud(noisy_plane(20, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 13));
    cloud->setFilePath(dir.filePath("radius_cloud.rup"));
    // Saving comes first because the layer's file goes into the cloud's data folder, which a cloud
    // that was never written does not have.
    ASSERT_TRUE(cloud->save(true));
    ASSERT_TRUE(point_radius().process({ cloud.get(), 0.03f }, nullptr));
    const ColorType* layer = cloud->findColor(layername::RADIUS);
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(QFileInfo::exists(layer->getLocation()));
    EXPECT_TRUE(layer->getLocation().startsWith(cloud->getSubfolderPath()));
    EXPECT_TRUE(cloud->isModifiedAttributes());
}

// A cloud never written has no data folder: the layer stays attached and goes with its first save.
TEST(point_radius, a_layer_that_cannot_be_written_yet_stays_with_the_cloud)
{
    auto cloud = make_cloud(noisy_plane(20, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 14));
    const auto result = point_radius().process({ cloud.get(), 0.03f }, nullptr);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, cloud.get());
    ASSERT_NE(radius_values(*cloud), nullptr);
    EXPECT_TRUE(cloud->isModifiedBinaries());
}

TEST(point_radius, reports_one_step_per_thousand_points)
{
    // A side of 30 makes 900 points, too few for a whole step, and a side of 50 makes 2500, hence
    // 2 steps. In both rows the progress ends one above the announced count.
    for (const auto& [side, steps, progress] : { std::tuple { 30, 0, 1 }, std::tuple { 50, 2, 3 } }) {
        auto cloud = make_cloud(noisy_plane(side, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 15));
        zk::job_system::job_handler handler;
        job_observer observer(handler);
        ASSERT_TRUE(point_radius().process({ cloud.get(), 0.03f }, &handler));
        EXPECT_EQ(observer.announced(), steps);
        EXPECT_EQ(observer.progressed(), progress);
    }
}

// A cancelled run keeps the radius layer the cloud had.
TEST(point_radius, a_stop_requested_mid_run_keeps_the_former_layer)
{
    const thread_limit four(4);
    auto cloud = make_cloud(noisy_plane(200, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 16));
    auto former = std::make_unique<ColorType>(layername::RADIUS, "1f");
    former->allocateData(cloud->getNumPoints());
    // The marker cannot come from a new computation, because this run caps its radii at 0.03.
    // Finding 42 afterwards proves that the old values survived.
    static_cast<float*>(former->readData())[5] = 42.0f;
    cloud->addColor(former.release());

    zk::job_system::job_handler handler;
    // The second argument is what brings the stop about: nothing else in this test asks for one.
    job_observer observer(handler, 3);
    const auto result = point_radius().process({ cloud.get(), 0.03f }, &handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::make_error_code(zk::utils_error::processing_canceled));
    const float* radius = radius_values(*cloud);
    ASSERT_NE(radius, nullptr);
    EXPECT_EQ(radius[5], 42.0f);
    // A count of one shows that the stopped run did not leave a partly filled layer beside the
    // former one.
    EXPECT_EQ(cloud->getNumColors(), 1);
}

} // namespace

namespace {

// The neighbour buffers are made before the task is announced; a pool limit raised in between must not
// give the pass more workers than there are buffers.
TEST(point_radius, a_thread_limit_raised_before_the_pass_changes_nothing)
{
    const points3 pts = noisy_sphere(4000, 1.0f, { 0, 0, 0 }, 0.01f, 17);
    auto expected_cloud = make_cloud(pts);
    ASSERT_TRUE(point_radius().process({ expected_cloud.get(), 0.08f }, nullptr).has_value());
    const float* expected = radius_values(*expected_cloud);

    // The limit is set after the reference run and before the run under test, so that this run
    // starts with two threads and the slot below can raise the limit to 16.
    const thread_limit two(2);
    auto cloud = make_cloud(pts);
    zk::job_system::job_handler handler;
    // A direct connection runs the lambda inside the emit, so the new limit is in force before the
    // announcing code goes on. A queued slot would wait for an event loop and come too late to
    // test anything.
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_announced, &handler,
        [](const QString&, int) { QThreadPool::globalInstance()->setMaxThreadCount(16); },
        Qt::DirectConnection);
    ASSERT_TRUE(point_radius().process({ cloud.get(), 0.08f }, &handler).has_value());
    const float* radius = radius_values(*cloud);
    ASSERT_NE(radius, nullptr);
    // The comparison is exact because a radius depends only on the points, not on which worker
    // computed it or on how the range was split.
    for (std::size_t i = 0; i < pts.size(); ++i)
        ASSERT_EQ(radius[i], expected[i]) << i;
}

} // namespace
