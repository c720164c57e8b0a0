#pragma once
#include <zk_utils/flags.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zk::utils::logging {

// Every message carries exactly one level; a caller may join two (info | user_info) so that the
// message reaches sinks of either kind.
enum class log_level : std::int32_t {
    trace = 1,
    debug = 2,
    info = 4,
    warning = 8,
    error = 16,
    fatal = 32,
    user_info = 64,
    user_warning = 128,
    user_error = 256,
};

enum class log_sink : std::uint32_t {
    console = 1,
    debugger = 2,
    pid_file = 4,
    daily_file = 8,
    custom_file = 16,
};

constexpr log_level operator|(log_level a, log_level b) noexcept
{
    return static_cast<log_level>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr log_sink operator|(log_sink a, log_sink b) noexcept
{
    return static_cast<log_sink>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

using log_levels = flags<log_level>;
using log_sinks = flags<log_sink>;

inline constexpr log_levels all_log_levels { 511u };

// 100-nanosecond ticks of the system clock since 1970-01-01 00:00:00 UTC.
using log_ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using log_time_point = std::chrono::time_point<std::chrono::system_clock, log_ticks>;

struct log_message
{
    std::string text; // as logged; formatters never change it
    std::string formatted_text; // rewritten by each formatter of a sink, then written by the sink
    std::string file;
    log_time_point time {};
    std::int32_t line = 0;
    log_level level = log_level::info;
};

// The three fixed level tables; a value that is not one of the nine levels gives empty texts.
constexpr std::string_view level_letter(log_level level) noexcept
{
    switch (level) {
    case log_level::trace:
        return "T";
    case log_level::debug:
        return "D";
    case log_level::info:
        return "I";
    case log_level::warning:
        return "W";
    case log_level::error:
        return "E";
    case log_level::fatal:
        return "F";
    case log_level::user_info:
        return "UI";
    case log_level::user_warning:
        return "UW";
    case log_level::user_error:
        return "UE";
    }
    return {};
}

constexpr std::string_view level_padded_name(log_level level) noexcept
{
    switch (level) {
    case log_level::trace:
        return "[Trace]       ";
    case log_level::debug:
        return "[Debug]       ";
    case log_level::info:
        return "[Info]        ";
    case log_level::warning:
        return "[Warning]     ";
    case log_level::error:
        return "[Error]       ";
    case log_level::fatal:
        return "[Fatal]       ";
    case log_level::user_info:
        return "[User Info]   ";
    case log_level::user_warning:
        return "[User Warning]";
    case log_level::user_error:
        return "[User Error]  ";
    }
    return {};
}

constexpr std::string_view level_color(log_level level) noexcept
{
    switch (level) {
    case log_level::trace:
        return "\x1b[1;37m";
    case log_level::debug:
        return "\x1b[1;37m";
    case log_level::info:
        return "\x1b[32m";
    case log_level::warning:
        return "\x1b[33m";
    case log_level::error:
        return "\x1b[31m";
    case log_level::fatal:
        return "\x1b[41;37m";
    case log_level::user_info:
        return "\x1b[37m";
    case log_level::user_warning:
        return "\x1b[37m";
    case log_level::user_error:
        return "\x1b[37m";
    }
    return {};
}

inline constexpr std::string_view color_reset = "\x1b[0m";

} // namespace zk::utils::logging
