/*
 * Turns the library's error enumerators into std::error_code values, so that callers can pass and
 * compare them like errors of the standard library. make_error_code pairs the enumerator's number
 * with the one category object defined here, and the code later asks that object for its text and
 * its portable condition. make_unexpected_result wraps the same code for functions that return
 * tl::expected.
 */
#include <zk_algorithms/algorithms_error.hpp>

#include <string>

namespace zk {
namespace {

class zk_algorithms_error_category final : public std::error_category
{
public:
    constexpr zk_algorithms_error_category() noexcept = default;
    ~zk_algorithms_error_category() override = default;

    const char* name() const noexcept override { return "zk_algorithms_error"; }

    std::string message(int value) const override
    {
        switch (static_cast<algorithms_error>(value)) {
        case algorithms_error::no_error:
            return "no error";
        case algorithms_error::user_canceled:
            return "user canceled";
        case algorithms_error::wrong_parameters:
            return "wrong parameters provided to algorithm";
        case algorithms_error::targets_not_found:
            return "targets not found";
        case algorithms_error::matches_not_found:
            return "matches not found";
        case algorithms_error::solution_not_found:
            return "solution not found";
        case algorithms_error::confidence_layer_missing:
            return "confidence layer is missing";
        case algorithms_error::color_layer_missing:
            return "color layer is missing";
        case algorithms_error::segmentation_start_tag_missing:
            return "segmentation start targ is missing";
        case algorithms_error::segmentation_end_tag_missing:
            return "segmentation end tag is missing";
        case algorithms_error::cloud_filepath_tag_missing:
            return "cloud filepath tag is missing";
        case algorithms_error::result_plane_tag_missing:
            return "result plane tag is missing";
        case algorithms_error::point_sequence_tag_missing:
            return "point sequence tag is missing";
        case algorithms_error::not_enough_control_points:
            return "not enough control points provided";
        case algorithms_error::scans_not_overlapping:
            return "scans are not overlapping";
        case algorithms_error::required_scan_missing:
            return "required scan is missing";
        case algorithms_error::failed_to_load_scan:
            return "failed to load scan";
        case algorithms_error::failed_to_load_inclination:
            return "failed to load inclination for scan";
        case algorithms_error::icp_not_converged:
            return "icp registration did not converge";
        case algorithms_error::icp_max_iterations_reached:
            return "icp reached max iterations number";
        case algorithms_error::icp_min_error_variation_reached:
            return "icp reached min error variation";
        case algorithms_error::icp_min_error_reached:
            return "icp reached min error";
        case algorithms_error::icp_type_not_supported:
            return "icp type not supported";
        case algorithms_error::invalid_neighborhood_size:
            return "invalid neighborhood size";
        case algorithms_error::not_enough_points:
            return "not enough points to run";
        case algorithms_error::vdb_initialization_error:
            return "vdb data structure initilization error";
        case algorithms_error::vdb_processing_error:
            return "vdb processing error";
        case algorithms_error::failed_to_save_scan:
            return "failed to save scan";
        }
        // Reached by a number that matches no case above, since an error_code can be built from
        // any int. The switch has no default, so a compiler can warn when a new enumerator lacks
        // its text.
        return "unknown error";
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        // The raw numbers decide the generic condition, so that a test such as code ==
        // std::errc::invalid_argument works: 12 gives invalid_argument, 27 io_error, while 1 or 28
        // stay in this category. Renumbering enumerators therefore changes what such tests answer.
        if (value >= 3 && value <= 5)
            return std::errc::not_supported;
        if (value == 2 || (value >= 6 && value <= 26))
            return std::errc::invalid_argument;
        if (value == 27)
            return std::errc::io_error;
        return std::error_condition(value, *this);
    }
};

// Categories compare by address and an error_code refers to its category, so this must stay a
// single object with static lifetime. constinit has it ready before any dynamic initialisation, so
// static constructors can already make codes.
constinit const zk_algorithms_error_category algorithms_category;

} // namespace

std::error_code make_error_code(algorithms_error e)
{
    return std::error_code(static_cast<int>(e), algorithms_category);
}

tl::expected<void, std::error_code> make_unexpected_result(algorithms_error e)
{
    // The result holds an error whatever e is, no_error included; success has to be returned as a
    // plain value.
    return tl::make_unexpected(make_error_code(e));
}

} // namespace zk
