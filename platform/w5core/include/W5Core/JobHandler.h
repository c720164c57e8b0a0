#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>
#include <QString>

#include <atomic>

namespace zk::job_system {

// The channel between one job of the job queue and its runner. Every member may be called
// concurrently from any thread; signals are emitted on the calling thread (connect them queued).
class W5CORE_EXPORT job_handler : public QObject
{
    Q_OBJECT

public:
    explicit job_handler(QObject* parent = nullptr);
    ~job_handler() override;

    // Announces a task of steps steps (0: no count).
    void notify_task(const QString& title, int steps);
    // Steps done since the last call.
    void notify_task_progress(int steps);

    bool is_interruption_requested() const { return m_interrupt.load(std::memory_order_acquire); }
    void request_interruption();

Q_SIGNALS:
    void task_announced(const QString& title, int steps);
    void task_progressed(int steps);
    void interruption_requested();

private:
    std::atomic<bool> m_interrupt { false };
};

} // namespace zk::job_system
