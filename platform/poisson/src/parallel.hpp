#pragma once
// Parallel loops of the kit on the process-wide pool, without a std::function per iteration.
#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace poisson::detail {

tbb::task_arena* pool_arena(); // null when no pool is set up: loops then run on the caller

template<class Body> // body(thread, i)
void parallel_for(std::size_t begin, std::size_t end, const Body& body, std::size_t chunk = 256)
{
    if (end <= begin)
        return;
    tbb::task_arena* arena = pool_arena();
    if (arena == nullptr || end - begin <= chunk) {
        for (std::size_t i = begin; i < end; ++i)
            body(0u, i);
        return;
    }
    // Isolated: a thread waiting for a nested loop (one that may hold a lock) takes no outer work.
    arena->execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, chunk),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    const int slot = tbb::this_task_arena::current_thread_index();
                    const unsigned thread = slot < 0 ? 0u : static_cast<unsigned>(slot);
                    for (std::size_t i = r.begin(); i != r.end(); ++i)
                        body(thread, i);
                });
        });
    });
}

// Sort on the pool (on the caller without one), so that the pool's thread count holds here too.
template<class Iterator, class Less> void parallel_sort(Iterator begin, Iterator end, const Less& less)
{
    tbb::task_arena* arena = pool_arena();
    if (arena == nullptr) {
        std::sort(begin, end, less);
        return;
    }
    arena->execute([&] { tbb::this_task_arena::isolate([&] { tbb::parallel_sort(begin, end, less); }); });
}

} // namespace poisson::detail
