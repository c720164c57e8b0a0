/*
 * Strips ASCII whitespace from string ends, in place or, in the _copy forms, on a by-value
 * argument that is then returned.
 */
#include <zk_utils/string_utils.hpp>

#include <algorithm>

namespace zk::utils {

namespace {
bool is_c_space(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b == 32 || (b >= 9 && b <= 13);
}
} // namespace

void trim_left(std::string& s)
{
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), is_c_space));
}

void trim_right(std::string& s)
{
    // base() of the reverse iterator points just past the last kept character; an all-blank string
    // is erased whole.
    s.erase(std::find_if_not(s.rbegin(), s.rend(), is_c_space).base(), s.end());
}

void trim(std::string& s)
{
    trim_left(s);
    trim_right(s);
}

std::string trim_left_copy(std::string s)
{
    trim_left(s);
    return s;
}

std::string trim_right_copy(std::string s)
{
    trim_right(s);
    return s;
}

std::string trim_copy(std::string s)
{
    trim(s);
    return s;
}

} // namespace zk::utils
