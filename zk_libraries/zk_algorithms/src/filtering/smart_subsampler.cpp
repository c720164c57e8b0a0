/*
 * Spreads a limited number of picks evenly over a larger set of points by handing out index steps
 * of two neighbouring sizes, mixed so that the steps add up to the total.
 */
#include <zk_algorithms/filtering/smart_subsampler.hpp>

namespace zk::filtering {

smart_subsampler::smart_subsampler(const std::uint64_t& total, const std::uint64_t& maximum)
    : m_total(total)
    , m_maximum(maximum)
{
    setup();
}

void smart_subsampler::set_max_renderable_points(const std::uint64_t& maximum)
{
    m_maximum = maximum;
    setup();
}

void smart_subsampler::setup()
{
    m_call_count = 0;
    m_small_steps_taken = 0;
    m_large_steps_taken = 0;
    m_second_call_count = 0;
    if (m_total <= m_maximum) {
        m_small_step = m_large_step = 1;
        m_uniform = true;
        return;
    }
    const std::uint64_t s = m_total / m_maximum;
    if (s * m_maximum == m_total) {
        m_small_step = m_large_step = s;
        m_uniform = true;
        return;
    }
    m_small_step = s;
    m_large_step = s + 1;
    // The two counts add up to the maximum, and their steps to the total: for 10 points and a
    // maximum of 4, the steps are 2 and 3, two of each, handed out as 2, 3, 2, 3.
    m_small_step_count = (s + 1) * m_maximum - m_total;
    m_large_step_count = m_maximum - m_small_step_count;
    m_ratio = static_cast<double>(m_small_step_count) / static_cast<double>(m_large_step_count);
    m_uniform = false;
}

std::uint64_t smart_subsampler::next_subsampling_step()
{
    ++m_call_count;
    ++m_second_call_count;
    if (m_uniform)
        return m_small_step;
    if (static_cast<double>(m_small_steps_taken) > static_cast<double>(m_large_steps_taken) * m_ratio) {
        ++m_large_steps_taken;
        return m_large_step;
    }
    ++m_small_steps_taken;
    return m_small_step;
}

} // namespace zk::filtering
