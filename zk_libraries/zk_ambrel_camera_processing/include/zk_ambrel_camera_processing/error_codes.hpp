/*
 * Numbers the outcomes of the filtering job and ties them to the standard error machinery through
 * a category and make_error_code, so callers can handle them as std::error_code.
 */
#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <system_error>

namespace zk::ambrel_camera_processing {

// Result of the filtering job; the numbers are part of the interface (10 is not assigned).
enum class error_codes : int {
    success = 0,
    input_open_failed = 1,
    input_invalid = 2,
    warpmap_open_failed = 3,
    warpmap_invalid = 4,
    warpmap_read_failed = 5,
    output_open_failed = 6,
    frame_read_failed = 7,
    frame_write_failed = 8,
    output_index_failed = 9,
    output_folder_invalid = 11,
    input_index_invalid = 12,
    record_read_failed = 13,
    cancelled = 14,
};

ZK_AMBREL_CAMERA_PROCESSING_EXPORT const std::error_category& camera_processing_category() noexcept;
ZK_AMBREL_CAMERA_PROCESSING_EXPORT std::error_code make_error_code(error_codes code) noexcept;

} // namespace zk::ambrel_camera_processing

// Allows implicit conversion of an error_codes value to std::error_code, which finds
// make_error_code by argument-dependent lookup; that function must therefore stay in the enum's
// namespace.
template<> struct std::is_error_code_enum<zk::ambrel_camera_processing::error_codes> : std::true_type
{
};
