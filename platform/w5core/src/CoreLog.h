#pragma once

// Logging of w5core's own sources: one place that talks to the zk_utils logger.

#include <fmt/format.h>

#include <QtCore/QString>

#include <string>

namespace w5core_log
{
enum level : int
{
    trace = 1,
    debug = 2,
    info = 4,
    warning = 8,
    error = 16,
    fatal = 32,
    user_info = 64,
    user_warning = 128,
    user_error = 256
};

void write(const char* file, int line, int level, const std::string& text);

inline std::string str(const QString& s)
{
    return s.toStdString();
}
} // namespace w5core_log

// file is the source path relative to the library ("w5core/src/Model.cpp").
#define W5CORE_LOG(file, lvl, ...) ::w5core_log::write(file, __LINE__, ::w5core_log::lvl, fmt::format(__VA_ARGS__))
