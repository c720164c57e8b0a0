#pragma once
// Logging of the main-window library: "{}" texts with the source "w5mainWindow/src/<file>".
#include <W5Core/QtUtils.h>

#include <zk_utils/logger.hpp>

#include <fmt/format.h>

#include <string_view>

namespace w5mw_log {
using enum zk::utils::logging::log_level;

constexpr const char* source(const char* path)
{
    constexpr std::string_view marker = "w5mainWindow/src/";
    const std::string_view full(path);
    const auto at = full.rfind(marker);
    return at == std::string_view::npos ? path : path + at;
}
} // namespace w5mw_log

#define MW_LOG(level, ...)                                                                                   \
    ::zk::utils::logging::logger::instance().log(                                                            \
        ::w5mw_log::source(__FILE__), __LINE__, ::w5mw_log::level, fmt::format(__VA_ARGS__))
