/*
 * Passes a formatted text to the shared logger, turning the int level into its enumeration.
 */
#include "W5CoreLog.h"

#include <zk_utils/logger.hpp>

namespace w5core_log {

void write(const char* file, int line, int level, const std::string& text)
{
    zk::utils::logging::logger::instance().log(
        file, line, static_cast<zk::utils::logging::log_level>(level), text);
}

} // namespace w5core_log
