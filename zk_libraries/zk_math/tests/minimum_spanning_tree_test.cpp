/*
 * Checks spanning trees over dense symmetric weight matrices, in which a positive entry is an edge
 * and 0 stands for none. fast_mst works from the matrix and returns a 0/1 adjacency matrix, while
 * get_mst takes a shared graph_t and returns another graph that is read back as matrices. On
 * random graphs both are compared with Boost by cost, because equal weights allow several
 * different best trees. Further tests close a cycle in the maximum tree and direct tree edges
 * towards reference nodes.
 */
#include <zk_math/minimum_spanning_tree.hpp>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/kruskal_min_spanning_tree.hpp>
#include <boost/graph/prim_minimum_spanning_tree.hpp>

#include <gtest/gtest.h>

#include <random>

namespace minimum_spanning_tree_tests {

using namespace zk::math;
using namespace zk::math::mst;

namespace {

// Writes each pair into both halves, so the result compares equal to the symmetric matrix of an
// undirected tree. The node numbers must be below n.
adjacency_matrix_t edges_of(Eigen::Index n, std::initializer_list<std::pair<int, int>> edges)
{
    adjacency_matrix_t a = adjacency_matrix_t::Zero(n, n);
    for (const auto& [u, v] : edges)
        a(u, v) = a(v, u) = 1;
    return a;
}

// Reads the upper half alone, so an undirected edge is counted once. A directed matrix with its
// entries below the diagonal would come out as cost 0.
double tree_cost(const weight_matrix_t& w, const adjacency_matrix_t& a)
{
    double cost = 0;
    for (Eigen::Index i = 0; i < w.rows(); ++i)
        for (Eigen::Index j = i + 1; j < w.cols(); ++j)
            if (a(i, j))
                cost += w(i, j);
    return cost;
}

// Independent reference: Boost's Kruskal (and Prim for the minimum) over the positive entries.
double boost_tree_cost(const weight_matrix_t& w, bool maximum, bool use_prim)
{
    using graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
        boost::property<boost::edge_weight_t, double>>;
    const auto n = static_cast<std::size_t>(w.rows());
    graph g(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (w(i, j) > 0)
                boost::add_edge(i, j, maximum ? -w(i, j) : w(i, j), g);
    // The cost is summed from w and not from the graph's edge weights, since those are negated
    // when a maximum tree is sought through a minimum search.
    double cost = 0;
    if (use_prim) {
        // Boost's Prim leaves the root as its own predecessor, so the test pred[v] != v skips it
        // and n - 1 edges remain.
        std::vector<std::size_t> pred(n);
        boost::prim_minimum_spanning_tree(g, pred.data());
        for (std::size_t v = 0; v < n; ++v)
            if (pred[v] != v)
                cost += w(v, pred[v]);
    } else {
        std::vector<boost::graph_traits<graph>::edge_descriptor> tree;
        boost::kruskal_minimum_spanning_tree(g, std::back_inserter(tree));
        for (const auto& e : tree)
            cost += w(boost::source(e, g), boost::target(e, g));
    }
    return cost;
}

// Builds a connected random graph: a path through all nodes, then optional edges from j = i + 2
// on, which leaves the path's entries untouched. Weights are whole numbers from 1 to 20, so their
// sums are exact in double and costs can be compared with equality.
weight_matrix_t random_symmetric(std::mt19937& rng, int n, double density)
{
    std::uniform_int_distribution<int> weight(1, 20);
    std::bernoulli_distribution present(density);
    weight_matrix_t w = weight_matrix_t::Zero(n, n);
    // A path keeps the graph connected.
    for (int i = 1; i < n; ++i)
        w(i - 1, i) = w(i, i - 1) = weight(rng);
    for (int i = 0; i < n; ++i)
        for (int j = i + 2; j < n; ++j)
            if (present(rng))
                w(i, j) = w(j, i) = weight(rng);
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    // The matrix starts uninitialized, but perm is a permutation, so the loops write each entry
    // once. Using it for rows and columns alike keeps the symmetry and the zero diagonal, while
    // the path no longer follows the index order.
    weight_matrix_t shuffled(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            shuffled(perm[i], perm[j]) = w(i, j);
    return shuffled;
}

} // namespace

TEST(minimum_spanning_tree, fast_mst_small_cases)
{
    // With weights 5, 4 and 1 on a triangle, the maximum tree drops 0-2 (cost 9) and the minimum
    // tree drops 0-1 (cost 5).
    weight_matrix_t g = weight_matrix_t::Zero(3, 3);
    g(0, 1) = g(1, 0) = 5;
    g(1, 2) = g(2, 1) = 4;
    g(0, 2) = g(2, 0) = 1;
    EXPECT_EQ(fast_mst(g, true), edges_of(3, { { 0, 1 }, { 1, 2 } }));
    EXPECT_EQ(fast_mst(g, false), edges_of(3, { { 0, 2 }, { 1, 2 } }));

    // On a disconnected graph fast_mst returns a forest: node 2 simply gets no edge.
    weight_matrix_t isolated = weight_matrix_t::Zero(3, 3);
    isolated(0, 1) = isolated(1, 0) = 2;
    EXPECT_EQ(fast_mst(isolated, true), edges_of(3, { { 0, 1 } }));
    EXPECT_EQ(fast_mst(weight_matrix_t(0, 0), true).size(), 0);

    // get_mst, maximum, joins the isolated node by an edge of weight 0.
    const auto t = get_mst(std::make_shared<graph_t>(isolated), true);
    EXPECT_EQ(t->get_as_zero_one_matrix(), edges_of(3, { { 0, 1 }, { 0, 2 } }));
    // The joining edge weighs 0, so the weight matrix cannot tell it from no edge; the 0/1 matrix
    // can.
    EXPECT_EQ(t->get_as_weights_matrix()(0, 2), 0.0);
}

TEST(minimum_spanning_tree, trees_agree_in_cost_with_boost_graph)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        // Sizes run from 2 to 13, and each third trial uses density 1.0, which gives a complete
        // graph.
        const int n = 2 + trial % 12;
        const weight_matrix_t w = random_symmetric(rng, n, trial % 3 == 0 ? 1.0 : 0.3);
        const auto graph = std::make_shared<graph_t>(w);
        ASSERT_EQ(graph->nodes.size(), std::size_t(n));
        for (const bool maximum : { true, false }) {
            SCOPED_TRACE("trial " + std::to_string(trial) + (maximum ? " max" : " min"));
            const double reference = boost_tree_cost(w, maximum, false);
            if (!maximum)
                EXPECT_EQ(boost_tree_cost(w, false, true), reference);
            const adjacency_matrix_t fast = fast_mst(w, maximum);
            const adjacency_matrix_t prim = get_mst(graph, maximum)->get_as_zero_one_matrix();
            EXPECT_EQ(tree_cost(w, fast), reference);
            EXPECT_EQ(tree_cost(w, prim), reference);
            // The matrix holds an edge twice, so a spanning tree of n nodes sums to 2 * (n - 1).
            EXPECT_EQ(fast.sum(), 2 * (n - 1));
            EXPECT_EQ(prim.sum(), 2 * (n - 1));
            // The cost cannot reveal an edge that the graph lacks, since its weight of 0 adds
            // nothing, so the entries are compared one by one.
            EXPECT_TRUE((prim.array() <= (w.array() > 0).cast<int>()).all())
                << "tree edge without graph edge";
        }
    }
}

TEST(minimum_spanning_tree, minimum_tree_takes_no_missing_edge)
{
    // The pair 0-2 has weight 0, which would be the cheapest choice if it were taken for an edge.
    // The tree has to cost 5 + 4 instead.
    weight_matrix_t w = weight_matrix_t::Zero(3, 3);
    w(0, 1) = w(1, 0) = 5;
    w(1, 2) = w(2, 1) = 4;
    const auto t = get_mst(std::make_shared<graph_t>(w), false);
    EXPECT_EQ(t->get_as_zero_one_matrix(), edges_of(3, { { 0, 1 }, { 1, 2 } }));
}

TEST(minimum_spanning_tree, graph_construction_and_queries)
{
    graph_t g;
    weight_matrix_t m = weight_matrix_t::Zero(2, 2);
    m(0, 1) = 2;
    m(1, 0) = 3;
    // An asymmetric matrix (2 against 3), an empty one, a non-square one and one holding NaN are
    // refused, and the graph stays without nodes.
    EXPECT_FALSE(g.init(m));
    EXPECT_FALSE(g.init(weight_matrix_t(0, 0)));
    EXPECT_FALSE(g.init(weight_matrix_t::Zero(2, 3)));
    m(0, 1) = std::nan("");
    m(1, 0) = std::nan("");
    EXPECT_FALSE(g.init(m));
    EXPECT_TRUE(g.nodes.empty());
    // A constructor returns no status, so an empty node list is the sign that the matrix was
    // refused.
    EXPECT_TRUE(graph_t(m).nodes.empty());

    weight_matrix_t sym = weight_matrix_t::Zero(3, 3);
    sym(0, 1) = sym(1, 0) = 2;
    sym(1, 2) = sym(2, 1) = 7;
    ASSERT_TRUE(g.init(sym));
    // -1 stands for no edge, also from a node to itself, which keeps it apart from a real edge of
    // weight 0.
    EXPECT_EQ(g.get_weight_among_nodes(1, 1), -1.0);
    EXPECT_EQ(g.get_weight_among_nodes(0, 2), -1.0);
    EXPECT_EQ(g.get_weight_among_nodes(2, 1), 7.0);
    EXPECT_EQ(g.nodes[1]->get_edge_to_node(1), nullptr);
    EXPECT_EQ(g.nodes[1]->get_edge_to_node(0)->weight, 2.0);
    EXPECT_EQ(g.get_as_weights_matrix(), sym);

    // Counts the edges on the way between two nodes: 0 to 2 goes through 1 and gives 2.
    adjacency_matrix_t d = adjacency_matrix_t::Zero(3, 3);
    d << 0, 1, 2, 1, 0, 1, 2, 1, 0;
    EXPECT_EQ(g.get_num_edges_among_each_pair(), d);

    // A second edge of the same pair: the first one's weight stays in the weight matrix.
    g.add_edge(std::make_shared<edge_t>(edge_t { 1, 0, 9 }));
    EXPECT_EQ(g.get_as_weights_matrix()(0, 1), 2.0);
    // Replacing a node does not remove its edges from the neighbours' lists, so the pair 1-2 is
    // still reported although the new node was given no edge.
    g.set_node(2, std::make_shared<node_t>(2));
    EXPECT_EQ(g.get_as_zero_one_matrix()(2, 1), 1); // node 1 still lists the edge
}

TEST(minimum_spanning_tree, biggest_cycle_closed)
{
    // Complete graph of four nodes whose maximum tree is the chain 0 − 1 − 2 − 3.
    weight_matrix_t w = weight_matrix_t::Constant(4, 4, 1.0);
    w.diagonal().setZero();
    w(0, 1) = w(1, 0) = 10;
    w(1, 2) = w(2, 1) = 9;
    w(2, 3) = w(3, 2) = 8;
    w(0, 3) = w(3, 0) = 2;
    // Joining the chain's ends 0 and 3 closes a cycle of four edges, where 0-2 or 1-3 would close
    // one of three. The added edge keeps its weight from the graph, 2.
    const auto t = get_mst_with_biggest_cycle_closed(std::make_shared<graph_t>(w));
    EXPECT_EQ(t->get_as_zero_one_matrix(), edges_of(4, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 0, 3 } }));
    EXPECT_EQ(t->get_weight_among_nodes(0, 3), 2.0);

    EXPECT_TRUE(get_mst_with_biggest_cycle_closed(std::make_shared<graph_t>())->nodes.empty());
}

TEST(minimum_spanning_tree, orientation_towards_references)
{
    adjacency_matrix_t a = edges_of(3, { { 0, 1 }, { 1, 2 } });
    // In the directed result, entry (i, j) means that i points to j, its next node on the way to
    // the reference. So 2 points to 1 and 1 points to 0.
    set_references_and_orientate_adj_matrix(a, { true, false, false });
    adjacency_matrix_t expected = adjacency_matrix_t::Zero(3, 3);
    expected(1, 0) = expected(2, 1) = 1;
    EXPECT_EQ(a, expected);

    a = edges_of(3, { { 0, 1 }, { 1, 2 } });
    // An edge between two references is dropped, which leaves just 2 pointing to 1.
    set_references_and_orientate_adj_matrix(a, { true, true, false });
    expected = adjacency_matrix_t::Zero(3, 3);
    expected(2, 1) = 1;
    EXPECT_EQ(a, expected);
    // Despite the name, true is what a tree joining all nodes to the reference gets, as in the
    // overlap test below. Here there is no cycle, yet the answer is false.
    EXPECT_TRUE(check_cycles_in_adj_matrix(a, 1) == false); // node 0 is cut off
}

TEST(minimum_spanning_tree, adjacency_from_overlap)
{
    weight_matrix_t o = weight_matrix_t::Zero(3, 3);
    // The two directions of an overlap may differ, unlike the weights given to graph_t::init.
    o(0, 1) = 10;
    o(1, 0) = 20;
    o(1, 2) = o(2, 1) = 5;
    o(0, 2) = o(2, 0) = 1;
    adjacency_matrix_t closed;
    // The maximum tree keeps 0-1 and 1-2 and leaves out the weakest pair, 0-2. The closed matrix
    // adds that pair back, directed from 2 to the reference 0.
    const adjacency_matrix_t tree = get_adj_matrix_from_overlap(o, 0, closed);
    adjacency_matrix_t expected = adjacency_matrix_t::Zero(3, 3);
    expected(1, 0) = expected(2, 1) = 1;
    EXPECT_EQ(tree, expected);
    EXPECT_TRUE(check_cycles_in_adj_matrix(tree, 0));
    expected(2, 0) = 1;
    EXPECT_EQ(closed, expected);

    // A reference outside the rows orients nothing.
    const adjacency_matrix_t sym = get_adj_matrix_from_overlap(o, 3, closed);
    EXPECT_EQ(sym, sym.transpose());
    EXPECT_EQ(closed, closed.transpose());

    // An empty or non-square overlap gives empty results.
    EXPECT_EQ(get_adj_matrix_from_overlap(weight_matrix_t::Zero(2, 3), 0, closed).size(), 0);
    // The previous call left a 3 x 3 matrix in closed, so this shows that the output is cleared on
    // bad input and not left stale.
    EXPECT_EQ(closed.size(), 0);
}

} // namespace minimum_spanning_tree_tests
