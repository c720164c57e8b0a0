/*
 * Pins the messages, category name and default conditions of the library's error codes by number,
 * then checks how such codes compare with standard ones. The table is written against numeric
 * values, so renumbering the enum breaks it.
 */
#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

using zk::utils_error;

TEST(utils_error, messages_and_default_conditions)
{
    struct row
    {
        int value;
        const char* message;
        std::error_condition condition; // default category means "this category, same value"
    };
    const std::vector<row> rows {
        { 0, "no error", {} },
        { 1, "file was not found at given path", std::errc::no_such_file_or_directory },
        { 2, "failed to parse file", std::errc::invalid_argument },
        { 3, "failed to parse file", std::errc::file_exists },
        { 4, "directory path is empty", {} },
        { 5, "directory not found", {} },
        { 6, "directory is not empty", std::errc::file_exists },
        { 7, "invalid panorama image size", {} },
        { 8, "invalid projection matrix", {} },
        { 9, "failed to create win32 object instance", {} },
        { 10, "provided invalid argument", {} },
        { 11, "processing canceled", {} },
        { 12, "data size is wrong or not expected", std::errc::invalid_argument },
        { 13, "decoding of data failed", std::errc::io_error },
        { 14, "unknown error", {} },
        { -1, "unknown error", {} },
    };
    for (const auto& r : rows) {
        const auto ec = zk::make_error_code(static_cast<utils_error>(r.value));
        EXPECT_STREQ(ec.category().name(), "zk_utils_error");
        EXPECT_EQ(ec.value(), r.value);
        EXPECT_EQ(ec.message(), r.message) << r.value;
        // A default-constructed condition has value 0 in the generic category, so the value test
        // is what marks a row without a generic counterpart. Such a code must fall back to its own
        // category and value.
        const auto expected = r.condition.category() == std::generic_category() && r.condition.value() != 0
            ? r.condition
            : std::error_condition(r.value, ec.category());
        EXPECT_EQ(ec.default_error_condition(), expected) << r.value;
        EXPECT_TRUE(ec == expected) << r.value;
    }
}

TEST(utils_error, comparisons_follow_the_standard_rules)
{
    const std::error_code none = utils_error::no_error;
    EXPECT_FALSE(none);
    EXPECT_TRUE(zk::make_error_code(utils_error::decoding_failed) == std::errc::io_error);
    EXPECT_TRUE(zk::make_error_code(utils_error::wrong_data_size) == std::errc::invalid_argument);
    EXPECT_TRUE(zk::make_error_code(utils_error::file_not_found) == std::errc::no_such_file_or_directory);
    // Only the mapped condition matches: parse_failed stands for invalid_argument and not for
    // file_exists.
    EXPECT_FALSE(zk::make_error_code(utils_error::parse_failed) == std::errc::file_exists);
    EXPECT_FALSE(zk::make_error_code(utils_error::already_exists) == std::errc::invalid_argument);
    EXPECT_TRUE(zk::make_error_code(utils_error::processing_canceled) == utils_error::processing_canceled);
    // Two error codes are equal only with the same category and value. The mapping to io_error
    // works for conditions, so it does not help here.
    EXPECT_FALSE(std::make_error_code(std::errc::io_error) == utils_error::decoding_failed);
    // Categories are compared by address, so every code must refer to the same category object.
    EXPECT_EQ(&zk::make_error_code(utils_error::invalid_argument).category(),
        &zk::make_error_code(utils_error::file_not_found).category());
}
