#pragma once
#include <zk_utils/zk_utils_export.h>

#include <string>

namespace zk::utils {

// White space is that of the C locale: bytes 9 to 13 and 32; bytes from 128 on never are.
ZK_UTILS_EXPORT void trim_left(std::string& s);
ZK_UTILS_EXPORT void trim_right(std::string& s);
ZK_UTILS_EXPORT void trim(std::string& s);
ZK_UTILS_EXPORT std::string trim_left_copy(std::string s);
ZK_UTILS_EXPORT std::string trim_right_copy(std::string s);
ZK_UTILS_EXPORT std::string trim_copy(std::string s);

} // namespace zk::utils
