#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crashpad {

// A 128-bit identifier of a client or a report, written as 8-4-4-4-12 lower-case hexadecimal digits.
struct UUID
{
    std::array<std::uint8_t, 16> data{};

    // Reads the 36-character form (hexadecimal digits of either case); false leaves data unchanged.
    bool InitializeFromString(std::string_view text);
    std::string ToString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

} // namespace crashpad
