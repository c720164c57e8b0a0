/*
 * Links a job handler to its host thread in both directions: cancel requests travel from the
 * thread to the handler, and step counts travel back as progress. The thread pointer is used
 * without a null test and is kept, so the thread must outlive the job.
 */
#include "deprecated/hosted_job.hpp"

#include <W5Core/Thread.h>

namespace zk::deprecated::detail {

hosted_job::hosted_job(W5Thread* thread, const QString& progress_text)
    : m_thread(thread)
{
    using zk::job_system::job_handler;
    // A direct connection runs in the emitting thread, so the request gets through even while the
    // job keeps its own thread from processing events.
    QObject::connect(thread, &W5Thread::processCanceled, &m_handler, &job_handler::request_interruption,
        Qt::DirectConnection);
    // The text is captured by value because the lambda outlives the constructor's argument.
    QObject::connect(&m_handler, &job_handler::task_announced, thread,
        [thread, progress_text](const QString&, int steps) {
            thread->setProgressFinalValue(progress_text, unsigned(steps), 10);
        },
        Qt::DirectConnection);
    QObject::connect(&m_handler, &job_handler::task_progressed, thread,
        [thread](int steps) { thread->stepProgress(steps); }, Qt::DirectConnection);
    // A cancel that came before the connection.
    if (thread->isProcessCanceled())
        m_handler.request_interruption();
}

// Both are asked because an interruption can also be requested on the handler alone, through
// handler().
bool hosted_job::canceled() const
{
    return m_thread->isProcessCanceled() || m_handler.is_interruption_requested();
}

} // namespace zk::deprecated::detail
