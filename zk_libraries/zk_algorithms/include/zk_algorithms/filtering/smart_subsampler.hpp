#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

namespace zk::filtering {

// Steps of a walk over `total` items that visits exactly min(total, maximum) of them, spread evenly:
// the two neighbouring integer steps s and s + 1 are interleaved in the ratio of their counts.
// `maximum` must be at least 1.
class smart_subsampler
{
public:
    ZK_ALGORITHMS_EXPORT smart_subsampler(const std::uint64_t& total, const std::uint64_t& maximum);

    ZK_ALGORITHMS_EXPORT std::uint64_t next_subsampling_step();

    // Keeps the total; the walk restarts from its first step.
    ZK_ALGORITHMS_EXPORT void set_max_renderable_points(const std::uint64_t& maximum);

private:
    void setup();

    std::uint64_t m_total = 0;
    std::uint64_t m_maximum = 0;
    std::uint64_t m_small_step = 0;
    std::uint64_t m_large_step = 0;
    std::uint64_t m_small_step_count = 0;
    std::uint64_t m_large_step_count = 0;
    std::uint64_t m_call_count = 0;
    std::uint64_t m_small_steps_taken = 0;
    std::uint64_t m_large_steps_taken = 0;
    std::uint64_t m_second_call_count = 0;
    double m_ratio = 0.0;
    bool m_uniform = false;
};

} // namespace zk::filtering
