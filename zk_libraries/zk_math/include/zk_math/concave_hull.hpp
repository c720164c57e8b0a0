#pragma once

#include <zk_math/zk_math_export.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace zk::math {

// Concave outline of a 2D point set: a counter-clockwise, closed, non-self-intersecting polygon through
// some of the points, as indices into [begin, end). The walk goes from each convex-hull vertex to the next
// one along the k nearest neighbours (widened up to 10·k), preferring the sharpest right turn. An outline
// that leaves a point outside is walked again with twice the neighbours, so every point is inside or on it.
// k = 0 counts as 1. The points are not copied: they must stay alive and unchanged while the object is used.
class ZK_MATH_EXPORT concave_hull
{
public:
    concave_hull(const Eigen::Vector2f* begin, const Eigen::Vector2f* end, std::uint64_t k);
    ~concave_hull();
    concave_hull(const concave_hull&) = delete;
    concave_hull& operator=(const concave_hull&) = delete;

    // A code of zk::math_error: success, not_enough_points or collinear_points. Each call starts afresh.
    std::error_code compute();

    // Counter-clockwise indices, first index not repeated; empty before and after a failed compute.
    const std::vector<std::uint64_t>& hull() const;

private:
    class impl;
    impl* zk_d_func() { return m_d.get(); }
    const impl* zk_d_func() const { return m_d.get(); }

    std::unique_ptr<impl> m_d;
};

} // namespace zk::math
