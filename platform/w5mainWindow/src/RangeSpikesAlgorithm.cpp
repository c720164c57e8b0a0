/*
 * Offers the library's range spike filter as a processing algorithm for structured scans and
 * registers it, through a factory, under the "RangeGate" processor.
 */
#include <W5MainWindow/RangeSpikesAlgorithm.h>

#include <zk_algorithms/deprecated/range_filters.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/Thread.h>

#include <QCoreApplication>

RangeSpikesAlgorithm::RangeSpikesAlgorithm()
    : WindowAlgorithmItem(QCoreApplication::translate("PreprocessingAlgorithms", "Range spikes remover"),
        QStringLiteral("RangeSpikesRemover"))
{ }

bool RangeSpikesAlgorithm::process(Model* model, W5Thread* thread)
{
    // A model that yields no structured scan is reported as a failure, and the filter does not
    // run.
    GridPointCloud* scan = structuredScan(model);
    if (!scan)
        return false;
    zk::deprecated::RangeSpikesRemoverFilter filter(thread);
    const Model* result = filter.process({ scan, radius, threshold });
    // A cancelled run counts as failed even if the filter returned a model. The thread may be
    // null, and then only the result decides.
    return result != nullptr && !(thread && thread->isProcessCanceled());
}

void RangeSpikesAlgorithm::registerWithProcessors()
{
    Processor::registerAlgorithm(QStringLiteral("RangeGate"),
        QCoreApplication::translate("PreprocessingAlgorithms", "Range gate"), 0x1,
        [] { return new RangeSpikesAlgorithm; });
}
