#pragma once
// The system queries read from a file-system root, so they also run on a prepared tree.
#include <zk_utils/sys_info.hpp>
#include <zk_utils/zk_utils_export.h>

#include <filesystem>

namespace zk::utils::sys_info::sources {

// sys_root is the mount point of sysfs ("/sys").
ZK_UTILS_EXPORT tl::expected<bool, std::error_code> disk_is_ssd_for_device(
    const std::filesystem::path& sys_root, unsigned major, unsigned minor);

ZK_UTILS_EXPORT tl::expected<bool, std::error_code> disk_is_ssd_for_folder(
    const std::filesystem::path& sys_root, const std::filesystem::path& folder);

// system_root is sysfs' "devices/system"; current_cpu < 0 leaves the node undetermined.
ZK_UTILS_EXPORT tl::expected<system_info, std::error_code> get_info_from(
    const std::filesystem::path& system_root, const std::filesystem::path& meminfo, int current_cpu);

} // namespace zk::utils::sys_info::sources
