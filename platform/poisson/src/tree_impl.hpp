#pragma once
// State of a tree after finalisation: live nodes by depth and the function spaces built on them.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "grid_index.hpp"
#include "poisson/fem_tree.hpp"

namespace poisson {

namespace detail {
// Cell of each of a depth's live nodes, for building grid indices over them.
struct NodeCells
{
    const std::vector<FEMTreeNode*>& nodes;
    void operator()(std::size_t i, int* c) const
    {
        for (int k = 0; k < 3; ++k)
            c[k] = nodes[i]->offset[k];
    }
};
} // namespace detail

template<class Real> struct FEMTree<Real>::Impl
{
    // Degree-1 functions of one boundary type: the corners of the live nodes of each depth, in
    // colour order (parity of the three indices) so that one colour relaxes in parallel.
    struct Space
    {
        std::vector<std::size_t> begin; // global index of each depth's first function; one past the end
        std::vector<std::vector<std::uint64_t>> keys;
        std::vector<std::vector<std::size_t>> colour_begin; // per depth, 9 entries
        std::vector<detail::OrderedGridIndex> maps; // key -> index within the depth
    };

    std::vector<std::vector<FEMTreeNode*>> nodes_at_depth; // live nodes
    std::vector<detail::GridIndex> node_maps; // live nodes; rank = position in nodes_at_depth
    std::vector<detail::GridIndex> corner_maps; // corners of live nodes
    bool finalized = false;
    mutable std::mutex mutex;
    mutable std::array<std::unique_ptr<Space>, 3> spaces;
    // The built spaces, read without the lock: evaluation asks for its space at every point.
    mutable std::array<std::atomic<const Space*>, 3> ready {};

    int depths() const { return static_cast<int>(nodes_at_depth.size()); }
    bool live(int d, int x, int y, int z) const
    {
        if (d < 0 || d >= depths())
            return false;
        return node_maps[d].contains(x, y, z);
    }
    bool corner(int d, int x, int y, int z) const
    {
        if (d < 0 || d >= depths())
            return false;
        return corner_maps[d].contains(x, y, z);
    }
    const Space& space(unsigned boundary) const;
    void index(FEMTreeNode* root);
};

} // namespace poisson
