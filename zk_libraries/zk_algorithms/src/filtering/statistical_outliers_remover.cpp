/*
 * Marks the points of a cloud that lie unusually far from their neighbours, in two parallel passes
 * over the same batches of the tree's leaf order. The first pass computes a mean neighbour
 * distance per position, and sor_threshold turns the joined values into one limit. The second pass
 * compares each value with that limit and changes the status of the points above it. The passes
 * cannot overlap, because the limit depends on the complete set of values. Worker exceptions are
 * recorded in a shared sor_first_exception and rethrown on the calling thread after each pass,
 * before its results are used.
 */
#include <zk_algorithms/filtering/statistical_outliers_remover.hpp>

#include "algorithms_log.hpp"
#include "filtering/sor_statistics.hpp"
#include "job_support.hpp"
#include "spatial/leaf_batch_knn.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/split_into_ranges.hpp>

#include <W5Core/JobHandler.h>
#include <W5Core/PointCloud.h>

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

namespace zk::filters {

using detail::sor_first_exception;

using namespace zk::algorithms::detail;

namespace {

using batch = std::pair<std::uint64_t, std::uint64_t>;

// Shared by the workers through a plain pointer and owning nothing: what it points to lives in
// process, which blocks until the workers are done.
struct sor_context
{
    // The searches, a leaf at a time; position j of the work holds the point search->cloud_index(j)
    // of the tree's leaf order.
    const leaf_batch_knn* search;
    Model::PointStatus* status;
    std::size_t k;
    zk::job_system::job_handler* handler;
    sor_first_exception* failure;
};

// Mean distance to the k nearest tree points (the point itself included, at distance 0), for every
// tree point of status 0 at the batch's positions of the leaf order; 0 for the others.
struct sor_mean_distances
{
    using result_type = std::vector<float>;

    const sor_context* ctx;

    std::vector<float> operator()(const batch& range) const
    {
        // Once a batch has failed, the batches that start later return an empty part at once. The
        // joined vector is then too short to index by position, which is why process rethrows
        // before reading it.
        if (ctx->failure->failed())
            return {};
        try {
            std::vector<float> values(range.second - range.first, 0.0f);
            const leaf_batch_knn& search = *ctx->search;
            leaf_batch_knn::scratch scratch(ctx->k);
            // Positions past the tree's points stand for points outside the tree (invalid): value 0.
            const std::uint64_t last = std::min<std::uint64_t>(range.second, search.size());
            const Model::PointStatus* status = ctx->status;
            search.search(range.first, last, scratch, [&](std::uint32_t c) { return status[c].status == 0; },
                [&](std::size_t j, std::uint32_t, std::size_t found) {
                    // With fewer tree points than k the mean is over the neighbours actually found,
                    // so stale distances of an earlier search never enter it.
                    if (found == 0)
                        return;
                    // The search returns squared distances, so each root is taken before
                    // averaging. Squared distances 0, 4 and 16 give 0 + 2 + 4 = 6, and 6 / 3 = 2
                    // is stored.
                    const float* sq_dists = scratch.sq_dists();
                    float sum = 0.0f;
                    for (std::size_t r = 0; r < found; ++r)
                        sum += std::sqrt(sq_dists[r]);
                    // j counts from the start of the leaf order while values starts at the batch,
                    // hence the subtraction: position 1030 of a batch starting at 1000 goes to
                    // element 30.
                    values[j - range.first] = sum / static_cast<float>(found);
                });
            progress_or_stop(ctx->handler);
            return values;
        } catch (...) {
            ctx->failure->record(std::current_exception());
            return {};
        }
    }
};

struct sor_append
{
    // Joins the parts end to end. The result can be indexed by leaf position only if the parts
    // arrive in batch order and each holds one value per position, including the zeros.
    void operator()(std::vector<float>& all, const std::vector<float>& part) const
    {
        all.insert(all.end(), part.begin(), part.end());
    }
};

} // namespace

filter_result statistical_outliers_remover::process(
    const parameters& params, zk::job_system::job_handler* handler) const
{
    UnstructuredPointCloud* cloud = params.cloud;
    if (cloud == nullptr || params.batch_size == 0)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    const std::uint32_t count = cloud->getNumPoints();
    if (count == 0)
        return tl::make_unexpected(make_error_code(algorithms_error::not_enough_points));
    if (params.neighbourhood_size < 1)
        return tl::make_unexpected(make_error_code(algorithms_error::invalid_neighborhood_size));

    try {
        cloud->load();
        if (cloud->points() == nullptr || cloud->getPointStatus() == nullptr)
            return tl::make_unexpected(make_error_code(algorithms_error::failed_to_load_scan));
        cloud->recomputeKdtree(Model::INVALID);
        sor_first_exception failure;
        const auto k = static_cast<std::size_t>(params.neighbourhood_size);
        const leaf_batch_knn search(*cloud->kdtree(), cloud->pointIndexes(), cloud->points(), k);
        const sor_context ctx { &search, cloud->getPointStatus(), k, handler, &failure };
        // Read before any status changes, so that the difference from valid_after gives the number
        // of points filtered by this call.
        const std::uint32_t valid_before = cloud->numValidPoints();

        std::vector<batch> batches = zk::split_into_ranges(count, params.batch_size);
        // Each batch calls progress_or_stop once in either pass, so 10 batches announce 20 steps.
        if (handler != nullptr)
            handler->notify_task(translated("statistical_outliers_remover", "Statistical outliers remover"),
                static_cast<int>(2 * batches.size()));

        // OrderedReduce is required: with an unordered reduction values[j] would belong to some
        // other position than j.
        const std::vector<float> values = QtConcurrent::blockingMappedReduced<std::vector<float>>(
            batches, sor_mean_distances { &ctx }, sor_append {}, QtConcurrent::OrderedReduce);
        failure.rethrow_if_failed();

        const float threshold = detail::sor_threshold(values, params.std_dev_multiplier);

        Model::PointStatus* status = ctx.status;
        const auto mark = [&](const batch& range) {
            if (failure.failed())
                return;
            try {
                // Batches cover the whole point count, but the tree may hold fewer points. The
                // second test ends the loop before cloud_index is asked for a position that does
                // not exist.
                for (std::uint64_t j = range.first; j < range.second && j < search.size(); ++j) {
                    const std::uint32_t c = search.cloud_index(j);
                    // Points that already carry a status are left alone, and a mean exactly equal
                    // to the threshold keeps its point.
                    if (status[c].status == 0 && values[j] > threshold)
                        status[c].status = 0x200u;
                }
                progress_or_stop(handler);
            } catch (...) {
                failure.record(std::current_exception());
            }
        };
        QtConcurrent::blockingMap(batches, mark);
        failure.rethrow_if_failed();

        cloud->computeBoundingBox();
        cloud->setModifiedBinaries();
        const std::uint32_t valid_after = cloud->recompute_num_valid_points();
        ZK_ALG_LOG(log_user_info, "Points Filtered: {}",
            static_cast<std::int64_t>(valid_before) - static_cast<std::int64_t>(valid_after));
        return cloud;
    } catch (const stop_requested& e) {
        // The user's stop: no error.
        ZK_ALG_LOG(log_debug, "{}", e.what());
        return tl::make_unexpected(canceled_error());
    } catch (const std::runtime_error& e) {
        ZK_ALG_LOG(log_error, "Runtime error: {}", e.what());
        // A runtime error that surfaces while an interruption is pending is reported as a
        // cancellation and not as a failure.
        return tl::make_unexpected(interruption_requested(handler) ? canceled_error() : failure_error());
    } catch (const std::exception& e) {
        ZK_ALG_LOG(log_error, "Error: {}", e.what());
        return tl::make_unexpected(failure_error());
    } catch (...) {
        ZK_ALG_LOG(log_error, "Unknown error.");
        return tl::make_unexpected(failure_error());
    }
}

} // namespace zk::filters
