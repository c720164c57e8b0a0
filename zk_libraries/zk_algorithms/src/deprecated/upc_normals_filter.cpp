/*
 * Computes normals for a cloud by passing the parameters to zk::filters::upc_normals inside a
 * hosted job, and turns the outcome into a model pointer: the cloud on success or cancel, null on
 * failure or when no cloud was given.
 */
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"
#include "deprecated/hosted_job.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>

#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

UpcNormalsFilter::UpcNormalsFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

UpcNormalsFilter::~UpcNormalsFilter() = default;

Model* UpcNormalsFilter::process(Parameters parameters)
{
    if (parameters.cloud == nullptr)
        return nullptr;
    // The estimation polls a job handler; the hosting thread's cancel and progress go through it.
    detail::hosted_job job(hosting_thread(), detail::grid_progress_text("Computing normals..."));
    zk::filters::upc_normals filter;
    zk::filters::upc_normals::parameters params { parameters.cloud, parameters.neighbourhoodSize,
        parameters.saveCurvature, parameters.versePolicy };
    const auto result = filter.process(params, job.handler());
    // The result is tested before the cancel, so a run that completed counts as a success even if
    // a cancel arrived late.
    if (result)
        return parameters.cloud;
    if (job.canceled()) {
        ZK_ALG_LOG_USER(log_warning, "{}",
            translated("UpcNormalsFilter", "The computation of normals was canceled by the user."));
        return parameters.cloud;
    }
    return nullptr;
}

} // namespace zk::deprecated
