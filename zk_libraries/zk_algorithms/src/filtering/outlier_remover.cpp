/*
 * Marks points that few others count among their neighbours. Each drawable point searches its k
 * nearest points and, past the first eight results, adds one to its own out-count and one to the
 * in-count of the neighbour found. The searches run in parallel with a buffer and an in-count
 * array per thread slot; afterwards the slots are summed and points with a low ratio of in to out
 * get a status bit. Points are flagged in place, not deleted.
 */
#include <zk_algorithms/filtering/outlier_remover.hpp>

#include "algorithms_log.hpp"
#include "job_support.hpp"
#include "spatial/knn_search.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/JobHandler.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <QThreadPool>

#include <limits>
#include <vector>

namespace zk::filters {

using namespace zk::algorithms::detail;

tl::expected<Model*, std::error_code> outlier_remover::process(
    const parameters& params, zk::job_system::job_handler* handler) const
{
    UnstructuredPointCloud* cloud = params.cloud;
    const std::int32_t k = params.neighbourhood_size;
    if (cloud == nullptr)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    // Results 0 to 7 are not counted below, so a size of 11 leaves three neighbours, 8 to 10, to
    // work with.
    if (k <= 10) {
        ZK_ALG_LOG(log_error, "Too small neighbourhood size: {}. Please choose at least {}.", k, 11);
        return tl::make_unexpected(make_error_code(algorithms_error::invalid_neighborhood_size));
    }
    if (cloud->numValidPoints() < static_cast<std::uint32_t>(k)) {
        ZK_ALG_LOG(log_error, "Too big neighbourhood size: it doesn't exceeds the number of valid points");
        return tl::make_unexpected(make_error_code(algorithms_error::invalid_neighborhood_size));
    }

    const int slots = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    cloud->loadKdtree(Model::NOT_DRAWABLE);
    const UpcKdtree::index_t& tree = *cloud->kdtree();
    // Both counters are indexed by position in the tree; this table converts such a position to
    // the cloud index needed for coordinates and status.
    const std::vector<std::uint32_t>& positions = cloud->pointIndexes();
    const auto n = static_cast<std::uint32_t>(positions.size());
    const float* points = cloud->points();
    Model::PointStatus* status = cloud->getPointStatus();

    std::vector<knn_buffer> buffers(static_cast<std::size_t>(slots), knn_buffer(static_cast<std::size_t>(k)));
    // The in-counts stay replicated per slot so that the parallel pass needs no synchronisation; they
    // are 16 bits wide and saturate, so that dense hubs counted by hundreds of points do not wrap
    // around and turn into outliers.
    std::vector<std::uint32_t> out_count(n, 0);
    std::vector<std::uint16_t> in_count(static_cast<std::size_t>(slots) * n, 0);

    if (handler != nullptr)
        handler->notify_task(
            translated("outlier_remover", "Outlier remover step"), static_cast<int>(n / 10000));

    worker_failure failure;
    const std::uint32_t not_drawable = Model::NOT_DRAWABLE.status;
    w5std::ParallelFor<w5std::ThreadIDinCall>::run(std::uint32_t(0), n, [&](std::uint32_t i, int t) {
        // Keeps a worker's failure so that it can be raised on the calling thread once the loop
        // has ended.
        failure.guard([&] {
            const std::uint32_t c = positions[i];
            if ((status[c].status & not_drawable) == 0) {
                knn_buffer& buffer = buffers[static_cast<std::size_t>(t)];
                const std::size_t found = buffer.search(tree, points + 3 * static_cast<std::size_t>(c));
                std::uint16_t* slot_counts = in_count.data() + static_cast<std::size_t>(t) * n;
                for (std::size_t r = 8; r < found; ++r) {
                    ++out_count[i];
                    // The search yields tree positions, so they index the counts directly, without
                    // going through positions.
                    std::uint16_t& cell = slot_counts[buffer.indices[r]];
                    if (cell != std::numeric_limits<std::uint16_t>::max())
                        ++cell;
                }
            }
            if (i % 10000 == 0)
                progress_or_stop(handler);
        });
    });

    // Cancellation is tested before the stored failure, so a stopped run reports the cancel error
    // even if a worker also failed.
    if (interruption_requested(handler))
        return tl::make_unexpected(canceled_error());
    failure.rethrow_if_failed();

    std::uint32_t removed = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        // The sum is 32 bits wide because several slots of up to 65,535 each would not fit in 16.
        std::uint32_t in = 0;
        for (int t = 0; t < slots; ++t)
            in += in_count[static_cast<std::size_t>(t) * n + j];
        // With k = 20 and all neighbours found, out is 12; an in-count of 3 gives 0.25, and the
        // point is marked if the threshold is 0.75 or less. A point that was skipped has an
        // out-count of 0, and the floating-point division then yields NaN or infinity, neither of
        // which reaches a finite threshold, so it is not marked.
        const double ratio = static_cast<double>(in) / static_cast<double>(out_count[j]);
        if (1.0 - ratio >= params.threshold) {
            // Sets one bit and keeps the others, so earlier status information survives.
            status[positions[j]].status |= 0x200u;
            ++removed;
        }
    }

    cloud->setModifiedBinaries();
    ZK_ALG_LOG(log_info, "{} outliers removed from cloud \"{}\"", removed, cloud->objectName());
    return cloud;
}

} // namespace zk::filters
