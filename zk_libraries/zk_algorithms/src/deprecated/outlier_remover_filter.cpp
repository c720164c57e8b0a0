/*
 * Flags points that few others count among their farther neighbours. process() runs a
 * k-nearest-neighbour pass in which each point votes for its neighbours from the ninth on, then
 * compares the votes a point received with those it cast, and flags it when the shortfall reaches
 * the threshold. Statuses are written only after the pass has ended without a cancel or a worker
 * failure. Exceptions are logged here, and the caller sees a null result.
 */
#include <zk_algorithms/deprecated/outlier_remover_filter.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"
#include "deprecated/hosted_job.hpp"
#include "filtering/tree_pass.hpp"

#include <W5Core/PointCloud.h>
#include <W5Core/ReasonSentence.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;

OutlierRemoverFilter::OutlierRemoverFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

OutlierRemoverFilter::~OutlierRemoverFilter() = default;

Model* OutlierRemoverFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    const QString name = m_cloud->objectName();
    const std::int32_t k = parameters.neighbourhoodSize;
    try {
        // The votes start at index 8, so 11 neighbours leave three votes a point. The throw lands
        // in the handler below, which logs it and lets the method return null.
        if (k < 11)
            throw std::runtime_error(translated("OutlierRemoveFilter",
                "You have chosen a too small neighbourhood size: %1. Please choose at least %2.")
                                         .arg(k)
                                         .arg(11)
                                         .toStdString());
        if (std::int64_t(m_cloud->numValidPoints()) < k) {
            ZK_ALG_LOG_USER(log_warning, "{}",
                translated("OutlierRemoveFilter",
                    "Neighbourhood size is larger than number of valid points. Outlier remover will not be executed."));
            return m_cloud;
        }
        detail::hosted_job job(hosting_thread(), detail::grid_progress_text("Removing outliers..."));
        tree_pass pass(*m_cloud, Model::NOT_DRAWABLE, std::size_t(k));
        const std::uint32_t n = pass.size;
        // 32-bit counts: a point among the far neighbours of hundreds of others must not wrap back to
        // few votes. One shared row of atomic counters costs 4 bytes a point whatever the worker count.
        std::vector<std::uint32_t> cast(n, 0);
        std::vector<std::atomic<std::uint32_t>> received(n);
        for (auto& r : received)
            r.store(0, std::memory_order_relaxed);
        // The pass steps once per `interval` tree points begun.
        constexpr std::uint32_t interval = 1000;
        job.handler()->notify_task(
            detail::grid_progress_text("Removing outliers..."), int((n + interval - 1) / interval));
        worker_failure failure;
        pass.run(Model::NOT_DRAWABLE.status, interval, job.handler(), failure,
            [&](std::uint32_t t, std::uint32_t, int, const knn_buffer& neighbours, std::size_t found) {
                // t and the neighbour indices are both tree positions. cast[t] is a plain counter
                // and relies on one worker handling t, whereas several may vote for the same
                // neighbour at once, hence the atomic.
                for (std::size_t r = 8; r < found; ++r) {
                    ++cast[t];
                    received[neighbours.indices[r]].fetch_add(1, std::memory_order_relaxed);
                }
            });
        // A cancel is looked at before a worker failure, so it wins when both occur; no status has
        // been written yet.
        if (job.canceled())
            return nullptr;
        failure.rethrow_if_failed();

        std::uint32_t removed = 0;
        for (std::uint32_t t = 0; t < n; ++t) {
            if (cast[t] == 0)
                continue;
            // With 3 votes cast, receiving 0 gives 1, receiving 3 gives 0 and receiving 6 gives
            // -1, so a higher threshold flags fewer points. The zero check above prevents a
            // division by zero.
            const double ratio = 1.0 - double(received[t].load(std::memory_order_relaxed)) / double(cast[t]);
            if (ratio >= parameters.threshold) {
                pass.status[pass.positions[t]].status |= 0x200u;
                ++removed;
            }
        }
        m_cloud->setModifiedBinaries();
        ZK_ALG_LOG_USER(log_info, "{}",
            translated("OutliersRemoverFilter", "%1 outliers removed from cloud %2.").arg(removed).arg(name));
        return m_cloud;
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "{}",
            W5::reasonSentence(name, QString::fromLocal8Bit(error.what()),
                translated("OutlierRemoverFilter", "Error while detecting outliers for cloud %1: %2.")));
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated("OutlierRemoverFilter", "Unknown error while detecting outliers for cloud %1.").arg(name));
    }
    return nullptr;
}

} // namespace zk::deprecated
