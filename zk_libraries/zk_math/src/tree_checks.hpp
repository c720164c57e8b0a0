#pragma once

#include <zk_math/spanning_tree_types.hpp>

namespace zk::math::detail {

// Level walk from the root over (child, parent) entries: true when it meets exactly as many entries as the
// matrix has rows. Stops as soon as it has met more, so a loop reachable from the root ends the walk.
bool walk_reaches_each_row_once(const adjacency_matrix_t& a, int root);

// Number of tree edges between every pair of a symmetric 0/1 matrix (0 on the diagonal and between
// unconnected nodes).
adjacency_matrix_t tree_distances(adjacency_matrix_t d);

} // namespace zk::math::detail
