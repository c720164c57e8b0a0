#include <zk_utils/file_locker.hpp>
#include <zk_utils/process.hpp>
#include <zk_utils/utils_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace zk::utils {

namespace fs = std::filesystem;

namespace {

// What is read of a lock file at most: a path of the executable and a process id.
constexpr std::size_t largest_lock_file_bytes = 512;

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

// A lock file that is not a regular file, cannot be read, or whose lines do not end within
// largest_lock_file_bytes.
struct strange_lock_file : fs::filesystem_error
{
    using fs::filesystem_error::filesystem_error;
};

struct lock_content
{
    bool absent = false; // removed since it was looked up
    std::string text;
};

// The two lines of a lock file, read without blocking on a FIFO or a device and without following a
// link, and never more than largest_lock_file_bytes of them; raises strange_lock_file.
lock_content read_lock_file(const fs::path& lock_file)
{
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return { true, {} };
        if (error == ELOOP)
            throw strange_lock_file("the lock file is a symbolic link", lock_file,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        throw strange_lock_file("the lock file cannot be read", lock_file, std::error_code(error, std::generic_category()));
    }
    struct closer
    {
        int fd;
        ~closer() { ::close(fd); }
    } close_at_end { fd };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw strange_lock_file("the lock file cannot be read", lock_file, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode))
        throw strange_lock_file("the lock file is not a regular file", lock_file,
            std::make_error_code(std::errc::invalid_argument));

    lock_content content;
    content.text.resize(largest_lock_file_bytes);
    std::size_t got = 0;
    while (got < content.text.size()) {
        const ssize_t n = ::read(fd, content.text.data() + got, content.text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw strange_lock_file("the lock file cannot be read", lock_file, std::error_code(errno, std::generic_category()));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    content.text.resize(got);
    // Filled to the limit: the two lines must end within it (what follows them is not read).
    if (got == largest_lock_file_bytes) {
        const std::size_t first_end = content.text.find('\n');
        if (first_end == std::string::npos || content.text.find('\n', first_end + 1) == std::string::npos) {
            char more = 0;
            if (::read(fd, &more, 1) != 0)
                throw strange_lock_file("the lock file's lines are longer than "
                        + std::to_string(largest_lock_file_bytes) + " bytes",
                    lock_file, std::make_error_code(std::errc::file_too_large));
        }
    }
    return content;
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
    const bool exists = fs::exists(fs::symlink_status(lock_file, ec));
    if (ec && !means_absent(ec))
        throw fs::filesystem_error("exists", lock_file, ec);
    if (ec || !exists)
        return false;

    const lock_content content = read_lock_file(lock_file);
    if (content.absent)
        return false;
    const std::size_t first_end = content.text.find('\n');
    const std::string exe_path = content.text.substr(0, first_end);
    if (exe_path.empty())
        return false;
    if (first_end == std::string::npos)
        return false;
    const std::size_t second_end = content.text.find('\n', first_end + 1);
    const std::string pid_line = content.text.substr(first_end + 1,
        second_end == std::string::npos ? std::string::npos : second_end - first_end - 1);
    if (pid_line.empty())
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
    bool strange = false;
    try {
        if (is_locked(m_path))
            return zk::make_error_code(utils_error::already_exists);
    } catch (const strange_lock_file&) {
        // No readable short text file names no running process: it is taken over like a stale one.
        strange = true;
    } catch (const fs::filesystem_error&) {
        return zk::make_error_code(utils_error::file_not_found); // its folder cannot be looked into
    } catch (const std::invalid_argument&) {
        // A damaged lock file names no running process: take it over like a stale one.
    } catch (const std::out_of_range&) { }

    const auto lock_file = lock_file_of(m_path);
    // Anything but a regular file (a FIFO, a link) is removed first: it is never opened for writing,
    // which could block or write through a link.
    if (strange) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(lock_file, ec);
        if (!ec && status.type() != fs::file_type::regular && status.type() != fs::file_type::directory)
            ::unlink(lock_file.c_str());
    }
    // Create it exclusively, so two programs racing for a free file cannot both win; a stale lock
    // file is overwritten.
    int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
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
