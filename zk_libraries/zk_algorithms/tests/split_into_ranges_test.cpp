/*
 * Checks that split_into_ranges cuts a count into contiguous half-open ranges starting at 0, with
 * the last one shortened to the remainder, and that a count of zero gives no range at all.
 */
#include <zk_algorithms/split_into_ranges.hpp>

#include <gtest/gtest.h>

namespace {

using ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(split_into_ranges, full_chunks_then_the_remainder)
{
    EXPECT_EQ(zk::split_into_ranges(10, 4), (ranges { { 0, 4 }, { 4, 8 }, { 8, 10 } }));
    EXPECT_EQ(zk::split_into_ranges(8, 4), (ranges { { 0, 4 }, { 4, 8 } }));
    EXPECT_EQ(
        zk::split_into_ranges(25000, 10000), (ranges { { 0, 10000 }, { 10000, 20000 }, { 20000, 25000 } }));
    EXPECT_EQ(zk::split_into_ranges(3, 10), (ranges { { 0, 3 } }));
    EXPECT_EQ(zk::split_into_ranges(5, 1).size(), 5u);
    EXPECT_TRUE(zk::split_into_ranges(0, 7).empty());
}

} // namespace
