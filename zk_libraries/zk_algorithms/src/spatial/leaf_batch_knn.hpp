#pragma once
// Exact k-nearest searches of many tree points at once, a leaf of the cloud's tree at a time.
//
// The points of one leaf lie close together, so their neighbourhoods overlap almost entirely. One
// search around the leaf's centre bounds the k-th distance of every point of the leaf (by the triangle
// inequality), one radius search gathers every point within that bound into contiguous arrays, and
// each query then measures only those candidates in a loop the compiler vectorises and selects its k
// nearest from them. On clouds of a million points with 64 or 128 neighbours this costs a fraction of
// one tree search per query, whatever order the cloud stores its points in.
//
// The neighbours found are those knn_buffer::search finds, in the same order: squared distances
// computed the same way, ranked by distance and ties by tree position. Where the bound would gather
// too many candidates (a leaf that spans a gap, a tree of fewer than k points, coordinates that are
// not finite, neighbourhoods smaller than a leaf), the queries are searched one by one in the tree.
#include "spatial/knn_search.hpp"

#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/PointCloud.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::algorithms::detail {

class ZK_ALGORITHMS_EXPORT leaf_batch_knn
{
public:
    // Searches `tree`, whose positions are `positions` and whose coordinates are `points` (three floats
    // a cloud index), for k neighbours. The tree, the positions and the points must outlive it.
    leaf_batch_knn(const UpcKdtree::index_t& tree, UpcTreePositions positions, const float* points, std::size_t k);

    // The tree's points in its leaf order.
    std::size_t size() const { return m_leaves.size(); }
    std::uint32_t cloud_index(std::size_t j) const { return m_positions[m_leaves[j]]; }
    std::size_t k() const { return m_k; }

    // One worker's buffers, reused from group to group.
    class ZK_ALGORITHMS_EXPORT scratch
    {
    public:
        explicit scratch(std::size_t k);

        // The neighbours of the query last handed to the callback: tree positions and squared
        // distances in increasing rank.
        const std::uint32_t* indices() const { return m_result.indices.data(); }
        const float* sq_dists() const { return m_result.sq_dists.data(); }
        // Queries answered from the gathered candidates and queries searched in the tree, so far.
        std::size_t batched_queries() const { return m_batched; }
        std::size_t single_queries() const { return m_single; }

    private:
        friend class leaf_batch_knn;

        knn_buffer m_result;
        knn_buffer m_centre;
        // The group's centre, the distance of its k-th neighbour, the radius around the centre
        // within which every point is a candidate, and the k-th distance of the group before.
        float m_centre_point[3] = { 0.0f, 0.0f, 0.0f };
        double m_centre_radius = 0.0;
        double m_cover = 0.0;
        double m_last_radius = 0.0;
        std::vector<std::uint32_t> m_queries;
        std::vector<std::uint32_t> m_candidates;
        std::vector<float> m_xs, m_ys, m_zs, m_dists, m_centre_dists;
        std::vector<std::uint64_t> m_keys;
        std::vector<std::uint16_t> m_buckets;
        std::vector<std::uint32_t> m_near, m_chosen;
        std::size_t m_batched = 0;
        std::size_t m_single = 0;
    };

    // For every leaf-order index j in [first, last) whose cloud index c passes take(c), in increasing
    // j: found(j, c, count) with the neighbours in the scratch's indices() and sq_dists(); count is
    // k, or fewer when the tree holds fewer points.
    template<class Take, class Found>
    void search(std::size_t first, std::size_t last, scratch& s, Take&& take, Found&& found) const
    {
        std::size_t leaf = leaf_containing(first);
        for (std::size_t begin = first; begin < last; ++leaf) {
            const std::size_t end = std::min<std::size_t>(last, m_leaf_starts[leaf + 1]);
            s.m_queries.clear();
            for (std::size_t j = begin; j < end; ++j)
                if (take(cloud_index(j)))
                    s.m_queries.push_back(static_cast<std::uint32_t>(j));
            if (!s.m_queries.empty()) {
                const bool batched = gather(s);
                for (const std::uint32_t j : s.m_queries) {
                    const std::uint32_t c = cloud_index(j);
                    const std::size_t count = batched ? select(s, j) : search_one(s, j);
                    found(static_cast<std::size_t>(j), c, count);
                }
            }
            begin = end;
        }
    }

    // Candidates a group may gather, per neighbour searched, before its queries are searched one by one.
    static constexpr std::size_t max_candidates_per_neighbour = 12;
    // Smaller neighbourhoods than a leaf's points are searched one by one: most points of a leaf
    // then lie farther from its centre than the centre's k-th neighbour, and gathering costs more
    // than it saves (at 1 M points: 14 % slower with 16 neighbours, 17 % faster with 32).
    static constexpr std::size_t min_batched_neighbours = 24;

private:
    std::size_t leaf_containing(std::size_t j) const;
    // Centre, bound and candidates of the group in s.m_queries; false when it is searched one by one.
    bool gather(scratch& s) const;
    // Every tree point within `radius` of the centre into the candidates; false when there are fewer
    // than k or far too many.
    bool gather_within(double radius, scratch& s) const;
    // Only the candidates within `radius` of the centre stay.
    void keep_within(double radius, scratch& s) const;
    // The candidates' arrays to n entries and padding, the other buffers to match.
    void pad(std::size_t n, scratch& s) const;
    // Squared distances from q to the candidates, into the scratch's distances.
    void distances_to(const float* q, scratch& s) const;
    // Below `node`, the candidates nearer to the centre than the bound.
    void gather_node(const UpcKdtree::index_t::Node* node, float mindist, float* axes, float bound, scratch& s) const;
    // The neighbours of the point at leaf-order index j among the gathered candidates.
    std::size_t select(scratch& s, std::size_t j) const;
    std::size_t search_one(scratch& s, std::size_t j) const;
    const float* point(std::size_t j) const { return m_packed.data() + 3 * j; }

    const UpcKdtree::index_t& m_tree;
    const std::vector<std::uint32_t>& m_leaves;
    UpcTreePositions m_positions;
    const float* m_points;
    std::size_t m_k;
    // Leaf-order index of the first point of every leaf, then the number of points.
    std::vector<std::uint32_t> m_leaf_starts;
    // The tree's points in leaf order, x y z each: the points of a leaf lie together, whatever order
    // the cloud keeps them in. Twelve bytes a point for the length of the searches.
    std::vector<float> m_packed;
};

} // namespace zk::algorithms::detail
