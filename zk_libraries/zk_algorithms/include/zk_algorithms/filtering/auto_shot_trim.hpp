#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <memory>

class GridPointCloud;

// Realigns the scan lines of a structured scan whose every other line is displaced along the line by
// a constant number of samples. The shift is measured on the scan (the median over neighbouring line
// pairs of the best-matching shift of the points' angles); when it is not zero the result is a new
// grid in which the odd lines are realigned with the even ones, each line shortened by the shift.
// When nothing is trimmed the result owns the input and the argument is left empty; otherwise the
// input stays with the argument.
namespace zk::filtering::auto_shot_trim {

// Detects whether the lines are the grid's rows or its columns and how they run.
ZK_ALGORITHMS_EXPORT std::unique_ptr<GridPointCloud> auto_trim(std::unique_ptr<GridPointCloud>&& cloud);

// Takes the rows as the scan lines.
ZK_ALGORITHMS_EXPORT std::unique_ptr<GridPointCloud> auto_trim_rows(std::unique_ptr<GridPointCloud>&& cloud);

} // namespace zk::filtering::auto_shot_trim
