#pragma once

#include <zk_math/spanning_tree_types.hpp>
#include <zk_math/zk_math_export.h>

#include <memory>
#include <vector>

// Spanning trees of undirected graphs whose weights are overlaps: larger is better connected, 0 is no edge.
namespace zk::math::mst {

struct ZK_MATH_EXPORT edge_t
{
    int v1;
    int v2;
    double weight;
};
using edge_ptr = std::shared_ptr<edge_t>;

struct ZK_MATH_EXPORT node_t
{
    explicit node_t(int index_)
        : index(index_)
    { }
    void add_edge(const edge_ptr& edge) { edges.push_back(edge); }
    // The first edge with that index at either end; empty for the node's own index or no match.
    edge_ptr get_edge_to_node(int other) const;

    int index;
    std::vector<edge_ptr> edges; // in insertion order, shared with the other end
};
using node_ptr = std::shared_ptr<node_t>;

class ZK_MATH_EXPORT graph_t
{
public:
    graph_t() = default;
    // A rejected matrix (see init) leaves the graph without nodes.
    explicit graph_t(const weight_matrix_t& m);

    // False, graph unchanged, for an empty, non-square or not exactly symmetric matrix. Otherwise nodes
    // 0 … n−1 and an edge for every positive entry above the diagonal.
    bool init(const weight_matrix_t& m);
    void clear_and_reserve(std::size_t count);
    void add_edge(const edge_ptr& edge);
    // index must be below the node count.
    void set_node(int index, const node_ptr& node);

    weight_matrix_t get_as_weights_matrix() const;
    adjacency_matrix_t get_as_zero_one_matrix() const;
    // Edges on the tree path between every two nodes; 0 on the diagonal and between unconnected nodes.
    adjacency_matrix_t get_num_edges_among_each_pair() const;
    // Weight of the first edge of a's list that touches b; −1.0 when a equals b or none does.
    double get_weight_among_nodes(int a, int b) const;

    std::vector<node_ptr> nodes; // node i at position i
};

// Prim from node 0 over the positive entries (maximum or minimum tree): symmetric 0/1 matrix. Nodes not
// connected to node 0 stay without edges.
ZK_MATH_EXPORT adjacency_matrix_t fast_mst(const weight_matrix_t& graph, bool maximum);

// Prim from node 0 over the graph's edges. The maximum tree spans every node, joining parts the graph
// leaves apart by edges of weight 0; the minimum tree uses only the graph's edges.
ZK_MATH_EXPORT std::shared_ptr<graph_t> get_mst(const std::shared_ptr<graph_t>& graph, bool maximum);

// The maximum spanning tree plus the graph edge between the two nodes farthest apart in the tree.
ZK_MATH_EXPORT std::shared_ptr<graph_t> get_mst_with_biggest_cycle_closed(
    const std::shared_ptr<graph_t>& graph);

// Maximum tree of the symmetrised overlaps in (child, parent) form towards the reference; closed receives
// the same with its biggest loop closed.
ZK_MATH_EXPORT adjacency_matrix_t get_adj_matrix_from_overlap(
    const weight_matrix_t& overlap, int reference, adjacency_matrix_t& closed);

// Keeps of every symmetric edge reachable from a reference only its (farther, nearer) entry; edges between
// two references are removed.
ZK_MATH_EXPORT void set_references_and_orientate_adj_matrix(
    adjacency_matrix_t& a, const std::vector<bool>& references);

ZK_MATH_EXPORT bool check_cycles_in_adj_matrix(const adjacency_matrix_t& a, int root);

} // namespace zk::math::mst
