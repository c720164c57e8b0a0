#pragma once
#include <zk_utils/logger.hpp>

#include <QString>

#include <mutex>
#include <string>
#include <vector>

namespace w5mw_test {

// Messages logged while it exists.
class log_capture
{
public:
    log_capture()
    {
        auto owned = std::make_unique<sink>();
        m_sink = owned.get();
        zk::utils::logging::logger::instance().sinks.push_back(std::move(owned));
    }
    ~log_capture() { zk::utils::logging::logger::instance().remove_sink(m_sink); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Texts of the given level (0: any) in the order logged.
    std::vector<std::string> texts(int level = 0) const
    {
        std::lock_guard lock(m_sink->mutex);
        std::vector<std::string> out;
        for (const auto& [l, t] : m_sink->entries)
            if (level == 0 || l == level)
                out.push_back(t);
        return out;
    }
    bool has(const QString& text, int level = 0) const
    {
        for (const std::string& t : texts(level))
            if (t == text.toStdString())
                return true;
        return false;
    }

private:
    struct sink : zk::utils::logging::sink_base
    {
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            std::lock_guard lock(mutex);
            entries.emplace_back(static_cast<int>(msg.level), msg.text);
        }
        std::mutex mutex;
        std::vector<std::pair<int, std::string>> entries;
    };
    sink* m_sink = nullptr;
};

} // namespace w5mw_test
