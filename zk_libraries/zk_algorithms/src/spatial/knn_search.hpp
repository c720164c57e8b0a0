#pragma once
// Exact k-nearest search in a cloud's tree into buffers reused for every query of one worker.
#include <W5Core/PointCloud.h>

#include <nanoflann.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zk::algorithms::detail {

// Large neighbourhoods: the k best candidates in a max-heap, sorted once at the end. nanoflann's own
// result set keeps them sorted by insertion, which costs O(k) per candidate and dominates searches
// of a thousand neighbours.
class heap_result_set
{
public:
    using DistanceType = float;
    using IndexType = std::uint32_t;

    heap_result_set(std::vector<std::pair<float, std::uint32_t>>& heap, std::size_t capacity)
        : m_heap(heap)
        , m_capacity(capacity)
    {
        m_heap.clear();
    }

    bool addPoint(float dist, std::uint32_t index)
    {
        if (m_heap.size() < m_capacity) {
            m_heap.emplace_back(dist, index);
            std::push_heap(m_heap.begin(), m_heap.end());
        } else {
            // The tree compares with the worst distance it read at the start of a leaf, which the
            // points added since may have lowered: a candidate no better than the current worst is
            // not taken, or it would push out a nearer neighbour.
            if (!(dist < m_heap.front().first))
                return true;
            std::pop_heap(m_heap.begin(), m_heap.end());
            m_heap.back() = { dist, index };
            std::push_heap(m_heap.begin(), m_heap.end());
        }
        return true;
    }

    float worstDist() const
    {
        return m_heap.size() < m_capacity ? std::numeric_limits<float>::max() : m_heap.front().first;
    }
    bool full() const { return m_heap.size() == m_capacity; }
    std::size_t size() const { return m_heap.size(); }

private:
    std::vector<std::pair<float, std::uint32_t>>& m_heap;
    std::size_t m_capacity;
};

struct knn_buffer
{
    explicit knn_buffer(std::size_t k = 0)
        : indices(k, 0)
        , sq_dists(k, 0.0f)
    { }

    void resize(std::size_t k)
    {
        indices.assign(k, 0);
        sq_dists.assign(k, 0.0f);
    }

    std::size_t capacity() const { return indices.size(); }

    // Squared distances in increasing order; the results are tree positions (entries of the cloud's
    // pointIndexes), not cloud indices. Returns how many entries the search filled, fewer than the
    // capacity when the tree holds fewer points.
    std::size_t search(const UpcKdtree::index_t& tree, const float* query)
    {
        if (indices.empty())
            return 0;
        if (indices.size() <= heap_threshold) {
            nanoflann::KNNResultSet<float, std::uint32_t> result(indices.size());
            result.init(indices.data(), sq_dists.data());
            tree.findNeighbors(result, query, nanoflann::SearchParams());
            return result.size();
        }
        heap_result_set result(heap, indices.size());
        tree.findNeighbors(result, query, nanoflann::SearchParams());
        std::sort_heap(heap.begin(), heap.end());
        for (std::size_t r = 0; r < heap.size(); ++r) {
            sq_dists[r] = heap[r].first;
            indices[r] = heap[r].second;
        }
        return heap.size();
    }

    static constexpr std::size_t heap_threshold = 48;

    std::vector<std::uint32_t> indices;
    std::vector<float> sq_dists;
    std::vector<std::pair<float, std::uint32_t>> heap;
};

// Cloud indices of the tree's points in the tree's leaf order. Queries taken in this order find their
// neighbours among the points the query before them read, still in cache: on a cloud stored in random
// order this is three to four times faster than taking the queries in the cloud's order.
// Read through the tree's own permutation rather than copied: a copy costs four bytes a point, 40 MB
// at ten million points, for one lookup saved per query. The tree and the positions must outlive it.
class tree_leaf_order
{
public:
    tree_leaf_order(const UpcKdtree::index_t& tree, const std::vector<std::uint32_t>& positions)
        : m_leaves(tree.vAcc)
        , m_positions(positions)
    { }

    std::size_t size() const { return m_leaves.size(); }
    std::uint32_t operator[](std::size_t j) const { return m_positions[m_leaves[j]]; }

private:
    const std::vector<std::uint32_t>& m_leaves;
    const std::vector<std::uint32_t>& m_positions;
};

} // namespace zk::algorithms::detail
