/*
 * Finds minimum-weight directed spanning trees by taking the cheapest edge into each node but the
 * root, contracting a cycle when one appears and recursing on the smaller graph. Weights come in
 * as a matrix with the source in the row and the target in the column; adjacency_list turns it
 * into lists of shared edges, and a reversed list yields a node's entering edges. Lists derived
 * from one another share node objects, so visited flags set through one are seen through the
 * others. Overlap matrices use the opposite layout, child in the row and parent in the column, and
 * are converted on the way in and out.
 */
#include <zk_math/direct_mst.hpp>

#include "tree_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// A weight equal to this value means "no edge". The test is an exact comparison, so callers must
// store this very value; a weight of 0 is a real edge.
constexpr double dmst_no_edge = std::numeric_limits<double>::max();

} // namespace

namespace zk::math::dmst {

// Entry (j, k) becomes the edge j → k, and the diagonal is skipped. Nodes are registered by
// add_edge alone, so an id without any edge leaves no trace in the list and get_node returns null
// for it.
adjacency_list::adjacency_list(const weight_matrix_t& w)
{
    const Eigen::Index n = w.rows();
    std::vector<node_ptr> nodes;
    nodes.reserve(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i)
        nodes.push_back(std::make_shared<node_t>(static_cast<int>(i)));
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index k = 0; k < w.cols(); ++k) {
            if (k == j || w(j, k) == dmst_no_edge)
                continue;
            // Surplus columns are accepted as long as they hold no edge; a real weight there has
            // no node to point at.
            if (k >= n)
                throw std::out_of_range("invalid vector subscript");
            add_edge(nodes[static_cast<std::size_t>(j)], nodes[static_cast<std::size_t>(k)], w(j, k));
        }
    }
}

// The index stores positions in m_lists, so entries may be appended but must not be erased or
// reordered. Null means the node was never a source, which is different from an empty list.
std::list<edge_ptr>* adjacency_list::list_of(const node_t* node)
{
    const auto it = m_list_index.find(node);
    return it == m_list_index.end() ? nullptr : &m_lists[it->second].second;
}

const std::list<edge_ptr>* adjacency_list::list_of(const node_t* node) const
{
    const auto it = m_list_index.find(node);
    return it == m_list_index.end() ? nullptr : &m_lists[it->second].second;
}

void adjacency_list::add_edge(const node_ptr& from, const node_ptr& to, double weight)
{
    // Nodes are told apart by address here, while parallel edges below are matched by target id,
    // so each id needs a single node object within a list.
    for (const auto* n : { &from, &to })
        if (m_node_set.insert(n->get()).second)
            m_nodes.push_back(*n);

    auto edge = std::make_shared<edge_t>(edge_t { from, to, weight });
    auto* list = list_of(from.get());
    if (!list) {
        m_list_index.emplace(from.get(), m_lists.size());
        m_lists.emplace_back(from, std::list<edge_ptr> { std::move(edge) });
        return;
    }
    // A second edge to the same target keeps the lower weight: adding 7 and then 4 leaves one edge
    // of 4. The edge object is changed in place, so lists handed out earlier by get_adjacent see
    // the new weight.
    for (auto& e : *list) {
        if (e->to->id == to->id) {
            e->weight = std::min(e->weight, weight);
            return;
        }
    }
    list->push_back(std::move(edge));
}

bool adjacency_list::remove_edge(const node_ptr& from, const node_ptr& to)
{
    auto* list = list_of(from.get());
    if (!list)
        return false;
    // The target is matched by pointer, unlike in add_edge; another node object with the same id
    // is not found.
    const auto it = std::find_if(list->begin(), list->end(), [&](const edge_ptr& e) { return e->to == to; });
    if (it == list->end())
        return false;
    list->erase(it);
    return true;
}

void adjacency_list::clear_adjacent_edges(const node_ptr& node)
{
    // Only the edges go. The entry itself stays because m_list_index refers to positions, so the
    // node still shows up in get_all_from_nodes.
    if (auto* list = list_of(node.get()))
        list->clear();
}

std::list<edge_ptr> adjacency_list::get_adjacent(const node_ptr& node) const
{
    const auto* list = list_of(node.get());
    return list ? *list : std::list<edge_ptr> {};
}

std::list<edge_ptr> adjacency_list::get_all_edges() const
{
    std::list<edge_ptr> all;
    for (const auto& [from, list] : m_lists)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::list<node_ptr> adjacency_list::get_all_from_nodes() const
{
    std::list<node_ptr> from_nodes;
    for (const auto& entry : m_lists)
        from_nodes.push_back(entry.first);
    return from_nodes;
}

// Sources are searched before targets; the second pass finds leaves, which have no entry of their
// own in m_lists.
node_ptr adjacency_list::get_node(int id) const
{
    for (const auto& entry : m_lists)
        if (entry.first->id == id)
            return entry.first;
    for (const auto& entry : m_lists)
        for (const auto& e : entry.second)
            if (e->to->id == id)
                return e->to;
    return nullptr;
}

int adjacency_list::get_nodes_max_id() const
{
    // The result is one past the highest id: ids 0, 3 and 5 give 6. It serves both as a matrix
    // size and as an unused id for a contracted node. An empty list gives 1.
    int largest = 0;
    for (const auto& n : m_nodes)
        largest = std::max(largest, n->id);
    return largest + 1;
}

std::shared_ptr<adjacency_list> adjacency_list::get_reversed_list() const
{
    // The edges are new objects over the same nodes, so changing a weight here leaves the source
    // list alone. Only nodes that some edge enters get an entry.
    auto reversed = std::make_shared<adjacency_list>();
    for (const auto& entry : m_lists)
        for (const auto& e : entry.second)
            reversed->add_edge(e->to, e->from, e->weight);
    return reversed;
}

adjacency_matrix_t adjacency_list::get_as_zero_one_matrix() const
{
    const int size = get_nodes_max_id();
    adjacency_matrix_t m = adjacency_matrix_t::Zero(size, size);
    for (const auto& entry : m_lists)
        for (const auto& e : entry.second)
            if (e->from->id >= 0 && e->to->id >= 0)
                m(e->from->id, e->to->id) = 1;
    return m;
}

void adjacency_list::set_all_nodes_unvisited()
{
    for (const auto& n : m_nodes)
        n->visited = 0;
}

std::string adjacency_list::to_string() const
{
    std::string text;
    for (const auto& entry : m_lists)
        for (const auto& e : entry.second)
            text += fmt::format("{} -> {}, ", e->from->id, e->to->id);
    return text;
}

// Depth first along the cheapest entering edges; a node already flagged on the way closes a cycle. The path
// is collected from the front on the way back, with the lightest edge that left one of its nodes.
bool direct_mst::find_cycle(
    const node_ptr& node, const adjacency_list& cheapest, std::list<node_ptr>& cycle, edge_ptr& lightest)
{
    // A node has at most one entering edge in cheapest, so a walk that starts off a cycle cannot
    // run into one. A path that closes has therefore started on the cycle, and all its nodes
    // belong to it.
    node->visited = 1;
    for (const auto& e : cheapest.get_adjacent(node)) {
        if (e->to->visited || find_cycle(e->to, cheapest, cycle, lightest)) {
            cycle.push_front(node);
            if (!lightest || lightest->weight > e->weight)
                lightest = e;
            m_cycle_found = true;
            return true;
        }
    }
    // Dead ends lose their flag again, or a later walk reaching this node would take the old flag
    // for a closed cycle.
    node->visited = 0;
    return false;
}

std::shared_ptr<adjacency_list> direct_mst::get_dmst(
    const node_ptr& root, const std::shared_ptr<adjacency_list>& g)
{
    // In the reversed list a node's edges are the ones that enter it. Clearing the root's leaves
    // it without a parent, which also keeps it off any cycle.
    const auto reversed = g->get_reversed_list();
    reversed->clear_adjacent_edges(root);

    // The cheapest edge entering each node but the root (the first of equal weights).
    auto cheapest = std::make_shared<adjacency_list>();
    for (const auto& v : reversed->get_all_from_nodes()) {
        // The root's emptied entry still comes up in this loop, and front() needs at least one
        // edge.
        const auto entering = reversed->get_adjacent(v);
        if (entering.empty())
            continue;
        edge_ptr best = entering.front();
        for (const auto& e : entering)
            if (e->weight < best->weight)
                best = e;
        // In the reversed list best runs from v to its parent; swapping the ends restores the
        // graph's direction, parent → v.
        cheapest->add_edge(best->to, v, best->weight);
    }

    // Flag what the cheapest edges reach from the root. A node left unflagged lies on a cycle,
    // hangs below one, or traces back to a node that nothing enters, so the cycle search need only
    // start from those.
    g->set_all_nodes_unvisited();
    std::vector<node_ptr> stack { root };
    root->visited = 1;
    while (!stack.empty()) {
        const node_ptr n = stack.back();
        stack.pop_back();
        for (const auto& e : cheapest->get_adjacent(n)) {
            if (!e->to->visited) {
                e->to->visited = 1;
                stack.push_back(e->to);
            }
        }
    }

    // The flag is a member that the recursion below uses too, so each level has to reset it before
    // searching.
    m_cycle_found = false;
    std::list<node_ptr> cycle;
    edge_ptr lightest;
    for (const auto& b : cheapest->get_all_from_nodes())
        if (!b->visited && find_cycle(b, *cheapest, cycle, lightest))
            break;
    // Nodes out of the root's reach keep their cheapest edges, so the result can hold more than
    // one tree.
    if (!m_cycle_found)
        return cheapest;

    // Contract the cycle into one node c.
    const auto parent_edges = cheapest->get_reversed_list();
    // front() relies on v having a parent. A cycle node has exactly one, and the edge from it is
    // part of the cycle.
    const auto parent_weight
        = [&](const node_ptr& v) { return parent_edges->get_adjacent(v).front()->weight; };
    const std::unordered_set<const node_t*> in_cycle = [&] {
        std::unordered_set<const node_t*> s;
        for (const auto& v : cycle)
            s.insert(v.get());
        return s;
    }();
    // The id is one past the highest in g, so it clashes with no node there; the expansion below
    // recognises c by it.
    const auto c = std::make_shared<node_t>(g->get_nodes_max_id());

    // Each contracted edge remembers the graph edge it stands for (the cheapest one of its parallel edges),
    // so that the tree maps back to edges that exist.
    struct origin_t
    {
        edge_ptr edge;
        double weight;
    };
    std::unordered_map<const node_t*, origin_t> entering_origin; // by source
    std::unordered_map<const node_t*, origin_t> leaving_origin; // by target
    // Picks the same winner as add_edge does among parallel edges, the lowest weight, so that a
    // contracted edge and its remembered origin agree. On a tie the first one stays.
    const auto remember
        = [](std::unordered_map<const node_t*, origin_t>& m, const node_t* key, const edge_ptr& e, double w) {
              const auto it = m.find(key);
              if (it == m.end())
                  m.emplace(key, origin_t { e, w });
              else if (w < it->second.weight)
                  it->second = origin_t { e, w };
          };

    auto contracted = std::make_shared<adjacency_list>();
    for (const auto& e : g->get_all_edges()) {
        // An edge with both ends on the cycle matches none of the branches below and is dropped.
        const bool from_in = in_cycle.count(e->from.get()) != 0;
        const bool to_in = in_cycle.count(e->to.get()) != 0;
        if (!from_in && !to_in) {
            contracted->add_edge(e->from, e->to, e->weight);
        } else if (from_in && !to_in) {
            contracted->add_edge(c, e->to, e->weight);
            remember(leaving_origin, e->to.get(), e, e->weight);
        } else if (!from_in && to_in) {
            // Entering at a node makes that node's cycle edge superfluous, so its weight is
            // credited; adding the lightest weight shifts all entering edges alike. With weight
            // 10, a cycle edge of 4 and a lightest of 3, the result is 10 - (4 - 3) = 9.
            const double adjusted = e->weight - (parent_weight(e->to) - lightest->weight);
            contracted->add_edge(e->from, c, adjusted);
            remember(entering_origin, e->from.get(), e, adjusted);
        }
    }

    // The root is off the cycle, so the same node object is valid for the contracted graph. A
    // cycle of two or more nodes has become one, so each level is smaller and the recursion ends.
    const auto sub_tree = get_dmst(root, contracted);

    auto tree = std::make_shared<adjacency_list>();
    edge_ptr entering_edge;
    for (const auto& m : sub_tree->get_all_edges()) {
        if (m->to->id == c->id) {
            // The weight in the sub-tree is the adjusted one, so the origin supplies both the real
            // target on the cycle and the real weight.
            const edge_ptr& orig = entering_origin.at(m->from.get()).edge;
            entering_edge = orig;
            tree->add_edge(m->from, orig->to, orig->weight);
        } else if (m->from->id == c->id) {
            const edge_ptr& orig = leaving_origin.at(m->to.get()).edge;
            tree->add_edge(orig->from, m->to, orig->weight);
        } else {
            tree->add_edge(m->from, m->to, m->weight);
        }
    }

    // The cycle's own edges, but the one into the node where the tree enters. When nothing enters the cycle
    // (it is out of the root's reach), its heaviest edge is left out so that the result stays a forest.
    const node_t* skipped = nullptr;
    if (entering_edge) {
        skipped = entering_edge->to.get();
    } else {
        double heaviest = -std::numeric_limits<double>::infinity();
        for (const auto& v : cycle) {
            if (parent_weight(v) > heaviest) {
                heaviest = parent_weight(v);
                skipped = v.get();
            }
        }
    }
    for (const auto& v : cycle) {
        if (v.get() == skipped)
            continue;
        const auto& pe = parent_edges->get_adjacent(v).front(); // v → parent
        tree->add_edge(pe->to, v, pe->weight);
    }
    return tree;
}

adjacency_matrix_t direct_mst::get_dmst(int root_id, const weight_matrix_t& w)
{
    const Eigen::Index n = w.rows();
    auto graph = std::make_shared<adjacency_list>(w);
    adjacency_matrix_t result = adjacency_matrix_t::Zero(n, n);
    // An id that no edge touches has no node, and the answer is then an all-zero matrix.
    const node_ptr root = graph->get_node(root_id);
    if (!root)
        return result;
    // Sized to the input even when the highest ids are out of the tree.
    const adjacency_matrix_t tree = get_dmst(root, graph)->get_as_zero_one_matrix();
    const Eigen::Index rows = std::min(n, tree.rows());
    result.topLeftCorner(rows, rows) = tree.topLeftCorner(rows, rows);
    return result;
}

adjacency_matrix_t direct_mst::get_adj_matrix_from_overlap(const weight_matrix_t& overlap, int root_id)
{
    // maxCoeff requires at least one coefficient.
    if (overlap.size() == 0)
        return adjacency_matrix_t::Zero(overlap.rows(), overlap.rows());
    const double mx = overlap.maxCoeff();
    // Large overlaps become small costs, so the minimum tree favours high overlap. With a maximum
    // of 100, an overlap of 100 costs 100, one of 40 costs 160, and 0 gives 200, which the loop
    // below turns into "no edge". The transpose moves the parent from the column to the row, as
    // get_dmst expects.
    weight_matrix_t kt = (2.0 * mx - overlap.array()).matrix().transpose();
    for (Eigen::Index i = 0; i < kt.rows(); ++i)
        for (Eigen::Index j = 0; j < kt.cols(); ++j)
            if (kt(i, j) == 2.0 * mx)
                kt(i, j) = dmst_no_edge;
    // Back to the overlap layout: a 1 in row i, column j makes j the parent of i.
    return get_dmst(root_id, kt).transpose();
}

double direct_mst::calculate_cost(const weight_matrix_t& w, const adjacency_matrix_t& a)
{
    // Both matrices must share one layout: pair an overlap matrix with the result of
    // get_adj_matrix_from_overlap, and a cost matrix with that of get_dmst.
    double cost = 0.0;
    const Eigen::Index rows = std::min(w.rows(), a.rows());
    const Eigen::Index cols = std::min(w.cols(), a.cols());
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j)
            if (a(i, j) == 1)
                cost += w(i, j);
    return cost;
}

bool direct_mst::check_cycles_in_adj_matrix(const adjacency_matrix_t& a, int root_id)
{
    return detail::walk_reaches_each_row_once(a, root_id);
}

bool direct_mst::close_biggest_loop(
    const weight_matrix_t& w, const adjacency_matrix_t& a, adjacency_matrix_t& result, int& loop_length)
{
    const Eigen::Index n = a.rows();
    // On a false return the caller is left with a plain copy of a, and loop_length is not written.
    result = a;
    if (a.cols() != n || w.rows() < n || w.cols() < n)
        return false;

    adjacency_matrix_t mirrored = a;
    // The tree marks an edge only in the child's row, while distances have to count steps in both
    // directions.
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            if (a(i, j) == 1)
                mirrored(j, i) = 1;
    const adjacency_matrix_t d = detail::tree_distances(mirrored);

    Eigen::Index root = -1;
    for (Eigen::Index i = 0; i < n && root < 0; ++i)
        if ((a.row(i).array() == 1).count() == 0)
            root = i;

    struct candidate_t
    {
        Eigen::Index child, parent;
        int length;
        double overlap;
    };
    std::vector<candidate_t> candidates;
    constexpr double min_overlap = 3.0;
    // A path in a tree of n nodes has at most n - 1 edges, and pairs at distance 1 are already
    // joined, hence the lower limit of 2.
    for (Eigen::Index len = n - 1; len >= 2; --len) {
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index k = j + 1; k < n; ++k) {
                if (d(j, k) != len)
                    continue;
                const double u = w(k, j);
                const double v = j == root ? 0.0 : w(j, k);
                if ((j != root && v >= min_overlap) || u >= min_overlap) {
                    // The direction with the larger overlap decides who is the child: v = 8
                    // against u = 5 makes j the child of k. On a tie k is the child.
                    if (v > u)
                        candidates.push_back({ j, k, static_cast<int>(len), v });
                    else
                        candidates.push_back({ k, j, static_cast<int>(len), u });
                }
            }
        }
    }
    if (candidates.empty())
        return false;

    // A tenfold overlap counts as one more edge of loop length; above 50000 overlaps are not told apart.
    // Stable sort: the order is not transitive in every case, which an introsort must not be given.
    std::stable_sort(candidates.begin(), candidates.end(), [](const candidate_t& x, const candidate_t& y) {
        // Example: length 5 with overlap 1000 against length 6 with overlap 100 gives delta 1, so
        // the lengths tie at 6 and the larger overlap ranks higher. The floor of min_overlap keeps
        // zeros out of the ratio.
        const long delta = (x.overlap > 50000.0 && y.overlap > 50000.0)
            ? 0
            : std::lround(std::log10(x.overlap / y.overlap));
        const long lx = x.length + delta;
        return lx < y.length || (lx == y.length && x.overlap < y.overlap);
    });
    const candidate_t& best = candidates.back();
    result(best.child, best.parent) = 1;
    // This counts the tree edges between the two ends, without the new one that closes the loop.
    loop_length = d(best.child, best.parent);
    return true;
}

} // namespace zk::math::dmst
