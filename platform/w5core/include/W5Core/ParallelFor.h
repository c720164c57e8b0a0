#pragma once
// Data-parallel loops on plain QThreads. Every form blocks until all its threads have ended; on the
// application's thread the wait keeps processing events, so callers must expect re-entrant events.
// Loop bodies stop by throwing: a worker catches, logs (except cancellation) and ends, leaving the
// indices it had not reached unprocessed; the caller is not told.
#include <W5Core/Exceptions.h>

#include <zk_utils/logger.hpp>
#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace w5std {

// Call policies: the body gets the index (or list iterator) alone, or also the worker's number
// 0 .. threads-1 for per-thread scratch data.
struct DefaultCall
{
};
struct ThreadIDinCall
{
};

// Per-thread initialisation policy: nothing to prepare.
struct EmptyJobInitialization
{
    static void initialize(int /*threadNumber*/) { }
};

namespace Private {

inline void log_worker_failure(int line, const std::string& text,
    zk::utils::logging::log_level level = zk::utils::logging::log_level::fatal)
{
    zk::utils::logging::logger::instance().log("W5Core/ParallelFor", line, level, text);
}

inline constexpr const char* unknown_failure_text
    = "An unknown error has happened while running multithreaded computation.";
inline constexpr const char* unknown_balanced_failure_text
    = "An unknown error has happened while running balanced multithreaded computation.";

// The one handler around a worker's whole loop: a cancellation ends it silently, a stop asked for
// by the user is logged at debug level, anything else at fatal level; either way only this worker
// stops.
template<class Loop>
void run_guarded(Loop&& loop, int exceptionLine, int unknownLine, const char* unknownText)
{
    try {
        loop();
    } catch (const W5::ProcessCancelException&) {
    } catch (const W5::StopRequested& e) {
        log_worker_failure(exceptionLine, e.what(), zk::utils::logging::log_level::debug);
    } catch (const std::exception& e) {
        log_worker_failure(exceptionLine, e.what());
    } catch (...) {
        log_worker_failure(unknownLine, unknownText);
    }
}

template<class CallPolicy> struct body_call;

template<> struct body_call<DefaultCall>
{
    template<class Body, class Arg> static void call(Body& body, const Arg& arg, int /*threadNumber*/)
    {
        body(arg);
    }
};

template<> struct body_call<ThreadIDinCall>
{
    template<class Body, class Arg> static void call(Body& body, const Arg& arg, int threadNumber)
    {
        body(arg, threadNumber);
    }
};

// The loops size themselves by the global pool's limit, without using the pool.
inline int thread_limit()
{
    return std::max(1, QThreadPool::globalInstance()->maxThreadCount());
}

// Number of indices in [begin, end), 0 for an empty or reversed range.
template<class Index> std::uint64_t range_size(Index begin, Index end)
{
    if (!(begin < end))
        return 0;
    return static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
}

template<class Index> int index_thread_count(Index begin, Index end)
{
    return static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(thread_limit()), range_size(begin, end)));
}

// On the application's thread: 50 ms waits on each thread in turn, then all pending events, until
// every thread has finished (events are processed at least once). Elsewhere: plain waits.
inline void join_threads(const std::vector<std::unique_ptr<QThread>>& threads)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        for (;;) {
            for (const auto& thread : threads)
                thread->wait(50);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const bool finished = std::all_of(threads.begin(), threads.end(),
                [](const std::unique_ptr<QThread>& t) { return t->isFinished(); });
            if (finished)
                return;
        }
    }
    for (const auto& thread : threads)
        thread->wait();
}

inline void start_and_join(const std::vector<std::unique_ptr<QThread>>& threads)
{
    for (const auto& thread : threads)
        thread->start(QThread::InheritPriority);
    join_threads(threads);
}

// The state of a strided worker: the body, the next position, the end, the stride and its number.
template<class Cursor, class Body> class StridedThread : public QThread
{
public:
    StridedThread(Body& body, Cursor current, Cursor end, int step, int threadNumber)
        : m_body(body)
        , m_current(current)
        , m_end(end)
        , m_step(step)
        , m_threadNumber(threadNumber)
    { }

protected:
    Body& m_body;
    Cursor m_current;
    Cursor m_end;
    int m_step;
    int m_threadNumber;
};

// Handles current, current + step, ... below end (current < end on entry or nothing is done).
template<class Index, class Body, class CallPolicy, class InitPolicy>
class WorkerThread : public StridedThread<Index, Body>
{
public:
    using StridedThread<Index, Body>::StridedThread;

protected:
    void run() override
    {
        run_guarded(
            [this] {
                InitPolicy::initialize(this->m_threadNumber);
                const auto step = static_cast<std::uint64_t>(this->m_step);
                while (this->m_current < this->m_end) {
                    body_call<CallPolicy>::call(this->m_body, this->m_current, this->m_threadNumber);
                    // Stop before stepping past the end, so an index near its type's limit cannot wrap.
                    if (range_size(this->m_current, this->m_end) <= step)
                        break;
                    this->m_current = static_cast<Index>(this->m_current + static_cast<Index>(this->m_step));
                }
            },
            154, 158, unknown_failure_text);
    }
};

// Handles the elements threadNumber, threadNumber + step, ... of [current, end).
template<class It, class Body, class CallPolicy> class WhileShapedThread : public StridedThread<It, Body>
{
public:
    using StridedThread<It, Body>::StridedThread;

protected:
    void run() override
    {
        run_guarded(
            [this] {
                int counter = 0;
                for (; this->m_current != this->m_end; ++this->m_current) {
                    if (counter == 0)
                        body_call<CallPolicy>::call(this->m_body, this->m_current, this->m_threadNumber);
                    if (++counter == this->m_step)
                        counter = 0;
                }
            },
            200, 204, unknown_failure_text);
    }
};

// Runs one body once; the body must not throw.
template<class Body> class SpawnerThread : public QThread
{
public:
    explicit SpawnerThread(Body& body)
        : m_body(body)
    { }

protected:
    void run() override { m_body(); }

private:
    Body& m_body;
};

} // namespace Private

template<class CallPolicy = DefaultCall, class InitPolicy = EmptyJobInitialization> struct ParallelFor
{
    // Strided: thread i of n handles begin + i, begin + i + n, ...
    template<class Index, class Body> static void run(Index begin, Index end, Body&& body)
    {
        using body_type = std::remove_reference_t<Body>;
        using worker = Private::WorkerThread<Index, body_type, CallPolicy, InitPolicy>;
        const int n = Private::index_thread_count(begin, end);
        std::vector<std::unique_ptr<QThread>> threads;
        threads.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            threads.push_back(
                std::make_unique<worker>(body, static_cast<Index>(begin + static_cast<Index>(i)), end, n, i));
        Private::start_and_join(threads);
    }

    // Contiguous blocks: thread i handles one block of about (end - begin) / n consecutive indices,
    // in ascending order; the last block ends at end.
    template<class Index, class Body> static void run_blocks(Index begin, Index end, Body&& body)
    {
        using body_type = std::remove_reference_t<Body>;
        using worker = Private::WorkerThread<Index, body_type, CallPolicy, InitPolicy>;
        const int n = Private::index_thread_count(begin, end);
        const std::uint64_t size = Private::range_size(begin, end);
        std::vector<std::unique_ptr<QThread>> threads;
        threads.reserve(static_cast<std::size_t>(n));
        if (n > 0) {
            const auto block = std::max<std::uint64_t>(
                1, static_cast<std::uint64_t>(std::floor(static_cast<double>(size) / n + 0.5)));
            const auto at = [&](std::uint64_t offset) {
                return static_cast<Index>(begin + static_cast<Index>(std::min(offset, size)));
            };
            for (int i = 0; i < n; ++i) {
                const std::uint64_t first = block * static_cast<std::uint64_t>(i);
                const Index blockEnd = i + 1 == n ? end : at(first + block);
                threads.push_back(std::make_unique<worker>(body, at(first), blockEnd, 1, i));
            }
        }
        Private::start_and_join(threads);
    }
};

template<class CallPolicy = DefaultCall> struct BalancedParallelFor
{
    // The cursor over 64-bit indices that workers take their next block from.
    template<class Index = std::uint64_t> struct RABlocksSynchronizer
    {
        Index next;
        Index end;
        QMutex mutex;
        int blockLength;

        // Hands out [current, blockEnd); empty (both at end) when the range is used up.
        void take(Index& current, Index& blockEnd)
        {
            QMutexLocker lock(&mutex);
            if (next >= end) {
                current = blockEnd = end;
                return;
            }
            current = next;
            next
                = end - next > static_cast<Index>(blockLength) ? next + static_cast<Index>(blockLength) : end;
            blockEnd = next;
        }
    };

    // The cursor over a list range.
    template<class It> struct WBlocksSynchronizer
    {
        It next;
        It end;
        QMutex mutex;
        int blockLength;

        void take(It& current, It& blockEnd)
        {
            QMutexLocker lock(&mutex);
            current = next;
            for (int i = 0; i < blockLength && next != end; ++i)
                ++next;
            blockEnd = next;
        }
    };

    template<class Cursor, class Synchronizer, class Body> class BalancedForWorkerThread : public QThread
    {
    public:
        BalancedForWorkerThread(Body& body, Synchronizer& synchronizer, int threadNumber)
            : m_body(body)
            , m_synchronizer(synchronizer)
            , m_threadNumber(threadNumber)
        {
            // The first block is taken on the creating thread, so the first n blocks go out in order.
            m_synchronizer.take(m_current, m_blockEnd);
        }

    protected:
        void run() override
        {
            Private::run_guarded(
                [this] {
                    while (m_current != m_blockEnd) {
                        while (m_current != m_blockEnd) {
                            Private::body_call<CallPolicy>::call(m_body, m_current, m_threadNumber);
                            ++m_current;
                        }
                        m_synchronizer.take(m_current, m_blockEnd);
                    }
                },
                522, 526, Private::unknown_balanced_failure_text);
        }

    private:
        Body& m_body;
        Synchronizer& m_synchronizer;
        int m_threadNumber;
        Cursor m_current {};
        Cursor m_blockEnd {};
    };

    // Threads take blocks of blockLength indices from a shared cursor; blockLength <= 0 chooses about
    // eight blocks per thread.
    template<class Body> static void run(std::uint64_t begin, std::uint64_t end, Body&& body, int blockLength)
    {
        using body_type = std::remove_reference_t<Body>;
        using synchronizer = RABlocksSynchronizer<std::uint64_t>;
        using worker = BalancedForWorkerThread<std::uint64_t, synchronizer, body_type>;
        const int n = Private::index_thread_count(begin, end);
        const std::uint64_t size = Private::range_size(begin, end);
        if (blockLength <= 0 && n > 0) {
            const double perBlock = std::floor(static_cast<double>(size) / (8.0 * n) + 0.5);
            blockLength = static_cast<int>(std::clamp(perBlock, 1.0, 2147483647.0));
        }
        synchronizer sync { begin, std::max(begin, end), {}, std::max(1, blockLength) };
        std::vector<std::unique_ptr<QThread>> threads;
        threads.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            threads.push_back(std::make_unique<worker>(body, sync, i));
        Private::start_and_join(threads);
    }

    // The same over list elements; blockLength must be positive.
    template<class It, class Body>
    requires std::forward_iterator<It>
    static void run(It first, It last, Body&& body, int blockLength)
    {
        ZK_RELEASE_ASSERT(blockLength > 0, zk::utils::assertion_kind::assertion);
        using body_type = std::remove_reference_t<Body>;
        using synchronizer = WBlocksSynchronizer<It>;
        using worker = BalancedForWorkerThread<It, synchronizer, body_type>;
        const int n = Private::thread_limit();
        synchronizer sync { first, last, {}, blockLength };
        std::vector<std::unique_ptr<QThread>> threads;
        threads.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            threads.push_back(std::make_unique<worker>(body, sync, i));
        Private::start_and_join(threads);
    }
};

// Strided loop over list elements: thread i of n handles the elements i, i + n, ...
struct WhileShapedParallelFor
{
    template<class It, class Body> static void run(It first, It last, Body&& body)
    {
        using body_type = std::remove_reference_t<Body>;
        using worker = Private::WhileShapedThread<It, body_type, ThreadIDinCall>;
        const int n = Private::thread_limit();
        std::vector<std::unique_ptr<QThread>> threads;
        int i = 0;
        for (It walk = first; walk != last && i < n; ++walk, ++i)
            threads.push_back(std::make_unique<worker>(body, walk, last, n, i));
        Private::start_and_join(threads);
    }
};

// Runs body once on a background thread while the caller waits (on the application's thread the
// wait keeps processing events). The body must not throw.
template<class Body> void spawn_and_wait(Body&& body)
{
    std::vector<std::unique_ptr<QThread>> threads;
    threads.push_back(std::make_unique<Private::SpawnerThread<std::remove_reference_t<Body>>>(body));
    Private::start_and_join(threads);
}

} // namespace w5std
