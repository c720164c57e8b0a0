#pragma once
// Logging of w5db's own code: QString texts with the full source path.
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QString>

namespace zk::db::detail {

// Logger levels used by this library.
enum log_level : int {
    log_info = 4,
    log_warning = 8,
    log_error = 16,
    log_user_warning = 128,
    log_user_error = 256
};

// A message for the user: logged at the plain level, then at the user level.
inline void logUser(const char* file, int line, bool error, const QString& text)
{
    zk::utils::logging::log_for_user(
        file, line, zk::utils::logging::as_level(error ? log_error : log_warning), text.toStdString());
}

} // namespace zk::db::detail

#define W5DB_LOG(level, text) ZK_LOG_FROM(__FILE__, (level), "{}", (text))
#define W5DB_WARN(text) ::zk::db::detail::logUser(__FILE__, __LINE__, false, (text))
