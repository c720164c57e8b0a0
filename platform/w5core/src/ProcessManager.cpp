/*
 * Runs a list of jobs, each a thread of its own, from a manager thread that starts them one by one
 * or up to a maximum at once. The manager's run copies the job list, starts and awaits the jobs,
 * and advances the progress by one for each that ends. Cancelling sets the manager's own flag and
 * passes the request on to the jobs. A monitor forwards the manager's progress to the system
 * object and logs the start and end of each job.
 */
#include <W5Core/Exceptions.h>
#include <W5Core/ProcessManager.h>
#include <W5Core/ReasonSentence.h>

#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <memory>

IJob::IJob(QObject* parent)
    : W5Thread(parent)
{ }

IJob::~IJob() = default;

// An exception must not leave a thread's run function, so all are caught here. Cancellation ends
// the job silently; any other exception becomes one text, logged at two levels.
void IJob::run()
{
    QString text;
    try {
        process();
        return;
    } catch (const W5::ProcessCancelException&) {
        return;
    } catch (const std::exception& e) {
        text = W5::reasonSentence(objectName(), QString::fromUtf8(e.what()));
    } catch (const QString& s) {
        text = W5::reasonSentence(objectName(), s);
    } catch (...) {
        text = QCoreApplication::translate("ExceptionHandling", "%1: an unknown error has occurred.")
                   .arg(objectName());
    }
    W5_LOG(w5core_log::error, "{}", text);
    W5_LOG(w5core_log::user_error, "{}", text);
}

ProcessManager::ProcessManager(int maxThreads, QObject* parent)
    : W5Thread(parent)
    , m_maxThreads(maxThreads > 0 ? maxThreads : 1)
{ }

ProcessManager::~ProcessManager()
{
    // The jobs are the caller's, but a running manager must not outlive its own thread.
    if (isRunning()) {
        cancelProcess();
        wait();
    }
}

void ProcessManager::add(IJob* job)
{
    if (!job)
        return;
    std::lock_guard lock(m_mutex);
    m_jobs.append(QPointer<IJob>(job));
}

// Empties the list only; the jobs themselves are neither cancelled nor deleted.
void ProcessManager::clear()
{
    std::lock_guard lock(m_mutex);
    m_jobs.clear();
}

// Returns a copy, so callers can walk the list and call into the jobs without holding the mutex.
QList<QPointer<IJob>> ProcessManager::jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs;
}

void ProcessManager::setParallelProcessing(bool parallel)
{
    std::lock_guard lock(m_mutex);
    m_parallel = parallel;
}

bool ProcessManager::parallelProcessing() const
{
    std::lock_guard lock(m_mutex);
    return m_parallel;
}

void ProcessManager::cancelProcess()
{
    // The manager's flag is set first, so that it stops starting jobs before the individual ones
    // are told. A job not yet started does not count as finished and is told as well.
    W5Thread::cancelProcess();
    for (const QPointer<IJob>& job : jobs()) {
        if (job && !job->isFinished())
            job->cancelProcess();
    }
}

void ProcessManager::stopManager()
{
    cancelProcess();
}

void ProcessManager::run()
{
    // The list is fixed at this point: jobs added later wait for the next start. The plain
    // pointers are not cleared on deletion, so the jobs must stay alive until run returns.
    QList<IJob*> pending;
    for (const QPointer<IJob>& job : jobs()) {
        if (job)
            pending.append(job.data());
    }
    setProgressFinalValue(
        QCoreApplication::translate("ProcessManager", "Processing %1 jobs").arg(pending.size()),
        static_cast<unsigned>(pending.size()));
    if (parallelProcessing() && m_maxThreads > 1)
        runParallel(pending);
    else
        runSerial(pending);
    closeProgress();
}

// Cancellation is checked between jobs; the one already started is still waited for.
void ProcessManager::runSerial(const QList<IJob*>& jobs)
{
    for (IJob* job : jobs) {
        if (isProcessCanceled())
            return;
        job->start();
        job->wait();
        stepProgress();
    }
}

void ProcessManager::runParallel(const QList<IJob*>& jobs)
{
    // Each job's end releases one slot; the manager waits on the semaphore, not on a timer.
    QSemaphore finished;
    // Connected before any job starts, so no finish is missed. The lambdas refer to the local
    // semaphore, which is why they are disconnected before this function returns.
    std::vector<QMetaObject::Connection> connections;
    connections.reserve(static_cast<std::size_t>(jobs.size()));
    for (IJob* job : jobs)
        connections.push_back(connect(
            job, &QThread::finished, job, [&finished] { finished.release(); }, Qt::DirectConnection));

    int started = 0;
    int running = 0;
    // With 5 jobs and 2 slots, two start, and each finish lets the next one start. After a cancel
    // nothing new starts, and the loop goes on only until the running jobs have ended.
    while (started < jobs.size() || running > 0) {
        while (running < m_maxThreads && started < jobs.size() && !isProcessCanceled()) {
            jobs[started++]->start();
            ++running;
        }
        // Reached when a cancel leaves jobs unstarted; acquire would then wait for a release that
        // never comes.
        if (running == 0)
            break;
        finished.acquire();
        --running;
        stepProgress();
    }
    // Every started job has ended; make sure none still runs its last instructions after finished.
    for (int i = 0; i < started; ++i)
        jobs[i]->wait();
    for (const auto& connection : connections)
        disconnect(connection);
}

JobProgressMonitor::JobProgressMonitor(ProcessManager* manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
    if (!manager)
        return;
    W5::System* system = W5::System::instance();
    // started is emitted in the manager's new thread before its run begins. The direct connection
    // makes watchJobs finish there first, so the job connections exist before any job is started.
    connect(
        manager, &QThread::started, this, [this] { watchJobs(); }, Qt::DirectConnection);
    // These progress connections have the system object as context, so they last as long as it and
    // the manager, not just as long as the monitor. The final value is 100 because updates arrive
    // as percentages.
    connect(
        manager, &W5Thread::startProcess, system,
        [system](const QString& text) { system->setProgressFinalValue(text, 100); }, Qt::DirectConnection);
    connect(
        manager, &W5Thread::updateProgress, system,
        [system](int percent) { system->setProgressValue(static_cast<unsigned>(percent)); },
        Qt::DirectConnection);
    connect(
        manager, &W5Thread::processFinish, system, [system] { system->closeProgress(); },
        Qt::DirectConnection);
}

JobProgressMonitor::~JobProgressMonitor() = default;

void JobProgressMonitor::watchJobs()
{
    if (!m_manager)
        return;
    const QList<QPointer<IJob>> jobs = m_manager->jobs();
    for (int i = 0; i < jobs.size(); ++i) {
        const QPointer<IJob>& job = jobs[i];
        if (!job)
            continue;
        IJob* watched = job.data();
        // A job without a name is called by its place in the list.
        const QString name = watched->objectName().trimmed();
        // The text is captured by value, so logging does not read the job's name from another
        // thread. An unnamed second job of five is called "2 of 5".
        const std::string said = name.isEmpty() ? QStringLiteral("%1 of %2").arg(i + 1).arg(jobs.size()).toStdString()
                                                : name.toStdString();
        // One pair of connections per job, however often the manager is started.
        disconnect(watched, &QThread::started, this, nullptr);
        disconnect(watched, &QThread::finished, this, nullptr);
        connect(
            watched, &QThread::started, this,
            [said] { W5_LOG(w5core_log::info, "Job {} started", said); },
            Qt::DirectConnection);
        connect(
            watched, &QThread::finished, this,
            [said] { W5_LOG(w5core_log::info, "Job {} finished", said); },
            Qt::DirectConnection);
    }
}
