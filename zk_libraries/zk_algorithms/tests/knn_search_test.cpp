// The exact k-nearest search of the filters against a brute-force scan, on both sides of the size
// where it switches from the result set sorted by insertion to the heap, and the searches a leaf at a
// time against one search per point.
#include "spatial/knn_search.hpp"
#include "spatial/leaf_batch_knn.hpp"
#include "spatial/packed_nearest.hpp"

#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using zk::algorithms::detail::knn_buffer;

// Uniform points with a dense cluster, so that leaves hold candidates of very different distances.
std::unique_ptr<UnstructuredPointCloud> knn_test_cloud(std::uint32_t n)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(n);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> g(0.5f, 0.01f);
    float* p = cloud->points();
    for (std::uint32_t i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d)
            p[3 * i + std::uint32_t(d)] = i % 4 == 0 ? g(rng) : u(rng);
    cloud->recompute_num_valid_points();
    cloud->loadKdtree(Model::INVALID);
    return cloud;
}

float knn_test_sq_distance(const float* a, const float* b)
{
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

} // namespace

TEST(KnnSearch, FindsExactlyTheNearestOnBothSidesOfTheHeapThreshold)
{
    const auto cloud = knn_test_cloud(20000);
    const float* p = cloud->points();
    const UpcTreePositions positions = cloud->pointIndexes();
    std::vector<float> all(positions.size());
    for (const std::size_t k : { std::size_t(5), knn_buffer::heap_threshold, knn_buffer::heap_threshold + 1,
             std::size_t(64), std::size_t(128), std::size_t(1000) }) {
        knn_buffer buffer(k);
        for (std::uint32_t q = 0; q < 20000; q += 97) {
            const float* query = p + 3 * q;
            ASSERT_EQ(buffer.search(*cloud->kdtree(), query), k);
            for (std::size_t j = 0; j < positions.size(); ++j)
                all[j] = knn_test_sq_distance(query, p + 3 * std::size_t(positions[j]));
            std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(k - 1), all.end());
            std::sort(all.begin(), all.begin() + std::ptrdiff_t(k));
            int wrong = 0;
            for (std::size_t r = 0; r < k; ++r) {
                wrong += buffer.sq_dists[r] != all[r];
                // The reported distance is the one of the reported point.
                wrong += buffer.sq_dists[r] != knn_test_sq_distance(query, p + 3 * std::size_t(positions[buffer.indices[r]]));
            }
            ASSERT_EQ(wrong, 0) << "k " << k << ", query " << q;
        }
    }
}

TEST(KnnSearch, LeafOrderListsEveryTreePointOnce)
{
    auto cloud = knn_test_cloud(5000);
    // Points outside the tree are not listed.
    for (std::uint32_t i = 0; i < 5000; i += 3)
        cloud->setPointStatus(i, Model::INVALID);
    cloud->recomputeKdtree(Model::INVALID);
    const zk::algorithms::detail::tree_leaf_order leaves(*cloud->kdtree(), cloud->pointIndexes());
    std::vector<std::uint32_t> order(leaves.size());
    for (std::size_t j = 0; j < leaves.size(); ++j)
        order[j] = leaves[j];
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, cloud->pointIndexes().toVector());
}

// On a lattice most neighbours tie at equal distances: the search ranks ties by tree position, so it
// must return exactly the positions a brute-force ranking by (distance, position) gives, for both
// result sets, at the size where they switch, and when the tree holds fewer points than asked for.
TEST(KnnSearch, RanksTiesByPositionLikeABruteForceScan)
{
    struct lattice_case
    {
        int side;
        std::size_t k;
    };
    for (const lattice_case c : { lattice_case { 12, 7 }, lattice_case { 12, knn_buffer::heap_threshold },
             lattice_case { 12, knn_buffer::heap_threshold + 1 }, lattice_case { 12, 48 }, lattice_case { 12, 49 }, lattice_case { 12, 128 },
             lattice_case { 4, 40 }, lattice_case { 5, 200 } }) {
        const std::uint32_t n = std::uint32_t(c.side * c.side * c.side);
        auto cloud = std::make_unique<UnstructuredPointCloud>();
        cloud->resize(n);
        std::vector<std::uint32_t> shuffled(n);
        for (std::uint32_t i = 0; i < n; ++i)
            shuffled[i] = i;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
        float* p = cloud->points();
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t cell = shuffled[i], side = std::uint32_t(c.side);
            p[3 * i] = float(cell % side);
            p[3 * i + 1] = float(cell / side % side);
            p[3 * i + 2] = float(cell / side / side);
        }
        cloud->recompute_num_valid_points();
        cloud->loadKdtree(Model::INVALID);
        const UpcTreePositions positions = cloud->pointIndexes();
        const std::size_t expected = std::min<std::size_t>(c.k, positions.size());
        knn_buffer buffer(c.k);
        std::vector<std::pair<float, std::uint32_t>> ranked(positions.size());
        for (std::uint32_t q = 0; q < n; q += 13) {
            const float* query = p + 3 * q;
            ASSERT_EQ(buffer.search(*cloud->kdtree(), query), expected) << "k " << c.k;
            for (std::uint32_t j = 0; j < positions.size(); ++j)
                ranked[j] = { knn_test_sq_distance(query, p + 3 * std::size_t(positions[j])), j };
            std::partial_sort(ranked.begin(), ranked.begin() + std::ptrdiff_t(expected), ranked.end());
            for (std::size_t r = 0; r < expected; ++r) {
                ASSERT_EQ(buffer.indices[r], ranked[r].second) << "k " << c.k << ", query " << q << ", rank " << r;
                ASSERT_EQ(buffer.sq_dists[r], ranked[r].first) << "k " << c.k << ", query " << q << ", rank " << r;
            }
        }
    }
}

namespace {

using zk::algorithms::detail::leaf_batch_knn;

// Planes sampled with noise and a share of points scattered through the volume, as a scanned room,
// optionally stored cell by cell, optionally each position several times, optionally with a few far
// points and with statuses that keep some points out of the tree.
struct batch_knn_scene
{
    const char* name;
    std::uint32_t positions;
    int copies;
    bool by_cells;
    bool far_points;
    bool invalid_share;
    // Added to every coordinate: far from the origin floats are coarse and distances tie often.
    float offset = 0.0f;
};

std::unique_ptr<UnstructuredPointCloud> batch_knn_cloud(const batch_knn_scene& scene)
{
    std::mt19937 rng(scene.positions + std::uint32_t(scene.copies));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::vector<std::array<float, 3>> base(scene.positions);
    for (std::uint32_t i = 0; i < scene.positions; ++i) {
        auto& p = base[i];
        const float a = 3.0f * u(rng), b = 2.0f * u(rng);
        switch (i % 10) {
        case 0: p = { 3.0f * u(rng), 2.0f * u(rng), 2.0f * u(rng) }; break; // scattered
        case 1: case 2: case 3: p = { a, b, noise(rng) }; break; // floor
        case 4: case 5: case 6: p = { a, noise(rng), b }; break; // wall
        default: p = { noise(rng) + 1.5f, a * 0.5f, b }; break; // partition
        }
        if (scene.far_points && i % 997 == 0)
            p = { 40.0f + 7.0f * float(i % 5), -30.0f, 12.0f * u(rng) };
    }
    for (auto& p : base)
        for (float& v : p)
            v += scene.offset;
    std::vector<std::array<float, 3>> all;
    for (const auto& p : base)
        for (int c = 0; c < scene.copies; ++c)
            all.push_back(p);
    std::shuffle(all.begin(), all.end(), std::mt19937(9));
    if (scene.by_cells)
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            const auto key = [](const auto& p) {
                return std::array<int, 3> { int(std::floor(p[2] * 4.0f)), int(std::floor(p[1] * 4.0f)),
                    int(std::floor(p[0] * 4.0f)) };
            };
            return key(a) < key(b);
        });
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(all.size()));
    std::memcpy(cloud->points(), all.data(), all.size() * sizeof(all[0]));
    if (scene.invalid_share)
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); i += 7)
            cloud->setPointStatus(i, Model::INVALID);
    cloud->recompute_num_valid_points();
    cloud->recomputeKdtree(Model::INVALID);
    return cloud;
}

} // namespace

// The searches a leaf at a time must give exactly what one search per point gives: the same positions
// in the same ranks with the same squared distances, for every point asked for, over ranges that
// start and end inside leaves, for neighbourhoods on both sides of the heap threshold, on clouds in
// random and in cell order, with many coincident points, far isolated points, coordinates so large
// that distances tie, and trees of fewer points than asked for.
TEST(KnnSearch, LeafBatchesFindWhatOneSearchPerPointFinds)
{
    const batch_knn_scene scenes[] = {
        { "random order", 30000, 1, false, false, false },
        { "cell order", 30000, 1, true, false, false },
        { "ten copies of each position", 3000, 10, false, false, false },
        { "far points, some invalid", 20000, 1, true, true, true },
        { "fewer points than k", 90, 1, false, false, false },
        { "half a million metres from the origin", 20000, 1, true, false, false, 5.0e5f },
    };
    for (const batch_knn_scene& scene : scenes) {
        const auto cloud = batch_knn_cloud(scene);
        const UpcKdtree::index_t& tree = *cloud->kdtree();
        const UpcTreePositions positions = cloud->pointIndexes();
        const float* points = cloud->points();
        for (const std::size_t k : { std::size_t(1), std::size_t(12), std::size_t(64), std::size_t(128),
                 knn_buffer::heap_threshold + 44 }) {
            const leaf_batch_knn search(tree, positions, points, k);
            ASSERT_EQ(search.size(), positions.size());
            leaf_batch_knn::scratch scratch(k);
            knn_buffer one(k);
            std::vector<std::uint8_t> seen(search.size(), 0);
            int wrong = 0;
            // Every third point asked for, over ranges of a prime length that cut through leaves.
            const std::size_t step = 1009;
            for (std::size_t first = 0; first < search.size(); first += step) {
                std::size_t last_j = first;
                search.search(first, std::min(search.size(), first + step), scratch,
                    [](std::uint32_t c) { return c % 3 != 1; },
                    [&](std::size_t j, std::uint32_t c, std::size_t found) {
                        wrong += j < last_j || c % 3 == 1 || c != search.cloud_index(j);
                        last_j = j + 1;
                        seen[j] = 1;
                        const std::size_t expected = one.search(tree, points + 3 * std::size_t(c));
                        if (found != expected) {
                            ++wrong;
                            return;
                        }
                        for (std::size_t r = 0; r < found; ++r)
                            wrong += scratch.indices()[r] != one.indices[r] || scratch.sq_dists()[r] != one.sq_dists[r];
                    });
            }
            for (std::size_t j = 0; j < search.size(); ++j)
                wrong += seen[j] != (search.cloud_index(j) % 3 != 1 ? 1 : 0);
            ASSERT_EQ(wrong, 0) << scene.name << ", k " << k;
            // Where neighbourhoods are larger than leaves and the tree holds enough points, most
            // queries come from the gathered candidates.
            if (k >= 64 && positions.size() > 20 * k) {
                EXPECT_GT(scratch.batched_queries(), 4 * scratch.single_queries()) << scene.name << ", k " << k;
            } else if (positions.size() < k) {
                EXPECT_EQ(scratch.batched_queries(), 0u) << scene.name << ", k " << k;
            }
        }
    }
}

// The search over the packed copy must give what the tree's own search with nanoflann's result set
// gives, equal distances in the order that search visits them included: the same tree positions in
// the same ranks with the same squared distances, for queries on the cloud's points (ties at distance
// zero with their copies), just off them and far outside the tree's box, and none for a query that is
// not a number.
TEST(KnnSearch, PackedSearchFindsWhatTheTreesOwnSearchFinds)
{
    using zk::algorithms::detail::packed_nearest;
    const batch_knn_scene scenes[] = {
        { "random order", 20000, 1, false, false, false },
        { "ten copies of each position", 2000, 10, false, false, false },
        { "far points, some invalid", 20000, 1, true, true, true },
        { "fewer points than k", 4, 1, false, false, false },
        { "half a million metres from the origin", 20000, 1, true, false, false, 5.0e5f },
    };
    for (const batch_knn_scene& scene : scenes) {
        const auto cloud = batch_knn_cloud(scene);
        const UpcKdtree::index_t& tree = *cloud->kdtree();
        const float* points = cloud->points();
        const packed_nearest search(tree, cloud->pointIndexes(), points);
        ASSERT_EQ(search.size(), cloud->pointIndexes().size());
        std::mt19937 rng(3);
        std::normal_distribution<float> off(0.0f, 0.01f);
        std::vector<std::array<float, 3>> queries;
        for (std::uint32_t c = 0; c < cloud->getNumPoints(); c += 13) {
            const float* p = points + 3 * std::size_t(c);
            queries.push_back({ p[0], p[1], p[2] });
            queries.push_back({ p[0] + off(rng), p[1] + off(rng), p[2] + off(rng) });
        }
        queries.push_back({ -50.0f, 80.0f, 1.0e4f });
        const float nan = std::numeric_limits<float>::quiet_NaN();
        queries.push_back({ nan, 0.5f, 0.5f });
        for (const std::size_t k : { std::size_t(1), std::size_t(3), std::size_t(12), std::size_t(40) }) {
            std::vector<std::uint32_t> expected(k), found(k);
            std::vector<float> expected_sq(k), found_sq(k);
            int wrong = 0;
            for (const auto& q : queries) {
                nanoflann::KNNResultSet<float, std::uint32_t> result(k);
                result.init(expected.data(), expected_sq.data());
                tree.findNeighbors(result, q.data(), nanoflann::SearchParams());
                const std::size_t count = search.nearest(q.data(), k, found.data(), found_sq.data());
                if (count != result.size()) {
                    ++wrong;
                    continue;
                }
                for (std::size_t r = 0; r < count; ++r)
                    wrong += search.tree_position(found[r]) != expected[r] || found_sq[r] != expected_sq[r]
                        || std::memcmp(search.point(found[r]), points + 3 * std::size_t(cloud->pointIndexes()[expected[r]]), 12) != 0;
            }
            EXPECT_EQ(wrong, 0) << scene.name << ", k " << k;
        }
    }
}
