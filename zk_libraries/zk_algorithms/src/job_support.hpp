#pragma once
// What the job-style filters share: progress and stop checks through the job handler, the codes they
// return for a stop and for other failures, and the capture of worker failures.
#include <W5Core/Exceptions.h>
#include <W5Core/JobHandler.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace zk::algorithms::detail {

// Ends a kernel when its job was asked to stop. Its text is what the parallel loops log, at debug
// level: the stop is the user's.
using stop_requested = W5::StopRequested;

inline bool interruption_requested(const zk::job_system::job_handler* handler)
{
    return handler != nullptr && handler->is_interruption_requested();
}

// One progress step, then the stop test.
inline void progress_or_stop(zk::job_system::job_handler* handler)
{
    if (handler == nullptr)
        return;
    handler->notify_task_progress(1);
    if (handler->is_interruption_requested())
        throw stop_requested();
}

// The utilities error "processing canceled".
std::error_code canceled_error();
// The utilities error returned for any other failure of a job-style filter.
std::error_code failure_error();

// The parallel loops log a worker's exception and end that worker silently, so a caller that only
// looked at the stop flag would return partial results as a success. Kernels run through `guard`,
// which remembers the first failure other than a stop or a cancel; the caller rethrows it after the
// join, on its own thread.
class worker_failure
{
public:
    template<class F> void guard(F&& f)
    {
        try {
            f();
        } catch (const stop_requested&) {
            throw;
        } catch (const W5::ProcessCancelException&) {
            throw;
        } catch (...) {
            record(std::current_exception());
            throw;
        }
    }

    bool failed() const { return m_failed.load(std::memory_order_acquire); }

    void rethrow_if_failed() const
    {
        if (failed()) {
            const std::lock_guard lock(m_mutex);
            std::rethrow_exception(m_first);
        }
    }

private:
    void record(std::exception_ptr e)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_first)
            m_first = std::move(e);
        m_failed.store(true, std::memory_order_release);
    }

    mutable std::mutex m_mutex;
    std::exception_ptr m_first;
    std::atomic<bool> m_failed { false };
};

} // namespace zk::algorithms::detail
