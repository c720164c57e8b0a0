#pragma once
#include <W5Core/Thread.h>
#include <W5Core/w5core_export.h>

#include <QList>
#include <QPointer>

#include <mutex>

// A unit of work run on its own thread. A cancellation ends it silently; any other exception is logged.
class W5CORE_EXPORT IJob : public W5Thread
{
    Q_OBJECT

public:
    explicit IJob(QObject* parent = nullptr);
    ~IJob() override;

    void run() final;
    virtual void process() = 0;
};

// Runs its jobs (not owned) on its own thread when started: one after the other, or up to
// maxThreads() at once in parallel mode. Canceling the manager cancels every unfinished job.
class W5CORE_EXPORT ProcessManager : public W5Thread
{
    Q_OBJECT

public:
    explicit ProcessManager(int maxThreads = QThread::idealThreadCount(), QObject* parent = nullptr);
    ~ProcessManager() override;

    void add(IJob* job);
    void clear();
    QList<QPointer<IJob>> jobs() const;
    int maxThreads() const { return m_maxThreads; }
    void setParallelProcessing(bool parallel);
    bool parallelProcessing() const;

    void cancelProcess() override;

public Q_SLOTS:
    void stopManager();

protected:
    void run() override;

private:
    void runSerial(const QList<IJob*>& jobs);
    void runParallel(const QList<IJob*>& jobs);

    const int m_maxThreads;
    mutable std::mutex m_mutex;
    QList<QPointer<IJob>> m_jobs;
    bool m_parallel = false;
};

// Logs the start and end of a manager's jobs and relays its progress to W5::System, so the main
// window's status bar shows the run.
class W5CORE_EXPORT JobProgressMonitor : public QObject
{
    Q_OBJECT

public:
    explicit JobProgressMonitor(ProcessManager* manager, QObject* parent = nullptr);
    ~JobProgressMonitor() override;

private:
    void watchJobs();

    QPointer<ProcessManager> m_manager;
};
