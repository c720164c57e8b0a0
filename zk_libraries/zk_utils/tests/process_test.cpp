/*
 * Tests the lookup of process ids, paths and names against processes whose state the test
 * controls: itself, a forked child that has ended, and a running cat. It also passes ids that can
 * belong to no single process.
 */
#include "child_process.hpp"

#include <zk_utils/process.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <sys/wait.h>
#include <unistd.h>

TEST(process, identity_of_the_current_process)
{
    const auto pid = zk::utils::get_current_exe_pid();
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(zk::utils::get_current_exe_pid(), pid);

    const auto exe = zk::utils::get_current_exe_path();
    EXPECT_TRUE(exe.is_absolute());
    // The test program must be built under this name, or this check and the one on the process
    // name below fail.
    EXPECT_EQ(exe.filename(), "zk_utils_tests");
    EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));

    std::string name;
    EXPECT_TRUE(zk::utils::is_process_running(pid, &name));
    EXPECT_EQ(name, "zk_utils_tests");
    EXPECT_TRUE(zk::utils::is_process_running(pid));
}

TEST(process, ended_and_impossible_ids_are_not_running)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // The child must be reaped before the lookup. Until waitpid collects it, an ended child stays
    // as a zombie and its id is still taken.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A lookup that finds no process must leave the caller's string as it was.
    std::string name = "untouched";
    EXPECT_FALSE(zk::utils::is_process_running(child, &name));
    EXPECT_EQ(name, "untouched");

    // 0 and -1 would address process groups, not a process.
    for (const std::int64_t pid : { std::int64_t(0), std::int64_t(-1), std::int64_t(-getpid()),
             std::int64_t(INT_MAX) + getpid(), std::int64_t(INT64_MAX) })
        EXPECT_FALSE(zk::utils::is_process_running(pid)) << pid;
}

TEST(process, another_program_is_named_by_its_executable)
{
    zk_test::child_cat cat;
    ASSERT_GT(cat.pid(), 0);
    std::string name;
    EXPECT_TRUE(zk::utils::is_process_running(cat.pid(), &name));
    EXPECT_EQ(name, "cat");
    cat.stop();
    EXPECT_FALSE(zk::utils::is_process_running(cat.reaped_pid(), &name));
}
