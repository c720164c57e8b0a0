#pragma once
// Parallel loops over per-worker data. The parallel-for helpers number their threads by the pool's
// limit as it is when a loop starts; data sized from an earlier read of that limit would be indexed
// past its end once the limit grows in between. These loops hand the body a slot number below the
// count they are given, so the data and the loop are sized from the same value. A slot runs on one
// thread at a time: its data needs no lock.
#include <W5Core/ParallelFor.h>

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zk::algorithms::detail {

// The pool's limit, read once for a loop and the data it fills.
inline int worker_slot_count()
{
    return std::max(1, QThreadPool::globalInstance()->maxThreadCount());
}

// Strided: slot s handles begin + s, begin + s + slots, ... (as the strided parallel loop does with
// `slots` threads).
template<class Index, class Body> void for_each_in_slots(Index begin, Index end, int slots, Body&& body)
{
    if (!(begin < end) || slots < 1)
        return;
    const auto size = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
    const auto used = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(slots), size));
    w5std::ParallelFor<w5std::DefaultCall>::run(0, used, [&](int slot) {
        for (std::uint64_t k = static_cast<std::uint64_t>(slot); k < size; k += static_cast<std::uint64_t>(used))
            body(static_cast<Index>(begin + static_cast<Index>(k)), slot);
    });
}

// Contiguous blocks: slot s handles one block of consecutive indices, in ascending order, the blocks
// following each other in slot order.
template<class Index, class Body> void for_each_block_in_slots(Index begin, Index end, int slots, Body&& body)
{
    if (!(begin < end) || slots < 1)
        return;
    const auto size = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
    const auto used = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(slots), size));
    const std::uint64_t block = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(static_cast<double>(size) / used + 0.5));
    w5std::ParallelFor<w5std::DefaultCall>::run(0, used, [&](int slot) {
        const std::uint64_t first = std::min(size, block * static_cast<std::uint64_t>(slot));
        const std::uint64_t last = slot + 1 == used ? size : std::min(size, first + block);
        for (std::uint64_t k = first; k < last; ++k)
            body(static_cast<Index>(begin + static_cast<Index>(k)), slot);
    });
}

// Balanced: the slots take blocks of `block` indices from a shared counter until the range is used up.
template<class Body>
void for_each_balanced_in_slots(std::uint64_t begin, std::uint64_t end, int slots, std::uint64_t block, Body&& body)
{
    if (!(begin < end) || slots < 1)
        return;
    block = std::max<std::uint64_t>(1, block);
    const auto used = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(slots), end - begin));
    std::atomic<std::uint64_t> next { begin };
    w5std::ParallelFor<w5std::DefaultCall>::run(0, used, [&](int slot) {
        for (;;) {
            const std::uint64_t first = next.fetch_add(block);
            if (first >= end)
                return;
            const std::uint64_t last = end - first > block ? first + block : end;
            for (std::uint64_t k = first; k < last; ++k)
                body(k, slot);
        }
    });
}

// Strided over list elements: slot s handles the elements s, s + slots, ...
template<class It, class Body> void for_each_element_in_slots(It first, It last, int slots, Body&& body)
{
    if (first == last || slots < 1)
        return;
    w5std::ParallelFor<w5std::DefaultCall>::run(0, slots, [&](int slot) {
        It walk = first;
        for (int skip = 0; skip < slot && walk != last; ++skip)
            ++walk;
        while (walk != last) {
            body(walk, slot);
            for (int skip = 0; skip < slots && walk != last; ++skip)
                ++walk;
        }
    });
}

} // namespace zk::algorithms::detail
