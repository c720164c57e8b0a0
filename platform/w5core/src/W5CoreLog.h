#pragma once
// Logging of w5core's own code: "{}" texts with the source "w5core/src/<file>".
#include <W5Core/QtUtils.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace w5core_log {

enum level : int {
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

void write(const char* file, int line, int level, const std::string& text);

// The part of a compiler path from "w5core/src/" on.
constexpr const char* source(const char* path)
{
    constexpr std::string_view marker = "w5core/src/";
    const std::string_view full(path);
    const auto at = full.rfind(marker);
    return at == std::string_view::npos ? path : path + at;
}

} // namespace w5core_log

#define W5_LOG(level, ...)                                                                                   \
    ::w5core_log::write(::w5core_log::source(__FILE__), __LINE__, level, fmt::format(__VA_ARGS__))
