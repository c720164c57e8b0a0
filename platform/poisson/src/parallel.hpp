#pragma once
// Parallel loops of the kit on the process-wide pool, without a std::function per iteration.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace poisson::detail {

tbb::task_arena* pool_arena(); // null when no pool is set up: loops then run on the caller

// Runs fn(context, thread, begin, end) over chunks of [begin, end) on the pool. One instantiation of
// the pool's loop serves every body, which keeps the kit's compile time down.
using RangeBody = void (*)(const void* context, unsigned thread, std::size_t begin, std::size_t end);
void parallel_ranges(std::size_t begin, std::size_t end, std::size_t chunk, RangeBody fn, const void* context);

template<class Body> // body(thread, i)
void parallel_for(std::size_t begin, std::size_t end, const Body& body, std::size_t chunk = 256)
{
    if (end <= begin)
        return;
    if (pool_arena() == nullptr || end - begin <= chunk) {
        for (std::size_t i = begin; i < end; ++i)
            body(0u, i);
        return;
    }
    parallel_ranges(
        begin, end, chunk,
        [](const void* context, unsigned thread, std::size_t b, std::size_t e) {
            const Body& f = *static_cast<const Body*>(context);
            for (std::size_t i = b; i != e; ++i)
                f(thread, i);
        },
        &body);
}

// An allocator that leaves elements of implicit-lifetime types unset on resize. Arrays that a parallel
// loop fills anyway then skip the serial zero-fill, and their pages are first touched by the workers,
// which also spreads the page faults of large fresh allocations.
template<class T> struct uninitialised_allocator : std::allocator<T>
{
    using value_type = T;
    template<class U> struct rebind
    {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template<class U> uninitialised_allocator(const uninitialised_allocator<U>&) noexcept { }
    template<class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U();
    }
    template<class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template<class T> using buffer = std::vector<T, uninitialised_allocator<T>>;

// v = n copies of value, written by the pool.
template<class T> void parallel_assign(buffer<T>& v, std::size_t n, const T& value)
{
    v.clear();
    v.resize(n);
    parallel_for(
        0, (n + 4095) / 4096,
        [&](unsigned, std::size_t b) { std::fill(v.begin() + b * 4096, v.begin() + std::min(n, b * 4096 + 4096), value); },
        1);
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
