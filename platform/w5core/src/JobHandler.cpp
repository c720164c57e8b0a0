/*
 * Relays task progress as Qt signals and holds an atomic interruption flag; the exchange ensures
 * that repeated requests while it is set emit no further signal.
 */
#include <W5Core/JobHandler.h>

namespace zk::job_system {

job_handler::job_handler(QObject* parent)
    : QObject(parent)
{ }

job_handler::~job_handler() = default;

void job_handler::notify_task(const QString& title, int steps)
{
    Q_EMIT task_announced(title, steps);
}

void job_handler::notify_task_progress(int steps)
{
    Q_EMIT task_progressed(steps);
}

void job_handler::request_interruption()
{
    if (!m_interrupt.exchange(true, std::memory_order_acq_rel))
        Q_EMIT interruption_requested();
}

} // namespace zk::job_system
