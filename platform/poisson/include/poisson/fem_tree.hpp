#pragma once
// Screened Poisson surface reconstruction on an adaptive octree of B-spline functions.
//
// The indicator function is a sum over all depths of degree-1 B-splines (hats at the corners of the
// octree's nodes); the vector field of the oriented samples is splatted into degree-2 B-splines
// (one per node centre). Functions that refine each other exactly across depths let the solver go
// from coarse to fine, each depth solving for what the coarser ones left. Heavy code lives in the
// kit's own translation units, instantiated for float and double; this header only forwards.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "poisson/key_map.hpp"
#include "poisson/page_allocator.hpp"
#include "poisson/poisson_export.h"
#include "poisson/sample.hpp"
#include "poisson/thread_pool.hpp"

namespace poisson {

// ---- finite-element signatures: degree * 3 + boundary --------------------------------------------
template<unsigned... Values> struct UIntPack
{
    static constexpr std::array<unsigned, sizeof...(Values)> values { Values... };
};

enum BoundaryType : unsigned { BOUNDARY_FREE = 0, BOUNDARY_DIRICHLET = 1, BOUNDARY_NEUMANN = 2 };

constexpr unsigned FEMSignature(unsigned degree, unsigned boundary)
{
    return degree * 3 + boundary;
}
constexpr unsigned FEMSigDegree(unsigned signature)
{
    return signature / 3;
}
constexpr unsigned FEMSigBoundary(unsigned signature)
{
    return signature % 3;
}

template<class Pack> struct SignatureTraits;
template<unsigned S0, unsigned S1, unsigned S2> struct SignatureTraits<UIntPack<S0, S1, S2>>
{
    static_assert(S0 == S1 && S1 == S2, "the kit uses the same function space in every axis");
    static constexpr unsigned signature = S0;
    static constexpr unsigned degree = FEMSigDegree(S0);
    static constexpr unsigned boundary = FEMSigBoundary(S0);
};

// ---- octree ------------------------------------------------------------------------------------------
struct FEMTreeNode
{
    FEMTreeNode* parent = nullptr;
    FEMTreeNode* children = nullptr; // eight, contiguous
    std::int32_t offset[3] { 0, 0, 0 };
    std::int32_t depth = 0;
    std::int32_t nodeIndex = -1;
    bool ghost = false; // pruned: kept in memory so that pointers to it stay valid
    bool has_children() const { return children != nullptr && !children[0].ghost; }
};

// Hands out nodes in blocks so that node addresses never move.
class POISSON_EXPORT NodeAllocator
{
public:
    explicit NodeAllocator(std::size_t block_size);
    ~NodeAllocator();
    NodeAllocator(const NodeAllocator&) = delete;
    NodeAllocator& operator=(const NodeAllocator&) = delete;
    FEMTreeNode* allocate(std::size_t count);
    std::size_t block_size() const { return block_size_; }
    std::size_t allocated() const { return allocated_; }

private:
    std::size_t block_size_;
    std::size_t used_in_block_ = 0;
    std::size_t allocated_ = 0;
    std::vector<std::unique_ptr<FEMTreeNode[]>> blocks_;
};

// Gives each new node the next index.
struct NodeInitializer
{
    std::int32_t* counter;
    void operator()(FEMTreeNode& node) const { node.nodeIndex = (*counter)++; }
};

template<class Real> struct ProjectivePoint
{
    Point<Real> data; // weighted sum of positions
    Real weight = 0;
};

template<class Real> struct NodeAndPointSample
{
    const FEMTreeNode* node = nullptr;
    ProjectivePoint<Real> sample;
};

// ---- node data ---------------------------------------------------------------------------------------
// Values keyed by function: depth and grid index, so that refining or pruning the tree leaves them valid.
template<class T> class SparseNodeDataBase
{
public:
    std::size_t size() const { return values_.size(); }
    T& operator[](std::size_t i) { return values_[i]; }
    const T& operator[](std::size_t i) const { return values_[i]; }
    std::uint64_t key(std::size_t i) const { return keys_[i]; }
    const T* at(std::uint64_t key) const
    {
        const auto i = map_.find(key);
        return i == KeyMap::npos ? nullptr : &values_[i];
    }
    T* at(std::uint64_t key)
    {
        const auto i = map_.find(key);
        return i == KeyMap::npos ? nullptr : &values_[i];
    }
    // Entry of the function centred on the node (node-centred spaces: degrees 0 and 2).
    const T* operator()(const FEMTreeNode* node) const
    {
        return at(pack_key(node->depth, node->offset[0], node->offset[1], node->offset[2]));
    }
    T* operator()(const FEMTreeNode* node)
    {
        return at(pack_key(node->depth, node->offset[0], node->offset[1], node->offset[2]));
    }
    T& insert(std::uint64_t key)
    {
        const auto i = map_.insert(key, static_cast<std::uint32_t>(values_.size()));
        if (i == values_.size()) {
            keys_.push_back(key);
            values_.emplace_back();
        }
        return values_[i];
    }
    void reserve(std::size_t n)
    {
        map_.reserve(n);
        keys_.reserve(n);
        values_.reserve(n);
    }

private:
    KeyMap map_;
    PageVector<std::uint64_t> keys_;
    PageVector<T> values_;
};

template<class T, class Signature> class SparseNodeData : public SparseNodeDataBase<T>
{
};

// Coefficients of every function of the finalised tree, depth by depth.
template<class Real, class Signature> class DenseNodeData
{
public:
    DenseNodeData() = default;
    explicit DenseNodeData(std::size_t n)
        : values_(n, Real(0))
    { }
    explicit DenseNodeData(PageVector<Real>&& values)
        : values_(std::move(values))
    { }
    std::size_t size() const { return values_.size(); }
    Real& operator[](std::size_t i) { return values_[i]; }
    Real operator[](std::size_t i) const { return values_[i]; }
    Real* data() { return values_.data(); }
    const Real* data() const { return values_.data(); }

private:
    PageVector<Real> values_;
};

// Sample weight splatted into degree-2 B-splines at the kernel depth: the value at a point is the
// sample weight per node of that depth around it, and the coefficients sum to the total weight.
template<class Real, unsigned Degree> class DensityEstimator : public SparseNodeDataBase<Real>
{
    static_assert(Degree == 2, "the density is estimated with degree-2 B-splines");

public:
    DensityEstimator(int kernel_depth, Real samples_per_node)
        : kernelDepth(kernel_depth)
        , samplesPerNode(samples_per_node)
    { }
    int kernelDepth;
    Real samplesPerNode;
};

// ---- point interpolation (screening) -------------------------------------------------------------------
// Samples merged per node at every depth. At depth d a cluster of weight w pulls the solution towards
// the constraint dual with the weight w / W^2 * 2^(d * exponent) times the system dual, W the total
// sample weight: the screening stays in balance with the gradient term at every resolution.
template<class Real> class POISSON_EXPORT InterpolationInfo
{
public:
    virtual ~InterpolationInfo() = default;
    virtual Real constraintDual(const Point<Real>& p) const = 0;
    virtual Real systemDual(const Point<Real>& p, Real value) const = 0;
    virtual double systemDualDouble(const Point<Real>& p, double value) const = 0;

    bool constrainsDCTerm = true;
    Real adaptiveExponent = 1;
    double weightTotal = 0;
    struct Cluster
    {
        Point<Real> position; // average
        Real weight = 0;
    };
    std::vector<SparseNodeDataBase<Cluster>> clusters; // one per depth
    Real depthScale(int depth) const;
    void setSamples(const std::vector<NodeAndPointSample<Real>>& samples, int max_depth);
};

template<class Real, class ConstraintDual, class SystemDual>
class ApproximatePointInterpolationInfo final : public InterpolationInfo<Real>
{
public:
    ApproximatePointInterpolationInfo(ConstraintDual c, SystemDual s)
        : constraint_(c)
        , system_(s)
    { }
    Real constraintDual(const Point<Real>& p) const override { return constraint_(p); }
    Real systemDual(const Point<Real>& p, Real v) const override { return system_(p, v); }
    double systemDualDouble(const Point<Real>& p, double v) const override { return system_(p, v); }

private:
    ConstraintDual constraint_;
    SystemDual system_;
};

template<class Real, class ConstraintDual, class SystemDual>
std::unique_ptr<ApproximatePointInterpolationInfo<Real, ConstraintDual, SystemDual>>
InitializeApproximatePointInterpolationInfo(int max_depth,
    const std::vector<NodeAndPointSample<Real>>& samples, ConstraintDual constraint_dual,
    SystemDual system_dual, bool constrains_dc_term, Real adaptive_exponent)
{
    auto info = std::make_unique<ApproximatePointInterpolationInfo<Real, ConstraintDual, SystemDual>>(
        constraint_dual, system_dual);
    info->constrainsDCTerm = constrains_dc_term;
    info->adaptiveExponent = adaptive_exponent;
    info->setSamples(samples, max_depth);
    return info;
}

// ---- integrators and solver settings ------------------------------------------------------------------
namespace FEMIntegrator {
// One product of derivatives: d/dx^a1 of the first basis times d/dx^a2 of the second, per axis,
// against one component of the second field.
struct ConstraintTerm
{
    std::array<unsigned, 3> derivatives1;
    std::array<unsigned, 3> derivatives2;
    unsigned component;
    double weight;
};
template<class Signature1, class Signature2> struct Constraint
{
    std::vector<ConstraintTerm> terms;
};
// weights[0] for the value term, weights[1] for the gradient term.
template<class Signature> struct System
{
    std::array<double, 2> weights { 0, 1 };
};
} // namespace FEMIntegrator

template<class Real> struct SolverInfo
{
    int cgDepth = 0; // depths up to this one are solved by conjugate gradients
    bool cascadic = true; // coarse to fine only; off: fine to coarse, then coarse to fine
    bool wCycle = false; // visit the lower half of the depths twice in each cycle
    // Accepted for callers that set them; this solver relaxes by colour (parity of the function's
    // indices), which needs no slice blocks, and weighs every update fully.
    int sliceBlockSize = 1;
    bool useSupportWeights = false;
    std::function<Real(int)> sorRestrictionFunction = [](int) { return Real(1); };
    std::function<Real(int)> sorProlongationFunction = [](int) { return Real(1); };
    int iters = 8; // Gauss-Seidel sweeps per depth
    int vCycles = 1;
    double cgAccuracy = 1e-3;
    int baseDepth = 0; // depths up to this one form the base, solved with baseVCycles cycles
    int baseVCycles = 1;
    bool verbose = false; // the kit prints nothing; see showResidual
    bool showResidual = false; // record the residual norm after each cycle in residuals
    mutable std::vector<double> residuals;
    // With showResidual: per relaxed depth, the depth's residual after relaxing over the one before.
    mutable std::vector<double> levelResiduals;
};

// ---- the tree -----------------------------------------------------------------------------------------
template<class Real> class POISSON_EXPORT FEMTree
{
public:
    explicit FEMTree(std::size_t block_size);
    ~FEMTree();
    FEMTree(const FEMTree&) = delete;
    FEMTree& operator=(const FEMTree&) = delete;

    NodeAllocator* nodeAllocator() { return allocator_.get(); }
    NodeInitializer nodeInitializer() { return NodeInitializer { &node_count_ }; }
    FEMTreeNode& spaceRoot() { return *root_; }
    const FEMTreeNode& spaceRoot() const { return *root_; }

    // Leaf at the depth holding p, creating the nodes on the way (complete sets of children).
    FEMTreeNode* insert(
        const Point<Real>& p, int depth, NodeAllocator* allocator, NodeInitializer initializer);
    // Deepest live node containing p, or null outside the unit cube.
    const FEMTreeNode* leaf(const Point<Real>& p) const;
    void resetNodeIndices();
    std::size_t nodeCount() const; // live nodes
    std::size_t nodeCount(int depth) const; // live nodes at one depth
    int maxDepth() const;

    template<unsigned Degree>
    std::unique_ptr<DensityEstimator<Real, Degree>> setDensityEstimator(
        const std::vector<NodeAndPointSample<Real>>& samples, int kernel_depth, Real samples_per_node) const
    {
        auto density = std::make_unique<DensityEstimator<Real, Degree>>(kernel_depth, samples_per_node);
        splatDensity(samples, *density);
        return density;
    }
    Real density(const DensityEstimator<Real, 2>& estimator, const Point<Real>& p) const;

    // Normal field: each sample's normal splatted at the depth where the density meets the samples per
    // node (between min_depth and max_depth, moved by the sample's depth bias). The conversion takes
    // the sample's average data and gives the normal (and, in its three-argument form, the bias);
    // false skips the sample. Returns the field and the weight of the samples that went into it.
    template<class Signature, class Data, class Conversion>
    SparseNodeData<Point<Real>, Signature> setInterpolatedDataField(Signature,
        const std::vector<NodeAndPointSample<Real>>& samples, const std::vector<Data>& sample_data,
        const DensityEstimator<Real, 2>* density, int min_depth, int max_depth, Real cut_off,
        Real& weight_sum, Conversion conversion) const
    {
        using Traits = SignatureTraits<Signature>;
        static_assert(Traits::degree == 2, "the normal field uses degree-2 B-splines");
        std::vector<Point<Real>> normals(samples.size());
        std::vector<Real> biases;
        std::vector<unsigned char> used(samples.size(), 0);
        constexpr bool with_bias = std::is_invocable_r_v<bool, Conversion, const Data&, Point<Real>&, Real&>;
        if constexpr (with_bias)
            biases.assign(samples.size(), Real(0));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Real w = samples[i].sample.weight;
            if (!(w > 0))
                continue;
            Data average = sample_data[i];
            average /= w;
            if constexpr (with_bias)
                used[i] = conversion(average, normals[i], biases[i]) ? 1 : 0;
            else
                used[i] = conversion(average, normals[i]) ? 1 : 0;
        }
        SparseNodeData<Point<Real>, Signature> field;
        weight_sum = splatNormals(Traits::boundary, samples, normals, with_bias ? &biases : nullptr, used,
            density, min_depth, max_depth, cut_off, field);
        return field;
    }

    // Data field in degree-0 functions: every node on a sample's path from the root to max depth sums
    // the sample's weighted data and weight.
    template<class Signature, class Data>
    SparseNodeData<ProjectiveData<Data, Real>, Signature> setExtrapolatedDataField(Signature,
        const std::vector<NodeAndPointSample<Real>>& samples, const std::vector<Data>& sample_data,
        const DensityEstimator<Real, 2>* /*density*/) const
    {
        static_assert(SignatureTraits<Signature>::degree == 0, "the data field uses degree-0 functions");
        SparseNodeData<ProjectiveData<Data, Real>, Signature> field;
        const int depth = maxDepth();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Real w = samples[i].sample.weight;
            if (!(w > 0))
                continue;
            const Point<Real> p = samples[i].sample.data / w;
            ProjectiveData<Data, Real> entry;
            entry.data = sample_data[i];
            entry.weight = w;
            for (int d = 0; d <= depth; ++d)
                field.insert(cellKey(p, d)) += entry;
        }
        return field;
    }

    // Completes the tree to full_depth, gives every node carrying data its neighbours at its depth,
    // and prunes subtrees without data below base_depth. Data are keyed by function, so the fields
    // passed to keep consistent stay valid as they are.
    template<class HasData, class... Data>
    void finalizeForMultigrid(int base_depth, int full_depth, HasData has_data,
        const InterpolationInfo<Real>* interp, std::tuple<Data*...> /*data*/)
    {
        (void)interp;
        finalize(
            base_depth, full_depth, [&](const FEMTreeNode* n) { return static_cast<bool>(has_data(n)); });
    }

    template<class Signature> DenseNodeData<Real, Signature> initDenseNodeData(Signature) const
    {
        return DenseNodeData<Real, Signature>(functionCount(SignatureTraits<Signature>::boundary));
    }

    template<class Signature1, class Signature2>
    void addFEMConstraints(const FEMIntegrator::Constraint<Signature1, Signature2>& integrator,
        const SparseNodeData<Point<Real>, Signature2>& field, DenseNodeData<Real, Signature1>& constraints,
        int max_depth) const
    {
        static_assert(SignatureTraits<Signature1>::degree == 1 && SignatureTraits<Signature2>::degree == 2);
        femConstraints(SignatureTraits<Signature1>::boundary, SignatureTraits<Signature2>::boundary,
            integrator.terms, field, constraints.data(), max_depth);
    }

    template<class Signature>
    void addInterpolationConstraints(
        DenseNodeData<Real, Signature>& constraints, int max_depth, const InterpolationInfo<Real>& info) const
    {
        interpolationConstraints(SignatureTraits<Signature>::boundary, info, constraints.data(), max_depth);
    }

    template<class Signature>
    DenseNodeData<Real, Signature> solveSystem(Signature, const FEMIntegrator::System<Signature>& system,
        const SolverInfo<Real>& info, const DenseNodeData<Real, Signature>& constraints, int max_depth,
        const InterpolationInfo<Real>* interp) const
    {
        return DenseNodeData<Real, Signature>(solve(SignatureTraits<Signature>::boundary, system.weights,
            info, constraints.data(), constraints.size(), max_depth, interp));
    }

    // Full residual norm of the system for a solution (tests and diagnostics).
    template<class Signature>
    double residualNorm(const FEMIntegrator::System<Signature>& system,
        const DenseNodeData<Real, Signature>& constraints, const DenseNodeData<Real, Signature>& solution,
        int max_depth, const InterpolationInfo<Real>* interp) const
    {
        return residual(SignatureTraits<Signature>::boundary, system.weights, constraints.data(),
            solution.data(), max_depth, interp);
    }

    // Mean of a solution at the samples' positions, weighted by their weights: the iso-value of the
    // surface through them. The sum runs in sample order, whatever the number of threads.
    template<class Signature>
    Real sampleAverage(
        const DenseNodeData<Real, Signature>& solution, const std::vector<NodeAndPointSample<Real>>& samples) const
    {
        return averageAt(SignatureTraits<Signature>::boundary, solution.data(), samples);
    }

    // Evaluation of a solution; thread slots are kept for callers that index by thread.
    template<class Signature> class MultiThreadedEvaluator
    {
    public:
        MultiThreadedEvaluator(
            const FEMTree* tree, const DenseNodeData<Real, Signature>& solution, unsigned threads = 1)
            : tree_(tree)
            , solution_(solution.data())
            , threads_(threads)
        { }
        Real values(
            const Point<Real>& p, unsigned /*thread*/ = 0, const FEMTreeNode* /*node*/ = nullptr) const
        {
            return static_cast<Real>(
                tree_->evaluate(SignatureTraits<Signature>::boundary, solution_, p, nullptr));
        }
        Point<Real> gradient(const Point<Real>& p, unsigned /*thread*/ = 0) const
        {
            Point<Real> g;
            tree_->evaluate(SignatureTraits<Signature>::boundary, solution_, p, &g);
            return g;
        }
        unsigned threads() const { return threads_; }

    private:
        const FEMTree* tree_;
        const Real* solution_;
        unsigned threads_;
    };

    static std::uint64_t cellKey(const Point<Real>& p, int depth)
    {
        const int res = 1 << depth;
        int c[3];
        for (int k = 0; k < 3; ++k) {
            int v = static_cast<int>(std::floor(static_cast<double>(p[k]) * res));
            c[k] = v < 0 ? 0 : (v >= res ? res - 1 : v);
        }
        return pack_key(depth, c[0], c[1], c[2]);
    }

    // ---- kit internals used by the forwarding templates above and by the extractor ----
    // One block of input points grouped by the leaf they fall in.
    struct SampleRuns
    {
        std::vector<std::uint32_t> order; // block positions of the kept points, by group, each in input order
        std::vector<std::uint32_t> begin; // first entry of each group in order; one past the last
        std::vector<std::uint32_t> sample; // each group's sample
        std::size_t first_new = 0; // groups whose sample is at least this one start it
    };
    // Groups the points of a block by their leaf keys (KeyMap::empty: dropped; with merge, one group
    // per leaf, else one per point), finds each group's sample through sample_of_leaf, and appends a
    // sample with its leaf (created on the way) for each new group, in the order of their first points.
    void gatherSamples(const std::uint64_t* keys, std::size_t count, bool merge, KeyMap& sample_of_leaf,
        std::vector<NodeAndPointSample<Real>>& samples, NodeAllocator* allocator, NodeInitializer initializer,
        SampleRuns& runs);
    struct Impl;
    Impl& impl() const { return *impl_; }
    std::size_t functionCount(unsigned boundary) const;
    double evaluate(
        unsigned boundary, const Real* solution, const Point<Real>& p, Point<Real>* gradient) const;
    Real averageAt(
        unsigned boundary, const Real* solution, const std::vector<NodeAndPointSample<Real>>& samples) const;

private:
    void splatDensity(
        const std::vector<NodeAndPointSample<Real>>& samples, SparseNodeDataBase<Real>& density) const;
    Real splatNormals(unsigned boundary, const std::vector<NodeAndPointSample<Real>>& samples,
        const std::vector<Point<Real>>& normals, const std::vector<Real>* biases,
        const std::vector<unsigned char>& used, const DensityEstimator<Real, 2>* density, int min_depth,
        int max_depth, Real cut_off, SparseNodeDataBase<Point<Real>>& field) const;
    void finalize(int base_depth, int full_depth, const std::function<bool(const FEMTreeNode*)>& has_data);
    void femConstraints(unsigned boundary1, unsigned boundary2,
        const std::vector<FEMIntegrator::ConstraintTerm>& terms, const SparseNodeDataBase<Point<Real>>& field,
        Real* constraints, int max_depth) const;
    void interpolationConstraints(
        unsigned boundary, const InterpolationInfo<Real>& info, Real* constraints, int max_depth) const;
    // The solution from zero, one coefficient per function (count of them): allocated once the
    // relaxation is done, so that it does not add to the solver's peak.
    PageVector<Real> solve(unsigned boundary, const std::array<double, 2>& weights,
        const SolverInfo<Real>& info, const Real* constraints, std::size_t count, int max_depth,
        const InterpolationInfo<Real>* interp) const;
    double residual(unsigned boundary, const std::array<double, 2>& weights, const Real* constraints,
        const Real* solution, int max_depth, const InterpolationInfo<Real>* interp) const;

    std::unique_ptr<NodeAllocator> allocator_;
    FEMTreeNode* root_;
    std::int32_t node_count_ = 0;
    std::unique_ptr<Impl> impl_;
};

// ---- initialisation from a stream ---------------------------------------------------------------------
template<class Real> struct FEMTreeInitializer
{
    // Reads the whole stream into the tree at max_depth. The weight function may change the data and
    // returns the sample's weight; negative weights, non-finite values and positions outside the unit
    // cube drop the sample. With merging, samples in the same leaf add up into one, in input order.
    // Sample data are stored weighted (data times weight), as are positions. Returns the number of
    // samples read. The weight function is called on the pool's threads, several at a time.
    // A depth outside 0 to max_key_depth throws std::invalid_argument before anything is read.
    template<class Data, class WeightFunction>
    static std::size_t Initialize(FEMTree<Real>& tree, InputDataStream<VectorTypeUnion<Real, Data>>& stream,
        int max_depth, std::vector<NodeAndPointSample<Real>>& samples, std::vector<Data>& sample_data,
        bool merge_node_samples, NodeAllocator* allocator, NodeInitializer initializer,
        WeightFunction weight_function)
    {
        if (max_depth < 0 || max_depth > max_key_depth)
            throw std::invalid_argument("poisson: depth " + std::to_string(max_depth) + " outside 0 to "
                + std::to_string(max_key_depth));
        // Blocks of points: weights and leaves in parallel, then each leaf's sums in input order.
        using Sample = VectorTypeUnion<Real, Data>;
        constexpr std::size_t block = std::size_t { 1 } << 18, piece = 4096;
        std::vector<Sample> in(block);
        std::vector<Real> weights(block);
        std::vector<std::uint64_t> keys(block);
        typename FEMTree<Real>::SampleRuns runs;
        KeyMap sample_of_leaf;
        std::size_t count = 0;
        for (std::size_t n; (n = stream.read(in.data(), block)) > 0;) {
            count += n;
            ThreadPool::Parallel_for(
                0, (n + piece - 1) / piece,
                [&](unsigned, std::size_t b) {
                    for (std::size_t i = b * piece; i < std::min(n, b * piece + piece); ++i) {
                        Sample& s = in[i];
                        keys[i] = KeyMap::empty;
                        bool ok = true;
                        for (int k = 0; k < 3; ++k)
                            ok = ok && std::isfinite(static_cast<double>(s.position[k])) && s.position[k] >= 0
                                && s.position[k] <= 1;
                        if (!ok)
                            continue;
                        const Real w = static_cast<Real>(weight_function(s.position, s.data));
                        if (!(w >= 0) || !std::isfinite(static_cast<double>(w)))
                            continue;
                        s.data *= w;
                        weights[i] = w;
                        keys[i] = FEMTree<Real>::cellKey(s.position, max_depth);
                    }
                },
                ThreadPool::ScheduleType::DYNAMIC, 1);
            tree.gatherSamples(keys.data(), n, merge_node_samples, sample_of_leaf, samples, allocator, initializer, runs);
            sample_data.resize(samples.size(), in[0].data); // every new entry written below
            ThreadPool::Parallel_for(
                0, runs.sample.size(),
                [&](unsigned, std::size_t r) {
                    const std::uint32_t index = runs.sample[r];
                    ProjectivePoint<Real>& target = samples[index].sample;
                    Data& data = sample_data[index];
                    std::uint32_t k = runs.begin[r];
                    if (index >= runs.first_new) {
                        const std::uint32_t i = runs.order[k++];
                        target.data = in[i].position * weights[i];
                        target.weight = weights[i];
                        data = in[i].data;
                    }
                    for (; k < runs.begin[r + 1]; ++k) {
                        const std::uint32_t i = runs.order[k];
                        target.data += in[i].position * weights[i];
                        target.weight += weights[i];
                        data += in[i].data;
                    }
                },
                ThreadPool::ScheduleType::DYNAMIC, 64);
        }
        return count;
    }
};

// ---- extraction ---------------------------------------------------------------------------------------
template<class Vertex, class Index> class CoredVectorMeshData
{
public:
    explicit CoredVectorMeshData(unsigned threads = 1)
        : polygons_(threads ? threads : 1)
    { }
    std::vector<Vertex> vertices;
    std::size_t vertexNum() const { return vertices.size(); }
    std::size_t polygonNum() const
    {
        std::size_t n = 0;
        for (const auto& list : polygons_)
            n += list.size();
        return n;
    }
    std::vector<std::vector<std::vector<Index>>>& polygonLists() { return polygons_; }
    void resetIterator()
    {
        list_ = 0;
        item_ = 0;
    }
    // Next polygon in list order; false after the last.
    bool nextPolygon(std::vector<Index>& polygon)
    {
        while (list_ < polygons_.size() && item_ >= polygons_[list_].size()) {
            ++list_;
            item_ = 0;
        }
        if (list_ >= polygons_.size())
            return false;
        polygon = polygons_[list_][item_++];
        return true;
    }

private:
    std::vector<std::vector<std::vector<Index>>> polygons_;
    std::size_t list_ = 0, item_ = 0;
};

// Vertices and polygons of an iso-surface before the caller's data are attached.
template<class Real> struct IsoSurfaceGeometry
{
    struct Vertex
    {
        Point<Real> position;
        Point<Real> gradient;
        Real density = 0;
        std::uint64_t cell = 0; // key of the finest-depth cell holding the vertex, for data lookup
    };
    std::vector<Vertex> vertices;
    std::vector<std::vector<std::vector<std::uint32_t>>> polygons; // per thread
};

struct IsoSurfaceStats
{
    std::size_t leaves = 0;
    std::size_t vertices = 0;
    std::size_t polygons = 0;
};

template<class Real>
POISSON_EXPORT IsoSurfaceStats ExtractGeometry(const FEMTree<Real>& tree, unsigned boundary,
    const Real* solution, Real iso_value, const DensityEstimator<Real, 2>* density, bool non_linear_fit,
    bool gradient_normals, bool add_barycenter, bool polygon_mesh, bool flip_orientation, unsigned threads,
    IsoSurfaceGeometry<Real>& out);

template<class Real, class Vertex> struct IsoSurfaceExtractor
{
    // Marching cubes on the leaves, crack-free across depths: every cell edge is cut on the finest
    // subdivision any cell around it has. Vertex data are the data field summed over the vertex's
    // nodes at every depth, divided by the summed weight; zero_data where no field applies.
    template<class SolutionSignature, unsigned DensityDegree, class DataSignature, class Data, class Index,
        class SetVertex>
    static IsoSurfaceStats Extract(SolutionSignature, UIntPack<DensityDegree>, DataSignature,
        const FEMTree<Real>& tree, const DensityEstimator<Real, DensityDegree>* density,
        const SparseNodeData<ProjectiveData<Data, Real>, DataSignature>* data_field,
        const DenseNodeData<Real, SolutionSignature>& solution, Real iso_value,
        CoredVectorMeshData<Vertex, Index>& mesh, const Data& zero_data, SetVertex set_vertex,
        bool non_linear_fit, bool gradient_normals, bool add_barycenter, bool polygon_mesh,
        bool flip_orientation)
    {
        IsoSurfaceGeometry<Real> geometry;
        const auto threads = static_cast<unsigned>(mesh.polygonLists().size());
        IsoSurfaceStats stats = ExtractGeometry(tree, SignatureTraits<SolutionSignature>::boundary,
            solution.data(), iso_value, density, non_linear_fit, gradient_normals, add_barycenter,
            polygon_mesh, flip_orientation, threads, geometry);
        mesh.vertices.resize(geometry.vertices.size());
        for (std::size_t i = 0; i < geometry.vertices.size(); ++i) {
            const auto& g = geometry.vertices[i];
            Data value = zero_data;
            if (data_field != nullptr) {
                ProjectiveData<Data, Real> sum;
                sum.data = zero_data;
                int depth, x, y, z;
                unpack_key(g.cell, depth, x, y, z);
                for (int d = depth; d >= 0; --d, x >>= 1, y >>= 1, z >>= 1)
                    if (const auto* entry = data_field->at(pack_key(d, x, y, z)))
                        sum += *entry;
                if (sum.weight > 0)
                    value = sum.value();
            }
            set_vertex(mesh.vertices[i], g.position, g.gradient, g.density, value);
        }
        auto& lists = mesh.polygonLists();
        for (std::size_t t = 0; t < lists.size() && t < geometry.polygons.size(); ++t)
            for (auto& poly : geometry.polygons[t])
                lists[t].emplace_back(poly.begin(), poly.end());
        return stats;
    }
};

} // namespace poisson
