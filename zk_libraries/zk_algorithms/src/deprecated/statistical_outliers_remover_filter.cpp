/*
 * Flags points whose mean distance to their nearest neighbours is unusually large for the cloud.
 * process() rebuilds the kd-tree, computes the mean distances batch by batch in the thread pool,
 * derives one threshold from them and picks the points above it in a second parallel pass. A
 * progress step follows each of these three stages and throws on a cancel. Statuses change only
 * after the third, so a run cancelled there returns the cloud with its statuses as before.
 */
#include <zk_algorithms/deprecated/statistical_outliers_remover_filter.hpp>

#include "algorithms_log.hpp"
#include "filtering/sor_statistics.hpp"
#include "spatial/knn_search.hpp"

#include <zk_algorithms/split_into_ranges.hpp>

#include <W5Core/PointCloud.h>
#include <W5Core/Exceptions.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentMap>

#include <cmath>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;
using zk::filters::detail::sor_first_exception;

namespace {

using sor_batch = std::pair<std::uint64_t, std::uint64_t>;

// Mean, over the cloud, of the values that are not 0 and their population deviation, in single
// precision as the threshold has always been computed here.
float legacy_sor_threshold(const std::vector<float>& values, float multiplier)
{
    // A running calculation: var is the population variance of the values counted so far. For 2
    // and 4 the mean is 3, d is 1 and var becomes 1, so a multiplier of 2 gives a threshold of 5.
    float n = 0.0f, sum = 0.0f, var = 0.0f;
    for (const float x : values) {
        // Zero stands for a point that was skipped or found no neighbour, so counting it would
        // pull the mean down. A point whose neighbours all coincide with it also has 0 and is left
        // out.
        if (x == 0.0f)
            continue;
        n += 1.0f;
        sum += x;
        if (n > 1.0f) {
            const float d = x - sum / n;
            var = var * (n - 1.0f) / n + d * d / (n - 1.0f);
        }
    }
    // If no value counted, n is 0 and the result is NaN; no distance compares greater than that,
    // so nothing is flagged.
    return std::sqrt(var) * multiplier + sum / n;
}

// Waits for the future and keeps the calling thread's events flowing meanwhile.
template<class Future> void wait_responsive(Future& future)
{
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        future.waitForFinished();
    }
    future.waitForFinished();
}

} // namespace

Model* statistical_outliers_remover_filter::process(Parameters parameters)
{
    UnstructuredPointCloud* cloud = parameters.cloud;
    if (cloud == nullptr)
        return nullptr;
    if (cloud->getNumPoints() == 0)
        return cloud;
    if (parameters.neighbourhood_size < 1 || parameters.batch_size == 0) {
        ZK_ALG_LOG_USER(log_error, "Statistical outliers remover: the neighbourhood size ({}) and the batch size "
                                   "({}) must be at least 1.",
            parameters.neighbourhood_size, parameters.batch_size);
        return nullptr;
    }
    W5Thread* thread = hosting_thread();
    try {
        cloud->load();
        cloud->recomputeKdtree(Model::INVALID);
        const auto& tree = *cloud->kdtree();
        const float* points = cloud->points();
        Model::PointStatus* status = cloud->getPointStatus();
        // Counted afresh: the kept count can be stale after status edits by other code.
        const std::uint32_t before = cloud->recompute_num_valid_points();
        const std::uint32_t count = cloud->getNumPoints();
        const std::vector<sor_batch> batches = zk::split_into_ranges(count, parameters.batch_size);
        ProgressHandler progress("Statistical outliers remover.", 3, 1, thread);
        sor_first_exception failure;
        // Asked at the start of a batch and not per point, so a cancel does not interrupt a batch
        // already under way.
        const auto stopping = [&] { return failure.failed() || thread->isProcessCanceled(); };
        const std::size_t k = std::size_t(parameters.neighbourhood_size);

        // The mean over the neighbours found, so a cloud smaller than K gives no stale slots.
        const auto distances = [&](const sor_batch& range) {
            // Sized to the batch even when stopping, so that the joined vector keeps one value per
            // point.
            std::vector<float> values(range.second - range.first, 0.0f);
            if (stopping())
                return values;
            try {
                // One buffer per batch, because the search fills it and batches run at the same
                // time.
                zk::algorithms::detail::knn_buffer buffer(k);
                for (std::uint64_t i = range.first; i < range.second; ++i) {
                    if (status[i].status != 0)
                        continue;
                    const std::size_t found = buffer.search(tree, points + 3 * i);
                    float sum = 0.0f;
                    for (std::size_t r = 0; r < found; ++r)
                        sum += std::sqrt(buffer.sq_dists[r]);
                    if (found > 0)
                        values[i - range.first] = sum / float(found);
                }
            } catch (...) {
                failure.record(std::current_exception());
            }
            return values;
        };
        const auto append = [](std::vector<float>& all, const std::vector<float>& part) {
            all.insert(all.end(), part.begin(), part.end());
        };
        // OrderedReduce is essential: append() joins the parts in batch order, which makes
        // values[i] belong to point i. Another order would pair points with the distances of
        // others.
        auto future = QtConcurrent::mappedReduced<std::vector<float>>(batches,
            std::function<std::vector<float>(const sor_batch&)>(distances),
            std::function<void(std::vector<float>&, const std::vector<float>&)>(append),
            QtConcurrent::OrderedReduce);
        wait_responsive(future);
        failure.rethrow_if_failed();
        const std::vector<float> values = future.result();
        try {
            progress.step(1);
        } catch (const W5::ProcessCancelException&) {
            return cloud;
        }

        const float threshold = legacy_sor_threshold(values, parameters.std_multiplier);
        try {
            progress.step(1);
        } catch (const W5::ProcessCancelException&) {
            ZK_ALG_LOG(log_user_warning, "Filtering cancelled.");
            return cloud;
        }

        // Flags are chosen apart and set only once the pass was not cancelled.
        std::vector<unsigned char> flagged(count, 0);
        auto marking = QtConcurrent::map(batches, [&](const sor_batch& range) {
            if (stopping())
                return;
            // The status test keeps skipped points out even if a negative multiplier brings the
            // threshold below 0, their stored value.
            for (std::uint64_t i = range.first; i < range.second; ++i)
                flagged[i] = status[i].status == 0 && values[i] > threshold;
        });
        wait_responsive(marking);
        try {
            progress.step(1);
        } catch (const W5::ProcessCancelException&) {
            ZK_ALG_LOG(log_user_warning, "Filtering cancelled.");
            return cloud;
        }
        // Plain assignment loses no other bits, because only points with status 0 were flagged.
        for (std::uint32_t i = 0; i < count; ++i)
            if (flagged[i])
                status[i].status = 0x200u;
        cloud->computeBoundingBox();
        cloud->setModifiedBinaries();
        const std::uint32_t after = cloud->recompute_num_valid_points();
        ZK_ALG_LOG(log_user_info, "Points Filtered: {}", std::int64_t(before) - std::int64_t(after));
        return cloud;
    } catch (const std::exception& error) {
        ZK_ALG_LOG_USER(log_error, "Statistical outliers remover: {}", error.what());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "Statistical outliers remover: unknown error.");
    }
    return nullptr;
}

} // namespace zk::deprecated
