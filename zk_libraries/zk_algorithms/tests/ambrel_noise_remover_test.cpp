/*
 * Runs ambrel_noise_remover on small synthetic planes saved in a temporary folder and checks the
 * result, the error code and the state the cloud is left in. A successful run writes the filtered
 * points to the cloud's file and unloads it, so results are read back from disk; in the failures
 * checked after filtering or loading normals, the cloud stays loaded. The tests provoke failures
 * by changing point status, the normals layer or the data folder before calling process, and one
 * stops the job midway.
 */
#include <zk_algorithms/filtering/ambrel_noise_remover.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <tbb/global_control.h>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::filtering::ambrel_params;
using zk::filters::ambrel_noise_remover;

class ambrel_noise_remover_test : public ::testing::Test
{
protected:
    // A noisy plane z = 1 on disk, with upward normals unless told otherwise.
    std::unique_ptr<UnstructuredPointCloud> saved_plane(
        const QString& normals_tag = "3f", bool normals = true, int side = 60)
    {
        auto cloud
            = make_cloud(noisy_plane(side, 0.01f, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.003f, 61), "wall");
        // A tag other than "3f" still adds a layer under the inclination name, but leaves its
        // values unwritten: that is how a test gets normals of the wrong type.
        if (normals) {
            auto layer = std::make_unique<ColorType>(layername::INCLINATION, normals_tag);
            layer->allocateData(cloud->getNumPoints());
            if (normals_tag == "3f")
                for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
                    static_cast<float*>(layer->readData())[3 * i + 2] = 1.0f;
            // release() gives up the unique_ptr's ownership, so the layer is not deleted here
            // while the cloud refers to it.
            cloud->addColor(layer.release());
        }
        // The counter gives each cloud of a test its own file, wall0.rup, wall1.rup and so on;
        // with one shared name a later save would overwrite an earlier cloud.
        cloud->setFilePath(m_dir.filePath(QString("wall%1.rup").arg(m_count++)));
        EXPECT_TRUE(cloud->save(true));
        return cloud;
    }

    static double spread(const UnstructuredPointCloud& cloud)
    {
        // Sum of squared distances from the plane z = 1, not divided by the number of points, so
        // two results compare only for clouds of equal size.
        double s = 0;
        for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
            s += std::pow(point_of(cloud, i).z() - 1.0, 2);
        return s;
    }

    QTemporaryDir m_dir;
    int m_count = 0;
};

TEST_F(ambrel_noise_remover_test, parameters_and_required_layers)
{
    ambrel_params p;
    EXPECT_EQ(p.cloud, nullptr);
    EXPECT_TRUE(p.use_inclination);
    EXPECT_EQ(p.radius, 0.06);
    EXPECT_EQ(zk::algorithms::filtering::required_layers_from_params(p),
        (std::vector<std::string> { "points", "status", "Inclination" }));
    p.use_inclination = false;
    EXPECT_EQ(zk::algorithms::filtering::required_layers_from_params(p),
        (std::vector<std::string> { "points", "status" }));
}

TEST_F(ambrel_noise_remover_test, denoises_saves_and_unloads_the_cloud)
{
    auto cloud = saved_plane();
    const double before = spread(*cloud);
    // This status keeps point 10 out of the filter, hence 3599 points out of 60 * 60 = 3600 in the
    // log. It must be set before process, and the point must come back exactly where it was.
    cloud->getPointStatus()[10].status = 0x200;
    const Eigen::Vector3f hidden = point_of(*cloud, 10);
    zk::job_system::job_handler handler;
    ambrel_params p;
    p.cloud = cloud.get();
    log_capture log;
    const auto result = ambrel_noise_remover().process(p, &handler);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, cloud.get());
    EXPECT_EQ(cloud->getStatus(), Model::Unloaded);
    EXPECT_EQ(
        log.containing("Loading 3599 points out of 3600 and normals from \"wall\" point cloud took").size(),
        1u);

    // Loaded into a fresh object from the file, which shows that the filtered points were really
    // written and not just held in memory.
    std::unique_ptr<UnstructuredPointCloud> stored(
        UnstructuredPointCloud::load_from_xml_file(cloud->getFilePath()));
    ASSERT_NE(stored, nullptr);
    EXPECT_LT(spread(*stored), 0.2 * before);
    EXPECT_EQ(point_of(*stored, 10), hidden);
}

TEST_F(ambrel_noise_remover_test, failures_and_their_codes)
{
    auto empty = make_cloud({});
    auto no_normals = saved_plane("3f", false);
    auto wrong_normals = saved_plane("1f");
    auto fine = saved_plane();
    zk::job_system::job_handler handler;
    // The null handler is paired with a good cloud, so nothing else can cause that error. The
    // cloud without normals appears twice because turning use_inclination off does not lift the
    // need for them.
    const struct
    {
        UnstructuredPointCloud* cloud;
        zk::job_system::job_handler* handler;
        bool use_inclination;
        zk::algorithms_error error;
    } cases[] = {
        { fine.get(), nullptr, true, zk::algorithms_error::wrong_parameters },
        { empty.get(), &handler, true, zk::algorithms_error::not_enough_points },
        { no_normals.get(), &handler, true, zk::algorithms_error::failed_to_load_inclination },
        { no_normals.get(), &handler, false, zk::algorithms_error::failed_to_load_inclination },
        { wrong_normals.get(), &handler, true, zk::algorithms_error::failed_to_load_inclination },
    };
    for (const auto& c : cases) {
        ambrel_params p;
        p.cloud = c.cloud;
        p.use_inclination = c.use_inclination;
        const auto result = ambrel_noise_remover().process(p, c.handler);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    // A cloud that cannot be filtered is left loaded.
    EXPECT_EQ(no_normals->getStatus(), Model::Loaded);
    EXPECT_EQ(wrong_normals->getStatus(), Model::Loaded);
}

// The data folder of a saved cloud: a file in its place makes every write into it fail.
void block_data_folder(const UnstructuredPointCloud& cloud, bool keep_a_file)
{
    // The folder sits beside the cloud's file: wall0.rup has its data in wall0_data.
    const QString folder = QFileInfo(cloud.getFilePath()).absolutePath() + "/"
        + QFileInfo(cloud.getFilePath()).completeBaseName() + "_data";
    ASSERT_TRUE(QDir(folder).removeRecursively());
    if (keep_a_file) {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
}

TEST_F(ambrel_noise_remover_test, a_cloud_that_cannot_be_loaded_or_saved_fails)
{
    zk::job_system::job_handler handler;
    ambrel_params p;

    auto unreadable = saved_plane();
    // Unloaded first, so that process has to read the points from the folder removed next; points
    // still in memory could hide the missing data.
    unreadable->unload();
    block_data_folder(*unreadable, false);
    p.cloud = unreadable.get();
    const auto not_loaded = ambrel_noise_remover().process(p, &handler);
    ASSERT_FALSE(not_loaded.has_value());
    EXPECT_EQ(not_loaded.error(), zk::algorithms_error::failed_to_load_scan);

    // The filtered points stay in memory when they cannot be written.
    auto unwritable = saved_plane();
    const Eigen::Vector3f before = point_of(*unwritable, 500);
    // The cloud is still loaded here, so losing the folder harms only the save that follows the
    // filtering. Point 500 is recorded beforehand to show that it has moved in memory even though
    // process reports an error.
    block_data_folder(*unwritable, true);
    p.cloud = unwritable.get();
    const auto not_saved = ambrel_noise_remover().process(p, &handler);
    ASSERT_FALSE(not_saved.has_value());
    EXPECT_EQ(not_saved.error(), zk::algorithms_error::vdb_processing_error);
    EXPECT_EQ(unwritable->getStatus(), Model::Loaded);
    EXPECT_NE(point_of(*unwritable, 500), before);
}

TEST_F(ambrel_noise_remover_test, a_cloud_without_drawable_points_is_saved_unchanged)
{
    auto cloud = saved_plane();
    // With this status on each point the filter has nothing to work on. That counts as success,
    // not as not_enough_points, which is the error for a cloud with no points at all.
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        cloud->getPointStatus()[i].status = 0x400;
    const Eigen::Vector3f first = point_of(*cloud, 0);
    zk::job_system::job_handler handler;
    ambrel_params p;
    p.cloud = cloud.get();
    ASSERT_TRUE(ambrel_noise_remover().process(p, &handler));
    ASSERT_TRUE(cloud->load());
    EXPECT_EQ(point_of(*cloud, 0), first);
}

TEST_F(ambrel_noise_remover_test, a_stop_gives_user_canceled_and_leaves_the_cloud_unsaved)
{
    // A plane over several leaves of the grid, filtered one leaf after the other.
    const tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    // 250 * 250 = 62500 points give the grid enough leaves for a stop to fall between two of them.
    // With more threads, leaves could already be running side by side when the stop arrives.
    auto cloud = saved_plane("3f", true, 250);
    const Eigen::Vector3f first = point_of(*cloud, 0);
    zk::job_system::job_handler handler;
    job_observer observer(handler, 1);
    ambrel_params p;
    p.cloud = cloud.get();
    const auto result = ambrel_noise_remover().process(p, &handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::algorithms_error::user_canceled);
    EXPECT_EQ(cloud->getStatus(), Model::Loaded);
    // A stopped run must not leave half-filtered points behind, so the position in memory has to
    // equal the original exactly.
    EXPECT_EQ(point_of(*cloud, 0), first);
}

} // namespace
