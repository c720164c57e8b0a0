/*
 * Walks a parent-child matrix level by level from a root to compare the entries met with the row
 * count, and turns an adjacency matrix into edge counts between nodes.
 */
#include "tree_checks.hpp"

#include <vector>

bool zk::math::detail::walk_reaches_each_row_once(const adjacency_matrix_t& a, int root)
{
    const Eigen::Index rows = a.rows();
    if (root < 0 || root >= rows || root >= a.cols())
        return false;
    std::vector<int> level { root };
    std::size_t met = 1;
    while (!level.empty()) {
        std::vector<int> next;
        for (const int p : level)
            for (Eigen::Index i = 0; i < rows; ++i)
                if (a(i, p) == 1)
                    next.push_back(static_cast<int>(i));
        // Entries are counted without marking them as visited, so in a loop met keeps growing
        // until the limit below ends the walk.
        met += next.size();
        if (met > static_cast<std::size_t>(rows))
            return false;
        level.swap(next);
    }
    return met == static_cast<std::size_t>(rows);
}

zk::math::adjacency_matrix_t zk::math::detail::tree_distances(adjacency_matrix_t d)
{
    const Eigen::Index n = d.rows();
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index level = 2; level <= n - 1; ++level) {
            for (Eigen::Index k = 0; k < n; ++k) {
                if (d(i, k) != level - 1)
                    continue;
                // New values are 2 or more, so a 1 still marks an original edge. For the path
                // 0-1-2, d(0, 2) becomes 2.
                for (Eigen::Index l = 0; l < n; ++l)
                    if (l != k && l != i && d(k, l) == 1 && d(i, l) == 0)
                        d(i, l) = static_cast<int>(level);
            }
        }
    }
    return d;
}
