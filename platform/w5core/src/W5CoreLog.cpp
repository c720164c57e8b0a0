#include "W5CoreLog.h"

#include <zk_utils/logger.hpp>

namespace w5core_log {

void write(const char* file, int line, zk::utils::logging::log_level level, const std::string& text)
{
    zk::utils::logging::logger::instance().log(file, line, level, text);
}

} // namespace w5core_log
