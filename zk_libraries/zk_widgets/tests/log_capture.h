#pragma once

#include <zk_utils/logger.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zkw_test {

// Records what is logged while it exists.
class log_capture
{
public:
    struct record
    {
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

    bool contains(zk::utils::logging::log_level level, const std::string& text) const
    {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
            [&](const record& r) { return r.level == static_cast<int>(level) && r.text == text; });
    }

    // Texts at one level, in order.
    std::vector<std::string> texts(zk::utils::logging::log_level level) const
    {
        std::vector<std::string> result;
        for (const record& r : records()) {
            if (r.level == static_cast<int>(level)) {
                result.push_back(r.text);
            }
        }
        return result;
    }

private:
    struct sink : zk::utils::logging::sink_base
    {
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            std::lock_guard lock(mutex);
            records.push_back({ static_cast<int>(msg.level), msg.text });
        }
        mutable std::mutex mutex;
        std::vector<record> records;
    };
    sink* m_sink = nullptr;
};

} // namespace zkw_test
