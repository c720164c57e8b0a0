/*
 * Sorts the caller's list in place, reads the order statistics off by index, and takes mean and
 * variance in two further passes.
 */
#include "change_value_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <execution>

namespace change_detection {

value_statistics extract_stats(std::vector<float>& values)
{
    value_statistics stats;
    const std::size_t n = values.size();
    if (n == 0)
        return stats;
    // A NaN among the values would break the ordering std::sort needs.
    if (n >= 2)
        std::sort(std::execution::par, values.begin(), values.end());
    // For n = 10 the indices are 2, 5 and 7; for n = 1 all are 0. Their sum never exceeds 3n/4, so
    // it stays inside the list.
    const std::size_t q1 = n / 4;
    const std::size_t q2 = n / 2;
    stats.median = values[q2];
    stats.min = values.front();
    stats.max = values.back();
    stats.q1 = values[q1];
    stats.q3 = values[q1 + q2];
    stats.iqr = stats.q3 - stats.q1;
    double sum = 0;
    for (const float v : values)
        sum += v;
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (const float v : values)
        squares += (v - mean) * (v - mean);
    const double variance = squares / static_cast<double>(n);
    stats.mean = static_cast<float>(mean);
    stats.variance = static_cast<float>(variance);
    stats.std_dev = std::sqrt(stats.variance);
    return stats;
}

} // namespace change_detection
