/*
 * Error values that travel as std::error_code.
 */
#pragma once

#include <zk_math/zk_math_export.h>

#include <system_error>

namespace zk {

enum class math_error : int {
    success = 0,
    not_enough_points = 1,
    collinear_points = 2,
};

ZK_MATH_EXPORT std::error_code make_error_code(math_error e) noexcept;

} // namespace zk

// Enables the implicit conversion, which finds make_error_code by argument-dependent lookup.
template<> struct std::is_error_code_enum<zk::math_error> : std::true_type
{
};
