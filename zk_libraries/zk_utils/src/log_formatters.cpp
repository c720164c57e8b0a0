/*
 * Each formatter rewrites msg.formatted_text by wrapping what is already there, so the order in
 * which they run decides the layout. The prefix added last stands first in the line, and a line
 * end has to be added before any formatter whose suffix should follow it.
 */
#include <zk_utils/date_time.hpp>
#include <zk_utils/log_formatters.hpp>

#include <fmt/format.h>

#include <mutex>
#include <string_view>
#include <unistd.h>

namespace zk::utils::logging {

namespace {

// What follows the root name and the last slash or backslash; empty when the path ends in one.
std::string_view last_path_component(std::string_view path)
{
    // Drops a drive prefix, so that "C:a.cpp", which has no slash, still yields "a.cpp".
    if (path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path.remove_prefix(2);
    const auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

void format_timestamp(log_message& msg)
{
    msg.formatted_text
        = ::fmt::format("[{:%Y-%m-%d %H:%M:%S%z}] {}", zk::utils::date_time(msg.time), msg.formatted_text);
}

} // namespace

void line_end_formatter::fmt(log_message& msg)
{
    msg.formatted_text.push_back('\n');
}

void level_letter_formatter::fmt(log_message& msg)
{
    msg.formatted_text = ::fmt::format("{}: {}", level_letter(msg.level), msg.formatted_text);
}

void level_identifiers_formatter::fmt(log_message& msg)
{
    msg.formatted_text = ::fmt::format("{}- {}", level_padded_name(msg.level), msg.formatted_text);
}

void filename_line_formatter::fmt(log_message& msg)
{
    msg.formatted_text
        = ::fmt::format("{}({}) {}", last_path_component(msg.file), msg.line, msg.formatted_text);
}

void absolute_filepath_formatter::fmt(log_message& msg)
{
    // The path is printed just as the caller of log() supplied it.
    msg.formatted_text = ::fmt::format("{}({}) {}", msg.file, msg.line, msg.formatted_text);
}

void timestamp_formatter::fmt(log_message& msg)
{
    format_timestamp(msg);
}

void brief_timestamp_formatter::fmt(log_message& msg)
{
    format_timestamp(msg);
}

bool color_formatter::colors_enabled()
{
    // Determined once, at the first call; redirecting stdout later does not change the answer.
    static const bool enabled = ::isatty(STDOUT_FILENO) == 1;
    return enabled;
}

void color_formatter::fmt(log_message& msg)
{
    if (!colors_enabled())
        return;
    // The reset code comes after the whole text, including a line end that was added earlier.
    msg.formatted_text = ::fmt::format("{}{}{}", level_color(msg.level), msg.formatted_text, color_reset);
}

} // namespace zk::utils::logging
