#include "spatial/leaf_batch_knn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zk::algorithms::detail {

namespace {

// Every tree position nearer than the bound, in the order the tree meets them.
class leaf_batch_gather_set
{
public:
    using DistanceType = float;
    using IndexType = std::uint32_t;

    leaf_batch_gather_set(float bound, std::vector<std::uint32_t>& out)
        : m_bound(bound)
        , m_out(out)
    { }

    float worstDist() const { return m_bound; }
    bool full() const { return true; }
    bool addPoint(float, std::uint32_t index)
    {
        m_out.push_back(index);
        return true;
    }

private:
    float m_bound;
    std::vector<std::uint32_t>& m_out;
};

// Distances computed in float carry a relative error of a few units in 1e-7; the bounds are widened
// by far more than that, so that no neighbour is left out by rounding.
constexpr double leaf_batch_slack = 1.0 + 1e-5;

// The float at or above a non-negative double, and at least the smallest normal float, so that a
// bound of zero still takes points at distance zero.
float leaf_batch_bound(double squared)
{
    float bound = static_cast<float>(squared);
    if (static_cast<double>(bound) < squared)
        bound = std::nextafter(bound, std::numeric_limits<float>::infinity());
    return std::max(bound, std::numeric_limits<float>::min());
}

double leaf_batch_distance(const float* a, const float* b)
{
    const double dx = double(a[0]) - double(b[0]);
    const double dy = double(a[1]) - double(b[1]);
    const double dz = double(a[2]) - double(b[2]);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

leaf_batch_knn::scratch::scratch(std::size_t k)
    : m_result(k)
    , m_centre(k)
{ }

leaf_batch_knn::leaf_batch_knn(
    const UpcKdtree::index_t& tree, UpcTreePositions positions, const float* points, std::size_t k)
    : m_tree(tree)
    , m_leaves(tree.vAcc)
    , m_positions(positions)
    , m_points(points)
    , m_k(k)
{
    if (tree.root_node != nullptr && !m_leaves.empty()) {
        std::vector<const UpcKdtree::index_t::Node*> pending { tree.root_node };
        while (!pending.empty()) {
            const auto* node = pending.back();
            pending.pop_back();
            if (node->child1 == nullptr && node->child2 == nullptr) {
                m_leaf_starts.push_back(static_cast<std::uint32_t>(node->node_type.lr.left));
                continue;
            }
            if (node->child1 != nullptr)
                pending.push_back(node->child1);
            if (node->child2 != nullptr)
                pending.push_back(node->child2);
        }
        std::sort(m_leaf_starts.begin(), m_leaf_starts.end());
    }
    if (m_leaf_starts.empty() || m_leaf_starts.front() != 0)
        m_leaf_starts.insert(m_leaf_starts.begin(), 0);
    m_leaf_starts.push_back(static_cast<std::uint32_t>(m_leaves.size()));
}

std::size_t leaf_batch_knn::leaf_containing(std::size_t j) const
{
    const auto after = std::upper_bound(m_leaf_starts.begin(), m_leaf_starts.end() - 1, j);
    return static_cast<std::size_t>(after - m_leaf_starts.begin()) - 1;
}

bool leaf_batch_knn::gather(scratch& s) const
{
    if (m_k == 0)
        return false;
    double sum[3] = { 0.0, 0.0, 0.0 };
    for (const std::uint32_t j : s.m_queries) {
        const float* q = m_points + 3 * static_cast<std::size_t>(cloud_index(j));
        for (int d = 0; d < 3; ++d)
            sum[d] += q[d];
    }
    for (int d = 0; d < 3; ++d) {
        s.m_centre_point[d] = static_cast<float>(sum[d] / static_cast<double>(s.m_queries.size()));
        if (!std::isfinite(s.m_centre_point[d]))
            return false;
    }
    // A tree of fewer than k points: every query finds all of them, searched one by one.
    if (s.m_centre.search(m_tree, s.m_centre_point) < m_k)
        return false;
    s.m_centre_radius = std::sqrt(static_cast<double>(s.m_centre.sq_dists[m_k - 1]));
    if (!std::isfinite(s.m_centre_radius))
        return false;

    // Queries farther from the centre than its k-th neighbour are searched one by one (see select);
    // the others find theirs within twice their distance to the centre plus that radius.
    double reach = 0.0;
    for (const std::uint32_t j : s.m_queries) {
        const double d = leaf_batch_distance(m_points + 3 * static_cast<std::size_t>(cloud_index(j)), s.m_centre_point);
        if (d <= s.m_centre_radius)
            reach = std::max(reach, d);
    }
    const double radius = (2.0 * reach + s.m_centre_radius) * leaf_batch_slack;
    s.m_candidates.clear();
    leaf_batch_gather_set gathered(leaf_batch_bound(radius * radius), s.m_candidates);
    m_tree.findNeighbors(gathered, s.m_centre_point, nanoflann::SearchParams());
    const std::size_t n = s.m_candidates.size();
    if (n > max_candidates_per_neighbour * m_k || n < m_k)
        return false;

    s.m_xs.resize(n);
    s.m_ys.resize(n);
    s.m_zs.resize(n);
    s.m_dists.resize(n);
    s.m_keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = m_points + 3 * static_cast<std::size_t>(m_positions[s.m_candidates[i]]);
        s.m_xs[i] = p[0];
        s.m_ys[i] = p[1];
        s.m_zs[i] = p[2];
    }
    return true;
}

std::size_t leaf_batch_knn::select(scratch& s, std::uint32_t c) const
{
    const float* q = m_points + 3 * static_cast<std::size_t>(c);
    const double from_centre = leaf_batch_distance(q, s.m_centre_point);
    if (!(from_centre <= s.m_centre_radius))
        return search_one(s, c);
    // The k neighbours of the centre lie within this distance of the query, so its own k-th does too.
    const double reach = (from_centre + s.m_centre_radius) * leaf_batch_slack;
    const float bound = leaf_batch_bound(reach * reach);

    const std::size_t n = s.m_candidates.size();
    const float qx = q[0], qy = q[1], qz = q[2];
    const float* xs = s.m_xs.data();
    const float* ys = s.m_ys.data();
    const float* zs = s.m_zs.data();
    float* dists = s.m_dists.data();
    // As the tree's metric adds them: query minus point, x then y then z.
    for (std::size_t i = 0; i < n; ++i) {
        const float dx = qx - xs[i];
        const float dy = qy - ys[i];
        const float dz = qz - zs[i];
        dists[i] = dx * dx + dy * dy + dz * dz;
    }
    // Distance bits above the tree position: squared distances are never negative, so their bit
    // patterns rank as the distances do, and ties rank by position as knn_ranks_before has it.
    std::uint64_t* keys = s.m_keys.data();
    const std::uint32_t* candidates = s.m_candidates.data();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &dists[i], sizeof bits);
        keys[kept] = (static_cast<std::uint64_t>(bits) << 32) | candidates[i];
        kept += dists[i] <= bound ? 1 : 0;
    }
    if (kept < m_k)
        return search_one(s, c);
    ++s.m_batched;
    std::nth_element(keys, keys + (m_k - 1), keys + kept);
    std::sort(keys, keys + m_k);
    std::uint32_t* indices = s.m_result.indices.data();
    float* sq_dists = s.m_result.sq_dists.data();
    for (std::size_t r = 0; r < m_k; ++r) {
        indices[r] = static_cast<std::uint32_t>(keys[r]);
        const auto bits = static_cast<std::uint32_t>(keys[r] >> 32);
        std::memcpy(&sq_dists[r], &bits, sizeof bits);
    }
    return m_k;
}

std::size_t leaf_batch_knn::search_one(scratch& s, std::uint32_t c) const
{
    ++s.m_single;
    return s.m_result.search(m_tree, m_points + 3 * static_cast<std::size_t>(c));
}

} // namespace zk::algorithms::detail
