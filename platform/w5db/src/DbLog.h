#pragma once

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

void log(const char* file, int line, int level, const QString& text);
// A message for the user: logged at the plain level, then at the user level.
void logUser(const char* file, int line, bool error, const QString& text);

} // namespace zk::db::detail

#define W5DB_LOG(level, text) ::zk::db::detail::log(__FILE__, __LINE__, (level), (text))
#define W5DB_WARN(text) ::zk::db::detail::logUser(__FILE__, __LINE__, false, (text))
