#include "spatial/packed_nearest.hpp"

#include "spatial/knn_search.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace zk::algorithms::detail {

// The k best so far, sorted by insertion: a later candidate goes after those of equal distance.
// Until k are held the bound is the largest float, as the tree's result set has it.
struct packed_nearest::result
{
    std::uint32_t* found;
    float* dists;
    std::size_t k;
    std::size_t count = 0;

    float worst() const { return count < k ? std::numeric_limits<float>::max() : dists[k - 1]; }

    void add(float d, std::uint32_t j)
    {
        std::size_t i = count;
        for (; i > 0 && dists[i - 1] > d; --i) {
            if (i < k) {
                dists[i] = dists[i - 1];
                found[i] = found[i - 1];
            }
        }
        if (i < k) {
            dists[i] = d;
            found[i] = j;
        }
        if (count < k)
            ++count;
    }
};

packed_nearest::packed_nearest(const UpcKdtree::index_t& tree, UpcTreePositions positions, const float* points)
    : m_tree(tree)
    , m_leaves(tree.vAcc)
{
    m_packed.resize(3 * m_leaves.size());
    for (std::size_t j = 0; j < m_leaves.size(); ++j)
        std::memcpy(&m_packed[3 * j], points + 3 * static_cast<std::size_t>(positions[m_leaves[j]]), 3 * sizeof(float));
}

std::size_t packed_nearest::nearest(const float* q, std::size_t k, std::uint32_t* found, float* sq_dists) const
{
    if (m_leaves.empty() || k == 0)
        return 0;
    if (m_tree.root_node == nullptr)
        throw std::runtime_error("the search tree is not built");
    // The squared distance to the root's box, axis by axis.
    float axes[3] = { 0.0f, 0.0f, 0.0f };
    float mindist = 0.0f;
    for (int d = 0; d < 3; ++d) {
        if (q[d] < m_tree.root_bbox[d].low) {
            axes[d] = (q[d] - m_tree.root_bbox[d].low) * (q[d] - m_tree.root_bbox[d].low);
            mindist += axes[d];
        }
        if (q[d] > m_tree.root_bbox[d].high) {
            axes[d] = (q[d] - m_tree.root_bbox[d].high) * (q[d] - m_tree.root_bbox[d].high);
            mindist += axes[d];
        }
    }
    result r { found, sq_dists, k };
    search_node(m_tree.root_node, q, mindist, axes, r);
    return r.count;
}

// The tree's descent: the nearer child first, the farther one when the box distance, updated one
// axis at a time in the same order of operations, is within the k-th distance found so far.
void packed_nearest::search_node(const UpcKdtree::index_t::Node* node, const float* q, float mindist, float* axes, result& r) const
{
    if (node->child1 == nullptr && node->child2 == nullptr) {
        // A candidate at or beyond the k-th distance would not be taken: the bound may be read
        // afresh for each one.
        const std::size_t last = node->node_type.lr.right;
        for (std::size_t j = node->node_type.lr.left; j < last; ++j) {
            const float* p = point(j);
            const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
            const float d = dx * dx + dy * dy + dz * dz;
            if (d < r.worst())
                r.add(d, static_cast<std::uint32_t>(j));
        }
        return;
    }
    const tree_split split = tree_split_towards(node, q);
    search_node(split.nearer, q, mindist, axes, r);
    const float was = axes[split.axis];
    const float farther = mindist + split.cut - was;
    if (farther <= r.worst()) {
        axes[split.axis] = split.cut;
        search_node(split.farther, q, farther, axes, r);
        axes[split.axis] = was;
    }
}

} // namespace zk::algorithms::detail
