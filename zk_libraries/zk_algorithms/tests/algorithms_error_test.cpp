/*
 * Pins down how algorithms_error behaves as a std::error_code: the message of a value, the generic
 * condition it maps to, and its single shared category. The first two tests cast plain integers to
 * the enum, so they also reach values outside the table; the last covers the implicit conversion
 * and the unexpected result built from an error.
 */
#include <zk_algorithms/algorithms_error.hpp>

#include <gtest/gtest.h>

namespace {

using zk::algorithms_error;

TEST(algorithms_error, messages_are_the_published_texts)
{
    // Messages are compared letter for letter, so any rewording in the library fails here.
    const struct
    {
        int value;
        const char* message;
    } cases[] = {
        { 0, "no error" },
        { 1, "user canceled" },
        { 2, "wrong parameters provided to algorithm" },
        { 8, "segmentation start targ is missing" },
        { 16, "failed to load scan" },
        { 17, "failed to load inclination for scan" },
        { 23, "invalid neighborhood size" },
        { 24, "not enough points to run" },
        { 25, "vdb data structure initilization error" },
        { 26, "vdb processing error" },
        { 27, "failed to save scan" },
        { 28, "unknown error" },
        { -1, "unknown error" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(zk::make_error_code(static_cast<algorithms_error>(c.value)).message(), c.message)
            << c.value;
}

TEST(algorithms_error, default_conditions_follow_the_table)
{
    const std::error_category& cat = zk::make_error_code(algorithms_error::no_error).category();
    EXPECT_STREQ(cat.name(), "zk_algorithms_error");
    for (int v = -2; v <= 30; ++v) {
        const std::error_code ec = zk::make_error_code(static_cast<algorithms_error>(v));
        // A value without a generic counterpart keeps its own number and category, which is also
        // the default of std::error_category. So 1 stays (1, cat), while 4 becomes not_supported
        // and 27 io_error.
        std::error_condition expected(v, cat);
        if (v >= 3 && v <= 5)
            expected = std::errc::not_supported;
        else if (v == 2 || (v >= 6 && v <= 26))
            expected = std::errc::invalid_argument;
        else if (v == 27)
            expected = std::errc::io_error;
        EXPECT_EQ(ec.default_error_condition(), expected) << v;
    }
    // A cancel stays in its own category.
    EXPECT_NE(zk::make_error_code(algorithms_error::user_canceled), std::errc::operation_canceled);
    EXPECT_EQ(zk::make_error_code(algorithms_error::matches_not_found), std::errc::not_supported);
    EXPECT_EQ(zk::make_error_code(algorithms_error::not_enough_points), std::errc::invalid_argument);
}

TEST(algorithms_error, codes_share_one_category_and_convert_implicitly)
{
    const std::error_code a = zk::make_error_code(algorithms_error::not_enough_points);
    const std::error_code b = algorithms_error::not_enough_points;
    EXPECT_EQ(a, b);
    // Standard error categories compare by address, so a second instance would make equal codes
    // differ.
    EXPECT_EQ(&a.category(), &b.category());
    EXPECT_NE(a, zk::make_error_code(algorithms_error::wrong_parameters));
    // no_error must be value 0, as an error_code is false only for 0.
    EXPECT_FALSE(zk::make_error_code(algorithms_error::no_error));

    const auto failed = zk::make_unexpected_result(algorithms_error::solution_not_found);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), algorithms_error::solution_not_found);
}

} // namespace
