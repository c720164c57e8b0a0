/*
 * Runs the W5Core parallel loops (strided, block, balanced and list forms) and spawn_and_wait, and
 * checks which thread gets which index, what a throwing body does to its worker and to the log,
 * and whether Qt events run during the wait. The loops take their thread count from the limit of
 * the global QThreadPool, so tests that depend on it set that limit through a scoped object first.
 * Loop bodies record into atomics, which the test reads once the loop has returned. Some
 * expectations name exact source lines and message texts of the loop header, so an edit there can
 * call for new numbers here.
 */
#include <W5Core/ParallelFor.h>

#include "log_capture.h"
#include "qt_printers.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <numeric>
#include <stdexcept>

namespace {

// Sets the global pool's limit, which sizes every loop, for one test.
class pool_limit
{
public:
    // The old limit is read in the initializer list, before the body overwrites it. The object has
    // to be created before the loop it is meant for, since the loop sizes itself when it is run.
    explicit pool_limit(int threads)
        : m_previous(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    }
    // Also runs when a failed ASSERT returns from the test early, so the next test does not
    // inherit this limit.
    ~pool_limit() { QThreadPool::globalInstance()->setMaxThreadCount(m_previous); }

private:
    int m_previous;
};

// Per-index visit counts and the thread number that visited each index.
struct visit_log
{
    // The size is one past the highest index visited, not the length of the range: a loop over 3
    // to 6 needs a log of 6, whose first three slots stay untouched. Atomics can be neither copied
    // nor moved, so the vectors are built at their final size and never grow.
    explicit visit_log(std::size_t n)
        : counts(n)
        , threads(n)
    {
        // Thread numbers start at 0, so -1 marks an index that no thread has visited.
        for (auto& t : threads)
            t = -1;
    }
    // Called from several workers at once. The count shows an index handled twice, while the
    // thread slot keeps only the last visitor, so thread checks mean something only after the
    // counts have been found to be 1.
    void visit(std::size_t i, int thread)
    {
        counts[i].fetch_add(1);
        threads[i].store(thread);
    }
    // Fits only loops that start at 0, because slots before a later begin keep a count of 0 and
    // would make it false.
    bool each_once() const
    {
        return std::all_of(
            counts.begin(), counts.end(), [](const std::atomic<int>& c) { return c.load() == 1; });
    }
    std::vector<std::atomic<int>> counts;
    std::vector<std::atomic<int>> threads;
};

// One half-open range, begin included and end excluded, with the pool limit to run it under.
struct loop_case
{
    const char* name;
    int threads;
    std::uint64_t begin;
    std::uint64_t end;
};

// The ranges sit at the edges of the split. "remainder" has 1001 indices for 3 threads, so two
// threads get 334 and one 333 when strided; "shorter_than_threads" has 3 indices for 8 threads, so
// five threads of the limit have nothing to do.
const loop_case loop_cases[] = {
    { "empty", 4, 5, 5 },
    { "one", 4, 0, 1 },
    { "shorter_than_threads", 8, 3, 6 },
    { "exact_multiple", 4, 0, 400 },
    { "remainder", 3, 10, 1011 },
    { "many", 8, 0, 100000 },
};

} // namespace

class parallel_for_cover : public ::testing::TestWithParam<loop_case>
{
};

// Sends the same range through the strided, block and balanced number loops and then through both
// list loops, each with a fresh log, so a count left by one form cannot hide a gap in another.
TEST_P(parallel_for_cover, every_form_handles_every_index_exactly_once)
{
    const loop_case c = GetParam();
    pool_limit limit(c.threads);
    const std::size_t size = static_cast<std::size_t>(c.end);

    {
        visit_log log(size);
        // The casts pick the index type of the loop: unsigned here, int for the blocks and 64-bit
        // for the balanced form below.
        w5std::ParallelFor<w5std::ThreadIDinCall>::run(static_cast<unsigned>(c.begin),
            static_cast<unsigned>(c.end), [&](unsigned i, int t) { log.visit(i, t); });
        for (std::size_t i = 0; i < c.begin; ++i)
            EXPECT_EQ(log.counts[i], 0);
        for (std::size_t i = c.begin; i < size; ++i)
            ASSERT_EQ(log.counts[i], 1) << "strided, index " << i;
        // Strided: thread t of n handles begin + t, begin + t + n, ...
        const std::uint64_t n = std::min<std::uint64_t>(c.threads, c.end - c.begin);
        for (std::size_t i = c.begin; i < size; ++i)
            ASSERT_EQ(log.threads[i], static_cast<int>((i - c.begin) % n));
    }
    {
        visit_log log(size);
        w5std::ParallelFor<w5std::ThreadIDinCall>::run_blocks(
            static_cast<int>(c.begin), static_cast<int>(c.end), [&](int i, int t) { log.visit(i, t); });
        for (std::size_t i = c.begin; i < size; ++i)
            ASSERT_EQ(log.counts[i], 1) << "blocks, index " << i;
        // Blocks are contiguous and handed out in thread order.
        for (std::size_t i = c.begin + 1; i < size; ++i)
            ASSERT_LE(log.threads[i - 1], log.threads[i]);
    }
    {
        visit_log log(size);
        // A last argument of 0 asks for the default block length, which has a test of its own
        // below.
        w5std::BalancedParallelFor<w5std::ThreadIDinCall>::run(
            c.begin, c.end, [&](std::uint64_t i, int t) { log.visit(i, t); }, 0);
        for (std::size_t i = c.begin; i < size; ++i)
            ASSERT_EQ(log.counts[i], 1) << "balanced, index " << i;
        // Which worker takes a later block depends on timing, so only the bound on the thread
        // number is checked.
        for (std::size_t i = c.begin; i < size; ++i)
            ASSERT_LT(log.threads[i], c.threads);
    }
    {
        // Each list element holds its own index, so the body can turn the iterator it receives
        // into a log slot by reading it.
        std::list<std::size_t> items(size - c.begin);
        std::iota(items.begin(), items.end(), c.begin);
        visit_log balanced(size);
        w5std::BalancedParallelFor<>::run(
            items.begin(), items.end(), [&](std::list<std::size_t>::iterator it) { balanced.visit(*it, 0); },
            7);
        visit_log shaped(size);
        w5std::WhileShapedParallelFor::run(items.begin(), items.end(),
            [&](std::list<std::size_t>::iterator it, int t) { shaped.visit(*it, t); });
        for (std::size_t i = c.begin; i < size; ++i) {
            ASSERT_EQ(balanced.counts[i], 1) << "balanced list, index " << i;
            ASSERT_EQ(shaped.counts[i], 1) << "shaped list, index " << i;
            // The modulo uses the limit itself and not the smaller n from above. With fewer items
            // than threads the position stays below the limit, so both give the same thread.
            ASSERT_EQ(shaped.threads[i], static_cast<int>((i - c.begin) % c.threads));
        }
    }
}

// GoogleTest builds test names from these strings, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ranges, parallel_for_cover, ::testing::ValuesIn(loop_cases),
    [](const ::testing::TestParamInfo<loop_case>& info) { return std::string(info.param.name); });

// Ten indices on four threads end right below the largest unsigned. Thread 1 handles top - 9, top
// - 5 and top - 1; adding its stride of 4 once more would wrap to 2, which the lower bound in the
// body would catch.
TEST(parallel_for, indices_near_the_type_limit_do_not_wrap)
{
    pool_limit limit(4);
    std::atomic<int> calls { 0 };
    const unsigned top = std::numeric_limits<unsigned>::max();
    w5std::ParallelFor<>::run(top - 10u, top, [&](unsigned i) {
        EXPECT_GE(i, top - 10u);
        calls.fetch_add(1);
    });
    EXPECT_EQ(calls, 10);
}

TEST(parallel_for, strided_range_wider_than_int_still_uses_all_threads)
{
    // The thread count is the smaller of the limit and the range size; a range size that does not fit
    // in 32 bits must not shrink it to nothing.
    pool_limit limit(3);
    std::atomic<std::uint64_t> calls { 0 };
    std::vector<std::atomic<int>> seen(3);
    const std::uint64_t begin = 0;
    // The range holds 4294967298 indices. Cut to 32 bits that is 2, so a narrowed size would start
    // only two threads and leave seen[2] at 0.
    const std::uint64_t end = (std::uint64_t { 1 } << 32) + 2;
    w5std::ParallelFor<w5std::ThreadIDinCall>::run(begin, end, [&](std::uint64_t, int t) {
        // The thread is counted before the cancel check, so a worker that starts after the others
        // have used up the calls still leaves its mark. Each worker then ends at its next call
        // instead of walking billions of indices.
        seen[t].fetch_add(1);
        if (calls.fetch_add(1) > 3000)
            throw W5::ProcessCancelException();
    });
    for (const auto& s : seen)
        EXPECT_GT(s.load(), 0);
}

// The expected length is size / (8 * threads) rounded down, but at least 1. The third case gives
// 100 / 16 = 6.25, so 6.
TEST(balanced_parallel_for, default_block_length_gives_about_eight_blocks_per_thread)
{
    struct block_case
    {
        int threads;
        std::uint64_t size;
        std::uint64_t block;
    };
    // 1000 / (8 * 4) = 31.25 -> 31; 10 / (8 * 8) -> at least 1.
    for (const block_case c :
        { block_case { 4, 1000, 31 }, block_case { 8, 10, 1 }, block_case { 2, 100, 6 } }) {
        pool_limit limit(c.threads);
        visit_log log(c.size);
        w5std::BalancedParallelFor<w5std::ThreadIDinCall>::run(
            0, c.size, [&](std::uint64_t i, int t) { log.visit(i, t); }, 0);
        ASSERT_TRUE(log.each_once());
        // For 10 indices on 8 threads the starts 0 to 7 must belong to threads 0 to 7; the two
        // blocks left over go to whichever worker takes them.
        const auto threads = static_cast<std::uint64_t>(std::min<std::uint64_t>(c.threads, c.size));
        // The first blocks go out in thread order at creation: thread t starts at t * block.
        for (std::uint64_t t = 0; t < threads; ++t)
            EXPECT_EQ(log.threads[t * c.block], static_cast<int>(t)) << c.size << " indices";
        // Every block is handled by one thread.
        for (std::uint64_t i = 0; i < c.size; ++i)
            ASSERT_EQ(log.threads[i], log.threads[i - i % c.block]) << "index " << i << " of " << c.size;
    }
}

TEST(parallel_for, failing_body_logs_and_stops_only_its_worker)
{
    // The line is where the loop header logs the exception, so it has to follow when that header
    // is edited. The run member hides the different argument lists of the three loop forms behind
    // one call.
    struct failure_case
    {
        const char* form;
        int line;
        std::function<void(std::function<void(std::uint64_t)>)> run;
    };
    const std::size_t size = 64;
    const std::vector<failure_case> cases
        = { { "strided", 154,
                [](auto body) {
                    w5std::ParallelFor<>::run(std::uint64_t { 0 }, std::uint64_t { size }, body);
                } },
              { "balanced", 522, [](auto body) { w5std::BalancedParallelFor<>::run(0, size, body, 4); } },
              { "shaped list", 200, [](auto body) {
                   std::list<std::uint64_t> items(size);
                   std::iota(items.begin(), items.end(), 0);
                   w5std::WhileShapedParallelFor::run(items.begin(), items.end(),
                       [&](std::list<std::uint64_t>::iterator it, int) { body(*it); });
               } } };
    pool_limit limit(4);
    for (const failure_case& c : cases) {
        w5test::log_capture log;
        std::vector<std::atomic<int>> counts(size);
        c.run([&](std::uint64_t i) {
            // Only one worker meets index 5. In the strided form it is thread 1, which has handled
            // index 1 and then leaves 5, 9 and so on up to 61, 15 indices in all, so 49 of 64 are
            // done.
            if (i == 5)
                throw std::runtime_error("Stop requested");
            counts[i].fetch_add(1);
        });
        const auto fatal = log.at_level(32);
        ASSERT_EQ(fatal.size(), 1u) << c.form;
        EXPECT_EQ(fatal[0].text, "Stop requested");
        EXPECT_EQ(fatal[0].file, "W5Core/ParallelFor");
        EXPECT_EQ(fatal[0].line, c.line) << c.form;
        int done = 0;
        for (const auto& n : counts)
            done += n.load();
        // The failing worker leaves the rest of its share; the others finish theirs.
        EXPECT_GE(done, static_cast<int>(size) / 2) << c.form;
        EXPECT_LT(done, static_cast<int>(size)) << c.form;
    }
    // A stop the user asked for ends its worker the same way, logged at debug level instead.
    for (const failure_case& c : cases) {
        w5test::log_capture log;
        c.run([&](std::uint64_t i) {
            if (i == 5)
                throw W5::StopRequested();
        });
        EXPECT_TRUE(log.at_level(32).empty()) << c.form;
        const auto debug = log.at_level(2);
        ASSERT_EQ(debug.size(), 1u) << c.form;
        EXPECT_EQ(debug[0].text, "Stop requested");
        EXPECT_EQ(debug[0].line, c.line) << c.form;
    }
}

TEST(parallel_for, unknown_exceptions_and_cancellation)
{
    pool_limit limit(2);
    {
        w5test::log_capture log;
        w5std::ParallelFor<>::run(0, 4, [](int) { throw 42; });
        const auto fatal = log.at_level(32);
        // Each of the two workers ends at its first throw, so there is one record per worker and
        // not one per index.
        ASSERT_EQ(fatal.size(), 2u);
        EXPECT_EQ(fatal[0].text, "An unknown error has happened while running multithreaded computation.");
        EXPECT_EQ(fatal[0].line, 158);
    }
    {
        w5test::log_capture log;
        w5std::BalancedParallelFor<>::run(
            0, 4, [](std::uint64_t) { throw 42; }, 1);
        const auto fatal = log.at_level(32);
        ASSERT_EQ(fatal.size(), 2u);
        EXPECT_EQ(
            fatal[0].text, "An unknown error has happened while running balanced multithreaded computation.");
        EXPECT_EQ(fatal[0].line, 526);
    }
    {
        w5test::log_capture log;
        std::list<int> items { 1, 2, 3 };
        w5std::WhileShapedParallelFor::run(
            items.begin(), items.end(), [](std::list<int>::iterator, int) { throw 1; });
        ASSERT_FALSE(log.at_level(32).empty());
        EXPECT_EQ(log.at_level(32)[0].line, 204);
    }
    {
        w5test::log_capture log;
        w5std::ParallelFor<>::run(
            0, 100, [](int) { throw W5::ProcessCancelException(QStringLiteral("stop")); });
        w5std::BalancedParallelFor<>::run(
            0, 100, [](std::uint64_t) { throw W5::ProcessCancelException(); }, 0);
        // Cancellation leaves no record at any level, whether the exception carries a text or not.
        EXPECT_TRUE(log.records().empty());
    }
}

TEST(parallel_for, gui_thread_keeps_processing_events_while_waiting)
{
    pool_limit limit(2);
    // An empty range starts no thread, yet pending events are processed once.
    bool delivered = false;
    // The timer belongs to the calling thread and can fire only while that thread processes
    // events, so the flag shows that the loop did so.
    QTimer::singleShot(0, [&] { delivered = true; });
    w5std::ParallelFor<>::run(0, 0, [](int) {});
    EXPECT_TRUE(delivered);

    // A body that waits for an event only the GUI thread can deliver finishes, because the join pumps.
    std::promise<void> released;
    // Two bodies wait for the same release, and a plain future can be waited on by only one owner,
    // hence the shared one.
    auto gate = released.get_future().share();
    QTimer::singleShot(10, [&] { released.set_value(); });
    std::atomic<int> done { 0 };
    w5std::BalancedParallelFor<>::run(
        0, 2,
        [&](std::uint64_t) {
            // The time limit turns a join that does not process events into a failure instead of a
            // hang. A failed ASSERT leaves only this lambda, so the final count of 2 is what
            // proves that both bodies got through.
            ASSERT_EQ(gate.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            done.fetch_add(1);
        },
        1);
    EXPECT_EQ(done, 2);
}

TEST(parallel_for, other_threads_never_process_events)
{
    pool_limit limit(2);
    // An object living on a worker thread with an event loop would see its posted call run during
    // the join only if the join processed events there.
    QThread host;
    QObject target;
    target.moveToThread(&host);
    std::atomic<bool> ran_early { false };
    std::promise<void> finished;
    // Passing target as the context makes the lambda run on the host thread, where target lives,
    // and not on the thread that made the connection.
    QObject::connect(&host, &QThread::started, &target, [&] {
        bool flag = false;
        QTimer::singleShot(0, &target, [&] { flag = true; });
        w5std::ParallelFor<>::run(0, 4, [](int) {});
        w5std::spawn_and_wait([] {});
        ran_early = flag;
        finished.set_value();
    });
    host.start();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The host has to leave its event loop and finish before it goes out of scope, as destroying a
    // running QThread is fatal.
    host.quit();
    host.wait();
    EXPECT_FALSE(ran_early);
}

TEST(parallel_for, spawn_and_wait_runs_the_body_once_off_the_calling_thread)
{
    std::atomic<int> calls { 0 };
    // A plain pointer is enough because it is read only after spawn_and_wait has returned.
    QThread* ranOn = nullptr;
    w5std::spawn_and_wait([&] {
        calls.fetch_add(1);
        ranOn = QThread::currentThread();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ranOn, QThread::currentThread());
}

TEST(parallel_for_death, balanced_list_loop_requires_a_positive_block_length)
{
    // This style starts the test program anew for the child, which suits a process that already
    // has pool threads; a bare fork would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::list<int> items { 1, 2, 3 };
    // A length of 0 means the default for number ranges, but is refused for lists. The log is sent
    // to stderr first because the expected pattern is matched against the child's stderr.
    EXPECT_DEATH(
        {
            w5test::log_to_stderr();
            w5std::BalancedParallelFor<>::run(
                items.begin(), items.end(), [](std::list<int>::iterator) {}, 0);
        },
        "Assertion failed at .*: blockLength > 0");
}
