#pragma once
#include <zk_utils/zk_utils_export.h>

#include <system_error>

namespace zk {

enum class utils_error : int {
    no_error = 0,
    file_not_found = 1,
    parse_failed = 2,
    already_exists = 3, // also "failed to parse file"; used when a file is locked by a running process
    directory_path_empty = 4,
    directory_not_found = 5,
    directory_not_empty = 6,
    invalid_panorama_size = 7,
    invalid_projection_matrix = 8,
    object_creation_failed = 9,
    invalid_argument = 10,
    processing_canceled = 11,
    wrong_data_size = 12,
    decoding_failed = 13,
};

ZK_UTILS_EXPORT std::error_code make_error_code(utils_error e) noexcept;

} // namespace zk

template<> struct std::is_error_code_enum<zk::utils_error> : std::true_type
{
};
