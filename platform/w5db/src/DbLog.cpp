/*
 * Passes QString messages to the shared logger as UTF-8 strings, with the caller's source file and
 * line; logUser() derives its levels from the error flag.
 */
#include "DbLog.h"

#include <zk_utils/logger.hpp>

namespace zk::db::detail {

void log(const char* file, int line, int level, const QString& text)
{
    zk::utils::logging::logger::instance().log(
        file, line, static_cast<zk::utils::logging::log_level>(level), text.toStdString());
}

void logUser(const char* file, int line, bool error, const QString& text)
{
    log(file, line, error ? log_error : log_warning, text);
    log(file, line, error ? log_user_error : log_user_warning, text);
}

} // namespace zk::db::detail
