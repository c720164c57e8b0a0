#pragma once
// A job handler driven by the W5Thread that hosts a legacy filter: the thread's cancel request
// interrupts the job, and the job's progress shows on the thread under the filter's own text.
#include <W5Core/JobHandler.h>

#include <QString>

class W5Thread;

namespace zk::deprecated::detail {

class hosted_job
{
public:
    hosted_job(W5Thread* thread, const QString& progress_text);

    zk::job_system::job_handler* handler() { return &m_handler; }
    bool canceled() const;

private:
    W5Thread* m_thread;
    zk::job_system::job_handler m_handler;
};

} // namespace zk::deprecated::detail
