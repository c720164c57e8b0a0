/*
 * Opens or reads a file only if it is a regular one of at most max_bytes, and reports a refusal as
 * a problem kind with a finished message. open_regular_file() checks the opened descriptor and
 * passes it to the caller, who must close it. read_small_file() builds on that and applies the
 * limit again while reading, because the file can grow after its size was checked.
 */
#include <zk_utils/small_file.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::utils {

namespace {

small_file_error refusal(small_file_problem problem, const std::filesystem::path& path, std::uint64_t limit,
    std::error_code code = {})
{
    small_file_error error { problem, code, limit, {} };
    const std::string name = "\"" + path.string() + "\"";
    switch (problem) {
    case small_file_problem::missing:
        error.message = name + " does not exist";
        break;
    case small_file_problem::not_regular:
        error.message = name + " is not a regular file (a FIFO, a device, a socket or a folder) and is not read";
        break;
    case small_file_problem::too_large:
        error.message = name + " is larger than " + std::to_string(limit) + " bytes and is not read";
        break;
    case small_file_problem::unreadable:
        error.message = name + " cannot be read: " + code.message();
        break;
    }
    return error;
}

// Call it right after the failed call, before anything else can change errno.
std::error_code last_error()
{
    return { errno, std::generic_category() };
}

struct descriptor
{
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Gives up ownership: with fd at -1 the destructor closes nothing.
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

} // namespace

tl::expected<int, small_file_error> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before its type can
    // be checked. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    descriptor file { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) };
    if (file.fd < 0) {
        const std::error_code code = last_error();
        return tl::unexpected(refusal(code == std::errc::no_such_file_or_directory ? small_file_problem::missing
                                                                                  : small_file_problem::unreadable,
            path, max_bytes, code));
    }
    struct stat st {};
    // Asks the descriptor and not the path, so the checks hold for the very file that is read even
    // if the path is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0)
        return tl::unexpected(refusal(small_file_problem::unreadable, path, max_bytes, last_error()));
    if (!S_ISREG(st.st_mode))
        return tl::unexpected(refusal(small_file_problem::not_regular, path, max_bytes));
    // The sign is tested before the cast, which would turn a negative size into a huge one. A size
    // equal to max_bytes is accepted.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return tl::unexpected(refusal(small_file_problem::too_large, path, max_bytes));
    // Non-blocking mode was needed only for the open; just that flag is cleared and the others
    // stay.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return tl::unexpected(refusal(small_file_problem::unreadable, path, max_bytes, last_error()));
    return file.release();
}

tl::expected<std::string, small_file_error> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes)
{
    auto opened = open_regular_file(path, max_bytes);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    // Takes over the descriptor, so every return below closes it.
    const descriptor file { *opened };
    std::string bytes;
    std::size_t got = 0;
    for (;;) {
        // Room for what is left up to one byte past the limit, which tells a grown file apart.
        if (bytes.size() == got) {
            // Adding 1 to the largest value would wrap to 0, and the loop would end before reading
            // anything.
            const std::uint64_t cap = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
            // With max_bytes = 100000 the buffer is first 65536 bytes, then 100001, not 131072. A
            // file of exactly 100000 bytes leaves one byte free and ends with a read of 0; a
            // longer one fills that byte.
            const std::uint64_t wanted = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(got * 2, 64 * 1024));
            // The buffer is full at its cap, so no more is read and the size test below decides.
            if (wanted <= got)
                break;
            bytes.resize(static_cast<std::size_t>(wanted));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return tl::unexpected(refusal(small_file_problem::unreadable, path, max_bytes, last_error()));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes)
        return tl::unexpected(refusal(small_file_problem::too_large, path, max_bytes));
    // Cuts off the unused room, so the string holds just the bytes read.
    bytes.resize(got);
    return bytes;
}

} // namespace zk::utils
