/*
 * Tests an iterator adaptor that walks a random-access range in strides: the distance between two
 * ends, and the arithmetic and comparisons on it, which count in strides and not in elements.
 */
#include <zk_math/subsampler_iterator.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace subsampler_iterator_tests {

using zk::math::subsampler_iterator;

TEST(subsampler_iterator, visits_every_step_th_element)
{
    std::vector<int> v(11);
    std::iota(v.begin(), v.end(), 0);
    using it_t = subsampler_iterator<std::vector<int>::const_iterator>;
    struct Case
    {
        std::ptrdiff_t from, to;
        std::uint32_t step;
        std::ptrdiff_t visited;
    };
    // The distance rounds up: 0 to 10 by 3 visits 0, 3, 6 and 9, so 4. A reversed range, 5 to 2,
    // gives 0, not a negative count.
    for (const Case& c : std::vector<Case> { { 0, 10, 3, 4 }, { 0, 0, 3, 0 }, { 4, 4, 1, 0 },
             { 0, 11, 1, 11 }, { 0, 11, 5, 3 }, { 2, 3, 7, 1 }, { 5, 2, 2, 0 } }) {
        const it_t a(v.cbegin() + c.from, c.step), b(v.cbegin() + c.to, c.step);
        EXPECT_EQ(b - a, c.visited) << c.from << ".." << c.to << " step " << c.step;
    }

    const it_t first(v.cbegin(), 3);
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(first[2], 6);
    EXPECT_EQ(*(first + 3), 9);
    it_t it = first;
    ++it;
    it += 1;
    EXPECT_EQ(*it, 6);
    --it;
    EXPECT_EQ(*it, 3);
    EXPECT_TRUE(first < it);
    EXPECT_TRUE(first == it - 1);
    EXPECT_EQ(it - first, 1);
}

} // namespace subsampler_iterator_tests
