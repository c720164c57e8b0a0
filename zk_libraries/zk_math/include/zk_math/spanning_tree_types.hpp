#pragma once

#include <Eigen/Core>

namespace zk::math {

// Square matrices over items by index: weights or overlaps, and 0/1 adjacency.
using weight_matrix_t = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using adjacency_matrix_t = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

} // namespace zk::math
