#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zk {

// Half-open index ranges [begin, end) of `chunk` indices covering [0, total), the last one shorter
// when `chunk` does not divide `total`. `chunk` must not be 0.
ZK_ALGORITHMS_EXPORT std::vector<std::pair<std::uint64_t, std::uint64_t>> split_into_ranges(
    std::uint64_t total, std::uint64_t chunk);

} // namespace zk
