/*
 * Builds undirected minimum or maximum spanning trees with Prim's algorithm and turns overlap
 * matrices into parent-child matrices. graph_t is filled from a symmetric weight matrix, get_mst
 * derives a tree from it, and one further edge may be added to close a long loop. The symmetric
 * zero-one matrix of the outcome is then directed away from the reference nodes, leaving a 1 in
 * the child's row at the parent's column.
 */
#include <zk_math/minimum_spanning_tree.hpp>

#include "tree_checks.hpp"

#include <zk_utils/release_assert.hpp>

#include <cmath>
#include <limits>
#include <queue>

namespace zk::math::mst {

edge_ptr node_t::get_edge_to_node(int other) const
{
    // Each edge stored here has this node as one end, so searching for the node's own index would
    // match the first of them.
    if (other == index)
        return nullptr;
    for (const auto& e : edges)
        if (e->v1 == other || e->v2 == other)
            return e;
    return nullptr;
}

graph_t::graph_t(const weight_matrix_t& m)
{
    init(m);
}

// Accepts only a non-empty, square, exactly symmetric matrix and leaves the graph untouched
// otherwise. The constructor drops the return value, so a rejected matrix shows up there as a
// graph without nodes.
bool graph_t::init(const weight_matrix_t& m)
{
    const Eigen::Index n = m.rows();
    if (n == 0 || m.cols() != n)
        return false;
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index k = i + 1; k < n; ++k)
            if (!(m(i, k) == m(k, i)))
                return false;
    clear_and_reserve(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index k = i + 1; k < n; ++k)
            if (m(i, k) > 0)
                add_edge(
                    std::make_shared<edge_t>(edge_t { static_cast<int>(i), static_cast<int>(k), m(i, k) }));
    return true;
}

void graph_t::clear_and_reserve(std::size_t count)
{
    nodes.clear();
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        nodes.push_back(std::make_shared<node_t>(static_cast<int>(i)));
}

void graph_t::add_edge(const edge_ptr& edge)
{
    // Both ends hold the same edge object, so walking over all nodes meets an edge twice. Parallel
    // edges are not merged.
    nodes[static_cast<std::size_t>(edge->v1)]->add_edge(edge);
    nodes[static_cast<std::size_t>(edge->v2)]->add_edge(edge);
}

void graph_t::set_node(int index, const node_ptr& node)
{
    ZK_RELEASE_ASSERT(index >= 0 && static_cast<std::size_t>(index) < nodes.size(),
        zk::utils::assertion_kind::precondition);
    nodes[static_cast<std::size_t>(index)] = node;
}

weight_matrix_t graph_t::get_as_weights_matrix() const
{
    const auto n = static_cast<Eigen::Index>(nodes.size());
    weight_matrix_t w = weight_matrix_t::Zero(n, n);
    for (const auto& node : nodes) {
        for (const auto& e : node->edges) {
            // The first non-zero weight of a pair wins, so later parallel edges are ignored. An
            // edge of weight 0 cannot be told from a missing one in this matrix.
            if (w(e->v1, e->v2) == 0) {
                w(e->v1, e->v2) = e->weight;
                w(e->v2, e->v1) = e->weight;
            }
        }
    }
    return w;
}

adjacency_matrix_t graph_t::get_as_zero_one_matrix() const
{
    const auto n = static_cast<Eigen::Index>(nodes.size());
    adjacency_matrix_t a = adjacency_matrix_t::Zero(n, n);
    for (const auto& node : nodes) {
        for (const auto& e : node->edges) {
            a(e->v1, e->v2) = 1;
            a(e->v2, e->v1) = 1;
        }
    }
    return a;
}

adjacency_matrix_t graph_t::get_num_edges_among_each_pair() const
{
    return detail::tree_distances(get_as_zero_one_matrix());
}

double graph_t::get_weight_among_nodes(int a, int b) const
{
    // Only a is used as an index and needs the range check; b is merely compared with edge ends.
    // The result -1 stands for "no edge" throughout.
    if (a == b || a < 0 || static_cast<std::size_t>(a) >= nodes.size())
        return -1.0;
    const auto e = nodes[static_cast<std::size_t>(a)]->get_edge_to_node(b);
    return e ? e->weight : -1.0;
}

adjacency_matrix_t fast_mst(const weight_matrix_t& graph, bool maximum)
{
    ZK_RELEASE_ASSERT(graph.rows() == graph.cols(), zk::utils::assertion_kind::precondition);
    const Eigen::Index n = graph.rows();
    adjacency_matrix_t result = adjacency_matrix_t::Zero(n, n);
    if (n == 0)
        return result;

    // priority_queue keeps the element that orders last on top, so the comparison looks inverted:
    // for the minimum tree, weight 5 orders before 2 and 2 is popped first.
    const auto later = [maximum](const edge_t& a, const edge_t& b) {
        return maximum ? a.weight < b.weight : a.weight > b.weight;
    };
    std::priority_queue<edge_t, std::vector<edge_t>, decltype(later)> queue(later);
    std::vector<int> visited_points(static_cast<std::size_t>(n), 0);
    visited_points[0] = 1;
    for (Eigen::Index i = 1; i < n; ++i)
        if (graph(0, i) > 0)
            queue.push({ 0, static_cast<int>(i), graph(0, i) });

    while (!queue.empty()) {
        const edge_t edge = queue.top();
        queue.pop();
        ZK_RELEASE_ASSERT(visited_points.at(edge.v1) == 1, zk::utils::assertion_kind::loop_invariant);
        ZK_RELEASE_ASSERT(edge.v1 != edge.v2, zk::utils::assertion_kind::loop_invariant);
        // A node can be queued once for each tree node next to it; after the best entry has been
        // used, the others are stale.
        if (visited_points[static_cast<std::size_t>(edge.v2)])
            continue;
        visited_points[static_cast<std::size_t>(edge.v2)] = 1;
        result(edge.v2, edge.v1) = 1;
        result(edge.v1, edge.v2) = 1;
        for (Eigen::Index j = 0; j < n; ++j)
            if (!visited_points[static_cast<std::size_t>(j)] && graph(edge.v2, j) > 0)
                queue.push({ edge.v2, static_cast<int>(j), graph(edge.v2, j) });
    }
    // Growth starts at node 0, so nodes not connected to it through positive weights keep all-zero
    // rows and columns.
    return result;
}

std::shared_ptr<graph_t> get_mst(const std::shared_ptr<graph_t>& graph, bool maximum)
{
    auto result = std::make_shared<graph_t>();
    const std::size_t n = graph->nodes.size();
    result->clear_and_reserve(n);
    if (n == 0)
        return result;

    const weight_matrix_t w = graph->get_as_weights_matrix();
    // A pair without an edge reads 0 in w. The minimum tree must not take it as its lightest edge.
    const adjacency_matrix_t has_edge = graph->get_as_zero_one_matrix();
    // For the maximum tree the 0 of a missing pair still beats -1, so a disconnected graph is
    // joined by edges of weight 0. The minimum tree instead stops at the limits of node 0's
    // component.
    const double worst = maximum ? -1.0 : std::numeric_limits<double>::max();
    const auto better = [maximum](double a, double b) { return maximum ? a > b : a < b; };

    std::vector<double> best(n, worst);
    std::vector<int> parent(n, 0);
    std::vector<char> in_tree(n, 0);
    in_tree[0] = 1;
    // Keys are refreshed from each node as it joins: a strictly better weight replaces the key, so the
    // earliest tree node keeps ties, as a rescan of all tree nodes in join order would.
    int joined = 0;
    while (true) {
        for (std::size_t k = 0; k < n; ++k) {
            if (in_tree[k] || (!maximum && !has_edge(joined, static_cast<Eigen::Index>(k))))
                continue;
            const double wk = w(joined, static_cast<Eigen::Index>(k));
            if (better(wk, best[k])) {
                best[k] = wk;
                parent[k] = joined;
            }
        }
        double running = worst;
        int chosen = -1;
        // With the strict comparison the lowest index wins among equally good nodes.
        for (std::size_t k = 0; k < n; ++k) {
            if (!in_tree[k] && better(best[k], running)) {
                running = best[k];
                chosen = static_cast<int>(k);
            }
        }
        // Either all nodes are in the tree or none of the rest can be reached.
        if (chosen < 0)
            break;
        result->add_edge(
            std::make_shared<edge_t>(edge_t { parent[static_cast<std::size_t>(chosen)], chosen, running }));
        in_tree[static_cast<std::size_t>(chosen)] = 1;
        joined = chosen;
    }
    return result;
}

std::shared_ptr<graph_t> get_mst_with_biggest_cycle_closed(const std::shared_ptr<graph_t>& graph)
{
    auto tree = get_mst(graph, true);
    const adjacency_matrix_t d = tree->get_num_edges_among_each_pair();
    const Eigen::Index n = d.rows();
    // Pairs are tried from the longest tree distance down, and the first one with a positive
    // weight in the graph is taken. Weights are not compared: a weak edge closing a loop over 6
    // tree edges is preferred to a strong one over 5.
    for (Eigen::Index len = n - 1; len >= 1; --len) {
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index k = 0; k < n; ++k) {
                if (d(j, k) != len)
                    continue;
                const double w = graph->get_weight_among_nodes(static_cast<int>(j), static_cast<int>(k));
                if (w > 0) {
                    tree->add_edge(
                        std::make_shared<edge_t>(edge_t { static_cast<int>(j), static_cast<int>(k), w }));
                    return tree;
                }
            }
        }
    }
    return tree;
}

// Walks outward from the references, clearing the entry in the parent's row and keeping the one in
// the child's. For a chain 0-1-2 with reference 0, the entries (1, 0) and (2, 1) remain. Parts
// that no reference reaches stay symmetric.
void set_references_and_orientate_adj_matrix(adjacency_matrix_t& a, const std::vector<bool>& references)
{
    const auto n
        = std::min<std::size_t>(references.size(), static_cast<std::size_t>(std::min(a.rows(), a.cols())));
    std::vector<int> frontier;
    for (std::size_t i = 0; i < n; ++i)
        if (references[i])
            frontier.push_back(static_cast<int>(i));
    while (!frontier.empty()) {
        std::vector<int> next;
        for (const int f : frontier) {
            for (std::size_t j = 0; j < n; ++j) {
                const auto jj = static_cast<Eigen::Index>(j);
                // Only an edge still marked both ways is undirected. Each one handled loses an
                // entry, so the walk ends even when the graph has a loop; the node where the two
                // branches meet keeps two parents.
                if (a(f, jj) != 1 || a(jj, f) != 1)
                    continue;
                a(f, jj) = 0;
                // An edge between two references is removed entirely, as neither may have a
                // parent.
                if (references[static_cast<std::size_t>(f)] && references[j])
                    a(jj, f) = 0;
                else
                    next.push_back(static_cast<int>(j));
            }
        }
        frontier.swap(next);
    }
}

adjacency_matrix_t get_adj_matrix_from_overlap(
    const weight_matrix_t& overlap, int reference, adjacency_matrix_t& closed)
{
    weight_matrix_t s = overlap;
    // The graph needs exact symmetry, so the two directions are averaged: 30 and 50 both become
    // 40. A matrix that is not square is passed on as it is and refused by graph_t::init.
    if (s.rows() == s.cols()) {
        for (Eigen::Index i = 0; i < s.rows(); ++i) {
            s(i, i) = 1.0;
            for (Eigen::Index k = i + 1; k < s.cols(); ++k)
                s(i, k) = s(k, i) = (overlap(i, k) + overlap(k, i)) * 0.5;
        }
    }
    const auto tree = get_mst(std::make_shared<graph_t>(s), true);
    const auto tree_closed = get_mst_with_biggest_cycle_closed(std::make_shared<graph_t>(s));

    std::vector<bool> references(static_cast<std::size_t>(overlap.rows()), false);
    // With an index out of range no reference is set, and both matrices stay symmetric.
    if (reference >= 0 && reference < overlap.rows())
        references[static_cast<std::size_t>(reference)] = true;

    adjacency_matrix_t result = tree->get_as_zero_one_matrix();
    set_references_and_orientate_adj_matrix(result, references);
    closed = tree_closed->get_as_zero_one_matrix();
    set_references_and_orientate_adj_matrix(closed, references);
    return result;
}

// Uses the same helper as the check in the dmst namespace, so a change to that walk affects both.
bool check_cycles_in_adj_matrix(const adjacency_matrix_t& a, int root)
{
    return detail::walk_reaches_each_row_once(a, root);
}

} // namespace zk::math::mst
