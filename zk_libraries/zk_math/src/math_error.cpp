/*
 * Connects math_error to the standard error_code machinery: make_error_code pairs the enum value
 * with the category object, which supplies the texts and the generic conditions.
 */
#include <zk_math/math_error.hpp>

#include <string>

namespace {

class zk_math_error_category final : public std::error_category
{
public:
    const char* name() const noexcept override { return "zk_math_error"; }

    std::string message(int value) const override
    {
        switch (static_cast<zk::math_error>(value)) {
        case zk::math_error::success:
            return "no error";
        case zk::math_error::not_enough_points:
            return "not enough points to compute concave hull";
        case zk::math_error::collinear_points:
            return "cannot compute concave hull on collinear points";
        }
        return "unknown error";
    }

    // Both hull failures map to invalid_argument, so callers can compare a code with
    // std::errc::invalid_argument without knowing this enum.
    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (static_cast<zk::math_error>(value)) {
        case zk::math_error::not_enough_points:
        case zk::math_error::collinear_points:
            return std::make_error_condition(std::errc::invalid_argument);
        default:
            return { value, *this };
        }
    }
};

// Categories are compared by address, so all codes must refer to this one object.
const zk_math_error_category g_math_error_category;

} // namespace

std::error_code zk::make_error_code(math_error e) noexcept
{
    return { static_cast<int>(e), g_math_error_category };
}
