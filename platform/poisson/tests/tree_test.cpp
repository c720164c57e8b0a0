#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "poisson/fem_tree.hpp"
#include "poisson/thread_pool.hpp"

using namespace poisson;

namespace {

struct Plain
{
    Point<double> normal;
    Plain& operator+=(const Plain& o)
    {
        normal += o.normal;
        return *this;
    }
    Plain& operator*=(double s)
    {
        normal *= s;
        return *this;
    }
    Plain& operator/=(double s)
    {
        normal /= s;
        return *this;
    }
};
using TreeSample = VectorTypeUnion<double, Plain>;

class ListStream : public InputDataStream<TreeSample>
{
public:
    explicit ListStream(std::vector<TreeSample> s)
        : samples_(std::move(s))
    { }
    void reset() override { next_ = 0; }
    bool read_sample(TreeSample& s) override
    {
        if (next_ >= samples_.size())
            return false;
        s = samples_[next_++];
        return true;
    }

private:
    std::vector<TreeSample> samples_;
    std::size_t next_ = 0;
};

TreeSample make_sample(double x, double y, double z)
{
    TreeSample s;
    s.position = Point<double>(x, y, z);
    s.data.normal = Point<double>(0, 0, 1);
    return s;
}

std::vector<TreeSample> plane_samples(int n, double z)
{
    std::vector<TreeSample> v;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            v.push_back(make_sample(0.2 + 0.6 * (i + 0.5) / n, 0.2 + 0.6 * (j + 0.5) / n, z));
    return v;
}

} // namespace

TEST(PoissonTree, InitializerDropsInvalidSamplesAndMergesPerLeaf)
{
    auto list = plane_samples(4, 0.5);
    list.push_back(make_sample(0.3, 0.3, 0.5)); // same leaf as another
    list.push_back(make_sample(1.5, 0.5, 0.5)); // outside the cube
    list.push_back(make_sample(std::numeric_limits<double>::quiet_NaN(), 0.5, 0.5)); // not finite
    TreeSample negative = make_sample(0.5, 0.5, 0.7);
    negative.data.normal = Point<double>(0, 0, 0); // the weight function rejects it
    list.push_back(negative);
    ListStream stream(list);
    FEMTree<double> tree(4096);
    std::vector<NodeAndPointSample<double>> samples;
    std::vector<Plain> data;
    const auto read = FEMTreeInitializer<double>::Initialize(tree, stream, 3, samples, data, true,
        tree.nodeAllocator(), tree.nodeInitializer(),
        [](const Point<double>&, Plain& d) { return d.normal.squared_norm() > 0 ? 2.0 : -1.0; });
    EXPECT_EQ(read, list.size());
    // The 16 plane samples lie in distinct depth-3 leaves; the duplicate joins one of them.
    std::set<const FEMTreeNode*> leaves;
    double weight = 0;
    for (const auto& s : samples) {
        leaves.insert(s.node);
        weight += s.sample.weight;
        EXPECT_EQ(s.node->depth, 3);
        const Point<double> p = s.sample.data / s.sample.weight;
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(p[k] * 8, s.node->offset[k]);
            EXPECT_LE(p[k] * 8, s.node->offset[k] + 1);
        }
    }
    EXPECT_EQ(leaves.size(), samples.size()); // merged: one sample per leaf
    EXPECT_DOUBLE_EQ(weight, 2.0 * 17); // the 16 plane samples and the duplicate, weight 2 each
}

TEST(PoissonTree, InitializerSumsEachLeafInInputOrderOnAnyThreadCount)
{
    // More points than the initializer reads at once, with each leaf's points spread over the whole
    // input, some dropped, and weights that differ: each leaf's sums must add the points in input
    // order and the samples come in the order of their leaves' first points, as one pass would give.
    std::vector<TreeSample> list;
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    };
    for (int i = 0; i < 600000; ++i) {
        TreeSample s = make_sample(next(), next(), 0.25 + 0.1 * next());
        s.data.normal = Point<double>(next() - 0.5, next() - 0.5, next());
        if (i % 97 == 0)
            s.position[1] = 1.25; // outside the cube
        if (i % 89 == 0)
            s.data.normal = Point<double>(0, 0, 0); // refused by the weight function
        list.push_back(s);
    }
    auto weight = [](const Point<double>&, Plain& d) {
        const double l = std::sqrt(d.normal.squared_norm());
        return l > 0 ? 0.5 + l : -1.0;
    };
    constexpr int depth = 5;
    // One pass over the list.
    std::map<std::array<int, 3>, std::size_t> first;
    std::vector<std::array<int, 3>> cells;
    std::vector<ProjectivePoint<double>> sums;
    std::vector<Plain> data;
    for (TreeSample s : list) {
        if (!(s.position[0] >= 0 && s.position[0] <= 1 && s.position[1] >= 0 && s.position[1] <= 1))
            continue;
        const double w = weight(s.position, s.data);
        if (w < 0)
            continue;
        std::array<int, 3> cell;
        for (int k = 0; k < 3; ++k)
            cell[k] = std::min(static_cast<int>(std::floor(s.position[k] * (1 << depth))), (1 << depth) - 1);
        Plain weighted = s.data;
        weighted *= w;
        const auto [it, added] = first.emplace(cell, sums.size());
        if (added) {
            cells.push_back(cell);
            sums.push_back({ s.position * w, w });
            data.push_back(weighted);
        } else {
            sums[it->second].data += s.position * w;
            sums[it->second].weight += w;
            data[it->second] += weighted;
        }
    }
    ASSERT_EQ(sums.size(), std::size_t { 4 } << (2 * depth)); // every cell of the slab's four layers
    for (const unsigned threads : { 1u, 4u }) {
        ThreadPool::Init(ThreadPool::ParallelType::ASYNC, threads);
        ListStream stream(list);
        FEMTree<double> tree(4096);
        std::vector<NodeAndPointSample<double>> samples;
        std::vector<Plain> got;
        EXPECT_EQ(FEMTreeInitializer<double>::Initialize(tree, stream, depth, samples, got, true,
                      tree.nodeAllocator(), tree.nodeInitializer(), weight),
            list.size());
        ThreadPool::Terminate();
        ASSERT_EQ(samples.size(), sums.size()) << threads << " threads";
        ASSERT_EQ(got.size(), sums.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const auto& s = samples[i];
            bool same = s.node->depth == depth && s.sample.weight == sums[i].weight;
            for (int k = 0; k < 3; ++k)
                same = same && s.node->offset[k] == cells[i][k] && s.sample.data[k] == sums[i].data[k]
                    && got[i].normal[k] == data[i].normal[k];
            differ += same ? 0 : 1;
        }
        EXPECT_EQ(differ, 0u) << threads << " threads";
    }
}

TEST(PoissonTree, InitializerRefusesDepthsTheKeysCannotHold)
{
    // The deepest accepted depth still packs its outermost ring indices; one deeper would not.
    for (const int index : { -2, (1 << max_key_depth) + 2 }) {
        int d, x, y, z;
        unpack_key(pack_key(max_key_depth, index, index, 0), d, x, y, z);
        EXPECT_EQ(d, max_key_depth);
        EXPECT_EQ(x, index);
        EXPECT_EQ(y, index);
    }
    int d, x, y, z;
    unpack_key(pack_key(max_key_depth + 1, (1 << (max_key_depth + 1)) + 2, 0, 0), d, x, y, z);
    EXPECT_NE(x, (1 << (max_key_depth + 1)) + 2);

    for (const int depth : { max_key_depth + 1, 30, -1 }) {
        ListStream stream(plane_samples(2, 0.5));
        FEMTree<double> tree(4096);
        std::vector<NodeAndPointSample<double>> samples;
        std::vector<Plain> data;
        EXPECT_THROW(FEMTreeInitializer<double>::Initialize(tree, stream, depth, samples, data, true,
                         tree.nodeAllocator(), tree.nodeInitializer(),
                         [](const Point<double>&, Plain&) { return 1.0; }),
            std::invalid_argument)
            << depth;
        EXPECT_TRUE(samples.empty());
        EXPECT_EQ(tree.nodeCount(), 1u);
    }
    ListStream stream(plane_samples(2, 0.5));
    FEMTree<double> tree(4096);
    std::vector<NodeAndPointSample<double>> samples;
    std::vector<Plain> data;
    EXPECT_EQ(FEMTreeInitializer<double>::Initialize(tree, stream, max_key_depth, samples, data, true,
                  tree.nodeAllocator(), tree.nodeInitializer(), [](const Point<double>&, Plain&) { return 1.0; }),
        4u);
    EXPECT_EQ(samples.front().node->depth, max_key_depth);
}

TEST(PoissonTree, FinalisedTreeInvariants)
{
    ListStream stream(plane_samples(40, 0.43));
    FEMTree<double> tree(4096);
    std::vector<NodeAndPointSample<double>> samples;
    std::vector<Plain> data;
    FEMTreeInitializer<double>::Initialize(tree, stream, 6, samples, data, true, tree.nodeAllocator(),
        tree.nodeInitializer(), [](const Point<double>&, Plain&) { return 1.0; });
    tree.resetNodeIndices();
    // Data only on the nodes of depth 5 that hold samples.
    std::set<std::uint64_t> data_nodes;
    for (const auto& s : samples) {
        const FEMTreeNode* n = s.node->parent;
        data_nodes.insert(pack_key(n->depth, n->offset[0], n->offset[1], n->offset[2]));
    }
    auto has_data = [&](const FEMTreeNode* n) {
        return data_nodes.count(pack_key(n->depth, n->offset[0], n->offset[1], n->offset[2])) > 0;
    };
    tree.finalizeForMultigrid(
        1, 3, has_data, static_cast<InterpolationInfo<double>*>(nullptr), std::make_tuple());
    EXPECT_EQ(tree.maxDepth(), 5); // depth-6 leaves carry no data and are pruned
    for (int d = 0; d <= 3; ++d)
        EXPECT_EQ(tree.nodeCount(d), std::size_t { 1 } << (3 * d));
    std::set<std::int32_t> indices;
    std::map<std::uint64_t, const FEMTreeNode*> live;
    std::vector<const FEMTreeNode*> stack { &tree.spaceRoot() };
    while (!stack.empty()) {
        const FEMTreeNode* n = stack.back();
        stack.pop_back();
        EXPECT_FALSE(n->ghost);
        indices.insert(n->nodeIndex);
        live[pack_key(n->depth, n->offset[0], n->offset[1], n->offset[2])] = n;
        if (!n->has_children())
            continue;
        for (int c = 0; c < 8; ++c) {
            const FEMTreeNode& ch = n->children[c];
            EXPECT_FALSE(ch.ghost); // all eight children or none
            EXPECT_EQ(ch.parent, n);
            EXPECT_EQ(ch.depth, n->depth + 1);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(ch.offset[k], 2 * n->offset[k] + ((c >> k) & 1));
            stack.push_back(&ch);
        }
    }
    EXPECT_EQ(indices.size(), tree.nodeCount());
    EXPECT_EQ(*indices.begin(), 0);
    EXPECT_EQ(*indices.rbegin(), static_cast<std::int32_t>(tree.nodeCount()) - 1);
    // Every node with data has its 26 neighbours.
    for (std::uint64_t key : data_nodes) {
        int d, x, y, z;
        unpack_key(key, d, x, y, z);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz)
                    EXPECT_TRUE(live.count(pack_key(d, x + dx, y + dy, z + dz)))
                        << d << " " << x + dx << " " << y + dy << " " << z + dz;
    }
    // Point location finds the deepest live node.
    const FEMTreeNode* leaf = tree.leaf(Point<double>(0.5, 0.5, 0.43));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->depth, 5);
    EXPECT_FALSE(leaf->has_children());
    EXPECT_EQ(tree.leaf(Point<double>(0.5, 0.5, 1.2)), nullptr);
}

TEST(PoissonTree, DensityIntegratesToTheWeightAndMeasuresWeightPerNode)
{
    const int n = 64;
    ListStream stream(plane_samples(n, 0.5));
    FEMTree<double> tree(4096);
    std::vector<NodeAndPointSample<double>> samples;
    std::vector<Plain> data;
    FEMTreeInitializer<double>::Initialize(tree, stream, 8, samples, data, true, tree.nodeAllocator(),
        tree.nodeInitializer(), [](const Point<double>&, Plain&) { return 1.5; });
    auto density = tree.setDensityEstimator<2>(samples, 4, 1.0);
    double total = 0;
    for (std::size_t i = 0; i < density->size(); ++i)
        total += (*density)[i];
    EXPECT_NEAR(total, 1.5 * n * n, 1e-9);
    // On the plane, a depth-4 node holds (64 * 0.6 / 16)^2 samples of weight 1.5 at a density of 11/20 of it.
    const double per_node = 1.5 * std::pow(n / 0.6 / 16, 2);
    const double rho = tree.density(*density, Point<double>(0.5, 0.5, 0.5));
    EXPECT_NEAR(rho / per_node, 0.5, 0.1);
    EXPECT_NEAR(tree.density(*density, Point<double>(0.5, 0.5, 0.9)), 0.0, 1e-12);
}

TEST(PoissonThreadPool, CountedInitAndThreadSlots)
{
    ThreadPool::Init(ThreadPool::ParallelType::ASYNC, 4);
    ThreadPool::Init(ThreadPool::ParallelType::ASYNC, 2); // a second user shares the first pool
    EXPECT_EQ(ThreadPool::NumThreads(), 4u);
    ThreadPool::Terminate();
    EXPECT_EQ(ThreadPool::NumThreads(), 4u); // still in use by the first
    std::vector<int> hits(10000, 0);
    std::vector<std::size_t> per_thread(ThreadPool::NumThreads(), 0);
    ThreadPool::Parallel_for(0, hits.size(), [&](unsigned t, std::size_t i) {
        ASSERT_LT(t, per_thread.size());
        ++hits[i];
        ++per_thread[t];
    });
    for (int h : hits)
        EXPECT_EQ(h, 1);
    std::size_t sum = 0;
    for (auto c : per_thread)
        sum += c;
    EXPECT_EQ(sum, hits.size());
    ThreadPool::Terminate();
    EXPECT_EQ(ThreadPool::NumThreads(), 1u);
}
