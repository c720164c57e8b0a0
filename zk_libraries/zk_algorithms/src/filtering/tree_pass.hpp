#pragma once
// The parallel pass shared by the job-style filters that search the neighbours of every drawable
// point: the cloud's tree over one status mask, one neighbour buffer per worker slot, progress and
// the stop test every `interval` positions, and the capture of worker failures.
#include "job_support.hpp"
#include "spatial/knn_search.hpp"
#include "worker_slots.hpp"

#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <QThreadPool>

#include <algorithm>

namespace zk::algorithms::detail {

struct tree_pass
{
    tree_pass(UnstructuredPointCloud& cloud, Model::PointStatus mask, std::size_t k)
        : tree((cloud.loadKdtree(mask), *cloud.kdtree()))
        , positions(cloud.pointIndexes())
        , size(static_cast<std::uint32_t>(positions.size()))
        , points(cloud.points())
        , status(cloud.getPointStatus())
        , slots(worker_slot_count())
        , buffers(static_cast<std::size_t>(slots), knn_buffer(k))
    { }

    // kernel(position, cloud index, slot, neighbours, how many found) for every position whose point
    // shares no bit with `skip`, on the workers of the parallel loop.
    template<class Kernel>
    void run(std::uint32_t skip, std::uint32_t interval, zk::job_system::job_handler* handler,
        worker_failure& failure, Kernel&& kernel)
    {
        // Over exactly the slots the buffers were made for.
        for_each_in_slots(std::uint32_t(0), size, slots, [&](std::uint32_t i, int t) {
            failure.guard([&] {
                const std::uint32_t c = positions[i];
                if ((status[c].status & skip) == 0) {
                    knn_buffer& buffer = buffers[static_cast<std::size_t>(t)];
                    kernel(i, c, t, buffer, buffer.search(tree, points + 3 * static_cast<std::size_t>(c)));
                }
                if (i % interval == 0)
                    progress_or_stop(handler);
            });
        });
    }

    const UpcKdtree::index_t& tree;
    UpcTreePositions positions;
    std::uint32_t size;
    const float* points;
    Model::PointStatus* status;
    int slots;
    std::vector<knn_buffer> buffers;
};

} // namespace zk::algorithms::detail
