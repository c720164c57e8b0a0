#include <zk_algorithms/deprecated/upc_normals_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>

#include <W5Core/JobHandler.h>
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
    zk::job_system::job_handler handler;
    W5Thread* thread = hosting_thread();
    const QString text = detail::grid_progress_text("Computing normals...");
    QObject::connect(thread, &W5Thread::processCanceled, &handler,
        &zk::job_system::job_handler::request_interruption, Qt::DirectConnection);
    QObject::connect(&handler, &zk::job_system::job_handler::task_announced, thread,
        [thread, text](const QString&, int steps) { thread->setProgressFinalValue(text, unsigned(steps), 10); },
        Qt::DirectConnection);
    QObject::connect(&handler, &zk::job_system::job_handler::task_progressed, thread,
        [thread](int steps) { thread->stepProgress(steps); }, Qt::DirectConnection);
    // A cancel that came before the connection.
    if (thread->isProcessCanceled())
        handler.request_interruption();

    zk::filters::upc_normals filter;
    zk::filters::upc_normals::parameters params { parameters.cloud, parameters.neighbourhoodSize,
        parameters.saveCurvature, parameters.versePolicy };
    const auto result = filter.process(params, &handler);
    if (result)
        return parameters.cloud;
    if (thread->isProcessCanceled()) {
        ZK_ALG_LOG_USER(log_warning, "{}",
            translated("UpcNormalsFilter", "The computation of normals was canceled by the user."));
        return parameters.cloud;
    }
    return nullptr;
}

} // namespace zk::deprecated
