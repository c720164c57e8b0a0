/*
 * Carries the helpers that parallel grid runs share: a failure flag that stays raised, a stop test
 * that joins it with the thread's cancellation, a progress handler with its own deleter, and a
 * loop over worker numbers.
 */
#include <zk_algorithms/grid_algorithm/convolution.hpp>

#include "algorithms_log.hpp"
#include "arena_workers.hpp"

#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>

#include <tbb/parallel_for.h>

namespace zk::algorithms::grid_algorithm {

using namespace zk::algorithms::detail;

bool run_control::canceled() const
{
    // With no thread attached a run cannot be canceled; only a reported failure stops it.
    return m_thread != nullptr && m_thread->isProcessCanceled();
}

bool run_control::should_stop() const
{
    return failed() || canceled();
}

void run_control::report(const std::exception& error)
{
    ZK_ALG_LOG_USER(log_warning, "{}", error.what());
    m_failed.store(true, std::memory_order_release);
}

void run_control::report_unknown()
{
    ZK_ALG_LOG_USER(log_warning, "{}",
        translated("grid_algorithm",
            "An unknown error has happened while preprocessing a structured point cloud.")
            .toStdString());
    m_failed.store(true, std::memory_order_release);
}

std::unique_ptr<ProgressHandler, void (*)(ProgressHandler*)> make_progress(
    const QString& text, unsigned total, W5Thread* thread)
{
    return { new ProgressHandler(text, total, 10, thread), [](ProgressHandler* p) { delete p; } };
}

void step_progress(ProgressHandler* progress)
{
    progress->increment(1);
}

int arena_workers()
{
    return arena_worker_count();
}

// Calls `work` once for each k from 0 to n - 1 and returns when all calls have ended; n of 0 runs
// nothing.
void run_workers(int n, const std::function<void(int)>& work)
{
    // One task per worker: each runs a long interleaved share, so none is split further.
    tbb::parallel_for(0, n, [&work](int k) { work(k); }, tbb::simple_partitioner());
}

} // namespace zk::algorithms::grid_algorithm
