/*
 * Runs delete_files_older_than on small folders of backdated files, then checks the returned count
 * and which files remain. The limit is in days, the age comes from the last write time, and the
 * outcome is a count, an error value or an exception, depending on what the path names.
 */
#include "temp_dir.hpp"

#include <zk_utils/file_retention.hpp>
#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

using zk::utils::delete_files_older_than;
using zk_test::temp_dir;
namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& path, fs::file_time_type::duration age)
{
    zk_test::write_file(path, "x");
    // Set after the write, which would otherwise stamp the file with the current time. A negative
    // age gives a time in the future.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

constexpr auto one_day = std::chrono::hours(24);

} // namespace

TEST(file_retention, removes_only_old_regular_files_with_listed_extensions)
{
    temp_dir dir;
    make_file(dir / "old.txt", 30 * one_day + std::chrono::seconds(2));
    make_file(dir / "exactly.txt", 30 * one_day); // the age is truncated to whole seconds
    make_file(dir / "future.txt", -one_day);
    // Extensions are compared case-sensitively, so .TXT does not match .txt.
    make_file(dir / "report.TXT", 60 * one_day);
    make_file(dir / ".txt", 60 * one_day); // a name that is only an extension has none
    make_file(dir / "old.log", 60 * one_day);
    make_file(dir / "old.dat", 60 * one_day);
    fs::create_directory(dir / "folder.txt");
    make_file(dir / "folder.txt" / "inner.txt", 60 * one_day);
    // Set last, because creating inner.txt refreshes the folder's own write time.
    fs::last_write_time(dir / "folder.txt", fs::file_time_type::clock::now() - 60 * one_day);

    const auto removed = delete_files_older_than(dir.path(), { ".txt", ".log" }, 30);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 2u);
    for (const char* gone : { "old.txt", "old.log" })
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    for (const char* kept :
        { "exactly.txt", "future.txt", "report.TXT", ".txt", "old.dat", "folder.txt/inner.txt" })
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;

    // An empty list matches any extension; exactly.txt and future.txt stay because of their age.
    const auto all = delete_files_older_than(dir.path(), {}, 30);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, 3u) << "report.TXT, .txt and old.dat";
    EXPECT_TRUE(fs::exists(dir / "folder.txt" / "inner.txt"));
}

TEST(file_retention, long_limits_do_not_wrap_around)
{
    temp_dir dir;
    make_file(dir / "year_old.txt", 365 * one_day);
    // 50000 days in seconds does not fit 32 bits; wrapped it would be about 290 days.
    const auto removed = delete_files_older_than(dir.path(), { ".txt" }, 50000);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(fs::exists(dir / "year_old.txt"));
    // With a limit of 0 days the same file goes, so it was the long limit that kept it.
    EXPECT_EQ(*delete_files_older_than(dir.path(), { ".txt" }, 0), 1u);
}

TEST(file_retention, empty_missing_and_unlistable_folders)
{
    temp_dir dir;
    EXPECT_EQ(delete_files_older_than(dir.path(), {}, 1).value(), 0u);

    // A missing folder comes back as an error value, while a path that names a file throws.
    const auto missing = delete_files_older_than(dir / "missing", {}, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), zk::make_error_code(zk::utils_error::file_not_found));

    zk_test::write_file(dir / "file", "x");
    try {
        (void)delete_files_older_than(dir / "file", {}, 1);
        FAIL() << "a file is not a folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("directory_iterator::directory_iterator"), std::string::npos)
            << e.what();
    }
}
