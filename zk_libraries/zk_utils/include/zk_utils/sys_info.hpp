#pragma once
#include <zk_utils/zk_utils_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <system_error>

namespace zk::utils::sys_info {

// Processors, caches and memory. "Current node" is the NUMA node of the processor the calling
// thread runs on when the query starts.
struct system_info
{
    std::int32_t numa_node_count = 0;
    std::int32_t logical_processor_count = 0;
    std::int32_t node_logical_processor_count = 0;
    std::int32_t physical_core_count = 0;
    std::int32_t node_physical_core_count = 0;
    std::int32_t l1_cache_count = 0;
    std::int32_t l2_cache_count = 0;
    std::int32_t l3_cache_count = 0;
    std::int32_t l1_cache_size = 0; // bytes, all caches of the level together
    std::int32_t l2_cache_size = 0;
    std::int32_t l3_cache_size = 0;
    std::int32_t processor_package_count = 0;
    std::int32_t node_processor_package_count = 0;
    std::uint64_t total_physical_memory = 0;
    std::uint64_t available_physical_memory = 0;
    std::uint64_t node_available_memory = 0;
};

// Whether the disk that holds the program's folder is a solid-state drive. When that folder lies
// on no block device (a virtual file system), the last of the machine's physical disks decides.
ZK_UTILS_EXPORT tl::expected<bool, std::error_code> disk_is_ssd();

ZK_UTILS_EXPORT tl::expected<system_info, std::error_code> get_info();

} // namespace zk::utils::sys_info
