/*
 * Tests three small helpers: trimming of strings, creation of unique ids and listing of
 * combinations. The id test depends on a counter shared by the whole process, while the other two
 * work on plain tables of input and expected result.
 */
#include <zk_utils/combinations.hpp>
#include <zk_utils/string_utils.hpp>
#include <zk_utils/uuid.hpp>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using zk::utils::algorithms::get_combinations;

TEST(string_utils, trims_c_locale_white_space_only)
{
    struct Case {
        std::string in, left, right, both;
    };
    // The byte \xa0 counts as white space in some locales but not in the C locale, so it must
    // stay.
    const std::vector<Case> cases {
        { "   ab\t\n", "ab\t\n", "   ab", "ab" },
        { "", "", "", "" },
        { " \t\n\v\f\r", "", "", "" },
        { "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0" },
        { " a b ", "a b ", " a b", "a b" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zk::utils::trim_left_copy(c.in), c.left);
        EXPECT_EQ(zk::utils::trim_right_copy(c.in), c.right);
        std::string s = c.in;
        zk::utils::trim(s);
        EXPECT_EQ(s, c.both);
    }
    const std::string original = "  x";
    EXPECT_EQ(zk::utils::trim_left_copy(original), "x");
    EXPECT_EQ(original, "  x");
}

TEST(uuid, starts_at_two_and_is_unique_across_threads)
{
    // These must be the first ids drawn in the process. An earlier call from another test in the
    // same program would shift both values.
    EXPECT_EQ(zk::utils::uuid::create_unique(), 2u);
    EXPECT_EQ(zk::utils::uuid::create_unique(), 3u);

    // Each thread fills its own vector, so the threads share nothing but the id counter. The outer
    // vector has its full size before they start, which keeps their references valid.
    std::vector<std::vector<std::uint64_t>> ids(8);
    std::vector<std::thread> threads;
    for (auto& v : ids)
        threads.emplace_back([&v] {
            for (int i = 0; i < 10000; ++i)
                v.push_back(zk::utils::uuid::create_unique());
        });
    for (auto& t : threads)
        t.join();
    std::set<std::uint64_t> all;
    for (const auto& v : ids)
        all.insert(v.begin(), v.end());
    // Eight threads draw 10000 ids each. The set drops duplicates, so one repeated id would make
    // it smaller than 80000.
    EXPECT_EQ(all.size(), 80000u);
    EXPECT_FALSE(all.contains(zk::utils::uuid::invalid_uuid));
}

TEST(combinations, order_and_edge_cases)
{
    using V = std::vector<std::vector<std::uint64_t>>;
    // The numbers within a combination rise, while the list itself runs backwards in dictionary
    // order, from { 2, 3 } down to { 0, 1 }.
    EXPECT_EQ(get_combinations(4, 2), (V { { 2, 3 }, { 1, 3 }, { 1, 2 }, { 0, 3 }, { 0, 2 }, { 0, 1 } }));
    // Choosing none gives one empty combination, not an empty list; choosing more than there are
    // gives an empty list.
    EXPECT_EQ(get_combinations(3, 0), (V { {} }));
    EXPECT_EQ(get_combinations(0, 0), (V { {} }));
    EXPECT_EQ(get_combinations(3, 3), (V { { 0, 1, 2 } }));
    EXPECT_TRUE(get_combinations(2, 3).empty());
    EXPECT_EQ(get_combinations(10, 4).size(), 210u);
}
