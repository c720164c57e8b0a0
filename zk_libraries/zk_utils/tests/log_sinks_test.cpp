/*
 * Drives the logger's file, console and debugger sinks from start to finish and checks what
 * reaches the disk or the standard streams. A typical test installs sinks with set_log_to, finds
 * the file sink, sets its folder and perhaps its name, calls open_log_file, logs, and reads the
 * file back. The logger is one instance shared by the whole process, and set_log_to replaces its
 * sinks, so capture sinks are appended afterwards and earlier sink pointers must not be used
 * again. Failures are expected to show up as logged warnings and a closed sink rather than as
 * exceptions.
 */
#include "capture_sink.hpp"
#include "temp_dir.hpp"

#include <zk_utils/date_time.hpp>
#include <zk_utils/log_formatters.hpp>
#include <zk_utils/log_sinks.hpp>
#include <zk_utils/process.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zk::utils::logging;
using zk_test::read_file;
using zk_test::temp_dir;

namespace {

// Returns the first sink that is an S or derives from it, or null. The logger keeps ownership, so
// the pointer is valid until the sinks are replaced.
template<class S> S* find_sink()
{
    for (const auto& sink : logger::instance().sinks)
        if (auto* s = dynamic_cast<S*>(sink.get()))
            return s;
    return nullptr;
}

// Redirects a file descriptor into a file for the lifetime of the object.
class fd_capture
{
public:
    fd_capture(int fd, std::filesystem::path file)
        : m_fd(fd)
        , m_file(std::move(file))
    {
        // Text still buffered at this point belongs to the old target and must leave before the
        // descriptor is switched.
        std::fflush(nullptr);
        m_saved = dup(fd);
        const int target = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After this the descriptor itself keeps the file open, so the extra one can be closed.
        dup2(target, fd);
        close(target);
    }
    // Puts the descriptor back even when a failed assertion leaves the test early.
    ~fd_capture() { restore(); }
    // May be called repeatedly: the first call puts the descriptor back, and later ones just read
    // the file again.
    std::string restore()
    {
        if (m_saved >= 0) {
            // Flushed while the descriptor still points at the file; done after dup2, buffered
            // text would go to the original output instead.
            std::cout.flush();
            std::fflush(nullptr);
            dup2(m_saved, m_fd);
            close(m_saved);
            m_saved = -1;
        }
        return read_file(m_file);
    }

private:
    int m_fd;
    // Holds a duplicate of the original descriptor, or -1 once that has been put back.
    int m_saved = -1;
    std::filesystem::path m_file;
};

// Matches a bracketed time with milliseconds, such as [2024-05-06 07:08:09.012].
const std::string timestamp_re = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])";

} // namespace

class log_sinks_test : public ::testing::Test
{
protected:
    zk_test::logger_reset reset;
    logger& log = logger::instance();
    temp_dir dir;

    // Replaces the logger's sinks with those chosen by flags and points the file sink at folder.
    // The file is not opened yet, so a test can still change the name before it calls
    // open_log_file. Returns null when the flags give no file sink.
    file_sink* file_sink_in(std::uint32_t flags, const std::filesystem::path& folder)
    {
        log.set_log_to(log_sinks(flags));
        file_sink* sink = find_sink<file_sink>();
        // A fatal assertion cannot be used here, because it needs a function that returns void;
        // callers therefore assert on the result themselves.
        EXPECT_NE(sink, nullptr);
        if (sink)
            sink->folder = folder;
        return sink;
    }
};

TEST_F(log_sinks_test, file_names_carry_the_utc_date_and_the_pid_in_hex)
{
    const auto before = zk::utils::date_time::now();
    zk::utils::logging::pid_file_sink pid;
    zk::utils::logging::daily_file_sink daily;
    zk::utils::logging::custom_filename_file_sink custom;
    const auto after = zk::utils::date_time::now();

    // The names are fixed when the sinks are constructed. Each set normally holds one name, but
    // two if midnight UTC passes between before and after, and either is then accepted.
    std::set<std::string> pid_names, daily_names;
    for (const auto& d : { before, after }) {
        pid_names.insert(fmt::format("{:%Y-%m-%d}_{:x}_log.txt", d, zk::utils::get_current_exe_pid()));
        daily_names.insert(fmt::format("{:%Y-%m-%d}_log.txt", d));
    }
    EXPECT_TRUE(pid_names.contains(pid.file_name)) << pid.file_name;
    EXPECT_TRUE(daily_names.contains(daily.file_name)) << daily.file_name;
    EXPECT_TRUE(std::regex_match(pid.file_name, std::regex(R"(\d{4}-\d{2}-\d{2}_[0-9a-f]+_log\.txt)")));
    // 6700 is 0x1a2c: 1 * 4096 + 10 * 256 + 2 * 16 + 12.
    EXPECT_EQ(fmt::format("{:%Y-%m-%d}_{:x}_log.txt", zk::utils::date_time(2024, 5, 6, 0, 0, 0, 0), 6700),
        "2024-05-06_1a2c_log.txt");
    EXPECT_EQ(custom.file_name, "undefined.txt");

    const auto pid_name = pid.file_name;
    const auto daily_name = daily.file_name;
    // The same call is made on all three sinks, but just the custom one takes the new name; the
    // others keep their generated names.
    pid.set_custom_filename("other.txt");
    daily.set_custom_filename("other.txt");
    custom.set_custom_filename("other.txt");
    EXPECT_EQ(pid.file_name, pid_name);
    EXPECT_EQ(daily.file_name, daily_name);
    EXPECT_EQ(custom.file_name, "other.txt");

    for (file_sink* s : std::initializer_list<file_sink*> { &pid, &daily, &custom }) {
        EXPECT_TRUE(s->folder.empty());
        EXPECT_FALSE(s->is_open());
        EXPECT_EQ(s->flush_threshold, 16);
        EXPECT_EQ(s->extensions, (std::vector<std::string> { ".txt", ".log" }));
    }
}

TEST_F(log_sinks_test, pid_file_gets_full_lines_without_user_levels)
{
    auto* sink = file_sink_in(4, dir.path() / "a" / "b" / "c");
    ASSERT_TRUE(sink);
    auto* capture = zk_test::append_capture_sink();
    ASSERT_TRUE(sink->open_log_file()) << "missing parent folders are created";
    // A failed open would have logged a warning, which this sink would have received.
    EXPECT_TRUE(capture->taken().empty());

    log.log("/home/u/src/viewer.cpp", 120, log_level::info, "Loaded 3 clouds");
    log.log("/home/u/src/viewer.cpp", 121, log_level::user_info, "for the user");
    log.log("/home/u/src/viewer.cpp", 122, log_level::user_error, "for the user");
    // The joined value is neither a plain user level nor a named one, so the file sink lets it
    // through and its letter is empty, which gives ": joined".
    log.log("/home/u/src/viewer.cpp", 123, log_level::error | log_level::user_error, "joined");

    const auto content = read_file(dir.path() / "a" / "b" / "c" / sink->file_name);
    EXPECT_TRUE(std::regex_match(content,
        std::regex(timestamp_re + R"( /home/u/src/viewer\.cpp\(120\) I: Loaded 3 clouds\n)" + timestamp_re
            + R"( /home/u/src/viewer\.cpp\(123\) : joined\n)")))
        << content;
    EXPECT_EQ(capture->taken().size(), 4u) << "appended sinks see the user levels";
}

TEST_F(log_sinks_test, custom_file_line_and_renaming)
{
    auto* sink = file_sink_in(16, dir.path());
    ASSERT_TRUE(sink);
    sink->set_custom_filename("session.log");
    ASSERT_TRUE(sink->open_log_file());
    log.log("x.cpp", 1, log_level::warning, "Loaded 3 clouds");
    EXPECT_TRUE(std::regex_match(read_file(dir / "session.log"),
        std::regex(timestamp_re + R"( \[Warning\]     - Loaded 3 clouds\n)")));
    // The new name takes effect with the next open_log_file, which moves the open sink over to the
    // second file.
    sink->set_custom_filename("second.log");
    ASSERT_TRUE(sink->open_log_file());
    log.log("x.cpp", 1, log_level::error, "next");
    EXPECT_TRUE(std::regex_match(
        read_file(dir / "second.log"), std::regex(timestamp_re + R"( \[Error\]       - next\n)")));
}

TEST_F(log_sinks_test, reopening_appends)
{
    auto* sink = file_sink_in(8, dir.path());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->open_log_file());
    log.log("x.cpp", 1, log_level::info, "first");
    // Opens the same name a second time; truncating the file here would lose the first line.
    ASSERT_TRUE(sink->open_log_file());
    log.log("x.cpp", 2, log_level::info, "second");
    const auto content = read_file(dir / sink->file_name);
    EXPECT_NE(content.find("x.cpp(1) I: first\n"), std::string::npos) << content;
    EXPECT_NE(content.find("x.cpp(2) I: second\n"), std::string::npos) << content;
}

TEST_F(log_sinks_test, lines_below_the_threshold_wait_for_a_flush)
{
    auto* sink = file_sink_in(4, dir.path());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->open_log_file());
    // Copied now, since set_log_to below destroys the sink along with its file_name.
    const auto path = dir / sink->file_name;
    log.log("x.cpp", 1, log_level::trace, "trace line");
    log.log("x.cpp", 2, log_level::debug, "debug line");
    // Both lines are still in the sink's buffer. The info line then forces a flush, which writes
    // them out together with itself.
    EXPECT_EQ(read_file(path), "");
    log.log("x.cpp", 3, log_level::info, "info line");
    const auto content = read_file(path);
    EXPECT_NE(content.find("trace line"), std::string::npos);
    EXPECT_NE(content.find("debug line"), std::string::npos);
    EXPECT_NE(content.find("info line"), std::string::npos);

    log.log("x.cpp", 4, log_level::debug, "on close");
    EXPECT_EQ(read_file(path).find("on close"), std::string::npos);
    log.set_log_to({}); // destroys the sink, which writes out its buffer
    EXPECT_NE(read_file(path).find("on close"), std::string::npos);
}

TEST_F(log_sinks_test, open_failures_warn_and_leave_the_sink_closed)
{
    zk_test::write_file(dir / "plain_file", "x");
    struct row
    {
        std::filesystem::path folder;
        std::string file_name;
        std::string warning_start;
    };
    // Three ways to fail: no folder at all, a folder whose parent is a plain file, and a file name
    // already taken by a directory. The tail of each warning is left out because it depends on the
    // system.
    const std::vector<row> rows {
        { {}, "", "Failed to create directory  error: " },
        { dir / "plain_file" / "sub", "",
            "Failed to create directory " + (dir / "plain_file" / "sub").string() },
        { dir.path(), "is_a_folder",
            "Exception opening or closing file " + (dir / "is_a_folder").string() + "\nError: " },
    };
    std::filesystem::create_directory(dir / "is_a_folder");
    for (const auto& r : rows) {
        auto* sink = file_sink_in(16, r.folder);
        ASSERT_TRUE(sink);
        if (!r.file_name.empty())
            sink->set_custom_filename(r.file_name);
        // Appended anew in each round, because file_sink_in has just replaced the logger's sinks.
        auto* capture = zk_test::append_capture_sink();
        EXPECT_FALSE(sink->open_log_file());
        EXPECT_FALSE(sink->is_open());
        const auto lines = capture->taken();
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines[0].rfind(r.warning_start, 0), 0u) << lines[0];
        EXPECT_NO_THROW(log.log("x.cpp", 1, log_level::error, "dropped"));
    }
}

TEST_F(log_sinks_test, a_failing_write_closes_the_file_instead_of_throwing)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full succeeds but writing to it fails with "no space left", so the error first
    // appears while a message is being logged.
    auto* sink = file_sink_in(16, "/dev");
    ASSERT_TRUE(sink);
    sink->set_custom_filename("full");
    ASSERT_TRUE(sink->open_log_file());
    // Placed after the file sink, so it sees the warning first and the message second. The warning
    // is logged from inside a sink, so the logger has to accept such a nested call without
    // blocking.
    auto* capture = zk_test::append_capture_sink();
    EXPECT_NO_THROW(log.log("x.cpp", 1, log_level::error, "no space"));
    EXPECT_FALSE(sink->is_open());
    auto lines = capture->taken();
    ASSERT_EQ(lines.size(), 2u);
    // The warning is logged while the message is still on its way to the later sinks.
    EXPECT_EQ(lines[0].rfind("Writing to log file /dev/full failed, logging to it stops. Error: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "no space");
    EXPECT_NO_THROW(log.log("x.cpp", 1, log_level::error, "dropped quietly"));
    // One more line than before: the message itself. The closed file sink does not warn a second
    // time.
    EXPECT_EQ(capture->taken().size(), 3u);
}

TEST_F(log_sinks_test, concurrent_lines_stay_whole)
{
    auto* sink = file_sink_in(4, dir.path());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->open_log_file());
    const auto path = dir / sink->file_name;
    constexpr int threads = 8;
    constexpr int per_thread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            // Each thread has its own letter and length, from 50 characters of 'a' for thread 0 to
            // 309 of 'h' for thread 7, so a torn or mixed line cannot match.
            const std::string padding(static_cast<std::size_t>(50 + t * 37), static_cast<char>('a' + t));
            // Alternates debug lines, which may stay buffered, with info lines, which force a
            // flush, so both paths run at the same time.
            for (int i = 0; i < per_thread; ++i)
                logger::instance().log("/src/worker.cpp", t, i % 2 ? log_level::info : log_level::debug,
                    fmt::format("thread {} message {} {}", t, i, padding));
        });
    for (auto& w : workers)
        w.join();
    // Done after the joins, as the workers log through these sinks. Destroying the sink writes out
    // whatever it still holds.
    log.set_log_to({});

    std::istringstream in(read_file(path));
    // The groups are the source line, the thread, the message number and the padding. A single
    // digit is enough for the first two because there are 8 threads.
    const std::regex line_re(
        timestamp_re + R"( /src/worker\.cpp\((\d)\) [ID]: thread (\d) message (\d+) ([a-h]+))");
    std::set<std::pair<int, int>> seen;
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        const int t = std::stoi(m[2]);
        EXPECT_EQ(std::stoi(m[1]), t);
        EXPECT_EQ(m[4].str(), std::string(static_cast<std::size_t>(50 + t * 37), static_cast<char>('a' + t)));
        // Insertion fails for a pair already seen, so a line written twice is caught here, while
        // the count of 24000 below catches lost ones.
        EXPECT_TRUE(seen.emplace(t, std::stoi(m[3])).second);
    }
    EXPECT_EQ(count, threads * per_thread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(log_sinks_test, console_line_goes_to_standard_output)
{
    log.set_log_to(log_sinks(log_sink::console));
    fd_capture capture(STDOUT_FILENO, dir / "stdout.txt");
    log.log("/home/u/src/viewer.cpp", 120, log_level::info, "Loaded 3 clouds");
    // Restored before the checks, so that a failure report reaches the real standard output and
    // not the captured file.
    const auto out = capture.restore();
    // The bracket is escaped because the colour code becomes part of a regular expression.
    const std::string colour = color_formatter::colors_enabled() ? "\x1b\\[32m" : "";
    const std::string reset = color_formatter::colors_enabled() ? "\x1b\\[0m" : "";
    EXPECT_TRUE(std::regex_match(
        out, std::regex(colour + timestamp_re + R"( viewer\.cpp\(120\) I: Loaded 3 clouds\n)" + reset)))
        << out;
}

TEST_F(log_sinks_test, debugger_output_only_while_traced)
{
    if (vs_console_sink::debugger_attached())
        GTEST_SKIP() << "this run is being debugged";
    log.set_log_to(log_sinks(log_sink::debugger));
    {
        fd_capture capture(STDERR_FILENO, dir / "stderr.txt");
        log.log("/src/viewer.cpp", 120, log_level::info, "untraced");
        EXPECT_EQ(capture.restore(), "");
    }

    // A child that asks to be traced by us has a non-zero TracerPid.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The child inherits a copy of the logger with its debugger sink, so it can log without any
    // further setup.
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        // Exit code 3 tells the parent that tracing was refused, which skips the test instead of
        // failing it.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(3);
        logger::instance().log("/src/viewer.cpp", 120, log_level::info, "traced");
        // Leaves without running destructors, so the child does not tear down the fixture that the
        // parent is still using.
        _exit(0);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // pipe.
    close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "tracing is not permitted here";
    EXPECT_EQ(out, "viewer.cpp(120) I: traced\n");
}

TEST_F(log_sinks_test, file_sink_trims_its_folder_by_extension)
{
    auto* sink = file_sink_in(4, dir.path());
    ASSERT_TRUE(sink);
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 40);
    // All three are 40 days old, past the limit of 30, so the extension alone decides which of
    // them go.
    for (const char* name : { "old.txt", "old.log", "old.dat" }) {
        zk_test::write_file(dir / name, "x");
        std::filesystem::last_write_time(dir / name, old_time);
    }
    zk_test::write_file(dir / "new.txt", "x");
    EXPECT_TRUE(sink->delete_files_older_than(30));
    EXPECT_FALSE(std::filesystem::exists(dir / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "old.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "old.dat"));
    EXPECT_TRUE(std::filesystem::exists(dir / "new.txt"));
    // A folder that cannot be found is reported as false rather than thrown.
    sink->folder = dir / "missing";
    EXPECT_FALSE(sink->delete_files_older_than(30));
}
