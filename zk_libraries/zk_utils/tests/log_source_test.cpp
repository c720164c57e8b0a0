/*
 * Checks the helpers that shorten a source path for the log, and the macros that log under such a
 * path. Two static_asserts run the path functions during compilation, so a break there stops the
 * build, and the tables run them on edge cases at run time. The macro test captures the records
 * that reach the logger and compares their file, line, level and text.
 */
#include <zk_test_support/log_capture.hpp>

#include <zk_utils/log_source.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

using namespace zk::utils::logging;

// The names are cut at compile time where the compiler can.
static_assert(
    std::string_view(source_from("/x/w5core/src/File.cpp", "w5core/src/")) == "w5core/src/File.cpp");
static_assert(without_extension("a/b.cpp") == "a/b");

TEST(log_source, source_from_keeps_the_tail_from_the_last_marker_or_the_whole_path)
{
    struct row
    {
        const char* path;
        std::string_view marker;
        std::string_view expected;
    };
    const row rows[] = {
        { "/home/u/lumora/platform/w5core/src/File.cpp", "w5core/src/", "w5core/src/File.cpp" },
        { "/a/w5core/src/copy/w5core/src/PolyLine.cpp", "w5core/src/", "w5core/src/PolyLine.cpp" },
        { "/a/other/src/File.cpp", "w5core/src/", "/a/other/src/File.cpp" },
        { "w5core/src/", "w5core/src/", "w5core/src/" },
        { "", "w5core/src/", "" },
    };
    for (const row& r : rows) {
        const char* tail = source_from(r.path, r.marker);
        EXPECT_EQ(std::string_view(tail), r.expected) << r.path;
        // The tail lies in the compiler's string, so it stays valid and null-terminated.
        EXPECT_EQ(tail + std::strlen(tail), r.path + std::strlen(r.path)) << r.path;
    }
}

TEST(log_source, without_extension_drops_only_the_last_components_extension)
{
    // In a/b.c/d the only dot belongs to a folder, so nothing is cut, while archive.tar.gz loses
    // just .gz.
    const std::pair<std::string_view, std::string_view> rows[] = {
        { "zk_algorithms/src/filtering/outlier_remover.cpp", "zk_algorithms/src/filtering/outlier_remover" },
        { "a/b.c/d", "a/b.c/d" },
        { "a/b.c/d.hpp", "a/b.c/d" },
        { "archive.tar.gz", "archive.tar" },
        { "noext", "noext" },
        { "", "" },
    };
    for (const auto& [path, expected] : rows)
        EXPECT_EQ(without_extension(path), expected) << path;
}

TEST(log_source, macros_log_at_the_callers_line_and_user_variant_adds_the_user_level)
{
    // An enum of the test's own shows that the macro takes level types other than log_level; the
    // record then holds the plain number 8.
    enum own_level : int { own_warning = 8 };
    zk::test_support::log_capture log;
    // This is the line of the first macro call, so that call must stay directly below and the
    // second one directly after it. A line put between them breaks the checks on the line numbers.
    const int first_line = __LINE__ + 1;
    ZK_LOG_FROM("lib/src/a.cpp", own_warning, "{} of {}", 3, "clouds");
    ZK_LOG_FROM_FOR_USER("lib/src/b.cpp", log_level::error, "failed {}", 42);

    const auto records = log.records();
    // Two calls give three records, because the user variant logs first at the given level and
    // then again at the matching user level.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].file, "lib/src/a.cpp");
    EXPECT_EQ(records[0].line, first_line);
    EXPECT_EQ(records[0].level, 8);
    EXPECT_EQ(records[0].text, "3 of clouds");
    for (int i : { 1, 2 }) {
        EXPECT_EQ(records[i].file, "lib/src/b.cpp");
        EXPECT_EQ(records[i].line, first_line + 1);
        EXPECT_EQ(records[i].text, "failed 42");
    }
    EXPECT_EQ(records[1].level, static_cast<int>(log_level::error));
    EXPECT_EQ(records[2].level, static_cast<int>(log_level::user_error));
}

TEST(log_source, user_level_of_each_plain_level)
{
    EXPECT_EQ(user_level(log_level::info), log_level::user_info);
    EXPECT_EQ(user_level(log_level::warning), log_level::user_warning);
    EXPECT_EQ(user_level(log_level::error), log_level::user_error);
}
