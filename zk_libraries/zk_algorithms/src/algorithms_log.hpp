#pragma once
// Logging of the library's own code: every record carries the source path of its file from
// "zk_algorithms/src/" on, without the extension (for example "zk_algorithms/src/filtering/outlier_remover").
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QCoreApplication>
#include <QString>

#include <string>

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

// The source name: the path from "zk_algorithms/src/" on, without the extension.
inline std::string source_path(const char* path)
{
    return std::string(
        zk::utils::logging::without_extension(zk::utils::logging::source_from(path, "zk_algorithms/src/")));
}

inline QString translated(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

} // namespace zk::algorithms::detail

// The temporary source string lives to the end of the logging statement.
#define ZK_ALG_LOG(level, ...)                                                                               \
    ZK_LOG_FROM(::zk::algorithms::detail::source_path(__FILE__).c_str(), level, __VA_ARGS__)

// Plain level (info, warning or error) followed by its user level.
#define ZK_ALG_LOG_USER(level, ...)                                                                          \
    ZK_LOG_FROM_FOR_USER(::zk::algorithms::detail::source_path(__FILE__).c_str(), level, __VA_ARGS__)
