#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::spatial {

// Exact k-nearest-neighbour search over 3-float points by squared Euclidean distance, in a k-d tree of
// the library's search library, which stays out of the public headers.
class ZK_ALGORITHMS_EXPORT point_kdtree
{
public:
    // Takes the points (x, y, z of point i at 3i) and builds the tree with leaves of up to leaf_size
    // points.
    point_kdtree(std::vector<float> xyz, std::size_t leaf_size);
    ~point_kdtree();
    point_kdtree(const point_kdtree&) = delete;
    point_kdtree& operator=(const point_kdtree&) = delete;

    std::size_t size() const;
    // The k nearest points of the query, nearest first, into indices and sq_distances (room for k
    // each); returns how many were found (fewer than k when the tree holds fewer points).
    std::size_t nearest(const float* query, std::size_t k, std::uint32_t* indices, float* sq_distances) const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace zk::spatial
