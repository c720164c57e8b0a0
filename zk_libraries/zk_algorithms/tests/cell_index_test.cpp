/*
 * Pins the hash of a cell index to fixed 64-bit values, including negative and extreme components,
 * and checks that equality depends on the order of the components.
 */
#include <zk_algorithms/spatial/cell_index.hpp>

#include <gtest/gtest.h>

namespace {

using zk::math::cell_index;

TEST(cell_index_hasher, is_fnv1a_of_the_packed_components)
{
    // Values of an independent FNV-1a 64 over the little-endian bytes of (x<<32)^(y<<16)^z.
    const struct
    {
        // For (1, 2, 3) the packed value is 0x100020003, whose bytes are then hashed.
        cell_index cell;
        std::uint64_t hash;
    } cases[] = {
        { { 0, 0, 0 }, 12161962213042174405ull },
        { { 1, 2, 3 }, 12578732832225735685ull },
        { { -1, 0, 0 }, 4382049193155838753ull },
        { { -5, 7, -9 }, 12223765317778284646ull },
        { { 2147483647, -2147483647 - 1, 12345 }, 8696595689040639794ull },
    };
    for (const auto& c : cases)
        EXPECT_EQ(zk::math::cell_index_hasher {}(c.cell), c.hash);
    EXPECT_EQ((cell_index { 1, 2, 3 }), (cell_index { 1, 2, 3 }));
    EXPECT_NE((cell_index { 1, 2, 3 }), (cell_index { 1, 3, 2 }));
}

} // namespace
