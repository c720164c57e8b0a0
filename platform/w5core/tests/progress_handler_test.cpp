/*
 * Drives progress counters from several real threads and checks which percentages are reported,
 * how a cancel request reaches the threads that step, and where signals arrive. A handler passes
 * its steps to an owning W5Thread, whose updateProgress signal carries the percentage. Direct
 * connections record inside the emitting thread, so they need no event loop but do need a lock or
 * an atomic. Queued deliveries appear only once the GUI thread processes events, so workers are
 * joined first and results counted afterwards.
 */
#include <W5Core/Exceptions.h>
#include <W5Core/JobHandler.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int worker_count = 8;

// Returns only after the last worker is joined, so fn may capture the caller's locals by
// reference. An exception leaving fn would end the process through std::terminate, so a callback
// whose steps may throw has to catch it itself.
template <class Fn>
void run_on_workers(Fn fn)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < worker_count; ++t)
        workers.emplace_back([&fn, t] { fn(t); });
    for (auto& w : workers)
        w.join();
}

// Collects updateProgress values as they are emitted (direct connection, any thread).
struct percent_recorder {
    // The slot runs within the emitting call, so a value is stored before that call returns. The
    // lambda holds this, so the recorder must stay at one address.
    explicit percent_recorder(W5Thread& thread)
    {
        QObject::connect(
            &thread, &W5Thread::updateProgress, &context,
            [this](int percent) {
                std::lock_guard lock(mutex);
                percents.push_back(percent);
            },
            Qt::DirectConnection);
    }
    std::vector<int> taken()
    {
        std::lock_guard lock(mutex);
        return percents;
    }
    QObject context;
    std::mutex mutex;
    std::vector<int> percents;
};

} // namespace

TEST(progress_handler, eight_threads_reach_exactly_the_total_on_handler_and_owner)
{
    W5Thread owner;
    percent_recorder recorder(owner);
    const unsigned total = 80000;
    {
        ProgressHandler progress(QStringLiteral("Filtering"), total, 10, &owner);
        EXPECT_EQ(owner.progressFinalValue(), total);
        EXPECT_EQ(owner.progressText(), QStringLiteral("Filtering"));
        // More steps than the total, some of them wider than one: the value clamps at the total.
        run_on_workers([&](int t) {
            // Four even workers add 4 x 12000 = 48000 and four odd ones 4 x 24000 = 96000: 144000
            // against a total of 80000, so the clamp is reached while threads still compete.
            for (int i = 0; i < 12000; ++i)
                progress.step(t % 2 == 0 ? 1u : 2u);
        });
        EXPECT_EQ(progress.value(), total);
        EXPECT_EQ(owner.progressValue(), total);
        EXPECT_EQ(owner.progressPercent(), 100);
    }
    // Read after the handler's scope has ended, so a second 100 sent by its destruction would be
    // counted too.
    const auto percents = recorder.taken();
    // Granularity 10: at most one report per ten points, and 100 % reported exactly once.
    EXPECT_LE(percents.size(), 11u);
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1);
}

TEST(progress_handler, next_step_after_a_cancel_throws_on_every_worker)
{
    W5Thread owner;
    ProgressHandler progress(QStringLiteral("Meshing"), 1'000'000, 1, &owner);
    std::atomic<int> thrown{0};
    std::atomic<int> steps{0};
    run_on_workers([&](int t) {
        try {
            for (;;) {
                // Waiting for more than 1000 finished steps puts the cancel in the middle of the
                // work. The loops end only by the exception, so a worker that missed the cancel
                // would block the join for good.
                if (t == 3 && steps.load() > 1000)
                    owner.cancelProcess();
                progress.step();
                steps.fetch_add(1);
            }
        } catch (const W5::ProcessCancelException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Meshing"));
            EXPECT_STREQ(e.what(), "Meshing");
            thrown.fetch_add(1);
        }
    });
    EXPECT_EQ(thrown, worker_count);
    EXPECT_THROW(progress.increment(), W5::ProcessCancelException);
    EXPECT_THROW(progress.setProgressValue(5), W5::ProcessCancelException);
    // Closing never throws, also after the cancel.
    EXPECT_NO_THROW(progress.close());
    EXPECT_EQ(owner.progressValue(), 1'000'000u);
}

TEST(progress_handler, owners_that_cannot_cancel)
{
    // No owner: values are kept, nothing is reported and nothing throws.
    ProgressHandler alone(QStringLiteral("x"), 3, 1, nullptr);
    alone.step(5);
    EXPECT_EQ(alone.value(), 3u);

    // The process-wide record ignores cancel requests.
    W5::System* system = W5::System::instance();
    system->cancelProcess();
    EXPECT_FALSE(system->isProcessCanceled());
    ProgressHandler global(QStringLiteral("y"), 2, 1, system);
    EXPECT_NO_THROW(global.step());
    EXPECT_EQ(system->progressValue(), 1u);
}

TEST(progress_handler, empty_phase_reports_done_only_when_closed)
{
    W5Thread owner;
    percent_recorder recorder(owner);
    ProgressHandler progress(QStringLiteral("Nothing"), 0, 1, &owner);
    // With a total of 0 a step leaves the percentage at 0 and emits nothing. The first close sends
    // the 100, and the second must not repeat it.
    progress.step();
    EXPECT_EQ(owner.progressPercent(), 0);
    EXPECT_TRUE(recorder.taken().empty());
    progress.close();
    progress.close();
    EXPECT_EQ(recorder.taken(), std::vector<int>{100});
}

TEST(w5thread, emission_rule_reports_each_step_of_percent_points)
{
    struct rule_case {
        unsigned finalValue;
        int step;
        std::vector<int> expected;
    };
    // Percentages are cut to whole numbers, and the value reached is reported, not a multiple of
    // the step. Seven steps pass through 14, 28, 42, 57, 71, 85 and 100; with a granularity of 25
    // only 28, 57, 85 and 100 come out, the last although it is just 15 above 85.
    const rule_case cases[] = {
        {200, 10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {7, 25, {28, 57, 85, 100}},
        {3, 1, {33, 66, 100}},
    };
    for (const rule_case& c : cases) {
        W5Thread thread;
        percent_recorder recorder(thread);
        thread.setProgressFinalValue(QStringLiteral("t"), c.finalValue, c.step);
        for (unsigned i = 0; i < c.finalValue; ++i)
            thread.stepProgress();
        EXPECT_EQ(recorder.taken(), c.expected) << c.finalValue << " by " << c.step;
    }

    // A value set back is reported again from there; closing reports 100 and then the end.
    W5Thread thread;
    percent_recorder recorder(thread);
    QSignalSpy finished(&thread, &W5Thread::processFinish);
    thread.setProgressFinalValue(QStringLiteral("t"), 10, 1);
    thread.setProgressValue(5);
    // Going back from 50 to 20 emits nothing, but later progress is measured from there: 30 is
    // reported although 50 was reached before.
    thread.setProgressValue(2);
    thread.setProgressValue(3);
    thread.closeProgress();
    EXPECT_EQ(recorder.taken(), (std::vector<int>{50, 30, 100}));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(thread.progressValue(), 10u);
}

namespace {

// Reports progress from its own thread and waits, without polling, until another thread cancels it.
class cancellable_worker : public W5Thread
{
public:
    std::promise<void> progressed;
    // Must be assigned before start(), because run() waits on it and a default-constructed future
    // has no state to wait for.
    std::shared_future<void> canceled;

protected:
    void run() override
    {
        setProgressFinalValue(QStringLiteral("Working"), 4, 1);
        for (int i = 0; i < 4; ++i)
            stepProgress();
        progressed.set_value();
        // The limit turns a lost cancel into a "timed out" message instead of a thread that never
        // ends.
        canceled.wait_for(std::chrono::seconds(20));
        Q_EMIT message(isProcessCanceled() ? QStringLiteral("canceled") : QStringLiteral("timed out"));
    }
};

// Records the thread each signal was delivered on.
class delivery_probe : public QObject
{
public:
    void record(const char* what)
    {
        std::lock_guard lock(mutex);
        deliveries.emplace_back(what, QThread::currentThread());
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, QThread*>> deliveries;
};

} // namespace

TEST(w5thread, cancel_and_progress_signals_arrive_on_the_gui_thread)
{
    cancellable_worker worker;
    std::promise<void> cancelGate;
    worker.canceled = cancelGate.get_future().share();
    delivery_probe probe;
    // No connection type is given, so Qt queues a signal emitted on another thread to the thread
    // the probe lives on.
    QObject::connect(&worker, &W5Thread::startProcess, &probe, [&] { probe.record("start"); });
    QObject::connect(&worker, &W5Thread::updateProgress, &probe, [&] { probe.record("progress"); });
    QObject::connect(&worker, &W5Thread::processCanceled, &probe, [&] { probe.record("canceled"); });
    QSignalSpy messages(&worker, &W5Thread::message);
    QSignalSpy ended(&worker, &QThread::finished);

    worker.start();
    ASSERT_EQ(worker.progressed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The process list's Stop button may be driven from any thread: cancel from a third one.
    std::thread([&] {
        // The request must come before the gate opens; otherwise run() could wake, find the flag
        // unset and report a timeout.
        worker.cancelProcess();
        cancelGate.set_value();
    }).join();
    // The thread may have ended already, and wait() notices only a new emission, so the count is
    // checked first.
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    QCoreApplication::processEvents();
    // The finished signal comes shortly before the thread really ends, and destroying a running
    // QThread is fatal.
    worker.wait();

    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("canceled"));
    std::lock_guard lock(probe.mutex);
    int progress = 0;
    bool sawCancel = false;
    for (const auto& [what, thread] : probe.deliveries) {
        EXPECT_EQ(thread, QCoreApplication::instance()->thread()) << what;
        progress += what == "progress";
        sawCancel |= what == "canceled";
    }
    // Four steps towards a total of 4 give 25, 50, 75 and 100.
    EXPECT_EQ(progress, 4);
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(worker.isProcessCanceled());
    worker.resetProcessCanceled();
    EXPECT_FALSE(worker.isProcessCanceled());
}

TEST(job_handler, eight_threads_report_every_step_and_see_the_interruption)
{
    zk::job_system::job_handler handler;
    std::atomic<long long> announced{0};
    std::atomic<long long> steps{0};
    QObject context;
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_announced, &context,
        [&](const QString&, int n) { announced.fetch_add(n); }, Qt::DirectConnection);
    QObject::connect(
        &handler, &zk::job_system::job_handler::task_progressed, &context, [&](int n) { steps.fetch_add(n); },
        Qt::DirectConnection);
    // The runner's dialog lives on the GUI thread and receives the steps queued.
    delivery_probe dialog;
    std::atomic<int> queued{0};
    QObject::connect(&handler, &zk::job_system::job_handler::task_progressed, &dialog, [&](int n) {
        dialog.record("step");
        queued.fetch_add(n);
    });
    QSignalSpy interrupted(&handler, &zk::job_system::job_handler::interruption_requested);

    const int perThread = 5000;
    handler.notify_task(QStringLiteral("Normals"), worker_count * perThread);
    run_on_workers([&](int) {
        for (int i = 0; i < perThread; ++i)
            handler.notify_task_progress(1);
    });
    EXPECT_EQ(announced, worker_count * perThread);
    EXPECT_EQ(steps, worker_count * perThread);
    // The workers are joined, so the 8 x 5000 = 40000 queued calls are already posted when this
    // pass delivers them.
    QCoreApplication::processEvents();
    EXPECT_EQ(queued, worker_count * perThread);
    for (const auto& delivery : dialog.deliveries)
        ASSERT_EQ(delivery.second, QCoreApplication::instance()->thread());

    EXPECT_FALSE(handler.is_interruption_requested());
    std::atomic<int> seen{0};
    std::thread runner([&] { handler.request_interruption(); });
    runner.join();
    run_on_workers([&](int) { seen.fetch_add(handler.is_interruption_requested() ? 1 : 0); });
    EXPECT_EQ(seen, worker_count);
    // A repeated request emits nothing more, so the signal count stays at 1.
    handler.request_interruption();
    EXPECT_EQ(interrupted.count(), 1);
}
