#pragma once
// Threshold of the statistical outlier remover over the mean neighbour distances of the points.
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <cstdint>
#include <vector>

namespace zk::filters::detail {

// mean + multiplier x standard deviation (population) of the values that are not exactly 0 (points
// not measured); not a number when there is none. Accumulated in double: in single precision the
// running sum of a few million small distances loses its last digits and the threshold drifts.
inline float sor_threshold(const std::vector<float>& values, float multiplier)
{
    std::uint64_t taken = 0;
    double sum = 0.0, var = 0.0;
    for (const float value : values) {
        if (value == 0.0f)
            continue;
        const double x = value;
        const double n = static_cast<double>(++taken);
        sum += x;
        if (taken > 1) {
            const double mean_n = sum / n;
            var = (x - mean_n) * (x - mean_n) / (n - 1.0) + ((n - 1.0) * var) / n;
        }
    }
    const double mean = sum / static_cast<double>(taken);
    return static_cast<float>(std::sqrt(var) * multiplier + mean);
}

// No exception may leave a Qt Concurrent task: Qt 5's blocking calls can return on a worker's
// exception while other workers still run on the caller's data. A failing batch keeps its
// exception here, the batches after it do no work, and the caller rethrows once the call returned.
class sor_first_exception
{
public:
    void record(std::exception_ptr e)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_first)
            m_first = std::move(e);
        m_failed.store(true, std::memory_order_release);
    }

    bool failed() const { return m_failed.load(std::memory_order_acquire); }

    void rethrow_if_failed() const
    {
        const std::lock_guard lock(m_mutex);
        if (m_first)
            std::rethrow_exception(m_first);
    }

private:
    mutable std::mutex m_mutex;
    std::exception_ptr m_first;
    std::atomic<bool> m_failed { false };
};

} // namespace zk::filters::detail
