/*
 * Tests the directed graph, the minimum arborescence search built on it, and the helpers that
 * check a tree and add one loop-closing edge. Random graphs are solved a second time by trying
 * every choice of parents, and only the costs are compared, because equal weights allow several
 * best trees. Matrix orientation matters throughout: get_dmst takes and returns parent rows and
 * child columns, while the overlap, tree check and loop functions use child rows and parent
 * columns.
 */
#include <zk_math/direct_mst.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace direct_mst_tests {

using namespace zk::math;
using namespace zk::math::dmst;

namespace {

// Marks a missing edge in a weight matrix. It is compared exactly, so it must never be added to or
// scaled.
constexpr double none = std::numeric_limits<double>::max();

weight_matrix_t no_edges(Eigen::Index n)
{
    return weight_matrix_t::Constant(n, n, none);
}

// Minimum arborescence cost by trying every parent choice; infinity when none exists.
double brute_force_cost(const weight_matrix_t& w, int root)
{
    const int n = static_cast<int>(w.rows());
    std::vector<int> parent(n, -1);
    double best = std::numeric_limits<double>::infinity();
    // Picks a parent for node v, then recurses to v + 1. A node without incoming edges ends its
    // branch, which leaves the cost at infinity. With six nodes this is at most 5^5 = 3125
    // combinations.
    std::function<void(int)> choose = [&](int v) {
        if (v == n) {
            for (int u = 0; u < n; ++u) {
                int x = u;
                // A parent chain caught in a cycle never reaches the root, so the steps are
                // capped; any path that does reach it needs fewer than n.
                for (int steps = 0; x != root && steps <= n; ++steps)
                    x = parent[x];
                if (x != root)
                    return;
            }
            double cost = 0;
            for (int u = 0; u < n; ++u)
                if (u != root)
                    cost += w(parent[u], u);
            best = std::min(best, cost);
            return;
        }
        // The root takes no parent and keeps its -1.
        if (v == root)
            return choose(v + 1);
        for (int p = 0; p < n; ++p) {
            if (p != v && w(p, v) != none) {
                parent[v] = p;
                choose(v + 1);
            }
        }
    };
    choose(0);
    return best;
}

// Every node but the root has exactly one parent over an existing edge, and all reach the root.
void expect_arborescence(const weight_matrix_t& w, const adjacency_matrix_t& t, int root)
{
    const int n = static_cast<int>(w.rows());
    ASSERT_EQ(t.rows(), n);
    std::vector<int> parent(n, -1);
    for (int p = 0; p < n; ++p) {
        for (int c = 0; c < n; ++c) {
            if (t(p, c) == 1) {
                EXPECT_NE(w(p, c), none) << p << " -> " << c << " is no edge";
                EXPECT_EQ(parent[c], -1) << c << " has two parents";
                parent[c] = p;
            }
        }
    }
    EXPECT_EQ(parent[root], -1);
    for (int u = 0; u < n; ++u) {
        int x = u;
        // The walk also stops at -1, a node without a parent, which would otherwise be used as an
        // index.
        for (int steps = 0; x != root && x >= 0 && steps <= n; ++steps)
            x = parent[x];
        EXPECT_EQ(x, root) << u << " does not reach the root";
    }
}

} // namespace

TEST(adjacency_list, edges_nodes_and_text)
{
    auto n0 = std::make_shared<node_t>(0), n1 = std::make_shared<node_t>(1), n2 = std::make_shared<node_t>(2);
    adjacency_list g;
    // The value is one past the highest id, 3 for ids 0 to 2 further down, but an empty list
    // reports 1.
    EXPECT_EQ(g.get_nodes_max_id(), 1);
    EXPECT_EQ(g.to_string(), "");
    g.add_edge(n0, n1, 5);
    g.add_edge(n1, n2, 1);
    EXPECT_EQ(g.to_string(), "0 -> 1, 1 -> 2, ");
    // Adding an existing pair again makes no second edge, and the smaller weight stays: 5 drops to
    // 3, and the later 4 is ignored.
    g.add_edge(n0, n1, 3);
    g.add_edge(n0, n1, 4);
    ASSERT_EQ(g.get_adjacent(n0).size(), 1u);
    EXPECT_EQ(g.get_adjacent(n0).front()->weight, 3.0);
    EXPECT_EQ(g.get_nodes_max_id(), 3);
    EXPECT_EQ(g.get_node(2), n2); // found as an edge target only
    EXPECT_EQ(g.get_node(7), nullptr);

    const auto r = g.get_reversed_list();
    EXPECT_EQ(r->to_string(), "1 -> 0, 2 -> 1, ");

    const adjacency_matrix_t m = g.get_as_zero_one_matrix();
    adjacency_matrix_t expected = adjacency_matrix_t::Zero(3, 3);
    expected(0, 1) = expected(1, 2) = 1;
    EXPECT_EQ(m, expected);

    EXPECT_FALSE(g.remove_edge(n0, n2));
    EXPECT_TRUE(g.remove_edge(n0, n1));
    g.clear_adjacent_edges(n1);
    EXPECT_EQ(g.get_all_edges().size(), 0u);
    EXPECT_EQ(g.get_all_from_nodes().size(), 2u); // emptied lists stay keys

    // The list holds the same node objects through shared pointers, so the flag set here is the
    // one it resets.
    n1->visited = 1;
    g.set_all_nodes_unvisited();
    EXPECT_EQ(n1->visited, 0);
}

TEST(adjacency_list, matrix_constructor_skips_missing_edges_and_rejects_wide_matrices)
{
    weight_matrix_t w = no_edges(3);
    w(0, 2) = 1.5;
    w(2, 0) = 2.5;
    w(1, 1) = 9; // the diagonal is ignored
    const adjacency_list g(w);
    EXPECT_EQ(g.to_string(), "0 -> 2, 2 -> 0, ");
    // Node 1 has nothing but its diagonal entry, so it is not created at all.
    EXPECT_EQ(g.nodes().size(), 2u);

    weight_matrix_t wide = no_edges(2).replicate(1, 2);
    // A 2 by 4 matrix has no row for target 3, so that id cannot be a node of the graph.
    wide(0, 3) = 1;
    EXPECT_THROW(adjacency_list { wide }, std::out_of_range);
}

TEST(direct_mst, contraction_of_a_cheapest_edge_cycle)
{
    auto n0 = std::make_shared<node_t>(0), n1 = std::make_shared<node_t>(1), n2 = std::make_shared<node_t>(2);
    auto g = std::make_shared<adjacency_list>();
    // The cheapest edges into 1 and 2 come from each other and form a cycle. Entering it at 2
    // costs 1 + 2 = 3, entering at 1 costs 10 + 0.5 = 10.5, so the tree is 0 -> 2 -> 1 although 1
    // -> 2 is the cheapest edge.
    g->add_edge(n1, n2, 0.5);
    g->add_edge(n2, n1, 2);
    g->add_edge(n0, n1, 10);
    g->add_edge(n0, n2, 1);
    direct_mst d;
    const auto tree = d.get_dmst(n0, g);
    adjacency_matrix_t expected = adjacency_matrix_t::Zero(3, 3);
    expected(0, 2) = expected(2, 1) = 1;
    EXPECT_EQ(tree->get_as_zero_one_matrix(), expected);
    EXPECT_EQ(tree->get_all_edges().size(), 2u);
}

TEST(direct_mst, matrix_forms)
{
    direct_mst d;
    weight_matrix_t w = no_edges(3);
    w(0, 1) = 4;
    w(1, 2) = 2;
    adjacency_matrix_t chain = adjacency_matrix_t::Zero(3, 3);
    chain(0, 1) = chain(1, 2) = 1;
    EXPECT_EQ(d.get_dmst(0, w), chain);
    EXPECT_EQ(d.calculate_cost(w, chain), 6.0);

    // Here the row is the child and the column its parent, and a zero entry is no overlap, unlike
    // the weight matrices above, where the maximum value marks a missing edge.
    weight_matrix_t overlap = weight_matrix_t::Zero(3, 3);
    overlap(1, 0) = 7;
    overlap(2, 1) = 3;
    adjacency_matrix_t child_parent = adjacency_matrix_t::Zero(3, 3);
    child_parent(1, 0) = child_parent(2, 1) = 1;
    EXPECT_EQ(d.get_adj_matrix_from_overlap(overlap, 0), child_parent);

    // A root that no edge touches, and a highest id left out of the tree: the result keeps the input's size.
    weight_matrix_t w4 = no_edges(4);
    w4(0, 1) = 1;
    EXPECT_EQ(d.get_dmst(2, w4), adjacency_matrix_t::Zero(4, 4));
    // Nodes 2 and 3 cannot be reached from 0. They are left out without an error, so callers must
    // not assume that every node has a parent.
    const adjacency_matrix_t partial = d.get_dmst(0, w4);
    ASSERT_EQ(partial.rows(), 4);
    EXPECT_EQ(partial.sum(), 1);
    EXPECT_EQ(partial(0, 1), 1);
}

TEST(direct_mst, agrees_with_brute_force_including_equal_weights)
{
    std::mt19937 rng(2024);
    direct_mst d;
    int compared = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 2 + trial % 5;
        // Few distinct weights make ties, which the contraction must map back to real edges.
        std::uniform_int_distribution<int> weight(1, trial % 2 ? 3 : 50);
        std::bernoulli_distribution present(0.7);
        weight_matrix_t w = no_edges(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (i != j && present(rng))
                    w(i, j) = weight(rng);
        const int root = trial % n;
        const double expected = brute_force_cost(w, root);
        // No tree spans the graph from this root, so there is no cost to compare.
        if (!std::isfinite(expected))
            continue;
        const adjacency_matrix_t t = d.get_dmst(root, w);
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_arborescence(w, t, root);
        // The weights are small whole numbers, whose sums are exact in double, so equality needs
        // no tolerance.
        EXPECT_EQ(d.calculate_cost(w, t), expected);
        ++compared;
    }
    // Guards against a test that passes by skipping: more than half of the 400 graphs must really
    // have been compared.
    EXPECT_GT(compared, 200);
}

TEST(direct_mst, tree_check_by_levels)
{
    direct_mst d;
    adjacency_matrix_t chain = adjacency_matrix_t::Zero(3, 3);
    chain(1, 0) = chain(2, 1) = 1;
    // True means a proper tree: from the given root, every node is reached exactly once.
    EXPECT_TRUE(d.check_cycles_in_adj_matrix(chain, 0));
    EXPECT_FALSE(d.check_cycles_in_adj_matrix(chain, 1)); // node 0 is never reached

    adjacency_matrix_t missed = adjacency_matrix_t::Zero(3, 3);
    missed(1, 0) = 1;
    EXPECT_FALSE(d.check_cycles_in_adj_matrix(missed, 0));

    adjacency_matrix_t twice = chain;
    twice(2, 0) = 1; // node 2 has two parents
    EXPECT_FALSE(d.check_cycles_in_adj_matrix(twice, 0));

    // A loop below the root: the walk must end, not grow for ever.
    adjacency_matrix_t loop = adjacency_matrix_t::Zero(3, 3);
    // Node 1 has parents 0 and 2, and node 2 has parent 1, so going down level by level from the
    // root would visit 1 and 2 in turn without end.
    loop(1, 0) = loop(2, 1) = loop(1, 2) = 1;
    EXPECT_FALSE(d.check_cycles_in_adj_matrix(loop, 0));
    // A root outside the matrix gives false and not an out-of-range access.
    EXPECT_FALSE(d.check_cycles_in_adj_matrix(chain, 5));
}

TEST(direct_mst, close_biggest_loop)
{
    direct_mst d;
    int length = -1;
    adjacency_matrix_t result;

    adjacency_matrix_t two = adjacency_matrix_t::Zero(2, 2);
    two(1, 0) = 1;
    // Two nodes that are already joined leave no pair to close, however large the overlap. The
    // result is then a copy of the input, and length keeps the caller's value.
    EXPECT_FALSE(d.close_biggest_loop(weight_matrix_t::Constant(2, 2, 100), two, result, length));
    EXPECT_EQ(result, two);
    EXPECT_EQ(length, -1);

    // Chain 0 − 1 − 2 − 3 − 4 rooted at 0. Candidates: 4 gets parent 0 (distance 4, overlap 3.5) and
    // 1 gets parent 4 (distance 3, overlap 40). Forty is over ten times 3.5, which outweighs one edge.
    adjacency_matrix_t chain = adjacency_matrix_t::Zero(5, 5);
    for (int i = 1; i < 5; ++i)
        chain(i, i - 1) = 1;
    weight_matrix_t w = weight_matrix_t::Zero(5, 5);
    w(4, 0) = 3.5;
    w(1, 4) = 40;
    w(2, 0) = 2.9; // below the threshold of 3
    ASSERT_TRUE(d.close_biggest_loop(w, chain, result, length));
    adjacency_matrix_t expected = chain;
    expected(1, 4) = 1;
    EXPECT_EQ(result, expected);
    // The length is the number of tree edges between the two joined nodes, 1 to 4 here, without
    // the closing edge itself.
    EXPECT_EQ(length, 3);

    // At 30 the short loop still wins (log10(30 / 3.5) rounds to 1, and 30 > 3.5); at 10 the longer one does.
    w(1, 4) = 30;
    ASSERT_TRUE(d.close_biggest_loop(w, chain, result, length));
    EXPECT_EQ(length, 3);
    // log10(10 / 3.5) is about 0.46 and rounds to 0, so the overlap no longer makes up for the one
    // edge of difference.
    w(1, 4) = 10;
    ASSERT_TRUE(d.close_biggest_loop(w, chain, result, length));
    // Starting again from the plain chain shows that the edge added by the previous call is not
    // carried over in result.
    expected = chain;
    expected(4, 0) = 1;
    EXPECT_EQ(result, expected);
    EXPECT_EQ(length, 4);

    // Above 50000 both, the sizes are not compared: the longer loop wins.
    w(4, 0) = 60000;
    w(1, 4) = 6000000;
    ASSERT_TRUE(d.close_biggest_loop(w, chain, result, length));
    EXPECT_EQ(length, 4);
}

} // namespace direct_mst_tests
