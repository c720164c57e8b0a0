/*
 * Exercises file locks that are kept as a small text file beside the locked file, holding the
 * program's path and its process id. Whether such a lock counts depends on the process it names,
 * so the tests fork locking_child to get a second live holder, kill it to leave a stale lock, and
 * use child_cat as a live process of another program. Further tests write lock files by hand, with
 * damaged content or as FIFOs, links and huge files. In these the query and the takeover run in
 * their own threads, so that a blocking read becomes a failure.
 */
#include "child_process.hpp"
#include "temp_dir.hpp"

#include <zk_utils/file_locker.hpp>
#include <zk_utils/process.hpp>
#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using zk::utils::file_locker;
using zk_test::read_file;
using zk_test::temp_dir;
namespace fs = std::filesystem;

namespace {

std::error_code code(zk::utils_error e)
{
    return zk::make_error_code(e);
}

// The exact text this process writes on locking: the path and the process id, both ended by a
// newline.
std::string own_lock_content()
{
    return zk::utils::get_current_exe_path().string() + "\n"
        + std::to_string(zk::utils::get_current_exe_pid()) + "\n";
}

// A forked copy of this test program that holds a lock on a file until told to stop.
class locking_child
{
public:
    // Uses two pipes: the child reports over the first whether it got the lock, then waits on the
    // second until the parent closes it. The constructor returns after the report, so the lock is
    // already in place when a test goes on.
    explicit locking_child(const fs::path& file)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            // The child must give up its own copy of the write end, or its read below would never
            // see end of file.
            close(release[1]);
            {
                // The inner block ends the locker's life, and so removes the lock, before _exit,
                // which runs no destructors. _exit also keeps the child from running the exit
                // handlers copied from the test program.
                file_locker locker(file);
                const char ok = locker.is_locked() ? '1' : '0';
                [[maybe_unused]] auto n = write(ready[1], &ok, 1);
                char c;
                n = read(release[0], &c, 1); // end of file when the parent lets go
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok = '0';
        // If the child dies before reporting, read returns 0 because the parent has closed its
        // copy of the write end, and the lock counts as not taken.
        m_locked = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~locking_child()
    {
        if (m_release >= 0)
            release();
    }
    bool locked() const { return m_locked; }
    pid_t pid() const { return m_pid; }

    // Lets the child unlock and end normally.
    void release()
    {
        // Closing the pipe lets the child leave its block and unlock. Waiting for its end means
        // that tests can look for the lock file right afterwards, and that the process id is not
        // kept alive by a zombie.
        close(m_release);
        m_release = -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    // Ends the child without unlocking, as a crash would.
    void kill_hard()
    {
        ::kill(m_pid, SIGKILL);
        // The child is already dying here; this closes the pipe and reaps it, so its id no longer
        // names a process when the lock is queried.
        release();
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

} // namespace

TEST(file_locker, lock_file_beside_the_file)
{
    temp_dir dir;
    const auto file = dir / "a.txt";
    const auto lock_file = dir / ".~lock~.#a.txt#";
    {
        file_locker locker(file);
        ASSERT_TRUE(fs::exists(lock_file));
        EXPECT_EQ(read_file(lock_file), own_lock_content());
        EXPECT_TRUE(locker.is_locked());
        EXPECT_TRUE(file_locker::is_locked(file));
        EXPECT_FALSE(fs::exists(file)) << "the file itself is not touched";

        // Refusal applies to the holder itself too: lock is no way to renew a lock.
        EXPECT_EQ(locker.lock(), code(zk::utils_error::already_exists)) << "locking twice is refused";
        file_locker second;
        EXPECT_FALSE(second.is_locked()) << "no path, no lock";
        second.set_filename(file);
        EXPECT_EQ(second.lock(), code(zk::utils_error::already_exists));
        // The refused locker owns nothing, so neither this unlock nor the change of path below may
        // remove the first locker's file.
        second.unlock();
        second.set_filename(dir / "b.txt");
        EXPECT_TRUE(fs::exists(lock_file)) << "a refused locker leaves the holder's lock in place";
        EXPECT_TRUE(fs::exists(dir / ".~lock~.#b.txt#"));
    }
    EXPECT_FALSE(fs::exists(lock_file));
    EXPECT_FALSE(fs::exists(dir / ".~lock~.#b.txt#"));
    EXPECT_FALSE(file_locker::is_locked(file));

    file_locker locker(file);
    locker.unlock();
    EXPECT_FALSE(fs::exists(lock_file));
    EXPECT_NO_THROW(locker.unlock()) << "unlocking without a lock file does nothing";
    EXPECT_EQ(locker.lock().value(), 0);
    // A change of path gives up the old lock and takes the new one without a call of lock.
    locker.set_filename(dir / "c.txt");
    EXPECT_FALSE(fs::exists(lock_file));
    EXPECT_TRUE(fs::exists(dir / ".~lock~.#c.txt#"));
}

TEST(file_locker, lock_of_a_live_process_is_held_and_a_dead_one_is_stale)
{
    temp_dir dir;
    const auto file = dir / "site.prj";
    const auto lock_file = dir / ".~lock~.#site.prj#";
    {
        locking_child child(file);
        ASSERT_TRUE(child.locked());
        EXPECT_TRUE(file_locker::is_locked(file));
        file_locker mine;
        mine.set_filename(file);
        // is_locked tells whether the file is locked by anyone, not whether this object holds the
        // lock. The refused lock call on the next line shows the difference.
        EXPECT_TRUE(mine.is_locked());
        EXPECT_EQ(mine.lock(), code(zk::utils_error::already_exists));
        mine.unlock();
        // The newlines on both sides make the whole id match; otherwise 123 would be found in
        // 1234.
        EXPECT_NE(read_file(lock_file).find("\n" + std::to_string(child.pid()) + "\n"), std::string::npos);
        child.release();
        EXPECT_FALSE(fs::exists(lock_file));
    }
    {
        locking_child child(file);
        ASSERT_TRUE(child.locked());
        child.kill_hard();
        ASSERT_TRUE(fs::exists(lock_file)) << "a crashed program leaves its lock file";
        EXPECT_FALSE(file_locker::is_locked(file)) << "its process is gone: stale";
        file_locker mine;
        // Setting the path is enough to take over the stale lock.
        mine.set_filename(file);
        EXPECT_TRUE(mine.is_locked());
        EXPECT_EQ(read_file(lock_file), own_lock_content()) << "the stale lock is overwritten";
    }
}

TEST(file_locker, stale_and_damaged_lock_files)
{
    temp_dir dir;
    const auto file = dir / "a.txt";
    const auto lock_file = dir / ".~lock~.#a.txt#";
    const auto exe = zk::utils::get_current_exe_path().string();
    const auto pid = std::to_string(zk::utils::get_current_exe_pid());

    // Its constructor waits for the exec. Before that the process would still be a copy of this
    // test program, and its lock would look live.
    zk_test::child_cat cat;
    ASSERT_GT(cat.pid(), 0);

    struct row
    {
        std::string content;
        bool locked;
    };
    // A lock counts when the file name in the first line matches a running process with the id
    // from the second. The id is read as a leading number: blanks and a plus sign before it and
    // text after it are accepted. Zero and negative ids never count.
    const std::vector<row> rows {
        { exe + "\n" + pid + "\n", true },
        { exe + "\n  +" + pid + " trailing text\n", true },
        { "/elsewhere/" + fs::path(exe).filename().string() + "\n" + pid + "\n",
            true }, // only the name counts
        { exe + "\n" + pid, true },
        { "\n" + pid + "\n", false },
        { exe + "\n\n", false },
        { exe + "\n", false },
        { "", false },
        { exe + "\n" + std::to_string(cat.pid()) + "\n", false }, // a running process of another program
        { exe + "\n0\n", false },
        { exe + "\n-1\n", false },
    };
    for (const auto& r : rows) {
        zk_test::write_file(lock_file, r.content);
        EXPECT_EQ(file_locker::is_locked(file), r.locked) << r.content;
        file_locker locker;
        locker.set_filename(file);
        if (r.locked) {
            // The content names this very process, yet the locker is refused: ownership belongs to
            // the object that created the file and isn't read from the file.
            EXPECT_EQ(locker.lock(), code(zk::utils_error::already_exists));
            locker.unlock();
            EXPECT_EQ(read_file(lock_file), r.content) << "someone else's lock stays";
        } else {
            EXPECT_EQ(read_file(lock_file), own_lock_content()) << r.content;
        }
    }

    // A dead process id.
    cat.stop();
    // The child has been reaped, so the path matches but the id belongs to no process.
    zk_test::write_file(lock_file, exe + "\n" + std::to_string(cat.reaped_pid()) + "\n");
    EXPECT_FALSE(file_locker::is_locked(file));

    // A process id line that is no number raises from the query, but lock takes the file over.
    zk_test::write_file(lock_file, exe + "\nabc\n");
    EXPECT_THROW((void)file_locker::is_locked(file), std::invalid_argument);
    zk_test::write_file(lock_file, exe + "\n99999999999999999999999\n");
    // The number has 23 digits, more than a 64-bit integer can hold.
    EXPECT_THROW((void)file_locker::is_locked(file), std::out_of_range);
    file_locker locker;
    EXPECT_NO_THROW(locker.set_filename(file));
    EXPECT_TRUE(locker.is_locked());
}

TEST(file_locker, lock_file_that_cannot_be_created)
{
    temp_dir dir;
    file_locker missing_folder;
    missing_folder.set_filename(dir / "missing" / "a.txt");
    EXPECT_FALSE(missing_folder.is_locked());
    EXPECT_EQ(missing_folder.lock(), code(zk::utils_error::file_not_found));
    EXPECT_NO_THROW(missing_folder.unlock());

    zk_test::write_file(dir / "plain", "x");
    // Here a parent of the lock file is a plain file, an error other than a missing entry. The
    // query must answer false for it as well.
    EXPECT_FALSE(file_locker::is_locked(dir / "plain" / "a.txt")) << "a file in the way means no lock";

    // The root user passes permission checks, so the folder would not refuse the new file. Read
    // and execute rights let the path be looked up but not written to.
    if (geteuid() != 0) {
        fs::create_directory(dir / "read_only");
        fs::permissions(dir / "read_only", fs::perms::owner_read | fs::perms::owner_exec);
        file_locker locker;
        locker.set_filename(dir / "read_only" / "a.txt");
        EXPECT_EQ(locker.lock(), code(zk::utils_error::file_not_found));
        fs::permissions(dir / "read_only", fs::perms::owner_all);
    }
}

// A lock file that is no plain, short text file (a FIFO, a link, a device-like entry, a huge or
// endless first line) is read without blocking or following it and with a few hundred bytes at most:
// the query reports it, and lock() takes it over as a stale one, leaving what a link names alone.
TEST(file_locker, strange_lock_files_are_reported_without_blocking_and_taken_over)
{
    temp_dir dir;
    const auto file = dir / "site.prj";
    const auto lock_file = dir / ".~lock~.#site.prj#";
    const auto target = dir / "elsewhere.txt";
    const std::string exe = zk::utils::get_current_exe_path().string();

    struct row
    {
        const char* what;
        // A failed ASSERT inside one of these functions leaves just that function; the failure is
        // recorded and the loop goes on.
        std::function<void()> make;
    };
    const std::vector<row> rows {
        { "a FIFO", [&] { ASSERT_EQ(mkfifo(lock_file.c_str(), 0644), 0); } },
        { "a link to a live lock",
            [&] {
                // Followed through the link, this content would count as a live lock. The query
                // has to report the link itself.
                zk_test::write_file(target, own_lock_content());
                fs::create_symlink(target, lock_file);
            } },
        { "a link to a FIFO",
            [&] {
                ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
                fs::create_symlink(target, lock_file);
            } },
        { "a first line longer than the limit",
            [&] { zk_test::write_file(lock_file, std::string(600, 'a') + "/" + fs::path(exe).filename().string()
                                          + "\n" + std::to_string(getpid()) + "\n"); } },
        { "a sparse file of 1 GiB",
            [&] {
                zk_test::write_file(lock_file, "");
                // Growing the file without writing leaves a hole that takes next to no disk space.
                // It has no newline, so a reader without a limit would load the whole GiB.
                fs::resize_file(lock_file, std::uintmax_t(1) << 30);
            } },
        { "a live lock followed by an endless line",
            [&] { zk_test::write_file(lock_file, exe + "\n" + std::to_string(getpid()) + std::string(4000, '7')); } },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        // Removes a link and not its target, so the target needs its own call. The error_code form
        // keeps a missing file from throwing.
        fs::remove(lock_file, ignored);
        fs::remove(target, ignored);
        r.make();
        // A FIFO as target isn't read, since that would block the test itself.
        const std::string before_target = fs::is_regular_file(target) ? read_file(target) : std::string();

        // The query runs beside the test, so that a reader that blocks fails instead of hanging it.
        auto query = std::async(std::launch::async, [&] {
            try {
                (void)file_locker::is_locked(file);
                return std::string("no error");
            } catch (const fs::filesystem_error& e) {
                return std::string(e.what());
            } catch (const std::exception& e) {
                return std::string("another error: ") + e.what();
            }
        });
        if (query.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader blocked on the FIFO go, then fail.
            const int fd = ::open(lock_file.c_str(), O_WRONLY | O_NONBLOCK);
            // Opening a FIFO for writing without blocking succeeds if a reader is waiting, and
            // closing it gives that reader end of file. The thread must finish, because the
            // destructor of a future from std::async waits for it.
            if (fd >= 0)
                ::close(fd);
            query.wait();
            ADD_FAILURE() << "reading the lock file blocked";
            continue;
        }
        const std::string reported = query.get();
        EXPECT_NE(reported.find(lock_file.filename().string()), std::string::npos)
            << "the error names the lock file: " << reported;
        EXPECT_EQ(reported.find("another error"), std::string::npos) << reported;
        EXPECT_NE(reported, "no error");

        // The content is checked inside the thread, while the locker lives; its destructor removes
        // the lock file. symlink_status looks at the entry itself, so a link that was written
        // through would fail.
        auto taken = std::async(std::launch::async, [&] {
            file_locker locker;
            locker.set_filename(file);
            const bool locked = locker.is_locked();
            const std::string content = read_file(lock_file);
            return locked && fs::is_regular_file(fs::symlink_status(lock_file)) && content == own_lock_content();
        });
        if (taken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The reverse case: a locker blocked while opening the FIFO for writing needs a
            // reader. The pause gives it time to get through before the reader closes.
            const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (fd >= 0)
                ::close(fd);
            taken.wait();
            ADD_FAILURE() << "taking the lock over blocked";
            continue;
        }
        EXPECT_TRUE(taken.get()) << "the strange lock file is replaced by this program's lock";
        if (!before_target.empty()) {
            EXPECT_EQ(read_file(target), before_target) << "what the link named is not touched";
        }
    }
}
