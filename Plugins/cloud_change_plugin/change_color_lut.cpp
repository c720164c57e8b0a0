#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <cmath>

namespace change_detection {

bool color_lut::is_valid() const
{
    return maximum - 0.0 > zk::math::constd::ZERO_TOLERANCE && m_positive_seq.size() > 1
        && m_positive_seq.size() == m_negative_seq.size()
        && m_histogram.size() == m_positive_seq.size() + m_positive_seq.size();
}

QColor color_lut::measure_to_color(double measure, bool& positive, std::uint64_t& bin) const
{
    // Callers check is_valid first; a scale that still breaks the invariants here is a programming
    // error.
    ZK_RELEASE_ASSERT(is_valid(), zk::utils::assertion_kind::precondition);
    const std::uint64_t n = m_positive_seq.size();
    const double min = 0.0;
    const double max = maximum;
    if (measure > max) {
        positive = true;
        bin = 2 * n - 1;
        return m_positive_seq.back();
    }
    if (measure < -max) {
        positive = false;
        bin = 0;
        return m_negative_seq.back();
    }
    const double q = (std::fabs(measure) - min) / (max - min);
    const double step = (max - min) / static_cast<double>(n - 1) / (max - min);
    // q ≤ 1 and step = 1/(n−1), so k ≤ n − 1; the bound guards the rounding of the division.
    // A NaN measure takes the first colour of its side.
    const double steps = q / step;
    std::uint64_t k = steps >= 0 ? static_cast<std::uint64_t>(std::floor(steps)) : 0;
    if (k > n - 1)
        k = n - 1;
    if (std::signbit(measure)) {
        positive = false;
        bin = (n - 1) - k;
        return m_negative_seq[k];
    }
    positive = true;
    bin = n + k;
    return m_positive_seq[k];
}

std::size_t color_lut::get_hist_sup_idx(double value) const
{
    for (std::size_t i = 0; i < m_histogram.size(); ++i) {
        if (m_histogram[i].upper >= value)
            return i;
    }
    return m_histogram.empty() ? 0 : m_histogram.size() - 1;
}

std::size_t color_lut::get_hist_inf_idx(double value) const
{
    for (std::size_t i = m_histogram.size(); i-- > 0;) {
        if (m_histogram[i].lower <= value)
            return i;
    }
    return 0;
}

} // namespace change_detection
