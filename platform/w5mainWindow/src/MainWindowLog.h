#pragma once
// Logging of the main-window library: "{}" texts with the source "w5mainWindow/src/<file>".
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

namespace w5mw_log {
using enum zk::utils::logging::log_level;
} // namespace w5mw_log

#define MW_LOG(level, ...)                                                                                   \
    ZK_LOG_FROM(                                                                                             \
        ::zk::utils::logging::source_from(__FILE__, "w5mainWindow/src/"), ::w5mw_log::level, __VA_ARGS__)
