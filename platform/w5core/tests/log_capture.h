#pragma once
#include <zk_utils/logger.hpp>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace w5test {

// Records every message logged while it exists (appended to the logger, removed again at the end).
class log_capture
{
public:
    struct record
    {
        std::string file;
        int line;
        int level;
        std::string text;
    };

    log_capture()
    {
        auto owned = std::make_unique<sink>();
        m_sink = owned.get();
        zk::utils::logging::logger::instance().sinks.push_back(std::move(owned));
    }
    ~log_capture() { zk::utils::logging::logger::instance().remove_sink(m_sink); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<record> records() const
    {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->records;
    }

    std::vector<record> at_level(int level) const
    {
        std::vector<record> result;
        for (const record& r : records()) {
            if (r.level == level)
                result.push_back(r);
        }
        return result;
    }

    bool contains(int level, const std::string& text) const
    {
        const auto all = records();
        return std::any_of(
            all.begin(), all.end(), [&](const record& r) { return r.level == level && r.text == text; });
    }

private:
    struct sink : zk::utils::logging::sink_base
    {
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            std::lock_guard lock(mutex);
            records.push_back({ msg.file, msg.line, static_cast<int>(msg.level), msg.text });
        }
        mutable std::mutex mutex;
        std::vector<record> records;
    };
    sink* m_sink = nullptr;
};

// Inside a death test the child must write what it logs where the test can read it.
inline void log_to_stderr()
{
    struct stderr_sink : zk::utils::logging::sink_base
    {
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            const std::string line = msg.text + "\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        }
    };
    zk::utils::logging::logger::instance().sinks.push_back(std::make_unique<stderr_sink>());
}

} // namespace w5test
