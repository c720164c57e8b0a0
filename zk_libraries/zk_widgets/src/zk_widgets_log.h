#pragma once

// Internal to zk_widgets: one short way to reach the process logger with the caller's file and line.

#include <zk_utils/logger.hpp>

#include <QString>

#include <string>

namespace zk::widgets::detail {

inline void log(const char* file, int line, zk::utils::logging::log_level level, const std::string& text)
{
    zk::utils::logging::logger::instance().log(file, line, level, text);
}

inline void log(const char* file, int line, zk::utils::logging::log_level level, const char* text)
{
    zk::utils::logging::logger::instance().log(file, line, level, std::string(text));
}

inline void log(const char* file, int line, zk::utils::logging::log_level level, const QString& text)
{
    zk::utils::logging::logger::instance().log(file, line, level, text.toStdString());
}

} // namespace zk::widgets::detail

#define ZKW_LOG(level, text)                                                                                 \
    ::zk::widgets::detail::log(__FILE__, __LINE__, ::zk::utils::logging::log_level::level, (text))
