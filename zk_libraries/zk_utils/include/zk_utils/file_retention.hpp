#pragma once
#include <zk_utils/zk_utils_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zk::utils {

// Removes the regular files directly in folder whose extension is in the list (exact, case-sensitive;
// an empty list takes every extension) and whose last write is more than days back. Returns how many
// were removed, or utils_error::file_not_found for a missing folder. Other file-system failures raise
// std::filesystem::filesystem_error naming the failing step.
ZK_UTILS_EXPORT tl::expected<std::uint64_t, std::error_code> delete_files_older_than(
    const std::filesystem::path& folder, const std::vector<std::string>& extensions, std::uint32_t days);

} // namespace zk::utils
