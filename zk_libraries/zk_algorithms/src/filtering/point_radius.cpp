/*
 * Gives each drawable point of a cloud a radius taken from the distances to its nearest
 * neighbours, and stores the radii as a layer of that cloud. The parallel loop searches a k-d
 * tree, with one search buffer per thread, and writes into a layer that the cloud does not own
 * yet. The layer is attached and written only after the loop has ended without a cancel or a
 * failure.
 */
#include <zk_algorithms/filtering/point_radius.hpp>

#include "algorithms_log.hpp"
#include "job_support.hpp"
#include "spatial/knn_search.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/JobHandler.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <QThreadPool>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace zk::filters {

using namespace zk::algorithms::detail;

tl::expected<Model*, std::error_code> point_radius::process(
    const parameters& params, zk::job_system::job_handler* handler) const
{
    UnstructuredPointCloud* cloud = params.cloud;
    if (cloud == nullptr)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));

    const int slots = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    // Only drawable points are centres or neighbours; the others keep radius 0.
    cloud->loadKdtree(Model::NOT_DRAWABLE);
    const UpcKdtree::index_t& tree = *cloud->kdtree();
    const std::vector<std::uint32_t>& positions = cloud->pointIndexes();
    const auto n = static_cast<std::uint32_t>(positions.size());
    const std::uint32_t count = cloud->getNumPoints();
    const float* points = cloud->points();
    const Model::PointStatus* status = cloud->getPointStatus();

    // Computed into a layer of its own: an older "Radius" layer stays until the new one is complete.
    auto layer = std::make_unique<ColorType>(layername::RADIUS, QStringLiteral("1f"));
    layer->semantics = 6;
    if (!layer->allocateData(count))
        throw std::bad_alloc();
    float* radius = layer->data<float>();

    // Four ranks, because the centre is itself in the tree and takes one of them: index 0 is the
    // point, index 1 its nearest neighbour and index 3 the third.
    std::vector<knn_buffer> buffers(static_cast<std::size_t>(slots), knn_buffer(4));

    if (handler != nullptr)
        handler->notify_task(
            translated("PointRadiusFilter", "Compute point radiuses"), static_cast<int>(count / 1000));

    const float max_radius = params.max_radius;
    const std::uint32_t not_drawable = Model::NOT_DRAWABLE.status;
    worker_failure failure;
    w5std::ParallelFor<w5std::ThreadIDinCall>::run(std::uint32_t(0), n, [&](std::uint32_t i, int t) {
        // Keeps an exception inside the worker; it is rethrown on the calling thread once the loop
        // is over.
        failure.guard([&] {
            const std::uint32_t c = positions[i];
            if ((status[c].status & not_drawable) == 0) {
                knn_buffer& buffer = buffers[static_cast<std::size_t>(t)];
                const std::size_t found = buffer.search(tree, points + 3 * static_cast<std::size_t>(c));
                // Ranks the search did not fill count as infinitely far.
                constexpr float far = std::numeric_limits<float>::infinity();
                const float d1 = found > 1 ? buffer.sq_dists[1] : far;
                const float d3 = found > 3 ? buffer.sq_dists[3] : far;
                // The distances are squared, so the factor 4 stands for twice the nearest
                // distance. With d1 = 0.01 and d3 = 0.09 the smaller value is 0.04 and the radius
                // 0.2, if max_radius allows it. A point without neighbours gets max_radius; a
                // coincident neighbour gives 0.
                radius[c] = std::min(std::sqrt(std::min(d3, 4.0f * d1)), max_radius);
            }
            if (i % 1000 == 0)
                progress_or_stop(handler);
        });
    });

    // Tested before the rethrow, so that a canceled run returns an error code rather than
    // throwing.
    if (interruption_requested(handler))
        return tl::make_unexpected(canceled_error());
    failure.rethrow_if_failed();

    layer->setMinMappedValue(0.0);
    layer->setMaxMappedValue(static_cast<double>(max_radius));
    layer->setPathName(cloud->getSubfolderPath());
    // Ownership passes to the cloud here and layer becomes null, so the code below works on the
    // returned pointer.
    ColorType* attached = cloud->addColor(layer.release());
    if (attached->writeData(QString())) {
        attached->unload();
        cloud->setModifiedAttributes();
    } else {
        // The values stay attached and are written with the cloud's next save.
        cloud->setModifiedBinaries();
        ZK_ALG_LOG(log_warning,
            "The radius layer of cloud \"{}\" could not be written now; it will be saved with "
            "the cloud.",
            cloud->objectName());
    }
    return cloud;
}

} // namespace zk::filters
