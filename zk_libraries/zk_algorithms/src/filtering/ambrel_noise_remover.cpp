/*
 * Smooths the drawable points of an unstructured cloud through a vdb grid and saves the result in
 * the same cloud. The entry point rejects missing or empty input, then the worker loads the cloud,
 * checks the inclination layer that serves as normals, and copies the drawable points and normals
 * into compact arrays. The denoiser takes over those arrays, and a list of original indices leads
 * its results back to their places. Failures are returned as error codes, with cancellation told
 * apart from a processing error.
 */
#include <zk_algorithms/filtering/ambrel_noise_remover.hpp>

#include "algorithms_log.hpp"
#include "job_support.hpp"

#include <zk_algorithms/spatial/vdb.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>

#include <Eigen/Core>

namespace zk::algorithms::filtering {

using namespace zk::algorithms::detail;

ambrel_params::ambrel_params() = default;

// Points and status are always requested; the inclination layer is added only when use_inclination
// is set.
std::vector<std::string> required_layers_from_params(const ambrel_params& params)
{
    std::vector<std::string> layers { "points", "status" };
    if (params.use_inclination)
        layers.push_back(layername::INCLINATION.toStdString());
    return layers;
}

// Works in place: the returned model is params.cloud itself, not a new object. The pointer is
// dereferenced at once, so callers must have ruled out null, as process does.
tl::expected<Model*, zk::algorithms_error> ambrel_filter_external(
    ambrel_params params, zk::job_system::job_handler* handler)
{
    UnstructuredPointCloud* cloud = params.cloud;
    ZK_ALG_LOG(log_info, "Loading points...");
    W5Stopwatch stopwatch;
    stopwatch.start();
    // Loading must come first, because the layer lookup and the raw point pointers below work on
    // the loaded data.
    if (!cloud->load()) {
        ZK_ALG_LOG(log_error, "Couldn't load point cloud");
        return tl::make_unexpected(algorithms_error::failed_to_load_scan);
    }
    ColorType* inclination = cloud->findColor(layername::INCLINATION);
    if (inclination == nullptr) {
        ZK_ALG_LOG(log_error, "Couldn't find inclination data");
        return tl::make_unexpected(algorithms_error::failed_to_load_inclination);
    }
    const std::uint32_t count = cloud->getNumPoints();
    // A user's file may carry a layer of that name with another type or count; reading it as three
    // floats per point would run past its end.
    if (inclination->getElementType() != ColorType::Float || inclination->getNumChannels() != 3
        || inclination->getNumPoints() != count) {
        ZK_ALG_LOG(
            log_error, "Inclination data of cloud \"{}\" is not three floats per point", cloud->objectName());
        return tl::make_unexpected(algorithms_error::failed_to_load_inclination);
    }
    const auto* normals = static_cast<const float*>(inclination->readData());
    if (normals == nullptr) {
        ZK_ALG_LOG(log_error, "Couldn't find inclination raw data");
        return tl::make_unexpected(algorithms_error::failed_to_load_inclination);
    }

    const float* points = cloud->points();
    // This count only sizes the reservations. The loop decides by isPointDrawable, so a differing
    // count would cost memory or a reallocation, not correctness.
    const std::uint32_t visible = cloud->getNumPointsVisible(1);
    // The three vectors grow in step: entry k of the points and normals describes cloud point
    // kept[k].
    std::vector<std::uint32_t> kept;
    std::vector<Eigen::Vector3f> kept_points, kept_normals;
    kept.reserve(visible);
    kept_points.reserve(visible);
    kept_normals.reserve(visible);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!cloud->isPointDrawable(i))
            continue;
        kept.push_back(i);
        // The index is widened before multiplying because 3 * i can exceed 32 bits: point
        // 1,500,000,000 starts at float 4,500,000,000.
        kept_points.emplace_back(
            points[3 * std::size_t(i)], points[3 * std::size_t(i) + 1], points[3 * std::size_t(i) + 2]);
        kept_normals.emplace_back(
            normals[3 * std::size_t(i)], normals[3 * std::size_t(i) + 1], normals[3 * std::size_t(i) + 2]);
    }
    stopwatch.stop();
    ZK_ALG_LOG(log_info, "Loading {} points out of {} and normals from \"{}\" point cloud took {}",
        kept.size(), count, cloud->objectName(), stopwatch.elapsedTimeString());

    // The two arrays are moved away and must not be read after this. kept stays here, as it is
    // needed to write the results back.
    zk::algorithms::spatial::vdb denoiser(
        std::move(kept_points), std::move(kept_normals), params.radius, handler);
    if (!denoiser.is_initialized()) {
        ZK_ALG_LOG(log_error, "Couldn't initilize vdb data structure");
        return tl::make_unexpected(algorithms_error::vdb_initialization_error);
    }
    // A false result covers both a stop request and a real failure, so the handler is asked which
    // one it was.
    if (!denoiser.filter_grid())
        return tl::make_unexpected(interruption_requested(handler) ? algorithms_error::user_canceled
                                                                   : algorithms_error::vdb_processing_error);

    if (const auto moved = denoiser.rebuild_point_cloud()) {
        float* out = cloud->points();
        // Relies on the rebuilt points having the order and number of kept. With kept = {0, 3, 4},
        // result 1 goes to point 3, that is floats 9 to 11. Points that were not drawable keep
        // their coordinates.
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const Eigen::Vector3f& p = (*moved)[k];
            float* q = out + 3 * std::size_t(kept[k]);
            q[0] = p.x();
            q[1] = p.y();
            q[2] = p.z();
        }
        // The change is flagged and the bounding box recomputed before saving, so that both steps
        // precede the write and the unload.
        cloud->setModifiedBinaries();
        cloud->computeBoundingBox();
        // Unloading after a failed save would drop the filtered points: the cloud stays loaded then.
        if (!cloud->save(true)) {
            ZK_ALG_LOG(log_error, "Couldn't save point cloud \"{}\"", cloud->objectName());
            return tl::make_unexpected(algorithms_error::vdb_processing_error);
        }
        cloud->unload();
    }
    return cloud;
}

} // namespace zk::algorithms::filtering

namespace zk::filters {

tl::expected<Model*, zk::algorithms_error> ambrel_noise_remover::process(
    const zk::algorithms::filtering::ambrel_params& params, zk::job_system::job_handler* handler) const
{
    using namespace zk::algorithms::detail;
    ZK_ALG_LOG(log_user_info, "Ambrel filter");
    // Null is tested before the point count is read; an empty cloud then gets its own error
    // instead of wrong_parameters.
    if (handler == nullptr || params.cloud == nullptr)
        return tl::make_unexpected(algorithms_error::wrong_parameters);
    if (params.cloud->getNumPoints() == 0) {
        ZK_ALG_LOG(log_user_warning, "Input point cloud is empty");
        return tl::make_unexpected(algorithms_error::not_enough_points);
    }
    return zk::algorithms::filtering::ambrel_filter_external(params, handler);
}

} // namespace zk::filters
