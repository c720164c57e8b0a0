#pragma once

// Internal to zk_widgets: one short way to reach the process logger with the caller's file and line.
// The text is a std::string, a C string or a QString.

#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QString>

#define ZKW_LOG(level, text) ZK_LOG_FROM(__FILE__, ::zk::utils::logging::log_level::level, "{}", (text))
