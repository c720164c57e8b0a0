/*
 * Builds histograms of grey values and finds cut-off levels in a histogram. Both histogram
 * functions use one counter and differ only in the 256-entry table that each grey value passes
 * through first, so masking and binning are the same for both. The cut-off search works on any
 * histogram, walking in from each end.
 */
#include <W5Core/ColorScale.h>
#include <W5Core/Histogram.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace {
// Grey value -> bin, for bins equal parts of 0 ... 255.
std::uint64_t grey_bin(unsigned grey, std::uint64_t bins)
{
    // With 64 bins, grey 128 falls in bin 128 * 64 / 256 = 32. Bins must not be 0, since bins - 1
    // would wrap; histogram_through returns before that.
    return std::min<std::uint64_t>(bins - 1, grey * bins / 256);
}

std::vector<std::uint64_t> histogram_through(const std::vector<std::uint8_t>& grey,
    const std::array<std::uint8_t, 256>& lookup, const Model::PointStatus* status, Model::PointStatus mask,
    std::uint64_t bins)
{
    std::vector<std::uint64_t> counts(bins, 0);
    if (bins == 0)
        return counts;
    // Counting per grey value first means the bin is worked out 256 times instead of once per
    // point.
    std::array<std::uint64_t, 256> perGrey {};
    for (std::size_t i = 0; i < grey.size(); ++i) {
        // A point is left out if it has any of the mask's bits. Without a status array all points
        // count; with one, it must be at least as long as grey.
        if (status && (status[i] & mask).status != 0)
            continue;
        ++perGrey[lookup[grey[i]]];
    }
    for (unsigned g = 0; g < perGrey.size(); ++g)
        counts[grey_bin(g, bins)] += perGrey[g];
    return counts;
}
} // namespace

namespace zk {

std::vector<std::uint64_t> compute_histogram_colors(const std::vector<std::uint8_t>& grey,
    const Model::PointStatus* status, Model::PointStatus mask, std::uint64_t bins)
{
    std::array<std::uint8_t, 256> identity {};
    std::iota(identity.begin(), identity.end(), 0);
    return histogram_through(grey, identity, status, mask, bins);
}

std::vector<std::uint64_t> recoverShadows(const std::vector<std::uint8_t>& grey, float amount,
    const Model::PointStatus* status, Model::PointStatus mask, std::uint64_t bins)
{
    // The same lift as the colour scale's shadow recovery, so the histogram shows what the layer shows.
    color_scale scale;
    scale.set_shadow_recovery(amount);
    std::array<std::uint8_t, 256> lifted {};
    // The tone curve works on 0 to 1, so greys are scaled there and back. The cast relies on the
    // result staying in that range.
    for (unsigned g = 0; g < lifted.size(); ++g)
        lifted[g] = static_cast<std::uint8_t>(std::lround(scale.apply_tone(g / 255.0) * 255.0));
    return histogram_through(grey, lifted, status, mask, bins);
}

// Moves in from each end until the running sum exceeds that end's share of the total. For counts
// 1, 4, 4, 1 and both fractions 0.2, the share is 2, so min is 1 and max is 2.
void findCutOffLevels(unsigned& min, unsigned& max, double lowFraction, double highFraction,
    const std::vector<std::uint64_t>& histogram)
{
    const std::uint64_t total = std::accumulate(histogram.begin(), histogram.end(), std::uint64_t { 0 });
    const unsigned last = histogram.empty() ? 0u : static_cast<unsigned>(histogram.size() - 1);
    min = 0;
    max = last;
    // An empty or all-zero histogram keeps the full range; an empty one gives 0 and 0.
    if (total == 0)
        return;
    const auto clamp01 = [](double f) { return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0; };
    const double low = clamp01(lowFraction) * static_cast<double>(total);
    const double high = clamp01(highFraction) * static_cast<double>(total);

    std::uint64_t sum = 0;
    // A fraction of 1 is never exceeded, so min then stays at the last bin and max at 0.
    min = last;
    for (unsigned i = 0; i <= last; ++i) {
        sum += histogram[i];
        if (static_cast<double>(sum) > low) {
            min = i;
            break;
        }
    }
    sum = 0;
    max = 0;
    // The test comes before the decrement, so the unsigned index reaches 0 inside the loop without
    // wrapping.
    for (unsigned i = last + 1; i-- > 0;) {
        sum += histogram[i];
        if (static_cast<double>(sum) > high) {
            max = i;
            break;
        }
    }
}

} // namespace zk
