/*
 * Computes point radiuses for a cloud by running zk::filters::point_radius inside a hosted job,
 * whose handler is passed to the filter. process() translates between the two interfaces: an empty
 * result or an exception becomes null, while a radius layer that could not be saved is only
 * logged.
 */
#include <zk_algorithms/deprecated/point_radius_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/hosted_job.hpp"

#include <zk_algorithms/filtering/point_radius.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ReasonSentence.h>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

namespace {
constexpr const char* radius_filter_context = "PointRadiusFilter";
}

PointRadiusFilter::PointRadiusFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

PointRadiusFilter::~PointRadiusFilter() = default;

Model* PointRadiusFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const QString name = m_cloud->objectName();
    try {
        detail::hosted_job job(hosting_thread(), translated(radius_filter_context, "Computing point radiuses..."));
        const auto result = zk::filters::point_radius {}.process({ m_cloud, parameters.maxRadius }, job.handler());
        // Nothing is logged on this path, so null is all the caller gets from here.
        if (!result)
            return nullptr;
        // A written layer is unloaded; one still in memory could not be written.
        const ColorType* layer = m_cloud->findColor(layername::RADIUS);
        // The radiuses are still in memory in this case, so the cloud is returned despite the
        // error.
        if (layer != nullptr && layer->is_data_loaded())
            ZK_ALG_LOG_USER(log_error, "{}", translated(radius_filter_context, "Error while saving point radiuses data."));
        return m_cloud;
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "{}",
            W5::reasonSentence(name, QString::fromLocal8Bit(error.what()),
                translated(radius_filter_context, "Error while computing point radiuses for cloud %1: %2.")));
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(radius_filter_context, "Unknown error while computing point radiuses for cloud %1.")
                .arg(name));
    }
    return nullptr;
}

} // namespace zk::deprecated
