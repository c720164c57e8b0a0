/*
 * Removes old regular files directly inside one folder, without descending into subfolders, and
 * returns how many it removed. An entry goes when its extension is listed and its last write lies
 * further back than the given days. A missing folder comes back as an error value, while other
 * filesystem failures are thrown, so a caller has to handle both.
 */
#include <zk_utils/file_retention.hpp>
#include <zk_utils/utils_error.hpp>

#include <algorithm>
#include <chrono>

namespace zk::utils {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_fs_error(const char* operation, const fs::path& path, std::error_code ec)
{
    throw fs::filesystem_error(operation, path, ec);
}

bool extension_listed(const fs::path& file, const std::vector<std::string>& extensions)
{
    // An empty list means no restriction by extension.
    if (extensions.empty())
        return true;
    // extension() keeps the leading dot and the comparison is case-sensitive: ".log" in the list
    // matches "a.log", but "log" or ".LOG" does not.
    const auto ext = file.extension().string();
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

} // namespace

tl::expected<std::uint64_t, std::error_code> delete_files_older_than(
    const fs::path& folder, const std::vector<std::string>& extensions, std::uint32_t days)
{
    std::error_code ec;
    const auto folder_status = fs::status(folder, ec);
    // Tested before ec, because status() can set ec for a missing path too, and that case must be
    // returned instead of thrown.
    if (folder_status.type() == fs::file_type::not_found)
        return tl::make_unexpected(zk::make_error_code(utils_error::file_not_found));
    if (ec)
        raise_fs_error("exists", folder, ec);

    const auto now = fs::file_time_type::clock::now();
    // 64-bit, so a long retention never wraps around to a short one.
    const std::int64_t limit_seconds = static_cast<std::int64_t>(days) * 86400;

    fs::directory_iterator it(folder, ec);
    if (ec)
        raise_fs_error("directory_iterator::directory_iterator", folder, ec);

    std::uint64_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto& entry = *it;
        const auto st = entry.status(ec);
        if (ec)
            raise_fs_error("directory_entry::status", entry.path(), ec);
        const bool qualifies = extension_listed(entry.path(), extensions);
        const auto written = entry.last_write_time(ec);
        if (ec)
            raise_fs_error("directory_entry::last_write_time", entry.path(), ec);
        if (!fs::is_regular_file(st) || !qualifies)
            continue;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
        // The age is in whole seconds and must exceed the limit: with days = 1, a file aged 86400
        // s stays and one aged 86401 s goes. A write time in the future gives a negative age and
        // stays.
        if (age > limit_seconds) {
            // remove() returns false without an error when the file has vanished meanwhile, so
            // such a file is not counted.
            if (fs::remove(entry.path(), ec))
                ++removed;
            if (ec)
                raise_fs_error("remove", entry.path(), ec);
        }
    }
    // A failed increment() makes the iterator equal to the end iterator, so the loop stops as if
    // finished and ec alone tells the difference.
    if (ec)
        raise_fs_error("directory_iterator::operator++", folder, ec);
    return removed;
}

} // namespace zk::utils
