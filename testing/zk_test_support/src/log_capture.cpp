/*
 * Collects log messages in memory so that tests can query them. The constructor hands a sink to
 * the process logger, which owns it, and keeps a raw pointer for the queries; the destructor has
 * it removed. Logging threads and queries meet at the sink's mutex, and the queries work on a copy
 * or under that lock.
 */
#include <zk_test_support/log_capture.hpp>

#include <zk_utils/logger.hpp>

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace zk::test_support {

class log_capture::sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        const std::lock_guard lock(mutex);
        records.push_back({ msg.file, msg.line, static_cast<int>(msg.level), msg.text });
    }

    std::mutex mutex;
    std::vector<record> records;
};

log_capture::log_capture()
{
    auto owned = std::make_unique<sink>();
    // Taken before the move below, which leaves owned empty.
    m_sink = owned.get();
    zk::utils::logging::logger::instance().sinks.push_back(std::move(owned));
}

log_capture::~log_capture()
{
    zk::utils::logging::logger::instance().remove_sink(m_sink);
}

std::vector<log_capture::record> log_capture::records() const
{
    const std::lock_guard lock(m_sink->mutex);
    return m_sink->records;
}

std::vector<log_capture::record> log_capture::at_level(level_filter level) const
{
    std::vector<record> result;
    // records() returns a copy, so moving out of it leaves the sink's own records whole.
    for (record& r : records())
        if (level.matches(r.level))
            result.push_back(std::move(r));
    return result;
}

std::vector<std::string> log_capture::texts(level_filter level) const
{
    std::vector<std::string> result;
    for (record& r : records())
        if (level.matches(r.level))
            result.push_back(std::move(r.text));
    return result;
}

std::size_t log_capture::count(level_filter level, std::string_view text) const
{
    // Counts in place under the lock. The mutex is not recursive, so calling records() from here
    // would deadlock.
    const std::lock_guard lock(m_sink->mutex);
    return static_cast<std::size_t>(std::count_if(m_sink->records.begin(), m_sink->records.end(),
        [&](const record& r) { return level.matches(r.level) && r.text == text; }));
}

std::vector<log_capture::record> log_capture::containing(std::string_view fragment) const
{
    std::vector<record> result;
    for (record& r : records())
        if (r.text.find(fragment) != std::string::npos)
            result.push_back(std::move(r));
    return result;
}

void log_to_stderr()
{
    struct stderr_sink : zk::utils::logging::sink_base
    {
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            // Text and line end go out in one write call, without a stdio buffer that an aborting
            // child would lose.
            const std::string line = msg.text + "\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        }
    };
    // Nothing here removes this sink, so a second call would print each message twice.
    zk::utils::logging::logger::instance().sinks.push_back(std::make_unique<stderr_sink>());
}

} // namespace zk::test_support
