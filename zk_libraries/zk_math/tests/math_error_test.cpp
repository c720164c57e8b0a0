/*
 * Checks how the math errors plug into std::error_code: their texts, their shared category and
 * their match with std::errc conditions.
 */
#include <zk_math/math_error.hpp>

#include <gtest/gtest.h>

namespace math_error_tests {

TEST(math_error, category_name_messages_and_conditions)
{
    const std::error_code none = zk::make_error_code(zk::math_error::success);
    const std::error_code few = zk::math_error::not_enough_points; // implicit, as an error-code enum
    const std::error_code collinear = zk::make_error_code(zk::math_error::collinear_points);

    EXPECT_STREQ(few.category().name(), "zk_math_error");
    // Standard categories compare by address, so a second instance would make codes of equal value
    // unequal.
    EXPECT_EQ(&few.category(), &collinear.category()); // one instance
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "no error");
    EXPECT_EQ(few.message(), "not enough points to compute concave hull");
    EXPECT_EQ(collinear.message(), "cannot compute concave hull on collinear points");

    EXPECT_EQ(few, std::errc::invalid_argument);
    EXPECT_EQ(collinear, std::errc::invalid_argument);
    EXPECT_NE(none, std::errc::invalid_argument);
    // Success keeps its own category with value 0 and is not mapped to a generic condition.
    EXPECT_EQ(none.default_error_condition(), std::error_condition(0, none.category()));

    // Values outside the enum, on either side, get a fallback text and stay in their own category,
    // so they match no generic condition.
    for (int value : { 3, -1 }) {
        const std::error_code other(value, few.category());
        EXPECT_EQ(other.message(), "unknown error") << value;
        EXPECT_EQ(other.default_error_condition(), std::error_condition(value, few.category())) << value;
        EXPECT_NE(other, std::errc::invalid_argument);
    }
    // Equivalence is by category and value.
    EXPECT_TRUE(few.category().equivalent(few, 1));
    EXPECT_FALSE(few.category().equivalent(std::make_error_code(std::errc::invalid_argument), 1));
}

} // namespace math_error_tests
