/*
 * Lists every choice of k indices from 0 to n - 1 by permuting a row of flags; k = 0 gives one
 * empty choice, k > n none.
 */
#include <zk_utils/combinations.hpp>

#include <algorithm>

namespace zk::utils::algorithms {

std::vector<std::vector<std::uint64_t>> get_combinations(const std::uint64_t& n, const std::uint64_t& k)
{
    std::vector<std::vector<std::uint64_t>> result;
    if (n < k)
        return result;

    std::vector<bool> pattern(n, false);
    // Set flags start last, the lowest permutation, so none is missed: for n = 3 and k = 2, 011,
    // 101, 110 give {1,2}, {0,2}, {0,1}.
    std::fill(pattern.begin() + static_cast<std::ptrdiff_t>(n - k), pattern.end(), true);
    do {
        std::vector<std::uint64_t> combination;
        combination.reserve(k);
        for (std::uint64_t i = 0; i < n; ++i)
            if (pattern[i])
                combination.push_back(i);
        result.push_back(std::move(combination));
    } while (std::next_permutation(pattern.begin(), pattern.end()));
    return result;
}

} // namespace zk::utils::algorithms
