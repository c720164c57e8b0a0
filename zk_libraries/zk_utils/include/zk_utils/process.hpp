#pragma once
#include <zk_utils/zk_utils_export.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zk::utils {

// Full path of the running executable (not cut at any length).
ZK_UTILS_EXPORT std::filesystem::path get_current_exe_path();

ZK_UTILS_EXPORT std::int64_t get_current_exe_pid();

// True when a process with this id exists and may be inspected by us. When name is given it gets the
// base name of the process's executable, or "<unknown>" when that cannot be read.
ZK_UTILS_EXPORT bool is_process_running(std::int64_t pid, std::string* name = nullptr);

} // namespace zk::utils
