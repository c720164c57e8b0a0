#include "CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>

namespace {

// Everything the handler needs is prepared here: it may not allocate.
char crash_folder[4096] = {};
std::size_t crash_folder_length = 0;
constexpr std::array<int, 5> crash_signals = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
char crash_alt_stack[64 * 1024];

// Decimal digits of value at out; returns the count written.
std::size_t write_decimal(char* out, unsigned long long value)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void crash_signal_handler(int signal_number)
{
    char path[4096 + 64];
    std::size_t at = 0;
    std::memcpy(path, crash_folder, crash_folder_length);
    at = crash_folder_length;
    path[at++] = '/';
    at += write_decimal(path + at, static_cast<unsigned long long>(::time(nullptr)));
    path[at++] = '_';
    at += write_decimal(path + at, static_cast<unsigned long long>(::getpid()));
    std::memcpy(path + at, ".txt", 5);

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        char line[64] = "signal ";
        std::size_t length = 7;
        length += write_decimal(line + length, static_cast<unsigned long long>(signal_number));
        line[length++] = '\n';
        write_all(fd, line, length);
        void* frames[128];
        const int count = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

} // namespace

namespace w5core_crash {

void install(const std::string& folder)
{
    if (folder.size() >= sizeof(crash_folder))
        return;
    std::memcpy(crash_folder, folder.c_str(), folder.size() + 1);
    crash_folder_length = folder.size();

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
    action.sa_handler = crash_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int s : crash_signals)
        ::sigaction(s, &action, nullptr);
}

} // namespace w5core_crash
