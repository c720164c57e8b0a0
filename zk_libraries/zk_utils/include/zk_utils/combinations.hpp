#pragma once
#include <zk_utils/zk_utils_export.h>

#include <cstdint>
#include <vector>

namespace zk::utils::algorithms {

// Every k-subset of the indices 0 .. n-1, each ascending, in next-permutation order of the
// membership pattern that starts with the last k flags set. Empty when n < k.
ZK_UTILS_EXPORT std::vector<std::vector<std::uint64_t>> get_combinations(const std::uint64_t& n,
                                                                         const std::uint64_t& k);

} // namespace zk::utils::algorithms
