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
// Buckets of squared distance per query, and the fullest bucket still sorted by insertion.
constexpr std::size_t leaf_batch_buckets = 256;
constexpr std::size_t leaf_batch_insertion_run = 24;
// Candidates per neighbour beyond which a first gathering with a guessed radius stops.
constexpr std::size_t leaf_batch_most_candidates = 64;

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
    // One pass on the calling thread: at ten million points about a tenth of a second, less than the
    // time the thread library's headers would add to every build of this file.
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
    if (m_k < min_batched_neighbours)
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

    const auto few_enough = [&] { return s.m_candidates.size() <= max_candidates_per_neighbour * m_k; };

    // The neighbouring group had about the same density: its k-th distance, a little widened, is
    // tried first, and the centre's own k-th distance is read from the candidates. That saves the
    // centre's search in the tree; when fewer than k candidates come back the search is made.
    if (s.m_last_radius > 0.0) {
        const double guess = s.m_last_radius * 1.1;
        if (gather_within((2.0 * reach_within(guess) + guess) * leaf_batch_slack, s)) {
            const std::size_t n = s.m_candidates.size();
            distances_to(s.m_centre_point, s);
            s.m_centre_dists.assign(s.m_dists.begin(), s.m_dists.begin() + std::ptrdiff_t(n));
            float* dists = s.m_centre_dists.data();
            std::nth_element(dists, dists + (m_k - 1), dists + n);
            // At least k points lie within the gathered ball, so its k-th is the centre's own.
            s.m_centre_radius = std::sqrt(static_cast<double>(dists[m_k - 1]));
            s.m_last_radius = s.m_centre_radius;
            const double needed = (2.0 * reach_within(s.m_centre_radius) + s.m_centre_radius) * leaf_batch_slack;
            if (needed <= s.m_cover) {
                keep_within(needed, s);
                return few_enough();
            }
            return gather_within(needed, s) && few_enough();
        }
    }
    // A tree of fewer than k points: every query finds all of them, searched one by one.
    if (s.m_centre.search(m_tree, s.m_centre_point) < m_k)
        return false;
    s.m_centre_radius = std::sqrt(static_cast<double>(s.m_centre.sq_dists[m_k - 1]));
    if (!std::isfinite(s.m_centre_radius))
        return false;
    s.m_last_radius = s.m_centre_radius;
    return gather_within((2.0 * reach_within(s.m_centre_radius) + s.m_centre_radius) * leaf_batch_slack, s)
        && few_enough();
}

void leaf_batch_knn::keep_within(double radius, scratch& s) const
{
    // The candidates' distances to the centre are in the scratch's distances.
    const float bound = leaf_batch_bound(radius * radius);
    std::size_t kept = 0;
    const std::size_t n = s.m_candidates.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (s.m_dists[i] < bound) {
            s.m_xs[kept] = s.m_xs[i];
            s.m_ys[kept] = s.m_ys[i];
            s.m_zs[kept] = s.m_zs[i];
            s.m_candidates[kept] = s.m_candidates[i];
            ++kept;
        }
    }
    s.m_cover = radius;
    pad(kept, s);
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
    if (n < m_k || n > leaf_batch_most_candidates * m_k)
        return false;
    pad(n, s);
    return true;
}

void leaf_batch_knn::pad(std::size_t n, scratch& s) const
{
    // Padded to whole vectors with points at infinity, which no bound takes.
    const std::size_t padded = (n + leaf_batch_lanes - 1) / leaf_batch_lanes * leaf_batch_lanes;
    constexpr float far = std::numeric_limits<float>::infinity();
    s.m_xs.resize(n);
    s.m_ys.resize(n);
    s.m_zs.resize(n);
    s.m_candidates.resize(n);
    s.m_xs.resize(padded, far);
    s.m_ys.resize(padded, far);
    s.m_zs.resize(padded, far);
    s.m_candidates.resize(padded, 0);
    s.m_dists.resize(padded + leaf_batch_lanes);
    s.m_keys.resize(padded);
    s.m_buckets.resize(padded);
    s.m_near.resize(padded + leaf_batch_lanes);
    s.m_chosen.resize(padded + 1);
}

// The tree's own descent (nearer child first, the farther one only if the box distance, updated
// one axis at a time, is within the bound), reading the points of a leaf where they lie together
// in the packed copy.
void leaf_batch_knn::gather_node(const UpcKdtree::index_t::Node* node, float mindist, float* axes, float bound, scratch& s) const
{
    const float* c = s.m_centre_point;
    if (node->child1 == nullptr && node->child2 == nullptr) {
        // Past the most the caller takes, the rest is not worth reading.
        if (s.m_candidates.size() > leaf_batch_most_candidates * m_k)
            return;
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
    const tree_split split = tree_split_towards(node, c);
    gather_node(split.nearer, mindist, axes, bound, s);
    const float was = axes[split.axis];
    const float farther = mindist + split.cut - was;
    if (farther <= bound) {
        axes[split.axis] = split.cut;
        gather_node(split.farther, farther, axes, bound, s);
        axes[split.axis] = was;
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

    // The candidates within the bound, listed in one pass that measures four at a time.
    const std::size_t padded = s.m_xs.size();
    const float scale = static_cast<float>(double(leaf_batch_buckets) / double(bound));
    if (!std::isfinite(scale))
        return search_one(s, j);
    const leaf_batch_v4 qx = { q[0], q[0], q[0], q[0] };
    const leaf_batch_v4 qy = { q[1], q[1], q[1], q[1] };
    const leaf_batch_v4 qz = { q[2], q[2], q[2], q[2] };
    const leaf_batch_v4 limit = { bound, bound, bound, bound };
    const float* xs = s.m_xs.data();
    const float* ys = s.m_ys.data();
    const float* zs = s.m_zs.data();
    const std::uint32_t* candidates = s.m_candidates.data();
    float* near_dists = s.m_dists.data();
    std::uint32_t* near = s.m_near.data();
    std::size_t listed = 0;
    for (std::size_t i = 0; i < padded; i += leaf_batch_lanes) {
        leaf_batch_v4 x, y, z;
        std::memcpy(&x, xs + i, sizeof x);
        std::memcpy(&y, ys + i, sizeof y);
        std::memcpy(&z, zs + i, sizeof z);
        // As the tree's metric adds them, lane by lane: query minus point, x then y then z.
        const leaf_batch_v4 dx = qx - x, dy = qy - y, dz = qz - z;
        const leaf_batch_v4 d = dx * dx + dy * dy + dz * dz;
        const leaf_batch_m4 in = d <= limit;
        for (std::size_t l = 0; l < leaf_batch_lanes; ++l) {
            near_dists[listed] = d[l];
            near[listed] = candidates[i + l];
            listed += static_cast<std::size_t>(in[l] & 1);
        }
    }
    // They fall into buckets of equal squared distance; the first buckets that hold k of them hold
    // every neighbour, as the buckets rank as the distances do. Only those are kept, placed bucket
    // after bucket, so that they need sorting only within a bucket. Four counts per bucket, so that
    // runs of one bucket do not wait on each other.
    std::uint32_t counts[leaf_batch_lanes][leaf_batch_buckets] = {};
    std::uint16_t* bucket_of = s.m_buckets.data();
    for (std::size_t t = 0; t < listed; ++t) {
        // Within the bound d x scale is at most the bucket count and a rounding.
        const int b = std::min(static_cast<int>(near_dists[t] * scale), int(leaf_batch_buckets) - 1);
        bucket_of[t] = static_cast<std::uint16_t>(b);
        ++counts[t % leaf_batch_lanes][b];
    }
    std::uint32_t starts[leaf_batch_buckets];
    std::size_t kept = 0, last = 0, widest = 0;
    for (; last < leaf_batch_buckets && kept < m_k; ++last) {
        const std::size_t in_bucket = counts[0][last] + counts[1][last] + counts[2][last] + counts[3][last];
        starts[last] = static_cast<std::uint32_t>(kept);
        kept += in_bucket;
        widest = std::max(widest, in_bucket);
    }
    if (kept < m_k)
        return search_one(s, j);
    std::uint32_t* chosen = s.m_chosen.data();
    std::size_t taken = 0;
    for (std::size_t t = 0; t < listed; ++t) {
        chosen[taken] = static_cast<std::uint32_t>(t);
        taken += bucket_of[t] < last ? 1 : 0;
    }
    // Distance bits above the tree position: squared distances are never negative, so their bit
    // patterns rank as the distances do, and ties rank by position as knn_ranks_before has it.
    std::uint64_t* keys = s.m_keys.data();
    for (std::size_t u = 0; u < taken; ++u) {
        const std::uint32_t t = chosen[u];
        std::uint32_t bits;
        std::memcpy(&bits, near_dists + t, sizeof bits);
        keys[starts[bucket_of[t]]++] = (static_cast<std::uint64_t>(bits) << 32) | near[t];
    }
    ++s.m_batched;
    if (widest <= leaf_batch_insertion_run) {
        // Every key is at most a bucket away from its place.
        for (std::size_t i = 1; i < kept; ++i) {
            const std::uint64_t key = keys[i];
            std::size_t at = i;
            for (; at > 0 && keys[at - 1] > key; --at)
                keys[at] = keys[at - 1];
            keys[at] = key;
        }
    } else {
        std::nth_element(keys, keys + (m_k - 1), keys + kept);
        std::sort(keys, keys + m_k);
    }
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
