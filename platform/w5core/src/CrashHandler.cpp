#include "CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

extern char** environ;

namespace {

// Everything the handler reads is prepared here, in fixed storage: it may not allocate.
constexpr std::size_t crash_text_capacity = 4096;

struct crash_text
{
    char text[crash_text_capacity] = {};
    std::size_t length = 0;

    bool assign(const std::string& value)
    {
        if (value.size() >= crash_text_capacity || value.find('\0') != std::string::npos)
            return false;
        std::memcpy(text, value.c_str(), value.size() + 1);
        length = value.size();
        return true;
    }
};

crash_text crash_database;
crash_text crash_program;
crash_text crash_app_name;
crash_text crash_app_version;
crash_text crash_org_name;
crash_text crash_exe_path;
crash_text crash_log_folder;

// The open project: the setter fills the buffer not in use and then publishes it, so a crash during an
// update reads the previous path whole.
crash_text crash_project[2];
std::atomic<int> crash_project_current { 0 };
std::mutex crash_project_mutex;

std::atomic<bool> crash_entered { false };

constexpr std::array<int, 5> crash_signals = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
alignas(16) char crash_alt_stack[256 * 1024];

const char* crash_signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "unknown";
    }
}

// Text assembled on the handler's stack and written with write(2).
class crash_line
{
public:
    crash_line& text(const char* value, std::size_t length)
    {
        for (std::size_t i = 0; i < length && m_length < sizeof(m_buffer); ++i)
            m_buffer[m_length++] = value[i];
        return *this;
    }
    crash_line& text(const char* value) { return text(value, std::strlen(value)); }
    crash_line& text(const crash_text& value) { return text(value.text, value.length); }
    crash_line& decimal(long long value)
    {
        if (value < 0) {
            text("-", 1);
            return unsigned_decimal(0ull - static_cast<unsigned long long>(value));
        }
        return unsigned_decimal(static_cast<unsigned long long>(value));
    }
    crash_line& unsigned_decimal(unsigned long long value)
    {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            text(&digits[--n], 1);
        return *this;
    }
    crash_line& hexadecimal(unsigned long long value)
    {
        static constexpr char hex[] = "0123456789abcdef";
        char digits[16];
        std::size_t n = 0;
        do {
            digits[n++] = hex[value & 0xf];
            value >>= 4;
        } while (value != 0);
        text("0x", 2);
        while (n > 0)
            text(&digits[--n], 1);
        return *this;
    }
    // Writes the line and a new-line character.
    void write_to(int fd)
    {
        text("\n", 1);
        write_bytes(fd, m_buffer, m_length);
        m_length = 0;
    }

    static void write_bytes(int fd, const char* data, std::size_t length)
    {
        while (length > 0) {
            const ssize_t written = ::write(fd, data, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            data += written;
            length -= static_cast<std::size_t>(written);
        }
    }

private:
    char m_buffer[crash_text_capacity + 128];
    std::size_t m_length = 0;
};

// A NUL-terminated path built from pieces; pieces that do not fit are cut (the buffers are larger than
// any path install accepts plus the longest suffix).
class crash_path
{
public:
    crash_path& add(const char* value, std::size_t length)
    {
        for (std::size_t i = 0; i < length && m_length + 1 < sizeof(m_buffer); ++i)
            m_buffer[m_length++] = value[i];
        m_buffer[m_length] = '\0';
        return *this;
    }
    crash_path& add(const char* value) { return add(value, std::strlen(value)); }
    crash_path& add(const crash_text& value) { return add(value.text, value.length); }
    const char* c_str() const { return m_buffer; }

private:
    char m_buffer[crash_text_capacity + 128] = {};
    std::size_t m_length = 0;
};

// 16 random bytes from /dev/urandom; should it be unavailable, a mix of time, process and a counter keeps
// report names distinct.
void crash_random_bytes(unsigned char (&bytes)[16])
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    std::size_t have = 0;
    if (fd >= 0) {
        while (have < sizeof(bytes)) {
            const ssize_t n = ::read(fd, bytes + have, sizeof(bytes) - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (have == sizeof(bytes))
        return;
    static std::atomic<unsigned long long> counter { 0 };
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long state = static_cast<unsigned long long>(now.tv_sec) * 1000000007ull
        ^ static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(::getpid()) << 32)
        ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof(bytes); i += 8) {
        // splitmix64
        state += 0x9e3779b97f4a7c15ull;
        unsigned long long z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8; ++k)
            bytes[i + k] = static_cast<unsigned char>(z >> (8 * k));
    }
}

// A random (version 4) uuid in the lower-case 8-4-4-4-12 form, NUL-terminated.
void crash_new_uuid(char (&out)[37])
{
    unsigned char bytes[16];
    crash_random_bytes(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof(bytes); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = hex[bytes[i] >> 4];
        out[at++] = hex[bytes[i] & 0xf];
    }
    out[at] = '\0';
}

void crash_copy_file(const char* path, int out)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        crash_line::write_bytes(out, chunk, static_cast<std::size_t>(n));
    }
    ::close(in);
}

// The report, written under a temporary name and renamed, so that a reader never sees half of it.
void crash_write_report(int signal_number, const siginfo_t* info, const char (&uuid)[37])
{
    crash_path temporary;
    temporary.add(crash_database).add("/reports/").add(uuid).add(".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;

    crash_line line;
    line.text("signal ").decimal(signal_number).text(" ").text(crash_signal_name(signal_number)).write_to(fd);
    if (info) {
        line.text("code ").decimal(info->si_code).write_to(fd);
        if (info->si_code > 0)
            line.text("address ")
                .hexadecimal(reinterpret_cast<unsigned long long>(info->si_addr))
                .write_to(fd);
        else
            line.text("sent by process ").decimal(info->si_pid).write_to(fd);
    }
    line.text("application ").text(crash_app_name).write_to(fd);
    line.text("version ").text(crash_app_version).write_to(fd);
    line.text("executable ").text(crash_exe_path).write_to(fd);
    line.text("process ").decimal(::getpid()).write_to(fd);
    line.text("thread ").decimal(static_cast<long long>(::syscall(SYS_gettid))).write_to(fd);
    line.text("time ").decimal(static_cast<long long>(::time(nullptr))).write_to(fd);

    line.text("backtrace").write_to(fd);
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);

    line.text("modules").write_to(fd);
    crash_copy_file("/proc/self/maps", fd);
    ::close(fd);

    crash_path report;
    report.add(crash_database).add("/reports/").add(uuid).add(".dmp");
    if (::rename(temporary.c_str(), report.c_str()) != 0)
        ::unlink(temporary.c_str());
}

// "settings.txt" holds the database's client id and is made once: written under a name of its own and
// linked into place, so that it never exists half-written and an existing one is never replaced.
void crash_create_settings(const char (&report_uuid)[37])
{
    crash_path settings;
    settings.add(crash_database).add("/settings.txt");
    if (::access(settings.c_str(), F_OK) == 0)
        return;
    crash_path temporary;
    temporary.add(crash_database).add("/settings.txt.").add(report_uuid);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char client_id[37];
    crash_new_uuid(client_id);
    crash_line line;
    line.text("client_id=").text(client_id).write_to(fd);
    ::close(fd);
    ::link(temporary.c_str(), settings.c_str());
    ::unlink(temporary.c_str());
}

void crash_start_reporter()
{
    if (crash_program.length == 0)
        return;
    const crash_text& project = crash_project[crash_project_current.load(std::memory_order_acquire)];

    const char* arguments[20];
    std::size_t n = 0;
    arguments[n++] = crash_program.text;
    arguments[n++] = "--app_name";
    arguments[n++] = crash_app_name.text;
    arguments[n++] = "--app_version";
    arguments[n++] = crash_app_version.text;
    arguments[n++] = "--org_name";
    arguments[n++] = crash_org_name.text;
    arguments[n++] = "--exe_path";
    arguments[n++] = crash_exe_path.text;
    if (project.length > 0) {
        arguments[n++] = "--project_file";
        arguments[n++] = project.text;
    }
    arguments[n++] = "--log_folder";
    arguments[n++] = crash_log_folder.text;
    arguments[n++] = "--crash_db_folder";
    arguments[n++] = crash_database.text;
    arguments[n] = nullptr;

    const pid_t child = ::_Fork();
    if (child != 0)
        return; // the crashed program goes on to end; a failed fork starts nothing
    // The reporter outlives the crashed program: its own session, no blocked signals (the handler's mask
    // would be inherited) and none of the crashed program's files but the standard streams.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::close_range(3, ~0u, 0);
    ::execve(crash_program.text, const_cast<char* const*>(arguments), environ);
    ::_exit(127);
}

void crash_signal_handler(int signal_number, siginfo_t* info, void*)
{
    // A second thread crashing while the first writes its report waits for the first to end the process.
    if (crash_entered.exchange(true)) {
        for (;;)
            ::pause();
    }
    const int saved_errno = errno;

    char uuid[37];
    crash_new_uuid(uuid);
    crash_write_report(signal_number, info, uuid);
    crash_create_settings(uuid);
    crash_start_reporter();

    // The signal is blocked while the handler runs: raised again with the default action, it ends the
    // program as a crash as soon as the handler returns (a fault would also recur on return).
    ::signal(signal_number, SIG_DFL);
    errno = saved_errno;
    ::raise(signal_number);
}

} // namespace

namespace w5core_crash {

bool install(const std::string& database_folder, const reporter_options& reporter)
{
    crash_text* const targets[] = { &crash_database, &crash_program, &crash_app_name, &crash_app_version,
        &crash_org_name, &crash_exe_path, &crash_log_folder };
    const std::string* const values[] = { &database_folder, &reporter.program, &reporter.app_name,
        &reporter.app_version, &reporter.org_name, &reporter.exe_path, &reporter.log_folder };
    for (const std::string* value : values)
        if (value->size() >= crash_text_capacity || value->find('\0') != std::string::npos)
            return false;
    for (std::size_t i = 0; i < std::size(targets); ++i)
        targets[i]->assign(*values[i]);

    // backtrace() loads libgcc on first use, which is not safe inside a handler: do it now.
    void* warmup[1];
    ::backtrace(warmup, 1);

    // A stack overflow leaves no stack for the handler: give it its own.
    stack_t stack {};
    stack.ss_sp = crash_alt_stack;
    stack.ss_size = sizeof(crash_alt_stack);
    ::sigaltstack(&stack, nullptr);

    struct sigaction action
    {
    };
    action.sa_sigaction = crash_signal_handler;
    sigemptyset(&action.sa_mask);
    // Another fatal signal during the handler waits (or, raised by a fault, ends the program at once).
    for (const int s : crash_signals)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (const int s : crash_signals)
        ::sigaction(s, &action, nullptr);
    return true;
}

bool set_project_file(const std::string& path)
{
    const std::lock_guard lock(crash_project_mutex);
    const int next = 1 - crash_project_current.load(std::memory_order_relaxed);
    const bool fits = crash_project[next].assign(path);
    if (!fits)
        crash_project[next].assign(std::string());
    crash_project_current.store(next, std::memory_order_release);
    return fits;
}

} // namespace w5core_crash
