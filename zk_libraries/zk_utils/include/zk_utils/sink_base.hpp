#pragma once
#include <zk_utils/log_message.hpp>
#include <zk_utils/zk_utils_export.h>

#include <memory>
#include <vector>

namespace zk::utils::logging {

// Rewrites the formatted text of a message into a longer text that embeds it.
class ZK_UTILS_EXPORT formatter_base
{
public:
    formatter_base() = default;
    formatter_base(const formatter_base&) = delete;
    formatter_base& operator=(const formatter_base&) = delete;
    virtual ~formatter_base();

private:
    friend class sink_base;
    virtual void fmt(log_message& msg) = 0;
};

class ZK_UTILS_EXPORT sink_base
{
public:
    sink_base();
    sink_base(const sink_base&) = delete;
    sink_base& operator=(const sink_base&) = delete;
    virtual ~sink_base();

    // Writes msg.formatted_text. Called on the logging thread; concurrent calls must not interleave.
    virtual void sink_msg(const log_message& msg) = 0;

    void set_log_levels(const log_levels& levels);
    log_levels get_log_levels() const { return m_levels; }

    // Appends to the chain and takes ownership.
    void add_formatter(formatter_base* formatter);

    // When the level is accepted, runs the formatters in the order they were added, then sink_msg.
    void sink(log_message msg);

private:
    log_levels m_levels = all_log_levels;
    std::vector<std::unique_ptr<formatter_base>> m_formatters;
};

} // namespace zk::utils::logging
