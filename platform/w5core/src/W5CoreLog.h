#pragma once
// Logging of w5core's own code: "{}" texts with the source "w5core/src/<file>".
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

namespace w5core_log {

// The logger's levels under short names: w5core_log::warning, w5core_log::user_error, ...
using enum zk::utils::logging::log_level;

} // namespace w5core_log

#define W5_LOG(level, ...)                                                                                   \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "w5core/src/"), level, __VA_ARGS__)
