#include <zk_utils/file_locker.hpp>
#include <zk_utils/process.hpp>
#include <zk_utils/utils_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace zk::utils {

namespace fs = std::filesystem;

namespace {

fs::path lock_file_of(const fs::path& file)
{
    return file.parent_path() / (".~lock~.#" + file.filename().string() + "#");
}

// Failures of the existence query that mean "there is no lock file to look at".
bool means_absent(const std::error_code& ec)
{
    static const std::errc absent[]
        = { std::errc::no_such_file_or_directory, std::errc::not_a_directory, std::errc::filename_too_long,
              std::errc::host_unreachable, std::errc::network_unreachable, std::errc::invalid_argument };
    for (const auto e : absent)
        if (ec == e)
            return true;
    return false;
}

bool write_lock_content(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

file_locker::file_locker() = default;

file_locker::file_locker(const fs::path& path)
    : m_path(path)
{
    (void)lock();
}

file_locker::~file_locker()
{
    try {
        unlock();
    } catch (...) { }
}

bool file_locker::is_locked(const fs::path& path)
{
    const auto lock_file = lock_file_of(path);
    std::error_code ec;
    const bool exists = fs::exists(lock_file, ec);
    if (ec) {
        if (means_absent(ec))
            return false;
        throw fs::filesystem_error("exists", lock_file, ec);
    }
    if (!exists)
        return false;

    std::ifstream in(lock_file);
    std::string exe_path;
    if (!std::getline(in, exe_path) || exe_path.empty())
        return false;
    std::string pid_line;
    if (!std::getline(in, pid_line) || pid_line.empty())
        return false;
    const std::int64_t pid = std::stoll(pid_line);

    std::string name;
    if (!is_process_running(pid, &name) || name.empty())
        return false; // stale
    // An id that the system has given to another program is no lock either.
    return fs::path(exe_path).filename().string() == name;
}

bool file_locker::is_locked() const
{
    return is_locked(m_path);
}

std::error_code file_locker::lock()
{
    try {
        if (is_locked(m_path))
            return zk::make_error_code(utils_error::already_exists);
    } catch (const fs::filesystem_error&) {
        return zk::make_error_code(utils_error::file_not_found);
    } catch (const std::invalid_argument&) {
        // A damaged lock file names no running process: take it over like a stale one.
    } catch (const std::out_of_range&) { }

    const auto lock_file = lock_file_of(m_path);
    // Create it exclusively, so two programs racing for a free file cannot both win; a stale lock
    // file is overwritten.
    int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST)
        fd = ::open(lock_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return zk::make_error_code(utils_error::file_not_found);

    const std::string content
        = get_current_exe_path().string() + "\n" + std::to_string(get_current_exe_pid()) + "\n";
    const bool written = write_lock_content(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        std::error_code ignored;
        fs::remove(lock_file, ignored);
        return zk::make_error_code(utils_error::file_not_found);
    }
    m_owns_lock = true;
    return zk::make_error_code(utils_error::no_error);
}

void file_locker::unlock()
{
    if (!m_owns_lock)
        return;
    m_owns_lock = false;
    const auto lock_file = lock_file_of(m_path);
    std::error_code ec;
    fs::remove(lock_file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("remove", lock_file, ec);
}

void file_locker::set_filename(const fs::path& path)
{
    unlock();
    m_path = path;
    (void)lock();
}

} // namespace zk::utils
