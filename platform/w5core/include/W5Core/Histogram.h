#pragma once

#include <W5Core/Model.h>
#include <W5Core/w5core_export.h>

#include <cstdint>
#include <vector>

namespace zk {

// Counts of the grey values (0-255) of the points whose status shares no bit with mask (every point
// when status is null), in bins equal parts of the grey range.
W5CORE_EXPORT std::vector<std::uint64_t> compute_histogram_colors(const std::vector<std::uint8_t>& grey,
    const Model::PointStatus* status, Model::PointStatus mask, std::uint64_t bins = 256);

// The histogram of the grey values after ColorType::shadowRecovery(amount).
W5CORE_EXPORT std::vector<std::uint64_t> recoverShadows(const std::vector<std::uint8_t>& grey, float amount,
    const Model::PointStatus* status, Model::PointStatus mask, std::uint64_t bins = 256);

// Levels that cut the given fractions (0 ... 1) off the tails: min is the first bin whose cumulative
// count from the bottom exceeds lowFraction of the total, max the last bin whose cumulative count
// from the top exceeds highFraction of it. (0, bins - 1) for a histogram without counts.
W5CORE_EXPORT void findCutOffLevels(unsigned& min, unsigned& max, double lowFraction, double highFraction,
    const std::vector<std::uint64_t>& histogram);

} // namespace zk
