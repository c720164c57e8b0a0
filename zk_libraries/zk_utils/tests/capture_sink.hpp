#pragma once
#include <zk_utils/logger.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace zk_test {

// Records the formatted lines it receives.
class capture_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        const std::lock_guard lock(mutex);
        lines.push_back(msg.formatted_text);
    }
    std::vector<std::string> taken()
    {
        const std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

// Empties the process-wide logger before and after each test that uses it.
struct logger_reset
{
    logger_reset() { zk::utils::logging::logger::instance().set_log_to({}); }
    ~logger_reset() { zk::utils::logging::logger::instance().set_log_to({}); }
};

inline capture_sink* append_capture_sink()
{
    auto sink = std::make_unique<capture_sink>();
    auto* raw = sink.get();
    zk::utils::logging::logger::instance().sinks.push_back(std::move(sink));
    return raw;
}

} // namespace zk_test
