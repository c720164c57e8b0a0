#pragma once

#include <type_traits>

namespace zk::math {

// Every member but ZERO_TOLERANCE derives from PI in the arithmetic of T, so the float values are those
// of float arithmetic on the float PI (not roundings of the double values).
template<typename T> class constants
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    // 4·atan(1) in double, converted to T.
    static constexpr T PI = static_cast<T>(3.141592653589793);
    static constexpr T TWO_PI = PI * static_cast<T>(2);
    static constexpr T HALF_PI = PI * static_cast<T>(0.5);
    static constexpr T INV_PI = static_cast<T>(1) / PI;
    static constexpr T INV_TWO_PI = static_cast<T>(1) / TWO_PI;
    static constexpr T DEG_TO_RAD = PI / static_cast<T>(180);
    static constexpr T RAD_TO_DEG = static_cast<T>(180) / PI;
    static constexpr T ZERO_TOLERANCE
        = std::is_same_v<T, float> ? static_cast<T>(1e-6f) : static_cast<T>(1e-8);
};

using constf = constants<float>;
using constd = constants<double>;

} // namespace zk::math
