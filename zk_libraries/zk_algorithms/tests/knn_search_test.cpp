// The exact k-nearest search of the filters against a brute-force scan, on both sides of the size
// where it switches from the result set sorted by insertion to the heap.
#include "spatial/knn_search.hpp"

#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <algorithm>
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
