#include <zk_algorithms/filtering/point_radius.hpp>

#include "algorithms_log.hpp"
#include "filtering/tree_pass.hpp"
#include "job_support.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/JobHandler.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace zk::filters {

using namespace zk::algorithms::detail;

filter_result point_radius::process(const parameters& params, zk::job_system::job_handler* handler) const
{
    UnstructuredPointCloud* cloud = params.cloud;
    if (cloud == nullptr)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));

    // Only drawable points are centres or neighbours; the others keep radius 0.
    tree_pass pass(*cloud, Model::NOT_DRAWABLE, 4);
    const std::uint32_t count = cloud->getNumPoints();

    // Computed into a layer of its own: an older "Radius" layer stays until the new one is complete.
    auto layer = std::make_unique<ColorType>(layername::RADIUS, QStringLiteral("1f"));
    layer->semantics = 6;
    if (!layer->allocateData(count))
        throw std::bad_alloc();
    float* radius = layer->data<float>();

    if (handler != nullptr)
        handler->notify_task(
            translated("PointRadiusFilter", "Compute point radiuses"), static_cast<int>(count / 1000));

    const float max_radius = params.max_radius;
    worker_failure failure;
    pass.run(Model::NOT_DRAWABLE.status, 1000, handler, failure,
        [&](std::uint32_t, std::uint32_t c, int, const knn_buffer& neighbours, std::size_t found) {
            // Ranks the search did not fill count as infinitely far.
            constexpr float far = std::numeric_limits<float>::infinity();
            const float d1 = found > 1 ? neighbours.sq_dists[1] : far;
            const float d3 = found > 3 ? neighbours.sq_dists[3] : far;
            radius[c] = std::min(std::sqrt(std::min(d3, 4.0f * d1)), max_radius);
        });

    if (interruption_requested(handler))
        return tl::make_unexpected(canceled_error());
    failure.rethrow_if_failed();

    layer->setMinMappedValue(0.0);
    layer->setMaxMappedValue(static_cast<double>(max_radius));
    layer->setPathName(cloud->getSubfolderPath());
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
