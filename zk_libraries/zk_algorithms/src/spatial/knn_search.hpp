#pragma once
// Exact k-nearest search in a cloud's tree into buffers reused for every query of one worker.
#include <W5Core/PointCloud.h>

#include <nanoflann.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace zk::algorithms::detail {

// Neighbours rank by squared distance, ties by tree position: the k found are then the same whatever
// order the tree visits its leaves in, and the same in both result sets below.
inline bool knn_ranks_before(float dist, std::uint32_t index, float other_dist, std::uint32_t other_index)
{
    return dist < other_dist || (dist == other_dist && index < other_index);
}

// The tree passes a candidate on only when it is nearer than worstDist(). One step above the worst
// kept distance lets a candidate tied with it through, to be taken when its position ranks before.
inline float knn_admission_bound(float worst)
{
    // Squared distances are never negative: the next float up is the next bit pattern, except for
    // infinity (and NaN), which stay as they are. Same as std::nextafter towards infinity, inline.
    if (!(worst < std::numeric_limits<float>::infinity()))
        return worst;
    std::uint32_t bits;
    std::memcpy(&bits, &worst, sizeof bits);
    ++bits;
    float next;
    std::memcpy(&next, &bits, sizeof next);
    return next;
}

// The state both result sets share: the caller's arrays, how many entries they hold and the bound
// the tree compares its candidates with, open until the arrays are full.
class knn_result_arrays
{
public:
    using DistanceType = float;
    using IndexType = std::uint32_t;

    knn_result_arrays(float* dists, std::uint32_t* indices, std::size_t capacity)
        : m_dists(dists)
        , m_indices(indices)
        , m_capacity(capacity)
    { }

    float worstDist() const { return m_bound; }
    bool full() const { return m_count == m_capacity; }
    std::size_t size() const { return m_count; }

protected:
    float* m_dists;
    std::uint32_t* m_indices;
    std::size_t m_capacity;
    std::size_t m_count = 0;
    float m_bound = std::numeric_limits<float>::infinity();
};

// Up to a few hundred neighbours: the k best sorted by insertion straight into the caller's arrays.
// The worst is read from the arrays on every candidate, as the tree reads the bound only at the start
// of a leaf and the points added since may have lowered it.
class sorted_result_set : public knn_result_arrays
{
public:
    using knn_result_arrays::knn_result_arrays;

    bool addPoint(float dist, std::uint32_t index)
    {
        std::size_t i = m_count;
        if (m_count == m_capacity) {
            if (!knn_ranks_before(dist, index, m_dists[i - 1], m_indices[i - 1]))
                return true;
            --i;
        } else {
            ++m_count;
        }
        for (; i > 0 && m_dists[i - 1] > dist; --i) {
            m_dists[i] = m_dists[i - 1];
            m_indices[i] = m_indices[i - 1];
        }
        for (; i > 0 && m_dists[i - 1] == dist && m_indices[i - 1] > index; --i) {
            m_dists[i] = m_dists[i - 1];
            m_indices[i] = m_indices[i - 1];
        }
        m_dists[i] = dist;
        m_indices[i] = index;
        if (m_count == m_capacity)
            m_bound = knn_admission_bound(m_dists[m_count - 1]);
        return true;
    }
};

// Large neighbourhoods: the k best in a max-heap over the caller's arrays, sorted once at the end.
// Sorting by insertion moves O(k) entries per candidate taken; its short, predictable loop still
// beats the heap's sift up to a few hundred neighbours, above which the heap wins.
class heap_result_set : public knn_result_arrays
{
public:
    using knn_result_arrays::knn_result_arrays;

    bool addPoint(float dist, std::uint32_t index)
    {
        if (m_count < m_capacity) {
            std::size_t i = m_count++;
            while (i > 0) {
                const std::size_t parent = (i - 1) / 2;
                if (!knn_ranks_before(m_dists[parent], m_indices[parent], dist, index))
                    break;
                m_dists[i] = m_dists[parent];
                m_indices[i] = m_indices[parent];
                i = parent;
            }
            m_dists[i] = dist;
            m_indices[i] = index;
        } else {
            // The bound the tree compared with may be stale, see sorted_result_set.
            if (!knn_ranks_before(dist, index, m_dists[0], m_indices[0]))
                return true;
            sift_down(dist, index, m_count);
        }
        if (m_count == m_capacity)
            m_bound = knn_admission_bound(m_dists[0]);
        return true;
    }

    // Leaves the arrays in increasing rank and returns how many entries they hold.
    std::size_t sort()
    {
        for (std::size_t n = m_count; n > 1; --n) {
            const float dist = m_dists[n - 1];
            const std::uint32_t index = m_indices[n - 1];
            m_dists[n - 1] = m_dists[0];
            m_indices[n - 1] = m_indices[0];
            sift_down(dist, index, n - 1);
        }
        return m_count;
    }

private:
    // Puts (dist, index) in place of the root of the heap's first n entries.
    void sift_down(float dist, std::uint32_t index, std::size_t n)
    {
        std::size_t i = 0;
        for (std::size_t child = 1; child < n; child = 2 * i + 1) {
            if (child + 1 < n && knn_ranks_before(m_dists[child], m_indices[child], m_dists[child + 1], m_indices[child + 1]))
                ++child;
            if (!knn_ranks_before(dist, index, m_dists[child], m_indices[child]))
                break;
            m_dists[i] = m_dists[child];
            m_indices[i] = m_indices[child];
            i = child;
        }
        m_dists[i] = dist;
        m_indices[i] = index;
    }
};

// Where the tree's own search goes at an inner node: first to the child on the query's side, then
// to the other one when the box distance, with `cut` (the squared distance to the other side of the
// split) in place of its term on `axis`, is within the bound.
struct tree_split
{
    const UpcKdtree::index_t::Node* nearer;
    const UpcKdtree::index_t::Node* farther;
    int axis;
    float cut;
};

inline tree_split tree_split_towards(const UpcKdtree::index_t::Node* node, const float* q)
{
    const int axis = node->node_type.sub.divfeat;
    const float to_low = q[axis] - node->node_type.sub.divlow;
    const float to_high = q[axis] - node->node_type.sub.divhigh;
    if (to_low + to_high < 0.0f)
        return { node->child1, node->child2, axis, to_high * to_high };
    return { node->child2, node->child1, axis, to_low * to_low };
}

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

    // Squared distances in increasing order, ties by position; the results are tree positions
    // (entries of the cloud's pointIndexes), not cloud indices. Returns how many entries the search
    // filled, fewer than the capacity when the tree holds fewer points.
    std::size_t search(const UpcKdtree::index_t& tree, const float* query)
    {
        if (indices.empty())
            return 0;
        if (indices.size() <= heap_threshold) {
            sorted_result_set result(sq_dists.data(), indices.data(), indices.size());
            tree.findNeighbors(result, query, nanoflann::SearchParams());
            return result.size();
        }
        heap_result_set result(sq_dists.data(), indices.data(), indices.size());
        tree.findNeighbors(result, query, nanoflann::SearchParams());
        return result.sort();
    }

    // The most neighbours kept sorted by insertion; more go through the heap.
    static constexpr std::size_t heap_threshold = 256;

    std::vector<std::uint32_t> indices;
    std::vector<float> sq_dists;
};

// Cloud indices of the tree's points in the tree's leaf order. Queries taken in this order find their
// neighbours among the points the query before them read, still in cache: on a cloud stored in random
// order this is three to four times faster than taking the queries in the cloud's order.
// Read through the tree's own permutation rather than copied: a copy costs four bytes a point, 40 MB
// at ten million points, for one lookup saved per query. The tree and its positions must outlive it.
class tree_leaf_order
{
public:
    tree_leaf_order(const UpcKdtree::index_t& tree, UpcTreePositions positions)
        : m_leaves(tree.vAcc)
        , m_positions(positions)
    { }

    std::size_t size() const { return m_leaves.size(); }
    std::uint32_t operator[](std::size_t j) const { return m_positions[m_leaves[j]]; }

private:
    const std::vector<std::uint32_t>& m_leaves;
    UpcTreePositions m_positions;
};

} // namespace zk::algorithms::detail
