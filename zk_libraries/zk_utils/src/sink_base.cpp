/*
 * Drops messages whose level bit is not in the sink's mask, runs the rest through the formatters
 * in the order they were added, and hands the result to the derived class's sink_msg().
 */
#include <zk_utils/sink_base.hpp>

namespace zk::utils::logging {

formatter_base::~formatter_base() = default;

sink_base::sink_base() = default;
sink_base::~sink_base() = default;

void sink_base::set_log_levels(const log_levels& levels)
{
    m_levels = levels;
}

void sink_base::add_formatter(formatter_base* formatter)
{
    if (formatter)
        m_formatters.emplace_back(formatter);
}

// By value, so formatters change only this sink's copy.
void sink_base::sink(log_message msg)
{
    if ((m_levels.value() & static_cast<std::uint32_t>(msg.level)) == 0)
        return;
    for (const auto& formatter : m_formatters)
        formatter->fmt(msg);
    sink_msg(msg);
}

} // namespace zk::utils::logging
