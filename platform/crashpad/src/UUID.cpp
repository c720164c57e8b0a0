/*
 * Converts between a 16-byte identifier and its 36-character text of hex digits and dashes;
 * parsing accepts either letter case and writing gives lower case, so a round trip can change the
 * case but not the value.
 */
#include "crashpad/UUID.hpp"

namespace crashpad {

namespace {

constexpr std::array<std::size_t, 4> uuid_dash_positions{8, 13, 18, 23};
constexpr std::size_t uuid_text_length = 36;

int uuid_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool uuid_is_dash_position(std::size_t i)
{
    for (const std::size_t p : uuid_dash_positions)
        if (p == i)
            return true;
    return false;
}

} // namespace

bool UUID::InitializeFromString(std::string_view text)
{
    if (text.size() != uuid_text_length)
        return false;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (uuid_is_dash_position(i)) {
            if (text[i] != '-')
                return false;
            continue;
        }
        const int v = uuid_hex_value(text[i]);
        if (v < 0)
            return false;
        // Two digits fill one byte, high half first: "a7" gives 10 << 4 = 160, then 160 | 7 = 167.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    // Assigned only once the whole text has passed, so a failed parse leaves the old value.
    data = bytes;
    return true;
}

std::string UUID::ToString() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(uuid_text_length);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Byte positions, not text positions: byte 4 starts after 8 digits, byte 6 after 12 digits
        // and a dash.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

} // namespace crashpad
