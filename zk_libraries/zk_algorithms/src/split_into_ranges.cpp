/*
 * Cuts total into consecutive ranges of chunk items with a shorter last one: 10 by 4 gives 0-4,
 * 4-8, 8-10; a total of 0 gives none.
 */
#include <zk_algorithms/split_into_ranges.hpp>

namespace zk {

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_into_ranges(
    std::uint64_t total, std::uint64_t chunk)
{
    const std::uint64_t full = total / chunk;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(full + 1);
    for (std::uint64_t i = 0; i < full; ++i)
        ranges.emplace_back(i * chunk, (i + 1) * chunk);
    if (full * chunk != total)
        ranges.emplace_back(full * chunk, total);
    return ranges;
}

} // namespace zk
