/*
 * Delivers formatted messages to stdout, to stderr while a debugger is attached, or to a log file.
 * A file sink gets its name from its constructor or set_custom_filename(), and drops messages
 * until open_log_file() has opened folder / file_name. Stream failures are noted while m_mutex is
 * held but logged only after its release, because the logger may route that warning back into the
 * same sink, which locks the mutex again.
 */
#include <zk_utils/date_time.hpp>
#include <zk_utils/file_retention.hpp>
#include <zk_utils/log_sinks.hpp>
#include <zk_utils/logger.hpp>
#include <zk_utils/process.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace zk::utils::logging {

namespace {

// TracerPid of /proc/self/status: non-zero while a debugger (or any tracer) is attached.
bool read_debugger_attached()
{
    // The "e" in the mode closes the descriptor on exec, so a program started meanwhile does not
    // inherit it.
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, f)) {
        // sscanf returns 1 only if the label matched and a number followed; other lines are
        // skipped.
        if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1)
            break;
    }
    std::fclose(f);
    return tracer != 0;
}

// write() may accept only part of the text, so the loop goes on from where it stopped. On an error
// the rest of the text is dropped silently.
void write_whole_text(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto n = ::write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void console_sink::sink_msg(const log_message& msg)
{
    // Keeps messages that several threads send to this sink from mixing.
    const std::lock_guard lock(m_mutex);
    std::cout << msg.formatted_text;
}

bool vs_console_sink::debugger_attached()
{
    // The answer is cached for 200 ms per process (a forked child re-reads it at once).
    static std::atomic<std::int64_t> next_check_ms { 0 };
    // 0 is no id that getpid() returns, so the first call always reads the status file.
    static std::atomic<std::int64_t> checked_pid { 0 };
    static std::atomic<bool> attached { false };
    // The steady clock is not affected by changes to the system time, which could otherwise
    // stretch or cut the 200 ms.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const std::int64_t pid = ::getpid();
    if (pid != checked_pid.load(std::memory_order_relaxed)
        || now_ms >= next_check_ms.load(std::memory_order_relaxed)) {
        // Two threads may both find the cache expired and both read the file; each then stores its
        // own answer.
        attached.store(read_debugger_attached(), std::memory_order_relaxed);
        next_check_ms.store(now_ms + 200, std::memory_order_relaxed);
        checked_pid.store(pid, std::memory_order_relaxed);
    }
    return attached.load(std::memory_order_relaxed);
}

void vs_console_sink::sink_msg(const log_message& msg)
{
    if (!debugger_attached())
        return;
    const std::lock_guard lock(m_mutex);
    write_whole_text(STDERR_FILENO, msg.formatted_text);
}

file_sink::file_sink() = default;

file_sink::~file_sink()
{
    // close() can throw, since open_log_file() turns stream exceptions on, and an exception must
    // not leave a destructor.
    try {
        if (m_stream.is_open())
            m_stream.close();
    } catch (...) { }
}

void file_sink::sink_msg(const log_message& msg)
{
    std::optional<std::string> failure;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_stream.is_open())
            return;
        // Cleared so that a non-zero errno in the handler stems from this write and not from an
        // earlier call.
        errno = 0;
        try {
            m_stream.write(
                msg.formatted_text.data(), static_cast<std::streamsize>(msg.formatted_text.size()));
            // Messages below the threshold stay in the stream's buffer until a later flush, a full
            // buffer or closing.
            if (static_cast<std::int32_t>(msg.level) >= flush_threshold)
                m_stream.flush();
        } catch (const std::exception& e) {
            // A full disk must not throw out of every log call: stop writing to this file.
            failure = errno != 0 ? std::generic_category().message(errno) : std::string(e.what());
            // Exceptions go off first, otherwise a failing close() would throw out of this
            // handler. Closing makes is_open() false, so later messages return early.
            m_stream.exceptions(std::ios::goodbit);
            m_stream.clear();
            m_stream.close();
        }
    }
    // The stream is already closed here, so if this warning reaches this sink again it is dropped
    // and cannot fail in a loop.
    if (failure)
        logger::instance().log(__FILE__, __LINE__, log_level::warning,
            fmt::format("Writing to log file {} failed, logging to it stops. Error: {}",
                (folder / file_name).string(), *failure));
}

bool file_sink::is_open() const
{
    const std::lock_guard lock(m_mutex);
    return m_stream.is_open();
}

bool file_sink::open_log_file()
{
    std::optional<std::string> warning;
    bool open = false;
    {
        const std::lock_guard lock(m_mutex);
        const auto full_path = folder / file_name;
        try {
            // Stays in force after a successful open, and the handler in sink_msg() depends on it:
            // without it a failed write would pass unnoticed. The call itself throws if the stream
            // is already in a failed state, hence its place inside the try.
            m_stream.exceptions(std::ios::failbit | std::ios::badbit);
            // Lets a second call switch to another file after folder or file_name has changed.
            if (m_stream.is_open())
                m_stream.close();
            std::error_code ec;
            // An empty folder is refused; folder / file_name would otherwise be relative to the
            // working directory.
            if (folder.empty())
                ec = std::make_error_code(std::errc::no_such_file_or_directory);
            else
                std::filesystem::create_directories(folder, ec);
            if (ec) {
                warning
                    = fmt::format("Failed to create directory {} error: {}", folder.string(), ec.message());
            } else {
                // Append mode keeps what earlier runs wrote to a file of the same name.
                m_stream.open(full_path, std::ios::out | std::ios::app);
            }
        } catch (const std::ios_base::failure& e) {
            m_stream.exceptions(std::ios::goodbit);
            m_stream.clear();
            warning
                = fmt::format("Exception opening or closing file {}\nError: {}\nError core: {}\nCategory: "
                              "{}\n Message {} ",
                    full_path.string(), e.what(), e.code().value(), e.code().category().name(),
                    e.code().message());
        }
        open = m_stream.is_open();
    }
    if (warning)
        logger::instance().log(__FILE__, __LINE__, log_level::warning, *warning);
    return open;
}

bool file_sink::delete_files_older_than(unsigned days) const
{
    // True means that the folder was scanned, even if nothing was deleted; false means that it
    // does not exist. Other filesystem errors pass through as exceptions.
    return zk::utils::delete_files_older_than(folder, extensions, days).has_value();
}

daily_file_sink::daily_file_sink()
{
    // The date is taken at construction, so a sink that lives past midnight keeps the name of its
    // first day.
    file_name = fmt::format("{:%Y-%m-%d}_log.txt", date_time::now());
}

pid_file_sink::pid_file_sink()
{
    // The process id is written in hexadecimal: 255 ends the name with "_ff_log.txt". This
    // separates programs that log on the same day.
    file_name = fmt::format("{:%Y-%m-%d}_{:x}_log.txt", date_time::now(), get_current_exe_pid());
}

void custom_filename_file_sink::set_custom_filename(const std::string& name)
{
    const std::lock_guard lock(m_mutex);
    // Takes effect at the next open_log_file(); a stream that is already open goes on with its old
    // file.
    file_name = name;
}

} // namespace zk::utils::logging
