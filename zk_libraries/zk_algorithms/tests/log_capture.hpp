#pragma once
// Records what the library logs while an object of this class lives.
#include <zk_utils/logger.hpp>
#include <zk_utils/sink_base.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zk::algorithms::testing {

struct logged
{
    std::string file;
    int line;
    int level;
    std::string text;
};

class log_capture
{
public:
    log_capture()
    {
        auto owned = std::make_unique<sink>(*this);
        m_sink = owned.get();
        zk::utils::logging::logger::instance().sinks.push_back(std::move(owned));
    }
    ~log_capture() { zk::utils::logging::logger::instance().remove_sink(m_sink); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<logged> records() const
    {
        const std::lock_guard lock(m_mutex);
        return m_records;
    }

    std::size_t count(const std::string& text, int level) const
    {
        const std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(),
            [&](const logged& r) { return r.level == level && r.text == text; }));
    }

    // Records whose text contains the fragment, at any level.
    std::vector<logged> containing(const std::string& fragment) const
    {
        const std::lock_guard lock(m_mutex);
        std::vector<logged> out;
        for (const logged& r : m_records)
            if (r.text.find(fragment) != std::string::npos)
                out.push_back(r);
        return out;
    }

private:
    class sink : public zk::utils::logging::sink_base
    {
    public:
        explicit sink(log_capture& owner)
            : m_owner(owner)
        { }
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            const std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_records.push_back({ msg.file, msg.line, static_cast<int>(msg.level), msg.text });
        }

    private:
        log_capture& m_owner;
    };

    mutable std::mutex m_mutex;
    std::vector<logged> m_records;
    sink* m_sink = nullptr;
};

} // namespace zk::algorithms::testing
