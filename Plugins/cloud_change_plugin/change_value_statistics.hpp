#pragma once
#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>

#include <vector>

namespace change_detection {

// Distribution of values (reordered: sorted ascending). Element ⌊n/2⌋ is the median, ⌊n/4⌋ the first
// quartile and ⌊n/4⌋ + ⌊n/2⌋ the third; mean and population variance are summed in double precision.
// All NaN for an empty list.
value_statistics extract_stats(std::vector<float>& values);

} // namespace change_detection
