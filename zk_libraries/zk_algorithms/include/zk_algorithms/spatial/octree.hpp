#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace zk::spatial {

// Sparse octree over integer cell coordinates. Nodes come from pools that allocate growing blocks and
// are freed only with the tree; leaves hold a value and no coordinates.
template<class T> class octree
{
public:
    struct node
    {
        virtual ~node() = default;
        virtual bool is_leaf() const = 0;
    };
    struct branch_node final : node
    {
        node* children[8] = {};
        bool is_leaf() const override { return false; }
    };
    struct leaf_node final : node
    {
        T value {};
        bool is_leaf() const override { return true; }
    };

    // Hands out nodes from blocks of 1024, 2048, ... nodes (at most 2^31 - 1 a block).
    template<class Node> class pool
    {
    public:
        Node* allocate()
        {
            if (m_blocks.empty() || m_used == m_block_size) {
                m_block_size = m_blocks.empty()
                    ? 1024
                    : std::min<std::size_t>(2 * m_block_size, std::numeric_limits<std::int32_t>::max());
                m_blocks.push_back(std::make_unique<Node[]>(m_block_size));
                m_used = 0;
            }
            ++m_count;
            m_max_count = std::max(m_max_count, m_count);
            return &m_blocks.back()[m_used++];
        }
        std::size_t count() const { return m_count; }
        std::size_t max_count() const { return m_max_count; }
        std::size_t blocks() const { return m_blocks.size(); }

    private:
        std::vector<std::unique_ptr<Node[]>> m_blocks;
        std::size_t m_block_size = 0;
        std::size_t m_used = 0;
        std::size_t m_count = 0;
        std::size_t m_max_count = 0;
    };

    // The depth is the bit length of the largest size (0 when all are 0).
    octree(std::int32_t size_x, std::int32_t size_y, std::int32_t size_z)
        : m_size_x(size_x)
        , m_size_y(size_y)
        , m_size_z(size_z)
    {
        const auto largest = static_cast<std::uint32_t>(std::max({ size_x, size_y, size_z, 0 }));
        m_depth = static_cast<std::uint32_t>(std::bit_width(largest));
    }
    octree(const octree&) = delete;
    octree& operator=(const octree&) = delete;

    // The leaf of cell (x, y, z) and whether this call created it (holding value).
    std::pair<leaf_node*, bool> insert(std::int32_t x, std::int32_t y, std::int32_t z, const T& value)
    {
        // Depth 0 starts at the top bit: a negative mask puts every cell's leaf under the root.
        std::int32_t mask = m_depth == 0 ? std::numeric_limits<std::int32_t>::min()
                                         : static_cast<std::int32_t>(std::uint32_t(1) << (m_depth - 1));
        branch_node* at = &m_root;
        for (;;) {
            const int slot = ((x & mask) != 0 ? 4 : 0) + ((y & mask) != 0 ? 2 : 0) + ((z & mask) != 0 ? 1 : 0);
            node*& child = at->children[slot];
            if (child != nullptr) {
                if (child->is_leaf())
                    return { static_cast<leaf_node*>(child), false };
                at = static_cast<branch_node*>(child);
                mask /= 2;
                continue;
            }
            if (mask < 2) {
                leaf_node* leaf = m_leaves.allocate();
                leaf->value = value;
                child = leaf;
                ++m_leaf_count;
                return { leaf, true };
            }
            branch_node* branch = m_branches.allocate();
            child = branch;
            at = branch;
            mask /= 2;
        }
    }

    std::uint32_t depth() const { return m_depth; }
    std::int32_t size_x() const { return m_size_x; }
    std::int32_t size_y() const { return m_size_y; }
    std::int32_t size_z() const { return m_size_z; }
    std::size_t leaf_count() const { return m_leaf_count; }
    const pool<branch_node>& branch_pool() const { return m_branches; }
    const pool<leaf_node>& leaf_pool() const { return m_leaves; }

private:
    std::uint32_t m_depth = 0;
    branch_node m_root;
    std::int32_t m_size_x = 0;
    std::int32_t m_size_y = 0;
    std::int32_t m_size_z = 0;
    std::size_t m_leaf_count = 0;
    pool<branch_node> m_branches;
    pool<leaf_node> m_leaves;
};

} // namespace zk::spatial
