#pragma once
// The few nearest points of a query as the tree's own k-nearest search finds them, reading a copy of
// the tree's points packed in its leaf order rather than the cloud's points through its positions.
//
// The tree reads a leaf's points through two lookups each (the leaf's positions, then the cloud
// index of each position), scattered over the cloud when it stores its points in random order; the
// packed copy holds a leaf's points together. Twelve bytes a point for the length of the searches.
#include <W5Core/PointCloud.h>

#include <zk_algorithms/zk_algorithms_export.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::algorithms::detail {

class ZK_ALGORITHMS_EXPORT packed_nearest
{
public:
    // The tree, its positions and the points (three floats a cloud index) must outlive it.
    packed_nearest(const UpcKdtree::index_t& tree, UpcTreePositions positions, const float* points);

    // The tree's points in its leaf order: tree position and coordinates of leaf-order index j.
    std::size_t size() const { return m_leaves.size(); }
    std::uint32_t tree_position(std::size_t j) const { return m_leaves[j]; }
    const float* point(std::size_t j) const { return m_packed.data() + 3 * j; }

    // The k nearest points of q: leaf-order indices into `found` and squared distances into `sq_dists`
    // (room for k each), nearest first. They are what the tree's search with nanoflann's KNNResultSet
    // of capacity k finds, in the same order: the same descent and bounds, the same float arithmetic,
    // and of equal distances the one visited first ranks first. Returns how many were found, fewer
    // than k when the tree holds fewer points or q is not a number.
    std::size_t nearest(const float* q, std::size_t k, std::uint32_t* found, float* sq_dists) const;

private:
    struct result;
    void search_node(const UpcKdtree::index_t::Node* node, const float* q, float mindist, float* axes, result& r) const;

    const UpcKdtree::index_t& m_tree;
    const std::vector<std::uint32_t>& m_leaves;
    std::vector<float> m_packed;
};

} // namespace zk::algorithms::detail
