#include <zk_utils/process.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace zk::utils {

namespace {

// readlink with a buffer that grows until the whole target fits.
bool read_link(const std::string& link, std::string& target)
{
    std::string buffer(256, '\0');
    for (;;) {
        const auto n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The kernel marks the link of a replaced executable; the name is still that of the program.
void strip_deleted_suffix(std::string& path)
{
    constexpr std::string_view suffix = " (deleted)";
    if (path.size() > suffix.size() && path.ends_with(suffix))
        path.resize(path.size() - suffix.size());
}

} // namespace

std::filesystem::path get_current_exe_path()
{
    std::string target;
    if (!read_link("/proc/self/exe", target))
        return {};
    strip_deleted_suffix(target);
    return std::filesystem::path(target);
}

std::int64_t get_current_exe_pid()
{
    return static_cast<std::int64_t>(::getpid());
}

bool is_process_running(std::int64_t pid, std::string* name)
{
    // 0 and negative ids address process groups for kill(); ids beyond pid_t name no process.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return false; // no such process, or one we may not inspect
    if (name) {
        std::string target;
        if (read_link("/proc/" + std::to_string(pid) + "/exe", target)) {
            strip_deleted_suffix(target);
            const auto slash = target.find_last_of('/');
            *name = slash == std::string::npos ? target : target.substr(slash + 1);
        } else {
            *name = "<unknown>";
        }
    }
    return true;
}

} // namespace zk::utils
