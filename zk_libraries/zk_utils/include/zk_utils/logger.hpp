#pragma once
#include <zk_utils/sink_base.hpp>
#include <zk_utils/zk_utils_export.h>

#include <memory>
#include <string>
#include <vector>

namespace zk::utils::logging {

// The process-wide logger. log() runs the sinks on the calling thread and never throws; the sink
// list is changed only at start-up, before other threads log.
class ZK_UTILS_EXPORT logger
{
public:
    static logger& instance();

    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    void log(const char* file, int line, log_level level, const std::string& text);

    // Destroys every sink (also appended ones) and installs the standard sinks the flags select.
    void set_log_to(log_sinks sinks_to_use);

    // Removes and destroys the sink when it is in the list (compared by identity).
    bool remove_sink(const sink_base* sink);

    // Owned sinks in dispatch order; callers may append their own.
    std::vector<std::unique_ptr<sink_base>> sinks;

private:
    logger();
    ~logger();
};

} // namespace zk::utils::logging
