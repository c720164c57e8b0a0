#pragma once

#include <zk_math/spanning_tree_types.hpp>
#include <zk_math/zk_math_export.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zk::math::dmst {

// A node's identity is its object; its id is what the matrices use. The visited flag is shared by every
// graph holding the node.
struct ZK_MATH_EXPORT node_t
{
    explicit node_t(int id_)
        : id(id_)
    { }
    int id;
    std::uint8_t visited = 0;
};
using node_ptr = std::shared_ptr<node_t>;

struct ZK_MATH_EXPORT edge_t
{
    node_ptr from;
    node_ptr to;
    double weight;
};
using edge_ptr = std::shared_ptr<edge_t>;

// Directed graph: outgoing edge lists per source node, kept in the order in which the sources were first
// given a list, and the nodes that have been an end of an edge, in order of first appearance.
class ZK_MATH_EXPORT adjacency_list
{
public:
    adjacency_list() = default;
    // Nodes 0 … rows−1 and an edge j → k for every off-diagonal entry that is not the largest double.
    // Throws std::out_of_range when an edge would end at a column beyond the rows.
    explicit adjacency_list(const weight_matrix_t& w);

    // An edge to a node of the same id as one already in from's list keeps the smaller weight.
    void add_edge(const node_ptr& from, const node_ptr& to, double weight);
    bool remove_edge(const node_ptr& from, const node_ptr& to);
    void clear_adjacent_edges(const node_ptr& node);
    std::list<edge_ptr> get_adjacent(const node_ptr& node) const;
    std::list<edge_ptr> get_all_edges() const;
    std::list<node_ptr> get_all_from_nodes() const;
    node_ptr get_node(int id) const;
    // One more than the largest node id, counting from 0.
    int get_nodes_max_id() const;
    std::shared_ptr<adjacency_list> get_reversed_list() const;
    // (largest id + 1)² matrix with 1 at (from id, to id) for every edge.
    adjacency_matrix_t get_as_zero_one_matrix() const;
    void set_all_nodes_unvisited();
    // "from -> to, " for every edge.
    std::string to_string() const;

    const std::vector<node_ptr>& nodes() const { return m_nodes; }

private:
    std::list<edge_ptr>* list_of(const node_t* node);
    const std::list<edge_ptr>* list_of(const node_t* node) const;

    std::vector<std::pair<node_ptr, std::list<edge_ptr>>> m_lists;
    std::unordered_map<const node_t*, std::size_t> m_list_index;
    std::vector<node_ptr> m_nodes;
    std::unordered_set<const node_t*> m_node_set;
};

// Minimum spanning arborescence (Chu–Liu/Edmonds with recursive contraction) and operations on 0/1 trees.
class ZK_MATH_EXPORT direct_mst
{
public:
    std::shared_ptr<adjacency_list> get_dmst(
        const node_ptr& root, const std::shared_ptr<adjacency_list>& graph);
    // From a weight matrix (largest double = no edge): rows × rows, 1 at (parent, child). All zero when no
    // edge touches the root.
    adjacency_matrix_t get_dmst(int root_id, const weight_matrix_t& w);
    // Tree from an overlap matrix (large overlap = cheap edge, 0 = none): 1 at (child, parent).
    adjacency_matrix_t get_adj_matrix_from_overlap(const weight_matrix_t& overlap, int root_id);
    double calculate_cost(const weight_matrix_t& w, const adjacency_matrix_t& a);
    // Whether a level walk from the root over (child, parent) entries reaches every row exactly once.
    bool check_cycles_in_adj_matrix(const adjacency_matrix_t& a, int root_id);
    // result = a plus the (child, extra parent) entry that closes the longest loop between two nodes of
    // overlap ≥ 3; loop_length receives its tree distance. False (result = a) when there is none.
    bool close_biggest_loop(
        const weight_matrix_t& w, const adjacency_matrix_t& a, adjacency_matrix_t& result, int& loop_length);

private:
    bool find_cycle(
        const node_ptr& node, const adjacency_list& cheapest, std::list<node_ptr>& cycle, edge_ptr& lightest);

    bool m_cycle_found = false;
};

} // namespace zk::math::dmst
