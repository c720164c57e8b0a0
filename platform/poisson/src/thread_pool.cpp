/*
 * Runs loops over index ranges on one shared TBB arena, or serially on the calling thread when
 * there is none. Init and Terminate count their users under a lock: the first Init chooses the
 * mode and thread count, later ones only add a user, and the last Terminate drops the arena. Both
 * loop runners fetch that arena and pass the body a thread slot with its indices.
 */
#include "poisson/thread_pool.hpp"

#include <memory>
#include <mutex>

#include "parallel.hpp"

namespace poisson {
namespace {

struct Pool
{
    std::mutex mutex;
    int users = 0;
    unsigned threads = 1;
    std::unique_ptr<tbb::task_arena> arena;
};
Pool& pool()
{
    static Pool p;
    return p;
}

} // namespace

namespace detail {
tbb::task_arena* pool_arena()
{
    return pool().arena.get();
}

void parallel_ranges(std::size_t begin, std::size_t end, std::size_t chunk, RangeBody fn, const void* context)
{
    tbb::task_arena* arena = pool_arena();
    // Without an arena, fn gets the whole range in one call, even an empty one, and chunk plays no
    // part.
    if (arena == nullptr) {
        fn(context, 0u, begin, end);
        return;
    }
    // Isolated: a thread waiting for a nested loop (one that may hold a lock) takes no outer work.
    arena->execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, chunk),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    // Threads running in the arena at the same time have different slots below its
                    // thread count, so a body can index per-thread storage with them.
                    const int slot = tbb::this_task_arena::current_thread_index();
                    fn(context, slot < 0 ? 0u : static_cast<unsigned>(slot), r.begin(), r.end());
                });
        });
    });
}
} // namespace detail

void ThreadPool::Init(ParallelType type, unsigned threads)
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The user is counted before the early returns, so a serial Init needs its Terminate too.
    if (p.users++ > 0)
        return;
    if (threads == 0)
        threads = 1;
    if (type == ParallelType::NONE || threads == 1) {
        p.threads = 1;
        return;
    }
    p.threads = threads;
    p.arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    p.arena->initialize();
}

void ThreadPool::Terminate()
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.users == 0 || --p.users > 0)
        return;
    p.arena.reset();
    p.threads = 1;
}

unsigned ThreadPool::NumThreads()
{
    return pool().threads;
}

void ThreadPool::Parallel_for(std::size_t begin, std::size_t end,
    const std::function<void(unsigned thread, std::size_t i)>& body, ScheduleType schedule,
    std::size_t chunk_size)
{
    if (chunk_size == 0)
        chunk_size = 1;
    tbb::task_arena* arena = detail::pool_arena();
    if (arena == nullptr) {
        for (std::size_t i = begin; i < end; ++i)
            body(0u, i);
        return;
    }
    arena->execute([&] {
        auto run = [&](const tbb::blocked_range<std::size_t>& r) {
            const int slot = tbb::this_task_arena::current_thread_index();
            const unsigned thread = slot < 0 ? 0u : static_cast<unsigned>(slot);
            for (std::size_t i = r.begin(); i != r.end(); ++i)
                body(thread, i);
        };
        const tbb::blocked_range<std::size_t> range(begin, end, chunk_size);
        // The static partitioner shares the range out evenly; the simple one splits until no piece
        // exceeds chunk_size.
        if (schedule == ScheduleType::STATIC)
            tbb::parallel_for(range, run, tbb::static_partitioner());
        else
            tbb::parallel_for(range, run, tbb::simple_partitioner());
    });
}

} // namespace poisson
