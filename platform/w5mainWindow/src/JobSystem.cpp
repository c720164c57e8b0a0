/*
 * Runs a list of jobs one after another on a worker thread and reports to a dialog.
 * job_runner::run() checks its input, wires the dialog and passes a loop over the units to
 * job_manager::start(), which queues it on the worker. When the loop ends, a call queued back to
 * the runner marks the manager idle and then lets job_future run its continuations. The running
 * flag therefore falls only if the runner's thread processes events.
 */
#include <W5MainWindow/JobSystem.h>

#include "MainWindowLog.h"

#include <W5Core/Exceptions.h>

#include <job_dialog.h>

#include <QCoreApplication>
#include <QThread>

#include <new>

namespace zk::job_system {

job_manager::job_manager(QObject* parent)
    : QObject(parent)
    , m_thread(new QThread(this))
    , m_worker(new QObject())
{
    m_thread->setObjectName(QStringLiteral("job_manager"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

// quit() takes effect only once the running body returns, hence the stop request first. wait() is
// needed because a QThread must not be destroyed while it runs.
job_manager::~job_manager()
{
    request_stop();
    m_thread->quit();
    m_thread->wait();
}

void job_manager::clear_results()
{
    // The worker uses the handlers during a run, so they are dropped only when idle.
    if (is_running())
        return;
    m_stopped = false;
    m_stopRequested = false;
    m_handlers.clear();
}

// Works on two levels: the flag keeps the next unit from starting, and the interruption reaches
// the unit now at work. An index of -1 means that no unit is current.
void job_manager::request_stop()
{
    if (!is_running())
        return;
    m_stopRequested = true;
    m_stopped = true;
    const int current = m_current.load();
    if (current >= 0 && current < static_cast<int>(m_handlers.size()))
        m_handlers[static_cast<std::size_t>(current)]->request_interruption();
}

void job_manager::start(std::vector<std::unique_ptr<job_handler>> handlers, std::function<void()> body)
{
    // All state is set before the body is queued, since the worker may start on it at once.
    m_running = true;
    m_stopped = false;
    m_stopRequested = false;
    m_current = -1;
    m_handlers = std::move(handlers);
    QMetaObject::invokeMethod(m_worker, std::move(body), Qt::QueuedConnection);
}

void job_manager::finish()
{
    m_current = -1;
    // Cleared before the signal, so receivers already find the manager idle.
    m_running = false;
    Q_EMIT queue_finished();
}

void job_future::run_one(const std::function<void()>& continuation)
{
    ++m_outstanding;
    // The guard lowers the count even when the continuation throws.
    struct done_guard
    {
        int& count;
        ~done_guard() { --count; }
    } guard { m_outstanding };
    continuation();
}

void job_future::then(std::function<void()> continuation)
{
    if (!m_done) {
        m_pending.push_back(std::move(continuation));
        return;
    }
    // Already ended: queued, so the caller returns first, as it would for a running queue.
    ++m_outstanding;
    QMetaObject::invokeMethod(
        m_context,
        [this, c = std::move(continuation)] {
            --m_outstanding;
            run_one(c);
        },
        Qt::QueuedConnection);
}

void job_future::complete()
{
    m_done = true;
    // Continuations chained while earlier ones run (a nested event loop) still run in order.
    ++m_outstanding;
    while (!m_pending.empty()) {
        std::function<void()> next = std::move(m_pending.front());
        // Removed before it runs, so a nested call cannot run it a second time.
        m_pending.erase(m_pending.begin());
        run_one(next);
    }
    --m_outstanding;
}

job_runner::job_runner(const QString& title, QObject* parent)
    : QObject(parent)
    , m_title(title)
{
    m_future.m_context = this;
}

job_runner::~job_runner() = default;

QString job_runner::code_to_string(unsigned code)
{
    switch (code) {
    case ok:
        return QCoreApplication::translate("job_runner", "Job queue started");
    case no_dialog:
        return QCoreApplication::translate("job_runner", "No job dialog");
    case manager_busy:
        return QCoreApplication::translate("job_runner", "The job manager is busy");
    case 4:
        return QCoreApplication::translate("job_runner", "Another job queue is active");
    case invalid_unit:
        return QCoreApplication::translate("job_runner", "A job has no work");
    default:
        return QCoreApplication::translate("job_runner", "Unknown job runner code %1").arg(code);
    }
}

// The refusals come before anything is changed, so a rejected call leaves the dialog and the
// manager untouched.
job_runner::code job_runner::run(
    QPointer<zk::gui::job_dialog> dialog, job_manager& manager, std::vector<job_unit_t> units)
{
    if (!dialog)
        return no_dialog;
    if (manager.is_running())
        return manager_busy;
    for (const job_unit_t& unit : units)
        if (!unit.work)
            return invalid_unit;

    dialog->setup(m_title, static_cast<int>(units.size()));
    dialog->show();
    // Every later call reaches the dialog through these queued connections, made here on the GUI
    // thread, so they arrive in the order they were sent from the worker and die with the dialog.
    connect(dialog, &zk::gui::job_dialog::cancel_clicked, &manager, &job_manager::request_stop);
    connect(
        this, &job_runner::job_started, dialog, &zk::gui::job_dialog::new_job_started, Qt::QueuedConnection);
    connect(this, &job_runner::queue_ended, dialog, &zk::gui::job_dialog::finished, Qt::QueuedConnection);
    std::vector<std::unique_ptr<job_handler>> handlers;
    handlers.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto h = std::make_unique<job_handler>();
        connect(h.get(), &job_handler::task_announced, dialog, &zk::gui::job_dialog::setup_task,
            Qt::QueuedConnection);
        connect(h.get(), &job_handler::task_progressed, dialog, &zk::gui::job_dialog::increment_task_progress,
            Qt::QueuedConnection);
        handlers.push_back(std::move(h));
    }

    m_future.m_started = true;
    m_future.m_done = false;
    job_manager* mgr = &manager;
    manager.start(std::move(handlers), [this, mgr, units = std::move(units)] {
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (mgr->stop_requested())
                break;
            const job_unit_t& unit = units[i];
            mgr->set_current(static_cast<int>(i));
            Q_EMIT job_started(unit.title, unit.task_count);
            // Each unit has its own try block: a failure is logged and the next unit still runs. A
            // cancelled unit is not reported as an error.
            try {
                unit.work(mgr->handler(i));
            } catch (const W5::ProcessCancelException&) {
            } catch (const std::bad_alloc&) {
                const QString text = tr("Job \"%1\" failed: %2.").arg(unit.title, tr("out of memory"));
                MW_LOG(error, "{}", text);
                MW_LOG(user_error, "{}", text);
            } catch (const std::exception& e) {
                const QString text
                    = tr("Job \"%1\" failed: %2.").arg(unit.title, QString::fromUtf8(e.what()));
                MW_LOG(error, "{}", text);
                MW_LOG(user_error, "{}", text);
            } catch (...) {
                const QString text = tr("Job \"%1\" failed: %2.").arg(unit.title, tr("unknown error"));
                MW_LOG(error, "{}", text);
                MW_LOG(user_error, "{}", text);
            }
        }
        Q_EMIT queue_ended();
        // Posted after queue_ended, so the dialog has finished before any continuation runs.
        QMetaObject::invokeMethod(
            this,
            [this, mgr] {
                // finish() goes first, so a continuation does not meet a manager that still
                // reports busy.
                mgr->finish();
                m_future.complete();
            },
            Qt::QueuedConnection);
    });
    return ok;
}

} // namespace zk::job_system
