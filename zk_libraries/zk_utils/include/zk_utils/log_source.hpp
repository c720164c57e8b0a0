#pragma once
// What the libraries' log macros share: short source names cut from __FILE__, the user level that
// goes with a plain one, and logging of fmt texts at the caller's line.
#include <zk_utils/logger.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zk::utils::logging {

// The tail of a compiler path from the last occurrence of marker on ("w5core/src/File.cpp" for
// marker "w5core/src/"); the whole path when the marker does not occur. The tail of a C string is
// a C string, so the result can go to the logger as it is.
constexpr const char* source_from(const char* path, std::string_view marker) noexcept
{
    const auto at = std::string_view(path).rfind(marker);
    return at == std::string_view::npos ? path : path + at;
}

// The path without the extension of its last component ("a/b.c/d.cpp" -> "a/b.c/d").
constexpr std::string_view without_extension(std::string_view path) noexcept
{
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
        path.remove_suffix(path.size() - dot);
    return path;
}

// The libraries keep their own level enums (plain ints or the logger's enum); all share its values.
template<class Level> constexpr log_level as_level(Level level) noexcept
{
    return static_cast<log_level>(level);
}

// info, warning, error -> user_info, user_warning, user_error.
constexpr log_level user_level(log_level plain) noexcept
{
    return static_cast<log_level>(static_cast<std::int32_t>(plain) << 4);
}

// For the log file and for the user: the text at the plain level, then at its user level.
inline void log_for_user(const char* file, int line, log_level plain, const std::string& text)
{
    logger& log = logger::instance();
    log.log(file, line, plain, text);
    log.log(file, line, user_level(plain), text);
}

} // namespace zk::utils::logging

// An fmt text logged under the source name at the caller's line. The level may be any of the
// libraries' level enums.
#define ZK_LOG_FROM(source, level, ...)                                                                      \
    ::zk::utils::logging::logger::instance().log(                                                            \
        (source), __LINE__, ::zk::utils::logging::as_level(level), ::fmt::format(__VA_ARGS__))

// The same at a plain level (info, warning or error) and then at its user level.
#define ZK_LOG_FROM_FOR_USER(source, level, ...)                                                             \
    ::zk::utils::logging::log_for_user(                                                                      \
        (source), __LINE__, ::zk::utils::logging::as_level(level), ::fmt::format(__VA_ARGS__))
