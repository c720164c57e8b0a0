#pragma once
// Logging of the library's own code: every record carries the source path of its file from
// "zk_algorithms/src/" on, without the extension (for example "zk_algorithms/src/filtering/outlier_remover").
#include <W5Core/QtUtils.h>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QString>

#include <string>
#include <string_view>

namespace zk::algorithms::detail {

enum log_level : int {
    log_trace = 1,
    log_debug = 2,
    log_info = 4,
    log_warning = 8,
    log_error = 16,
    log_fatal = 32,
    log_user_info = 64,
    log_user_warning = 128,
    log_user_error = 256,
};

void write_log(const std::string& source, int line, int level, const std::string& text);

// A message addressed to the user: logged at the plain level, then at the matching user level.
void write_user_log(const std::string& source, int line, int level, const std::string& text);

inline std::string source_path(std::string_view path)
{
    constexpr std::string_view marker = "zk_algorithms/src/";
    const auto at = path.rfind(marker);
    if (at != std::string_view::npos)
        path.remove_prefix(at);
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
        path.remove_suffix(path.size() - dot);
    return std::string(path);
}

inline QString translated(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

} // namespace zk::algorithms::detail

#define ZK_ALG_LOG(level, ...)                                                                               \
    ::zk::algorithms::detail::write_log(                                                                     \
        ::zk::algorithms::detail::source_path(__FILE__), __LINE__, level, fmt::format(__VA_ARGS__))

// Plain level (info, warning or error) followed by its user level.
#define ZK_ALG_LOG_USER(level, ...)                                                                          \
    ::zk::algorithms::detail::write_user_log(                                                                \
        ::zk::algorithms::detail::source_path(__FILE__), __LINE__, level, fmt::format(__VA_ARGS__))
