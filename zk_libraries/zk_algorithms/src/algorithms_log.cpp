/*
 * Passes the library's records to the shared logger; a user record is written twice, first at its
 * plain level and then at the user level four bits higher.
 */
#include "algorithms_log.hpp"

#include <zk_utils/logger.hpp>

namespace zk::algorithms::detail {

void write_log(const std::string& source, int line, int level, const std::string& text)
{
    zk::utils::logging::logger::instance().log(
        source.c_str(), line, static_cast<zk::utils::logging::log_level>(level), text);
}

void write_user_log(const std::string& source, int line, int level, const std::string& text)
{
    write_log(source, line, level, text);
    // info 4 -> 64, warning 8 -> 128, error 16 -> 256
    write_log(source, line, level << 4, text);
}

} // namespace zk::algorithms::detail
