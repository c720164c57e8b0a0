#pragma once
// Logging of the library's own code, under the source path from "zk_graphics/src/" on.
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QCoreApplication>
#include <QString>

#include <string>

namespace zk::graphics::detail {

enum log_level : int {
    log_trace = 1,
    log_debug = 2,
    log_info = 4,
    log_warning = 8,
    log_error = 16,
    log_fatal = 32,
};

inline std::string source_path(const char* path)
{
    return std::string(
        zk::utils::logging::without_extension(zk::utils::logging::source_from(path, "zk_graphics/src/")));
}

} // namespace zk::graphics::detail

#define ZK_GFX_LOG(level, ...)                                                                               \
    ZK_LOG_FROM(::zk::graphics::detail::source_path(__FILE__).c_str(), ::zk::graphics::detail::level, __VA_ARGS__)

// The plain level followed by its user level.
#define ZK_GFX_LOG_USER(level, ...)                                                                          \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::graphics::detail::source_path(__FILE__).c_str(), ::zk::graphics::detail::level, __VA_ARGS__)
