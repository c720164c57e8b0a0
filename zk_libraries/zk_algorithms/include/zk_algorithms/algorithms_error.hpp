#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <system_error>

namespace zk {

// The failures of every algorithm of the library. The messages (typos included) are part of the
// interface: callers log them.
enum class algorithms_error : std::int32_t {
    no_error = 0,
    user_canceled = 1,
    wrong_parameters = 2,
    targets_not_found = 3,
    matches_not_found = 4,
    solution_not_found = 5,
    confidence_layer_missing = 6,
    color_layer_missing = 7,
    segmentation_start_tag_missing = 8,
    segmentation_end_tag_missing = 9,
    cloud_filepath_tag_missing = 10,
    result_plane_tag_missing = 11,
    point_sequence_tag_missing = 12,
    not_enough_control_points = 13,
    scans_not_overlapping = 14,
    required_scan_missing = 15,
    failed_to_load_scan = 16,
    failed_to_load_inclination = 17,
    icp_not_converged = 18,
    icp_max_iterations_reached = 19,
    icp_min_error_variation_reached = 20,
    icp_min_error_reached = 21,
    icp_type_not_supported = 22,
    invalid_neighborhood_size = 23,
    not_enough_points = 24,
    vdb_initialization_error = 25,
    vdb_processing_error = 26,
    failed_to_save_scan = 27,
};

// A code of the library's one category instance, so codes made anywhere compare equal.
ZK_ALGORITHMS_EXPORT std::error_code make_error_code(algorithms_error e);

// A valueless result in the error state, for operations that only succeed or fail.
ZK_ALGORITHMS_EXPORT tl::expected<void, std::error_code> make_unexpected_result(algorithms_error e);

} // namespace zk

template<> struct std::is_error_code_enum<zk::algorithms_error> : std::true_type
{
};
