/*
 * Checks the step sequence that thins a list of items down to a maximum count. One helper walks a
 * whole range and records the visited indices, the other pulls a fixed number of raw steps. The
 * tests compare short walks with hand-worked results, then check the visit count over many sizes.
 */
#include <zk_algorithms/filtering/smart_subsampler.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using zk::filtering::smart_subsampler;

std::vector<std::uint64_t> visited_items(std::uint64_t total, std::uint64_t maximum)
{
    smart_subsampler s(total, maximum);
    std::vector<std::uint64_t> items;
    for (std::uint64_t i = 0; i < total; i += s.next_subsampling_step())
        items.push_back(i);
    return items;
}

std::vector<std::uint64_t> first_steps(smart_subsampler& s, int n)
{
    std::vector<std::uint64_t> steps;
    for (int i = 0; i < n; ++i)
        steps.push_back(s.next_subsampling_step());
    return steps;
}

TEST(smart_subsampler, interleaves_the_two_steps)
{
    // Steps of 2 and 3 alternate, 2 + 3 + 2 + 3 = 10, so the walk leaves the range right after its
    // fourth item.
    EXPECT_EQ(visited_items(10, 4), (std::vector<std::uint64_t> { 0, 2, 5, 7 }));
    EXPECT_EQ(visited_items(7, 3), (std::vector<std::uint64_t> { 0, 2, 5 }));
    EXPECT_EQ(visited_items(12, 4), (std::vector<std::uint64_t> { 0, 3, 6, 9 }));
    EXPECT_EQ(visited_items(3, 5), (std::vector<std::uint64_t> { 0, 1, 2 }));
    smart_subsampler s(1000, 300);
    // 1000 / 300 lies between 3 and 4; each 3, 4, 3 group covers 10 items in three visits.
    EXPECT_EQ(first_steps(s, 8), (std::vector<std::uint64_t> { 3, 4, 3, 3, 4, 3, 3, 4 }));
}

TEST(smart_subsampler, visits_exactly_the_maximum)
{
    for (std::uint64_t total = 1; total <= 300; ++total)
        for (std::uint64_t maximum = 1; maximum <= total + 3; ++maximum)
            ASSERT_EQ(visited_items(total, maximum).size(), std::min(total, maximum))
                << total << " " << maximum;
    const std::pair<std::uint64_t, std::uint64_t> large[]
        = { { 12'000'017, 40'000 }, { 10'000'000, 300'001 }, { 99'999'989, 7 }, { 5'000'000, 4'999'999 } };
    for (const auto& [total, maximum] : large) {
        const auto items = visited_items(total, maximum);
        EXPECT_EQ(items.size(), maximum) << total;
        EXPECT_LT(items.back(), total);
    }
}

TEST(smart_subsampler, a_new_maximum_restarts_the_walk)
{
    smart_subsampler s(10, 4);
    // Three steps are consumed first, so leftover state from the old walk would show in the
    // sequence below.
    first_steps(s, 3);
    s.set_max_renderable_points(3);
    // total 10, maximum 3: steps 3 and 4, the small one first.
    EXPECT_EQ(first_steps(s, 3), (std::vector<std::uint64_t> { 3, 4, 3 }));
}

} // namespace
