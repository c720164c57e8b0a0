#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "parallel.hpp"

namespace {

// Buffers dropped between the solver's phases must give their pages back, not only be emptied.
TEST(PoissonReleaseStorage, GivesTheCapacityBack)
{
    poisson::detail::buffer<double> coarse(1 << 20);
    std::vector<std::uint32_t> rows(1 << 18, 7);
    std::vector<poisson::detail::buffer<double>> chains(3, poisson::detail::buffer<double>(4096));
    poisson::detail::release_storage(coarse);
    poisson::detail::release_storage(rows);
    for (auto& chain : chains)
        poisson::detail::release_storage(chain);
    EXPECT_EQ(coarse.capacity(), 0u);
    EXPECT_EQ(rows.capacity(), 0u);
    for (const auto& chain : chains)
        EXPECT_EQ(chain.capacity(), 0u);
}

} // namespace
