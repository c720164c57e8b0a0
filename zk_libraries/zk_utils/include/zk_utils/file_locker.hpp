#pragma once
#include <zk_utils/zk_utils_export.h>

#include <filesystem>
#include <system_error>

namespace zk::utils {

// Marks a file as in use by this program through the lock file ".~lock~.#<name>#" beside it, which
// holds the executable's path and the process id, one per line. The lock is advisory; a lock file
// whose process has ended (or whose id now belongs to another program) is stale and taken over.
class ZK_UTILS_EXPORT file_locker
{
public:
    file_locker();
    // Keeps the path and locks it; the result is not reported (see is_locked()).
    explicit file_locker(const std::filesystem::path& path);
    file_locker(const file_locker&) = delete;
    file_locker& operator=(const file_locker&) = delete;
    ~file_locker();

    // 0 on success; utils_error::already_exists when a running program (this one included) holds
    // the lock; utils_error::file_not_found when the lock file cannot be created.
    std::error_code lock();

    // Removes the lock file if this locker created it; another program's lock stays. Raises
    // std::filesystem::filesystem_error when an existing lock file cannot be removed.
    void unlock();

    bool is_locked() const;

    // Whether a running program holds the lock. The lock file is read without blocking or following
    // a link, and 512 bytes of it at most. Raises std::filesystem::filesystem_error when the lock
    // file cannot be queried or read, is not a regular file (a FIFO, a link, a folder) or its two
    // lines do not end within those bytes; std::invalid_argument or std::out_of_range when its
    // process id line is not a number. lock() takes such a lock file over as a stale one.
    static bool is_locked(const std::filesystem::path& path);

    // unlock(), keep the new path, lock() (its result is not reported).
    void set_filename(const std::filesystem::path& path);

private:
    std::filesystem::path m_path;
    bool m_owns_lock = false;
};

} // namespace zk::utils
