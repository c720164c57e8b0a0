/*
 * Builds the octree, turns points into samples on its leaves, and spreads their weights and
 * normals over B-spline coefficients held in sparse fields. Nodes are created on the way down from
 * the root; finalize then completes the coarse levels, adds neighbours of data nodes, hides
 * unneeded children as ghosts and renumbers what is left. Impl keeps lists per depth and numbers
 * the degree-1 functions on first request. Inserting or gathering new leaves clears the finalized
 * flag, after which counts walk the tree until it is indexed again.
 */
#include <algorithm>
#include <cmath>
#include <deque>

#include "bspline.hpp"
#include "parallel.hpp"
#include "tree_impl.hpp"

namespace poisson {

// A block size of zero becomes one.
NodeAllocator::NodeAllocator(std::size_t block_size)
    : block_size_(block_size ? block_size : 1)
{ }
NodeAllocator::~NodeAllocator() = default;

// The count nodes lie side by side, which make_children relies on, since a node reaches its eight
// children as one array. Growing blocks_ moves only the owning pointers, so node addresses stay
// valid until the allocator is destroyed.
FEMTreeNode* NodeAllocator::allocate(std::size_t count)
{
    if (count > block_size_) {
        blocks_.push_back(std::make_unique<FEMTreeNode[]>(count));
        allocated_ += count;
        return blocks_.back().get();
    }
    if (blocks_.empty() || used_in_block_ + count > block_size_) {
        blocks_.push_back(std::make_unique<FEMTreeNode[]>(block_size_));
        used_in_block_ = 0;
    }
    FEMTreeNode* nodes = blocks_.back().get() + used_in_block_;
    used_in_block_ += count;
    allocated_ += count;
    return nodes;
}

namespace {

// Gives a node its eight children, or brings back the ones it had before they were pruned.
// Bringing back clears the ghost flag on this one level only: deeper descendants stay ghosts until
// a descent passes through their parent.
void make_children(FEMTreeNode* node, NodeAllocator* allocator, NodeInitializer initializer)
{
    if (node->children != nullptr) {
        for (int c = 0; c < 8; ++c)
            node->children[c].ghost = false;
        return;
    }
    FEMTreeNode* children = allocator->allocate(8);
    for (int c = 0; c < 8; ++c) {
        FEMTreeNode& ch = children[c];
        ch.parent = node;
        ch.depth = node->depth + 1;
        for (int k = 0; k < 3; ++k)
            ch.offset[k] = 2 * node->offset[k] + ((c >> k) & 1);
        // Runs after parent, depth and offset are set, so the initializer can read them.
        initializer(ch);
    }
    node->children = children;
}

// Node of a depth at grid index (x, y, z), creating the nodes on the way.
FEMTreeNode* descend(FEMTreeNode* root, int d, int x, int y, int z, NodeAllocator* allocator,
    NodeInitializer initializer)
{
    FEMTreeNode* node = root;
    for (int l = 0; l < d; ++l) {
        if (!node->has_children())
            make_children(node, allocator, initializer);
        // The highest remaining bit of each coordinate picks the child. For d = 3 and x = 5
        // (binary 101) the x bits are 1, 0, 1, and the offsets made by make_children grow 1, 2, 5.
        const int shift = d - l - 1;
        const int c = ((x >> shift) & 1) | (((y >> shift) & 1) << 1) | (((z >> shift) & 1) << 2);
        node = &node->children[c];
    }
    return node;
}

// Visits live nodes parent first and children in order 0 to 7, hence the reversed push. f runs
// before the children are looked at, and ghost subtrees are not entered.
template<class F> void for_each_live(FEMTreeNode* root, F&& f)
{
    std::vector<FEMTreeNode*> stack { root };
    while (!stack.empty()) {
        FEMTreeNode* n = stack.back();
        stack.pop_back();
        f(n);
        if (n->has_children())
            for (int c = 7; c >= 0; --c)
                stack.push_back(&n->children[c]);
    }
}

// Marks the whole subtree below the node but not the node itself, which thereby becomes a leaf.
// Nothing is freed, so pointers to the hidden nodes remain valid.
void ghost_below(FEMTreeNode* node)
{
    if (node->children == nullptr)
        return;
    for (int c = 0; c < 8; ++c) {
        node->children[c].ghost = true;
        ghost_below(&node->children[c]);
    }
}

// Adds the 3 x 3 x 3 splats of many samples at one depth into a sparse field, in parallel. Each
// sample has a source column (its cell's x index) and writes only into the columns next to it, so
// columns three apart run at the same time, each target column into its own map; the maps are then
// appended column by column. The order of every sum follows the sample order, whatever the number
// of threads.
template<class Value, class ColumnOf, class Splat>
void splat_by_columns(int depth, std::size_t count, const ColumnOf& column_of, const Splat& splat,
    SparseNodeDataBase<Value>& out)
{
    const int columns = (1 << depth) + 2; // x from -1 to 2^depth
    std::vector<std::uint32_t> begin(columns + 1, 0), order;
    std::vector<int> column(count);
    detail::parallel_for(0, count, [&](unsigned, std::size_t i) { column[i] = column_of(i); });
    // Counting sort by source column. Column x uses slot x + 1, and its count goes one place
    // further, to x + 2, so that after the running sum slot c covers begin[c] to begin[c + 1].
    // Samples with a negative column are left out.
    for (std::size_t i = 0; i < count; ++i)
        if (column[i] >= 0)
            ++begin[column[i] + 2];
    for (int c = 0; c < columns; ++c)
        begin[c + 1] += begin[c];
    order.resize(begin[columns]);
    {
        std::vector<std::uint32_t> next(begin.begin(), begin.end() - 1);
        // Filling in sample order keeps the sort stable, which fixes the order of the sums within
        // a column.
        for (std::size_t i = 0; i < count; ++i)
            if (column[i] >= 0)
                order[next[column[i] + 1]++] = static_cast<std::uint32_t>(i);
    }
    std::vector<SparseNodeDataBase<Value>> target(columns);
    auto add = [&](std::uint64_t key, const Value& v) {
        int d, x, y, z;
        unpack_key(key, d, x, y, z);
        target[std::clamp(x + 1, 0, columns - 1)].insert(key) += v;
    };
    // Slot c writes targets c - 1 to c + 1: slot 1 touches 0 to 2 and slot 4 touches 3 to 5, so
    // slots of one phase share no map and need no locks. A phase has to finish before the next one
    // starts.
    for (int phase = 0; phase < 3; ++phase)
        detail::parallel_for(
            0, static_cast<std::size_t>(columns),
            [&](unsigned, std::size_t c) {
                if (c % 3 != static_cast<std::size_t>(phase))
                    return;
                for (std::uint32_t k = begin[c]; k < begin[c + 1]; ++k)
                    splat(order[k], add);
            },
            1);
    std::size_t added = 0;
    for (const auto& col : target)
        added += col.size();
    out.reserve(out.size() + added); // one rehash instead of one per doubling
    for (auto& col : target) {
        // Different column maps hold different x, so they never share a key; the addition is for
        // entries that out already had.
        for (std::size_t i = 0; i < col.size(); ++i)
            out.insert(col.key(i)) += col[i];
        detail::release_storage(col);
    }
}

} // namespace

template<class Real>
FEMTree<Real>::FEMTree(std::size_t block_size)
    : allocator_(std::make_unique<NodeAllocator>(block_size))
    , impl_(std::make_unique<Impl>())
{
    root_ = allocator_->allocate(1);
    nodeInitializer()(*root_);
}

template<class Real> FEMTree<Real>::~FEMTree() = default;

template<class Real>
FEMTreeNode* FEMTree<Real>::insert(
    const Point<Real>& p, int depth, NodeAllocator* allocator, NodeInitializer initializer)
{
    FEMTreeNode* node = root_;
    for (int d = 0; d < depth; ++d) {
        if (!node->has_children())
            make_children(node, allocator, initializer);
        // The cell index at the child's depth has the child's side as its low bit. For p = 0.7,
        // depth 1 gives floor(1.4) = 1 and depth 2 gives floor(2.8) = 2, so the bits are 1, then
        // 0.
        const int res = 1 << (d + 1);
        int c = 0;
        for (int k = 0; k < 3; ++k) {
            int v = static_cast<int>(std::floor(static_cast<double>(p[k]) * res));
            // A coordinate of exactly 1 would fall one past the end; it goes to the last cell
            // instead, and points outside the unit cube go to the nearest border cell.
            v = std::clamp(v, 0, res - 1);
            c |= (v & 1) << k;
        }
        node = &node->children[c];
    }
    // The lists per depth may now miss nodes, so counts and depths must come from the tree itself.
    impl_->finalized = false;
    return node;
}

template<class Real>
void FEMTree<Real>::gatherSamples(const std::uint64_t* keys, std::size_t count, bool merge, KeyMap& sample_of_leaf,
    std::vector<NodeAndPointSample<Real>>& samples, NodeAllocator* allocator, NodeInitializer initializer,
    SampleRuns& runs)
{
    struct Entry
    {
        std::uint64_t key;
        std::uint32_t index;
    };
    std::vector<Entry> kept;
    kept.reserve(count);
    // An empty key marks a point that takes no part. The index of each kept point is stored
    // because sorting would otherwise lose it.
    for (std::size_t i = 0; i < count; ++i)
        if (keys[i] != KeyMap::empty)
            kept.push_back({ keys[i], static_cast<std::uint32_t>(i) });
    // Ties are broken by index, so the points of one leaf form a run in input order and the result
    // is the same for any thread count.
    if (merge)
        detail::parallel_sort(kept.begin(), kept.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); });
    // Run g covers order[begin[g]] up to order[begin[g + 1]], closed by one extra entry at the
    // end. With merging, keys 7, 3, 7 give order 1, 0, 2 and begin 0, 1, 3. Without it, each kept
    // point is its own run.
    runs.order.resize(kept.size());
    runs.begin.clear();
    for (std::size_t j = 0; j < kept.size(); ++j) {
        runs.order[j] = kept[j].index;
        if (j == 0 || !merge || kept[j].key != kept[j - 1].key)
            runs.begin.push_back(static_cast<std::uint32_t>(j));
    }
    runs.begin.push_back(static_cast<std::uint32_t>(kept.size()));
    const std::size_t groups = runs.begin.size() - 1;
    runs.sample.assign(groups, KeyMap::npos);
    // The map is only read here, so the lookups can run in parallel; new keys are inserted later
    // in the serial loop. Without merging the map is neither read nor changed, and each run gets a
    // new sample.
    if (merge)
        detail::parallel_for(0, groups,
            [&](unsigned, std::size_t g) { runs.sample[g] = sample_of_leaf.find(kept[runs.begin[g]].key); });
    // New groups in the order of their first points (the first entry of each group).
    std::vector<std::uint32_t> fresh;
    for (std::size_t g = 0; g < groups; ++g)
        if (runs.sample[g] == KeyMap::npos)
            fresh.push_back(static_cast<std::uint32_t>(g));
    if (merge)
        detail::parallel_sort(fresh.begin(), fresh.end(),
            [&](std::uint32_t a, std::uint32_t b) { return runs.order[runs.begin[a]] < runs.order[runs.begin[b]]; });
    // The leaves are made in key order, where neighbours share their paths (the tree does not depend
    // on the order), and the samples appended in the order of their first points.
    std::vector<const FEMTreeNode*> leaf(groups, nullptr);
    for (std::size_t g = 0; g < groups; ++g)
        if (runs.sample[g] == KeyMap::npos) {
            int d, x, y, z;
            unpack_key(kept[runs.begin[g]].key, d, x, y, z);
            leaf[g] = descend(root_, d, x, y, z, allocator, initializer);
        }
    // Samples from this index on were added by this call; smaller indices in runs.sample refer to
    // earlier ones.
    runs.first_new = samples.size();
    for (const std::uint32_t g : fresh) {
        const auto index = static_cast<std::uint32_t>(samples.size());
        if (merge)
            sample_of_leaf.insert(kept[runs.begin[g]].key, index);
        runs.sample[g] = index;
        NodeAndPointSample<Real> nps;
        nps.node = leaf[g];
        samples.push_back(nps);
    }
    if (!fresh.empty())
        impl_->finalized = false;
}

template<class Real> const FEMTreeNode* FEMTree<Real>::leaf(const Point<Real>& p) const
{
    // Written as a negated test so that NaN, which fails both comparisons, is rejected too. Unlike
    // insert, this does not pull outside points in; a coordinate of exactly 1 is accepted and
    // clamped to the last cell.
    for (int k = 0; k < 3; ++k)
        if (!(p[k] >= 0 && p[k] <= 1))
            return nullptr;
    const FEMTreeNode* node = root_;
    while (node->has_children()) {
        const int res = 1 << (node->depth + 1);
        int c = 0;
        for (int k = 0; k < 3; ++k) {
            int v = std::clamp(static_cast<int>(std::floor(static_cast<double>(p[k]) * res)), 0, res - 1);
            c |= (v & 1) << k;
        }
        node = &node->children[c];
    }
    return node;
}

// Gives the live nodes consecutive indices from 0, with the root first, and sets node_count_ to
// their number. Arrays indexed by the old numbers are invalid afterwards.
template<class Real> void FEMTree<Real>::resetNodeIndices()
{
    // Breadth first, so that indices grow with depth.
    std::int32_t next = 0;
    std::deque<FEMTreeNode*> queue { root_ };
    while (!queue.empty()) {
        FEMTreeNode* n = queue.front();
        queue.pop_front();
        n->nodeIndex = next++;
        if (n->has_children())
            for (int c = 0; c < 8; ++c)
                queue.push_back(&n->children[c]);
    }
    node_count_ = next;
}

// Takes the stored lists when they are current and otherwise walks the live nodes, so a call
// during construction costs time proportional to the tree.
template<class Real> std::size_t FEMTree<Real>::nodeCount() const
{
    std::size_t n = 0;
    if (impl_->finalized) {
        for (const auto& level : impl_->nodes_at_depth)
            n += level.size();
        return n;
    }
    for_each_live(root_, [&](FEMTreeNode*) { ++n; });
    return n;
}

template<class Real> std::size_t FEMTree<Real>::nodeCount(int depth) const
{
    // A depth outside the indexed range gives zero rather than an error.
    if (impl_->finalized)
        return depth >= 0 && depth < impl_->depths() ? impl_->nodes_at_depth[depth].size() : 0;
    std::size_t n = 0;
    for_each_live(root_, [&](FEMTreeNode* node) { n += node->depth == depth ? 1 : 0; });
    return n;
}

template<class Real> int FEMTree<Real>::maxDepth() const
{
    if (impl_->finalized)
        return impl_->depths() - 1;
    int d = 0;
    for_each_live(root_, [&](FEMTreeNode* node) { d = std::max(d, static_cast<int>(node->depth)); });
    return d;
}

template<class Real>
void FEMTree<Real>::splatDensity(
    const std::vector<NodeAndPointSample<Real>>& samples, SparseNodeDataBase<Real>& density) const
{
    // The cast is unchecked: the caller must pass the base part of a DensityEstimator<Real, 2>,
    // whose kernelDepth selects the one depth written here.
    const auto* estimator = static_cast<DensityEstimator<Real, 2>*>(&density);
    const int k = std::max(0, estimator->kernelDepth);
    const double res = static_cast<double>(1 << k);
    auto cell_of = [&](const NodeAndPointSample<Real>& s, int axis) {
        // Sample data is a weighted sum, so dividing by the weight gives the mean position.
        const double x = static_cast<double>(s.sample.data[axis]) / s.sample.weight;
        return std::clamp(static_cast<int>(std::floor(x * res)), 0, (1 << k) - 1);
    };
    // Samples without positive weight get column -1 and are skipped, which also keeps the division
    // by weight from meeting zero.
    splat_by_columns<Real>(
        k, samples.size(),
        [&](std::size_t i) { return samples[i].sample.weight > 0 ? cell_of(samples[i], 0) : -1; },
        [&](std::size_t i, const auto& add) {
            const auto& s = samples[i];
            const double w = s.sample.weight;
            int cell[3];
            double value[3][3];
            for (int a = 0; a < 3; ++a) {
                const double x = static_cast<double>(s.sample.data[a]) / w;
                cell[a] = cell_of(s, a);
                // A degree-2 B-spline spans three cells, so only the functions of the cell and its
                // two neighbours reach x. At the border these include -1 and 2^k, which are stored
                // as well; density() looks them up in the same way.
                for (int m = 0; m < 3; ++m)
                    value[a][m] = detail::BSpline1D::evaluate_free(2, k, cell[a] - 1 + m, 0, x);
            }
            for (int i0 = 0; i0 < 3; ++i0)
                for (int j = 0; j < 3; ++j)
                    for (int l = 0; l < 3; ++l) {
                        const double v = w * value[0][i0] * value[1][j] * value[2][l];
                        // Zero products are skipped so that they create no entries.
                        if (v != 0)
                            add(pack_key(k, cell[0] - 1 + i0, cell[1] - 1 + j, cell[2] - 1 + l), static_cast<Real>(v));
                    }
        },
        density);
}

// Evaluates what splatDensity stored, using the same depth, cells and kernel; a change to one must
// be made in the other. A missing entry counts as zero, so a point far from the samples gets zero.
template<class Real>
Real FEMTree<Real>::density(const DensityEstimator<Real, 2>& estimator, const Point<Real>& p) const
{
    const int k = std::max(0, estimator.kernelDepth);
    const double res = static_cast<double>(1 << k);
    int cell[3];
    double value[3][3];
    for (int a = 0; a < 3; ++a) {
        const double x = static_cast<double>(p[a]);
        cell[a] = std::clamp(static_cast<int>(std::floor(x * res)), 0, (1 << k) - 1);
        for (int m = 0; m < 3; ++m)
            value[a][m] = detail::BSpline1D::evaluate_free(2, k, cell[a] - 1 + m, 0, x);
    }
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int l = 0; l < 3; ++l)
                if (const Real* d
                    = estimator.at(pack_key(k, cell[0] - 1 + i, cell[1] - 1 + j, cell[2] - 1 + l)))
                    sum += *d * value[0][i] * value[1][j] * value[2][l];
    return static_cast<Real>(sum);
}

template<class Real>
Real FEMTree<Real>::splatNormals(unsigned boundary, const std::vector<NodeAndPointSample<Real>>& samples,
    const std::vector<Point<Real>>& normals, const std::vector<Real>* biases,
    const std::vector<unsigned char>& used, const DensityEstimator<Real, 2>* density, int min_depth,
    int max_depth, Real cut_off, SparseNodeDataBase<Point<Real>>& field) const
{
    // max_depth must not be negative, since the clamp needs ordered bounds.
    min_depth = std::clamp(min_depth, 0, max_depth);
    double weight_sum = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (used[i])
            weight_sum += samples[i].sample.weight;
    // Area each unit of weight stands for: from the density (11/20 is the mean over a cell of the
    // sum of squared degree-2 B-splines, which relates the splatted weight to the weight per area),
    // or, without a density, an equal share of a unit area.
    const int k = density ? std::max(0, density->kernelDepth) : 0;
    const double kernel_area = std::pow(0.25, k) * 11.0 / 20.0;
    // Depth (with the share of the next one) and area of each sample, in parallel.
    struct Placement
    {
        // Stays at -1 with fraction 0 for samples that are not used, which share_at depends on.
        int depth = -1; // -1: not used
        double fraction = 0, area = 0;
    };
    std::vector<Placement> placement(samples.size());
    detail::parallel_for(0, samples.size(), [&](unsigned, std::size_t s) {
        if (!used[s])
            return;
        const double w = samples[s].sample.weight;
        const Point<Real> p = samples[s].sample.data / static_cast<Real>(w);
        double depth = max_depth;
        // The share without a density: a sample of weight 2 in a total of 8 stands for an area of
        // 0.25.
        double area = w / weight_sum;
        if (density != nullptr) {
            // The floor keeps the logarithm and the division finite where the density is zero.
            const double rho = std::max<double>(this->density(*density, p), 1e-12);
            // One level deeper splits a surface into about four times as many cells, hence base 4.
            // With k = 5, samplesPerNode = 1.5 and rho = 3, the depth is 5 + log4(2) = 5.5: half
            // of the sample goes to depth 5 and half to depth 6.
            depth = k + std::log(rho / std::max<double>(density->samplesPerNode, 1e-12)) / std::log(4.0);
            area = w * kernel_area / rho;
        }
        // A bias shifts the depth in levels; infinite or NaN ones are ignored. The clamp comes
        // after it, so a bias cannot leave the allowed depths.
        if (biases != nullptr && std::isfinite(static_cast<double>((*biases)[s])))
            depth += (*biases)[s];
        depth = std::clamp(depth, static_cast<double>(min_depth), static_cast<double>(max_depth));
        const int d0 = static_cast<int>(std::floor(depth));
        // At max_depth the fraction is 0, so no share is assigned to a depth that the loop below
        // does not reach.
        placement[s] = { d0, d0 >= max_depth ? 0.0 : depth - d0, area };
    });
    auto position = [&](std::size_t s) { return samples[s].sample.data / static_cast<Real>(samples[s].sample.weight); };
    auto cell_at = [](const Point<Real>& p, int d, int axis) {
        return std::clamp(static_cast<int>(std::floor(p[axis] * static_cast<double>(1 << d))), 0, (1 << d) - 1);
    };
    SparseNodeDataBase<Point<Real>> splat;
    for (int d = min_depth; d <= max_depth; ++d) {
        // Share of sample s at depth d: 1 - f at its own depth, f at the next.
        auto share_at = [&](std::size_t s) {
            const Placement& pl = placement[s];
            if (pl.depth == d)
                return 1 - pl.fraction;
            // An unused sample, at depth -1, matches this test when d is 0; its fraction of 0
            // still gives it no share. The column is then -1, so its position is not computed.
            if (pl.depth + 1 == d)
                return pl.fraction;
            return 0.0;
        };
        int begin, end;
        detail::BSpline1D::index_range(2, boundary, d, begin, end);
        const double res = static_cast<double>(1 << d);
        splat_by_columns<Point<Real>>(
            d, samples.size(),
            [&](std::size_t s) { return share_at(s) > 0 ? cell_at(position(s), d, 0) : -1; },
            [&](std::size_t s, const auto& add) {
                const Point<Real> p = position(s);
                int cell[3];
                double value[3][3];
                for (int a = 0; a < 3; ++a) {
                    cell[a] = cell_at(p, d, a);
                    for (int m = 0; m < 3; ++m) {
                        const int n = cell[a] - 1 + m;
                        // Functions outside the range of this boundary type do not exist; their
                        // zero value makes the product zero, and no entry is added.
                        value[a][m] = (n < begin || n >= end)
                            ? 0.0
                            : detail::BSpline1D::evaluate(2, boundary, d, n, 0, p[a]);
                    }
                }
                // res cubed is one over the volume of a cell, so area becomes area per cell
                // volume. At depth 3 the factor is 512. It makes up for the smaller support of the
                // finer functions.
                const double scale = share_at(s) * placement[s].area * res * res * res;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        for (int l = 0; l < 3; ++l) {
                            const double v = scale * value[0][i] * value[1][j] * value[2][l];
                            if (v == 0)
                                continue;
                            add(pack_key(d, cell[0] - 1 + i, cell[1] - 1 + j, cell[2] - 1 + l),
                                normals[s] * static_cast<Real>(v));
                        }
            },
            splat);
    }
    const double cut2 = static_cast<double>(cut_off) * cut_off;
    field.reserve(field.size() + splat.size());
    // The comparison is strict, so a cut-off of zero still drops zero vectors. The test sees the
    // finished sums, not single contributions, and a kept value replaces one already in field
    // under the same key.
    for (std::size_t i = 0; i < splat.size(); ++i)
        if (splat[i].squared_norm() > cut2)
            field.insert(splat.key(i)) = splat[i];
    return static_cast<Real>(weight_sum);
}

template<class Real>
void FEMTree<Real>::finalize(
    int base_depth, int full_depth, const std::function<bool(const FEMTreeNode*)>& has_data)
{
    NodeAllocator* allocator = allocator_.get();
    const NodeInitializer init = nodeInitializer();
    // Complete the coarse levels.
    {
        // With full_depth = 2 the root, its 8 children and the 64 nodes below them are live
        // afterwards. Children that an earlier call turned into ghosts are brought back here as
        // well.
        std::vector<FEMTreeNode*> level { root_ };
        for (int d = 0; d < full_depth; ++d) {
            std::vector<FEMTreeNode*> next;
            for (FEMTreeNode* n : level) {
                make_children(n, allocator, init);
                for (int c = 0; c < 8; ++c)
                    next.push_back(&n->children[c]);
            }
            level.swap(next);
        }
    }
    // Nodes to keep: those with data, their neighbours at their depth, all their ancestors and the
    // complete levels. Neighbours are created where missing, with their own ancestors.
    std::vector<FEMTreeNode*> data_nodes;
    // Collected before neighbours are created, so that has_data is asked only about nodes that
    // were live by then, not about the added ones.
    for_each_live(root_, [&](FEMTreeNode* n) {
        if (has_data(n))
            data_nodes.push_back(n);
    });
    std::vector<char> keep;
    auto mark = [&](FEMTreeNode* n) {
        // Climbs to the root and stops at the first marked node, whose ancestors were marked along
        // with it. An index past the end makes the table grow by half its size beyond what is
        // needed.
        for (; n != nullptr; n = n->parent) {
            if (static_cast<std::size_t>(n->nodeIndex) >= keep.size())
                keep.resize(n->nodeIndex + 1 + keep.size() / 2, 0);
            if (keep[n->nodeIndex])
                break;
            keep[n->nodeIndex] = 1;
        }
    };
    keep.assign(static_cast<std::size_t>(node_count_) + 1, 0);
    // The neighbourhoods of each depth's data nodes, merged in a bit grid first, so that each node
    // to keep is looked up once.
    std::vector<std::vector<FEMTreeNode*>> data_by_depth;
    for (FEMTreeNode* n : data_nodes) {
        if (static_cast<int>(data_by_depth.size()) <= n->depth)
            data_by_depth.resize(n->depth + 1);
        data_by_depth[n->depth].push_back(n);
    }
    for (std::size_t d = 0; d < data_by_depth.size(); ++d) {
        if (data_by_depth[d].empty())
            continue;
        detail::GridIndex around;
        // Offsets from -1 to 1 on each axis cover the node and its 26 neighbours, cut off at the
        // grid border. Two adjacent data nodes share many of them, and each key is visited once.
        around.build(static_cast<int>(d), data_by_depth[d].size(), detail::NodeCells { data_by_depth[d] }, -1, 1,
            0, 1 << d);
        for (std::uint64_t key : around.keys) {
            int depth, x, y, z;
            unpack_key(key, depth, x, y, z);
            mark(descend(root_, depth, x, y, z, allocator, init));
        }
    }
    // Prune: children go when none of them is kept and their parent is not above the complete depth.
    std::vector<FEMTreeNode*> stack { root_ };
    while (!stack.empty()) {
        FEMTreeNode* n = stack.back();
        stack.pop_back();
        if (!n->has_children())
            continue;
        // The eight children stay or go together, so one kept child saves its siblings. With
        // full_depth = 2 and base_depth = 4, nodes at depths 2 and 3 keep children they already
        // have, but none are created for them.
        bool any = n->depth < full_depth || n->depth < base_depth;
        for (int c = 0; c < 8 && !any; ++c) {
            const auto idx = static_cast<std::size_t>(n->children[c].nodeIndex);
            any = idx < keep.size() && keep[idx];
        }
        if (!any) {
            // No marked node is lost below: its ancestors would be marked too, including one of
            // these children.
            ghost_below(n);
            continue;
        }
        for (int c = 0; c < 8; ++c)
            stack.push_back(&n->children[c]);
    }
    // Must follow the pruning, which reads keep by the old indices, and come before the lists per
    // depth are rebuilt.
    resetNodeIndices();
    impl_->index(root_);
}

// Rebuilds the lists and lookup maps per depth from the live nodes, without changing the tree.
template<class Real> void FEMTree<Real>::Impl::index(FEMTreeNode* root)
{
    nodes_at_depth.clear();
    for_each_live(root, [&](FEMTreeNode* n) {
        if (static_cast<int>(nodes_at_depth.size()) <= n->depth)
            nodes_at_depth.resize(n->depth + 1);
        nodes_at_depth[n->depth].push_back(n);
    });
    node_maps.assign(nodes_at_depth.size(), {});
    corner_maps.assign(nodes_at_depth.size(), {});
    for (std::size_t d = 0; d < nodes_at_depth.size(); ++d) {
        auto& nodes = nodes_at_depth[d];
        // Key order makes the lists independent of the order in which nodes were created.
        detail::parallel_sort(nodes.begin(), nodes.end(), [](const FEMTreeNode* a, const FEMTreeNode* b) {
            return pack_key(a->depth, a->offset[0], a->offset[1], a->offset[2])
                < pack_key(b->depth, b->offset[0], b->offset[1], b->offset[2]);
        });
        const int res = 1 << d;
        node_maps[d].build(static_cast<int>(d), nodes.size(), detail::NodeCells { nodes }, 0, 0, 0, res);
        // A cell has corners at offsets 0 and 1 on each axis, so there is one more position than
        // cells: at depth 2, 4 cells and 5 corners per axis.
        corner_maps[d].build(static_cast<int>(d), nodes.size(), detail::NodeCells { nodes }, 0, 1, 0, res + 1);
        detail::release_storage(node_maps[d].keys);
        detail::release_storage(corner_maps[d].keys); // looked up by position only
    }
    // The published pointers are cleared before the spaces they point to are destroyed. A
    // reference obtained from space() is therefore invalid after this call.
    for (auto& r : ready)
        r.store(nullptr, std::memory_order_release);
    for (auto& s : spaces)
        s.reset();
    finalized = true;
}

template<class Real>
const typename FEMTree<Real>::Impl::Space& FEMTree<Real>::Impl::space(unsigned boundary) const
{
    // Fast path without the lock. The acquire load pairs with the release store at the end, so a
    // thread that sees the pointer also sees the finished contents.
    if (const Space* built = ready[boundary % 3].load(std::memory_order_acquire))
        return *built;
    // Another thread may have built the space while this one waited, so the slot is checked again.
    // The loops below run with the lock held: a waiting thread that took on outer work could come
    // back here and block on itself.
    std::lock_guard lock(mutex);
    auto& slot = spaces[boundary % 3];
    if (slot)
        return *slot;
    auto s = std::make_unique<Space>();
    const int depths_count = depths();
    s->begin.assign(depths_count + 1, 0);
    s->keys.resize(depths_count);
    s->colour_begin.assign(depths_count, std::vector<std::size_t>(9, 0));
    s->maps.resize(depths_count);
    std::size_t total = 0;
    for (int d = 0; d < depths_count; ++d) {
        int begin, end;
        detail::BSpline1D::index_range(1, boundary, d, begin, end);
        // The corners of the live nodes, in key order, then stably by colour.
        auto& index = s->maps[d];
        const auto& nodes = nodes_at_depth[d];
        index.grid.build(d, nodes.size(), detail::NodeCells { nodes }, 0, 1, begin, end);
        const auto& sorted = index.grid.keys;
        // The colour is the parity of the three indices: (3, 4, 1) gives 1 + 0 + 4 = 5. Distinct
        // functions of one colour are at least two apart on some axis, so their degree-1 supports
        // share no cell.
        auto colour = [](std::uint64_t key) {
            int depth, x, y, z;
            unpack_key(key, depth, x, y, z);
            return (x & 1) | ((y & 1) << 1) | ((z & 1) << 2);
        };
        // Counts per block of keys and colour, then each block's first slot per colour: blocks fill
        // their slots in parallel, in the same order as one pass over the keys would.
        constexpr std::size_t block = 16384;
        // Rounded up, so the last block may be short: 20000 keys make blocks of 16384 and 3616. No
        // keys make no blocks.
        const std::size_t n = sorted.size(), blocks = (n + block - 1) / block;
        std::vector<std::array<std::size_t, 8>> first(blocks);
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::array<std::size_t, 8> count {};
                for (std::size_t r = b * block; r < std::min(n, b * block + block); ++r)
                    ++count[colour(sorted[r])];
                first[b] = count;
            },
            1);
        std::size_t next = 0;
        // Turns counts into starting slots, colour by colour and block by block within a colour.
        // If two blocks hold 5 and 3 keys of colour 0, and 2 and 4 of colour 1, colour 0 starts at
        // 0 and 5 and colour 1 at 8 and 10.
        for (int c = 0; c < 8; ++c) {
            s->colour_begin[d][c] = next;
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::size_t count = first[b][c];
                first[b][c] = next;
                next += count;
            }
        }
        s->colour_begin[d][8] = next;
        auto& keys = s->keys[d];
        keys.resize(n);
        index.order.clear();
        index.order.resize(n); // every entry written below
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                // A private copy serves as the write cursor. The slot ranges of different blocks
                // do not overlap, so the writes need no locks.
                auto slot = first[b];
                for (std::size_t r = b * block; r < std::min(n, b * block + block); ++r) {
                    const std::size_t i = slot[colour(sorted[r])]++;
                    keys[i] = sorted[r];
                    // Maps a key's rank in sorted order to its place in the colour order, so a
                    // grid lookup can find the function.
                    index.order[r] = static_cast<std::uint32_t>(i);
                }
            },
            1);
        // sorted refers to these keys, so it must not be read after this point.
        detail::release_storage(index.grid.keys);
        // Functions are numbered across depths: number i of depth d is begin[d] + i, and the last
        // entry of begin is the total.
        s->begin[d] = total;
        total += keys.size();
    }
    s->begin[depths_count] = total;
    slot = std::move(s);
    // Published only once the slot owns the finished space, because readers on the fast path take
    // no lock.
    ready[boundary % 3].store(slot.get(), std::memory_order_release);
    return *slot;
}

template<class Real> std::size_t FEMTree<Real>::functionCount(unsigned boundary) const
{
    // Indexes the tree as it stands, without the completion, pruning and renumbering that finalize
    // does, and marks it finalized even though the method is const.
    if (!impl_->finalized)
        impl_->index(root_);
    return impl_->space(boundary).begin.back();
}

template class FEMTree<float>;
template class FEMTree<double>;

} // namespace poisson
