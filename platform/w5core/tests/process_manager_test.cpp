/*
 * Runs small callback jobs through the process manager and checks how many run at once, in which
 * order, how a stop reaches them and what gets logged. The test threads meet inside the callbacks,
 * through a probe or a promise, so overlap is forced rather than left to timing. The manager
 * receives raw pointers while the tests own the jobs. Each manager run creates its signal spy
 * before start(), because a spy records only signals sent after its construction, and results are
 * read after the manager's thread has finished. Waits are bounded at 20 seconds, so a stuck run
 * fails instead of hanging.
 */
#include <W5Core/Exceptions.h>
#include <W5Core/ProcessManager.h>
#include <W5Core/ProgressHandler.h>

#include "log_capture.h"
#include "qt_printers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// Turns a callback into a job. The callback receives the job itself, so it can read its name or
// hand it to a progress handler, and whatever it throws leaves process() unchanged.
class function_job : public IJob
{
public:
    function_job(const QString& name, std::function<void(IJob&)> work)
        : m_work(std::move(work))
    {
        setObjectName(name);
    }
    void process() override { m_work(*this); }

private:
    std::function<void(IJob&)> m_work;
};

// Counts jobs running at once; each job waits until width jobs run together (or all are done).
struct concurrency_probe
{
    // Guards the fields below while jobs are running.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int maxRunning = 0;
    int finished = 0;
    std::vector<QString> order;

    // Running plus finished equals the number of jobs that have entered. With width 4 and 6 jobs,
    // the last entry brings the sum to 6 and releases whoever still waits, though fewer than four
    // may be running. A waiter that wakes after running has already dropped simply waits for a
    // later entry.
    void enter(const QString& name, int width, int total)
    {
        std::unique_lock lock(mutex);
        order.push_back(name);
        // The peak is taken on entry under the lock, so it holds even if a job leaves at once.
        maxRunning = std::max(maxRunning, ++running);
        changed.notify_all();
        // The last wave may be narrower than width.
        changed.wait_for(
            lock, std::chrono::seconds(20), [&] { return running >= width || finished + running >= total; });
        // The wait returns with the lock held again, so both counters change together and their
        // sum never dips.
        --running;
        ++finished;
        changed.notify_all();
    }
};

// Each job keeps its own copy of the callback and its index. The caller must keep the returned
// pointers alive while a manager runs the jobs.
std::vector<std::unique_ptr<function_job>> make_jobs(int count, std::function<void(IJob&, int)> work)
{
    std::vector<std::unique_ptr<function_job>> jobs;
    for (int i = 0; i < count; ++i)
        jobs.push_back(std::make_unique<function_job>(
            QStringLiteral("job%1").arg(i), [work, i](IJob& job) { work(job, i); }));
    return jobs;
}

} // namespace

TEST(process_manager, serial_mode_runs_jobs_one_after_the_other)
{
    concurrency_probe probe;
    auto jobs = make_jobs(5, [&](IJob& job, int) { probe.enter(job.objectName(), 1, 5); });
    // Four threads are allowed, but without setParallelProcessing(true) the jobs still run singly.
    // The manager is declared after the jobs and so is destroyed before them.
    ProcessManager manager(4);
    for (auto& job : jobs)
        manager.add(job.get());
    QSignalSpy finished(&manager, &QThread::finished);
    manager.start();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(probe.maxRunning, 1);
    EXPECT_EQ(probe.order,
        (std::vector<QString> { QStringLiteral("job0"), QStringLiteral("job1"), QStringLiteral("job2"),
            QStringLiteral("job3"), QStringLiteral("job4") }));
    EXPECT_EQ(manager.progressFinalValue(), 5u);
    EXPECT_EQ(manager.progressValue(), 5u);
    EXPECT_EQ(manager.progressText(), QStringLiteral("Processing 5 jobs"));
}

TEST(process_manager, parallel_mode_keeps_up_to_max_threads_running)
{
    struct width_case
    {
        int maxThreads;
        int jobs;
    };
    // Full groups, a remainder, and fewer jobs than threads: the expected peaks are 3, 4 and 2.
    for (const width_case c : { width_case { 3, 9 }, width_case { 4, 6 }, width_case { 8, 2 } }) {
        concurrency_probe probe;
        auto jobs
            = make_jobs(c.jobs, [&](IJob& job, int) { probe.enter(job.objectName(), c.maxThreads, c.jobs); });
        ProcessManager manager(c.maxThreads);
        manager.setParallelProcessing(true);
        EXPECT_TRUE(manager.parallelProcessing());
        for (auto& job : jobs)
            manager.add(job.get());
        QSignalSpy finished(&manager, &QThread::finished);
        manager.start();
        ASSERT_TRUE(finished.wait(20000));
        EXPECT_EQ(probe.maxRunning, std::min(c.maxThreads, c.jobs)) << c.maxThreads << " threads";
        EXPECT_EQ(probe.finished, c.jobs);
        EXPECT_EQ(manager.progressValue(), static_cast<unsigned>(c.jobs));
    }
    // A limit below one is raised to one.
    EXPECT_EQ(ProcessManager(0).maxThreads(), 1);
    EXPECT_EQ(ProcessManager(-3).maxThreads(), 1);
}

TEST(process_manager, stopping_cancels_running_jobs_and_starts_no_more)
{
    for (const bool parallel : { false, true }) {
        ProcessManager manager(2);
        manager.setParallelProcessing(parallel);
        // Atomic because two job threads may update it at the same time in parallel mode.
        std::atomic<int> started { 0 };
        std::atomic<bool> canceledMidway { false };
        std::promise<void> stopped;
        auto stoppedFuture = stopped.get_future().share();
        auto jobs = make_jobs(6, [&](IJob& job, int i) {
            started.fetch_add(1);
            // In parallel mode the first job is still running when the second stops the manager.
            if (i == 0 && parallel)
                stoppedFuture.wait_for(std::chrono::seconds(20));
            if (i != 1)
                return;
            // The stop comes before the promise is fulfilled; the other way round, the first job
            // could end before the cancellation reached it.
            manager.stopManager();
            stopped.set_value();
            // step() throws once the job is canceled, so the long loop is left early.
            ProgressHandler progress(job.objectName(), 1'000'000, 1, &job);
            try {
                for (unsigned s = 0; s < 1'000'000; ++s)
                    progress.step();
            } catch (const W5::ProcessCancelException&) {
                canceledMidway = true;
                // Thrown on so that the job itself ends as canceled; the flag above only records
                // that the loop was interrupted.
                throw;
            }
        });
        for (auto& job : jobs)
            manager.add(job.get());
        QSignalSpy finished(&manager, &QThread::finished);
        manager.start();
        ASSERT_TRUE(finished.wait(20000));
        const char* mode = parallel ? "parallel" : "serial";
        EXPECT_TRUE(manager.isProcessCanceled()) << mode;
        EXPECT_TRUE(canceledMidway) << mode;
        // Jobs 0 and 1 start in either mode: one after the other in serial mode, side by side on
        // the two threads in parallel mode.
        EXPECT_EQ(started, 2) << mode;
        // In serial mode job 0 has finished before the stop and stays uncanceled; in parallel mode
        // it is still waiting and is canceled too.
        EXPECT_EQ(jobs[0]->isProcessCanceled(), parallel) << mode;
        for (std::size_t j = 2; j < jobs.size(); ++j)
            EXPECT_FALSE(jobs[j]->isFinished()) << mode;
    }
}

TEST(process_manager, job_failures_are_logged_and_cancellations_are_silent)
{
    w5test::log_capture log;
    auto jobs = make_jobs(4, [](IJob&, int i) {
        if (i == 0)
            throw std::runtime_error("disk full");
        if (i == 1)
            throw W5::ProcessCancelException();
        if (i == 3)
            throw QStringLiteral("wanted 16.00 KiB, read 8.43 KiB.");
        // Reached by job 2 alone: an int carries no message, so the log falls back to a general
        // text.
        throw 5;
    });
    // The jobs run here without a manager, so the logging belongs to the job itself.
    for (auto& job : jobs) {
        job->start();
        ASSERT_TRUE(job->wait(20000));
    }
    EXPECT_TRUE(log.contains(16, "job0: disk full."));
    EXPECT_TRUE(log.contains(256, "job0: disk full."));
    EXPECT_TRUE(log.contains(16, "job2: an unknown error has occurred."));
    // A reason that ends its own sentence gets no second full stop.
    EXPECT_TRUE(log.contains(16, "job3: wanted 16.00 KiB, read 8.43 KiB."));
    EXPECT_FALSE(log.contains(16, "KiB.."));
    // Jobs 0, 2 and 3 give one entry each; the canceled job 1 adds none.
    EXPECT_EQ(log.at_level(16).size(), 3u);
}

TEST(process_manager, monitor_logs_jobs_and_relays_progress)
{
    w5test::log_capture log;
    auto jobs = make_jobs(2, [](IJob&, int) {});
    ProcessManager manager(1);
    for (auto& job : jobs)
        manager.add(job.get());
    // Created before start(), so that it is listening when the first job begins.
    JobProgressMonitor monitor(&manager);
    QSignalSpy finished(&manager, &QThread::finished);
    manager.start();
    ASSERT_TRUE(finished.wait(20000));
    for (const char* name : { "job0", "job1" }) {
        EXPECT_TRUE(log.contains(4, std::string("Job ") + name + " started")) << name;
        EXPECT_TRUE(log.contains(4, std::string("Job ") + name + " finished")) << name;
    }
    EXPECT_EQ(W5::System::instance()->progressPercent(), 100);
    EXPECT_EQ(W5::System::instance()->progressText(), QStringLiteral("Processing 2 jobs"));

    // A deleted job leaves a null entry; clear empties the list without deleting.
    jobs[0].reset();
    // The manager's entries are guarded pointers: deleting a job nulls its entry but keeps its
    // place, so the size is still 2.
    const auto entries = manager.jobs();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries[0].isNull());
    EXPECT_FALSE(entries[1].isNull());
    manager.clear();
    EXPECT_TRUE(manager.jobs().isEmpty());
    EXPECT_EQ(jobs[1]->objectName(), QStringLiteral("job1"));
}

// A job without a name is called by its place among the jobs, never "Job  started".
TEST(process_manager, monitor_names_an_unnamed_job_by_its_place)
{
    w5test::log_capture log;
    auto jobs = make_jobs(2, [](IJob&, int) {});
    jobs[1]->setObjectName(QString());
    ProcessManager manager(1);
    for (auto& job : jobs)
        manager.add(job.get());
    JobProgressMonitor monitor(&manager);
    QSignalSpy finished(&manager, &QThread::finished);
    manager.start();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(log.contains(4, "Job job0 started"));
    // Places count from one, so the job at index 1 is the second of two.
    EXPECT_TRUE(log.contains(4, "Job 2 of 2 started"));
    EXPECT_TRUE(log.contains(4, "Job 2 of 2 finished"));
    EXPECT_FALSE(log.contains(4, "Job  started"));
}
