#pragma once
#include <zk_utils/zk_utils_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace zk::utils {

// Why a small file of a folder that users copy and share (a configuration, a list, a description) is
// not read.
enum class small_file_problem
{
    missing,     // nothing at the path, or a link that names nothing
    not_regular, // a FIFO, a device, a socket or a folder
    too_large,   // more bytes than such a file ever holds
    unreadable,  // it cannot be opened or read (no permission, a loop of links, an I/O error)
};

struct small_file_error
{
    small_file_problem problem = small_file_problem::unreadable;
    std::error_code code;    // the system's reason, when it gave one
    std::uint64_t limit = 0; // the largest size accepted
    // An English sentence naming the path and the reason ("... is not a regular file ...").
    std::string message;
};

// A regular file of at most max_bytes opened for reading, its descriptor (which the caller closes).
// It is opened without blocking, so that a FIFO, a device or a socket is refused at once instead of
// waiting for a writer, and reads are blocking again once it is known to be a regular file. A link is
// followed; what it names must be a regular file too.
ZK_UTILS_EXPORT tl::expected<int, small_file_error> open_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// The whole content of a regular file of at most max_bytes, opened as open_regular_file() opens it;
// never more than max_bytes + 1 bytes are read, so a file that grows while it is read is refused too.
ZK_UTILS_EXPORT tl::expected<std::string, small_file_error> read_small_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

} // namespace zk::utils
