#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <W5Core/JobHandler.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace zk::gui {
class job_dialog;
}

namespace zk::job_system {

struct job_unit_t
{
    std::function<void(job_handler*)> work;
    QString title;
    int task_count = 0;
};

// Runs the units of one queue after the other on its own worker thread.
class W5MAINWINDOW_EXPORT job_manager : public QObject
{
    Q_OBJECT
public:
    explicit job_manager(QObject* parent = nullptr);
    ~job_manager() override;

    // A stop was requested while the last queue ran; kept until the next queue or clear_results.
    bool queue_was_stopped() const { return m_stopped.load(); }
    void clear_results();
    bool is_running() const { return m_running.load(); }
    // Interrupts the running unit and starts no further one.
    void request_stop();

Q_SIGNALS:
    void queue_finished();

private:
    friend class job_runner;
    // GUI thread: runs body on the worker thread; the manager is busy until finish() is called.
    void start(std::vector<std::unique_ptr<job_handler>> handlers, std::function<void()> body);
    void finish();
    bool stop_requested() const { return m_stopRequested.load(); }
    void set_current(int index) { m_current.store(index); }
    job_handler* handler(std::size_t index) const { return m_handlers[index].get(); }

    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
    std::vector<std::unique_ptr<job_handler>> m_handlers;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stopRequested { false };
    std::atomic<bool> m_stopped { false };
    std::atomic<int> m_current { -1 };
};

// Continuations of one queue, run on the GUI thread once the queue has ended.
class W5MAINWINDOW_EXPORT job_future
{
public:
    void then(std::function<void()> continuation);
    // From a successful run until the last continuation has returned.
    bool is_active() const { return m_started && (!m_done || m_outstanding > 0); }

private:
    friend class job_runner;
    void run_one(const std::function<void()>& continuation);
    void complete();

    QObject* m_context = nullptr;
    bool m_started = false;
    bool m_done = false;
    int m_outstanding = 0;
    std::vector<std::function<void()>> m_pending;
};

class W5MAINWINDOW_EXPORT job_runner : public QObject
{
    Q_OBJECT
public:
    enum code : unsigned { ok = 0, no_dialog = 2, manager_busy = 3, invalid_unit = 5 };

    explicit job_runner(const QString& title, QObject* parent = nullptr);
    ~job_runner() override;

    static QString code_to_string(unsigned code);
    // GUI thread: sets the dialog up, shows it and starts the units; returns at once.
    code run(QPointer<zk::gui::job_dialog> dialog, job_manager& manager, std::vector<job_unit_t> units);
    job_future& future() { return m_future; }
    QString title() const { return m_title; }

Q_SIGNALS:
    void job_started(const QString& description, int tasks);
    void queue_ended();

private:
    QString m_title;
    job_future m_future;
};

} // namespace zk::job_system
