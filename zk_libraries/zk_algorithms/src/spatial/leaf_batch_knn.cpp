#include "spatial/leaf_batch_knn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zk::algorithms::detail {

namespace {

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

// Four floats at a time, as every x86-64 and ARM64 processor computes them, lane by lane exactly as
// one at a time.
using leaf_batch_v4 = float __attribute__((vector_size(16)));
using leaf_batch_m4 = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t leaf_batch_lanes = 4;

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
    m_packed.resize(3 * m_leaves.size());
    for (std::size_t j = 0; j < m_leaves.size(); ++j)
        std::memcpy(&m_packed[3 * j], m_points + 3 * static_cast<std::size_t>(cloud_index(j)), 3 * sizeof(float));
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
        const float* q = point(j);
        for (int d = 0; d < 3; ++d)
            sum[d] += q[d];
    }
    for (int d = 0; d < 3; ++d) {
        s.m_centre_point[d] = static_cast<float>(sum[d] / static_cast<double>(s.m_queries.size()));
        if (!std::isfinite(s.m_centre_point[d]))
            return false;
    }
    // The queries that lie within `radius` of the centre find their neighbours within twice their
    // distance to the centre plus the centre's k-th distance; the others are searched one by one.
    const auto reach_within = [&](double radius) {
        double reach = 0.0;
        for (const std::uint32_t j : s.m_queries) {
            const double d
                = leaf_batch_distance(point(j), s.m_centre_point);
            if (d <= radius)
                reach = std::max(reach, d);
        }
        return reach;
    };

    // The neighbouring group had about the same density: its k-th distance, a little widened, is
    // tried first, and the centre's own k-th distance is read from the candidates. That saves the
    // centre's search in the tree; when fewer than k candidates come back the search is made.
    if (s.m_last_radius > 0.0) {
        const double guess = s.m_last_radius * 1.25;
        if (gather_within((2.0 * reach_within(guess) + guess) * leaf_batch_slack, s)) {
            const std::size_t n = s.m_candidates.size();
            distances_to(s.m_centre_point, s);
            float* dists = s.m_dists.data();
            std::nth_element(dists, dists + (m_k - 1), dists + n);
            s.m_centre_radius = std::sqrt(static_cast<double>(dists[m_k - 1]));
            if (s.m_centre_radius <= guess)
                return true;
            // Denser than the guess: the gathered ball holds the centre's true k-th neighbour, but
            // not every query's neighbours.
            const double cover = (2.0 * reach_within(s.m_centre_radius) + s.m_centre_radius) * leaf_batch_slack;
            s.m_last_radius = s.m_centre_radius;
            return gather_within(cover, s);
        }
    }
    // A tree of fewer than k points: every query finds all of them, searched one by one.
    if (s.m_centre.search(m_tree, s.m_centre_point) < m_k)
        return false;
    s.m_centre_radius = std::sqrt(static_cast<double>(s.m_centre.sq_dists[m_k - 1]));
    if (!std::isfinite(s.m_centre_radius))
        return false;
    s.m_last_radius = s.m_centre_radius;
    return gather_within((2.0 * reach_within(s.m_centre_radius) + s.m_centre_radius) * leaf_batch_slack, s);
}

bool leaf_batch_knn::gather_within(double radius, scratch& s) const
{
    s.m_cover = radius;
    s.m_candidates.clear();
    s.m_xs.clear();
    s.m_ys.clear();
    s.m_zs.clear();
    // As the tree's own search starts: the squared distance to the root's box, axis by axis.
    const float* c = s.m_centre_point;
    float axes[3] = { 0.0f, 0.0f, 0.0f };
    float mindist = 0.0f;
    for (int d = 0; d < 3; ++d) {
        if (c[d] < m_tree.root_bbox[d].low)
            axes[d] = (c[d] - m_tree.root_bbox[d].low) * (c[d] - m_tree.root_bbox[d].low);
        if (c[d] > m_tree.root_bbox[d].high)
            axes[d] = (c[d] - m_tree.root_bbox[d].high) * (c[d] - m_tree.root_bbox[d].high);
        mindist += axes[d];
    }
    gather_node(m_tree.root_node, mindist, axes, leaf_batch_bound(radius * radius), s);
    const std::size_t n = s.m_candidates.size();
    if (n > max_candidates_per_neighbour * m_k || n < m_k)
        return false;
    // Padded to whole vectors with points at infinity, which no bound takes.
    const std::size_t padded = (n + leaf_batch_lanes - 1) / leaf_batch_lanes * leaf_batch_lanes;
    s.m_xs.resize(padded, std::numeric_limits<float>::infinity());
    s.m_ys.resize(padded, std::numeric_limits<float>::infinity());
    s.m_zs.resize(padded, std::numeric_limits<float>::infinity());
    s.m_candidates.resize(padded, 0);
    s.m_dists.resize(padded);
    s.m_keys.resize(padded);
    return true;
}

// The tree's own descent (nearer child first, the farther one only if the box distance, updated
// one axis at a time, is within the bound), reading the points of a leaf where they lie together
// in the packed copy.
void leaf_batch_knn::gather_node(const UpcKdtree::index_t::Node* node, float mindist, float* axes, float bound, scratch& s) const
{
    const float* c = s.m_centre_point;
    if (node->child1 == nullptr && node->child2 == nullptr) {
        const std::size_t last = node->node_type.lr.right;
        for (std::size_t j = node->node_type.lr.left; j < last; ++j) {
            const float* p = point(j);
            const float dx = c[0] - p[0], dy = c[1] - p[1], dz = c[2] - p[2];
            if (dx * dx + dy * dy + dz * dz < bound) {
                s.m_candidates.push_back(m_leaves[j]);
                s.m_xs.push_back(p[0]);
                s.m_ys.push_back(p[1]);
                s.m_zs.push_back(p[2]);
            }
        }
        return;
    }
    const int axis = node->node_type.sub.divfeat;
    const float value = c[axis];
    const float to_low = value - node->node_type.sub.divlow;
    const float to_high = value - node->node_type.sub.divhigh;
    const bool low_first = to_low + to_high < 0.0f;
    const float cut = low_first ? to_high * to_high : to_low * to_low;
    gather_node(low_first ? node->child1 : node->child2, mindist, axes, bound, s);
    const float was = axes[axis];
    const float farther = mindist + cut - was;
    if (farther <= bound) {
        axes[axis] = cut;
        gather_node(low_first ? node->child2 : node->child1, farther, axes, bound, s);
        axes[axis] = was;
    }
}

void leaf_batch_knn::distances_to(const float* q, scratch& s) const
{
    const std::size_t padded = s.m_xs.size();
    const leaf_batch_v4 qx = { q[0], q[0], q[0], q[0] };
    const leaf_batch_v4 qy = { q[1], q[1], q[1], q[1] };
    const leaf_batch_v4 qz = { q[2], q[2], q[2], q[2] };
    const float* xs = s.m_xs.data();
    const float* ys = s.m_ys.data();
    const float* zs = s.m_zs.data();
    float* dists = s.m_dists.data();
    // As the tree's metric adds them, lane by lane: query minus point, x then y then z.
    for (std::size_t i = 0; i < padded; i += leaf_batch_lanes) {
        leaf_batch_v4 x, y, z;
        std::memcpy(&x, xs + i, sizeof x);
        std::memcpy(&y, ys + i, sizeof y);
        std::memcpy(&z, zs + i, sizeof z);
        const leaf_batch_v4 dx = qx - x, dy = qy - y, dz = qz - z;
        const leaf_batch_v4 d = dx * dx + dy * dy + dz * dz;
        std::memcpy(dists + i, &d, sizeof d);
    }
}

std::size_t leaf_batch_knn::select(scratch& s, std::size_t j) const
{
    const float* q = point(j);
    const double from_centre = leaf_batch_distance(q, s.m_centre_point);
    if (!(from_centre <= s.m_centre_radius)
        || (2.0 * from_centre + s.m_centre_radius) * leaf_batch_slack > s.m_cover)
        return search_one(s, j);
    // The k neighbours of the centre lie within this distance of the query, so its own k-th does too.
    const double reach = (from_centre + s.m_centre_radius) * leaf_batch_slack;
    const float bound = leaf_batch_bound(reach * reach);

    distances_to(q, s);
    // Distance bits above the tree position: squared distances are never negative, so their bit
    // patterns rank as the distances do, and ties rank by position as knn_ranks_before has it.
    const std::size_t padded = s.m_xs.size();
    const float* dists = s.m_dists.data();
    std::uint64_t* keys = s.m_keys.data();
    const std::uint32_t* candidates = s.m_candidates.data();
    const leaf_batch_v4 limit = { bound, bound, bound, bound };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < padded; i += leaf_batch_lanes) {
        leaf_batch_v4 d;
        std::memcpy(&d, dists + i, sizeof d);
        const leaf_batch_m4 in = d <= limit;
        if ((in[0] | in[1] | in[2] | in[3]) == 0)
            continue;
        for (std::size_t l = 0; l < leaf_batch_lanes; ++l) {
            std::uint32_t bits;
            std::memcpy(&bits, dists + i + l, sizeof bits);
            keys[kept] = (static_cast<std::uint64_t>(bits) << 32) | candidates[i + l];
            kept += in[l] != 0 ? 1 : 0;
        }
    }
    if (kept < m_k)
        return search_one(s, j);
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

std::size_t leaf_batch_knn::search_one(scratch& s, std::size_t j) const
{
    ++s.m_single;
    return s.m_result.search(m_tree, point(j));
}

} // namespace zk::algorithms::detail
