/*
 * Thins one or more point clouds to at most one point per cubic cell and saves the result as a
 * single cloud. level_3d_density checks the input, creates the cloud objects and takes one of two
 * paths: a lone cloud is indexed in its own frame, several share one grid. Both paths turn the
 * returned indices into a mask per cloud, clone the masked points and save. The atomic canceled
 * flag is shared with the indexing workers; aggregate_and_save selects drawable points instead and
 * does not look at it.
 */
#include <zk_algorithms/filtering/point_clusterer.hpp>

#include "algorithms_log.hpp"
#include "filtering/point_indexing.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/cloud_ops.hpp>

#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <vector>

namespace zk::filters {

using namespace zk::algorithms::detail;

class point_clusterer::impl
{
public:
    explicit impl(point_clusterer* owner)
        : q(owner)
    { }

    tl::expected<void, std::error_code> level_single_cloud(UnstructuredPointCloud* cloud,
        const QString& output_path, int strategy, const std::unordered_set<std::string>& layer_names);
    tl::expected<void, std::error_code> level_many_clouds(const std::vector<UnstructuredPointCloud*>& clouds,
        const QString& output_path, int strategy, const std::unordered_set<std::string>& layer_names);

    // Hands out the address of the flag, not its value, so that a cancel raised during indexing
    // reaches the workers; the struct must not outlive this object.
    detail::indexing_control control() { return { &canceled, q }; }

    point_clusterer* q;
    std::atomic<bool> canceled { false };
    Eigen::Affine3d grid_origin = Eigen::Affine3d::Identity();
    Eigen::Affine3d world_to_grid = Eigen::Affine3d::Identity();
    double cell_size = 0.0;
};

namespace {

// The result of save is held back rather than returned at once, so that the cloud is unloaded
// whether or not the write worked. A default error_code means success and tests false at the
// callers.
std::error_code save_levelled(UnstructuredPointCloud& cloud, const QString& output_path)
{
    cloud.setFilePath(output_path);
    const bool saved = cloud.save(true);
    cloud.unload();
    if (!saved) {
        ZK_ALG_LOG_USER(log_warning, "Failed to save the levelled cloud to {}", output_path);
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

} // namespace

tl::expected<void, std::error_code> point_clusterer::impl::level_single_cloud(UnstructuredPointCloud* cloud,
    const QString& output_path, int strategy, const std::unordered_set<std::string>& layer_names)
{
    if (!cloud->load())
        return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));
    const std::vector<std::uint32_t> kept = detail::index_cloud(strategy, cloud, cell_size, control());
    // A canceled indexing returns no points, which looks the same as an empty selection; only the
    // flag tells them apart and keeps a canceled run from going on to write.
    if (canceled.load())
        return tl::make_unexpected(make_error_code(algorithms_error::user_canceled));

    // clone takes one flag per point, so the unordered index list is spread over a mask of the
    // cloud's full size.
    std::vector<bool> mask(cloud->getNumPoints(), false);
    for (const std::uint32_t p : kept)
        mask[p] = true;
    auto copy = zk::cloud_ops::clone(
        cloud, mask, zk::cloud_ops::color_selection_mode::selected_colors, layer_names);
    if (!copy) {
        ZK_ALG_LOG(log_warning, "Failed to create selection for cloud {}: {}", cloud->objectName(),
            copy.error().message());
        return tl::make_unexpected(copy.error());
    }
    if (const std::error_code ec = save_levelled(**copy, output_path))
        return tl::make_unexpected(ec);
    return {};
}

tl::expected<void, std::error_code> point_clusterer::impl::level_many_clouds(
    const std::vector<UnstructuredPointCloud*>& clouds, const QString& output_path, int strategy,
    const std::unordered_set<std::string>& layer_names)
{
    // The grid keeps the global axes and moves its origin to the mean position, which keeps the
    // cell numbers small: clouds at x = 1000 and x = 1200 put the origin at 1100, so they sit at
    // -100 and +100 in the grid. level_3d_density sends at least two clouds here, so the division
    // below is not by zero.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (UnstructuredPointCloud* cloud : clouds)
        mean += cloud->safeGetGlobalModelViewMatrix().translation();
    mean /= static_cast<double>(clouds.size());
    grid_origin = Eigen::Affine3d::Identity();
    grid_origin.translation() = mean;
    world_to_grid = grid_origin.inverse(Eigen::Affine);

    W5Stopwatch stopwatch;
    stopwatch.start();
    // Loads and unloads the clouds in turn, so they are unloaded again by the time the masks are
    // sized from their point counts.
    const auto kept = detail::index_clouds(strategy, clouds, cell_size, world_to_grid, control());
    stopwatch.stop();
    if (canceled.load())
        return tl::make_unexpected(make_error_code(algorithms_error::user_canceled));
    ZK_ALG_LOG_USER(log_info, "{}",
        translated("point_clusterer", "Point indexing for clustering took %1. Result points are %2.")
            .arg(stopwatch.elapsedTimeString())
            .arg(kept.size()));

    std::vector<std::vector<bool>> masks;
    masks.reserve(clouds.size());
    for (UnstructuredPointCloud* cloud : clouds)
        masks.emplace_back(cloud->getNumPoints(), false);
    std::vector<std::size_t> kept_per_cloud(clouds.size(), 0);
    for (const auto& [point, cloud] : kept) {
        masks[cloud][point] = true;
        ++kept_per_cloud[cloud];
    }

    std::vector<std::unique_ptr<UnstructuredPointCloud>> copies;
    for (std::size_t c = 0; c < clouds.size(); ++c) {
        // A cloud whose points all lost their cells to earlier clouds adds nothing; the others are
        // still levelled and written.
        if (kept_per_cloud[c] == 0) {
            ZK_ALG_LOG(log_info, "Cloud {} keeps no point after levelling.", clouds[c]->objectName());
            continue;
        }
        if (!clouds[c]->load()) {
            ZK_ALG_LOG_USER(log_warning, "Failed to load point cloud {}", clouds[c]->getFilePath());
            return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));
        }
        auto copy = zk::cloud_ops::clone(
            clouds[c], masks[c], zk::cloud_ops::color_selection_mode::selected_colors, layer_names);
        // Unloaded before the result is tested, so that the failure return does not leave the
        // cloud loaded.
        clouds[c]->unload();
        if (!copy) {
            ZK_ALG_LOG_USER(log_warning, "Failed to create clone for cloud {}: {}", clouds[c]->objectName(),
                copy.error().message());
            return tl::make_unexpected(copy.error());
        }
        copies.push_back(std::move(*copy));
    }

    auto merged = zk::cloud_ops::merge(copies);
    if (!merged) {
        ZK_ALG_LOG_USER(log_warning, "Failed to merge clouds selection: {}", merged.error().message());
        return tl::make_unexpected(merged.error());
    }
    if (const std::error_code ec = save_levelled(**merged, output_path))
        return tl::make_unexpected(ec);
    return {};
}

point_clusterer::point_clusterer()
    : W5Thread(nullptr)
    , d(std::make_unique<impl>(this))
{ }

point_clusterer::~point_clusterer() = default;

tl::expected<void, std::error_code> point_clusterer::level_3d_density(const level_3d_parameters& parameters)
{
    return level_3d_density(parameters.input_files, parameters.output_path, parameters.cell_size,
        parameters.layer_names, parameters.strategy);
}

tl::expected<void, std::error_code> point_clusterer::level_3d_density(const QStringList& input_files,
    const QString& output_path, double cell_size, const std::unordered_set<std::string>& layer_names,
    sampling_strategy strategy)
{
    setProgressFinalValue(100u);
    // Clears a cancel left over from an earlier run; only one raised after this line counts for
    // the new run.
    d->canceled.store(false);
    // Cells smaller than this would number beyond the 32-bit cell coordinates for any real scene.
    if (!(std::isfinite(cell_size) && cell_size > 1e-9) || input_files.isEmpty()) {
        ZK_ALG_LOG(log_error, "Cannot level 3D density with cell size {} over {} files", cell_size,
            input_files.size());
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    }

    // objects owns what createObject returned and clouds only borrows it, so objects has to live
    // until the levelling is over.
    std::vector<std::unique_ptr<W5Object>> objects;
    std::vector<UnstructuredPointCloud*> clouds;
    for (const QString& path : input_files) {
        objects.emplace_back(ObjectFactory::instance()->createObject(path));
        // The cast gives null both for a failed creation and for an object of another type; one
        // unusable file ends the whole run.
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(objects.back().get());
        if (cloud == nullptr) {
            ZK_ALG_LOG_USER(log_warning, "Failed to load point cloud {}", path);
            return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));
        }
        clouds.push_back(cloud);
    }
    d->cell_size = cell_size;

    try {
        const auto result = clouds.size() == 1
            ? d->level_single_cloud(clouds.front(), output_path, strategy, layer_names)
            : d->level_many_clouds(clouds, output_path, strategy, layer_names);
        // A cancel that arrives once the indexing is over does not stop the write.
        if (result)
            d->canceled.store(false);
        return result;
    } catch (const detail::unreadable_cloud& message) {
        // unreadable_cloud derives from QString, so its handler has to stand before the QString
        // one, which would otherwise catch it and report a missing confidence layer.
        ZK_ALG_LOG_USER(log_error, "{}", static_cast<const QString&>(message));
        return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));
    } catch (const QString& message) {
        ZK_ALG_LOG_USER(log_error, "{}", message);
        return tl::make_unexpected(make_error_code(algorithms_error::confidence_layer_missing));
    }
}

// Only raises the flag and returns at once; the run ends when a worker or one of the tests between
// the passes sees it.
void point_clusterer::cancel()
{
    d->canceled.store(true);
}

// True after a canceled run until the next level_3d_density call resets it; a run that succeeds
// clears it too.
bool point_clusterer::was_canceled() const
{
    return d->canceled.load();
}

// Merges the drawable points of the files without thinning them. Unlike in the levelling, a file
// that cannot be loaded or cloned is logged and left out. The returned cloud has been unloaded;
// null means that the merge failed.
std::unique_ptr<UnstructuredPointCloud> point_clusterer::aggregate_and_save(const QStringList& input_files,
    const QString& output_path, const std::unordered_set<std::string>& layer_names, int)
{
    std::vector<std::unique_ptr<UnstructuredPointCloud>> copies;
    for (const QString& path : input_files) {
        std::unique_ptr<UnstructuredPointCloud> cloud(UnstructuredPointCloud::load_from_xml_file(path));
        if (cloud == nullptr || !cloud->load()) {
            ZK_ALG_LOG_USER(log_warning, "Failed to load point cloud {}", path);
            continue;
        }
        std::vector<bool> mask(cloud->getNumPoints(), false);
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            mask[i] = cloud->isPointDrawable(i);
        auto copy = zk::cloud_ops::clone(
            cloud.get(), mask, zk::cloud_ops::color_selection_mode::selected_colors, layer_names);
        if (copy)
            copies.push_back(std::move(*copy));
        else
            ZK_ALG_LOG_USER(log_warning, "Failed to create selection for cloud {}", path);
    }

    auto merged = zk::cloud_ops::merge(copies);
    if (!merged) {
        ZK_ALG_LOG_USER(log_warning, "Failed to merge clouds");
        return nullptr;
    }
    (*merged)->setFilePath(output_path);
    (*merged)->save(true);
    (*merged)->unload();
    return std::move(*merged);
}

} // namespace zk::filters
