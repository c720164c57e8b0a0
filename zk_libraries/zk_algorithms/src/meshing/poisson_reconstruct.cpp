/*
 * Solves for a function whose gradient follows the sample normals and hands its level set to
 * extract_mesh. The samples are sorted into an octree, their density helps spread the normals over
 * its nodes, and that normal field gives the right-hand side of a linear system, with optional
 * screening at the samples. Later steps read results of earlier ones, such as weight_sum, so the
 * order matters, and large buffers are released once their last reader is done.
 */
#include "meshing/poisson_reconstruct.hpp"

#include "algorithms_log.hpp"

#include "meshing/poisson_extract_mesh.hpp"
#include "meshing/upc_point_stream.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <poisson/thread_pool.hpp>

#include <Eigen/LU>

#include <thread>

namespace zk::meshing {

// Screening target: the implicit function should take `target` at the samples.
template<int Dim, class Real> struct ConstraintDual
{
    Real target, weight;
    ConstraintDual(Real t, Real w)
        : target(t)
        , weight(w)
    { }
    // Right-hand side of the screening term, with SystemDual as the left-hand side. For a target
    // of 0.5 and a weight of 0.5 this gives 0.25 and the system gives 0.5 x v, which agree at v =
    // 0.5.
    Real operator()(const poisson::Point<Real>&) const { return target * weight; }
};

template<int Dim, class Real> struct SystemDual
{
    Real weight;
    explicit SystemDual(Real w)
        : weight(w)
    { }
    // Applied to values in Real and in double.
    template<class V> V operator()(const poisson::Point<Real>&, V v) const { return v * static_cast<V>(weight); }
};

namespace {

// Column-major product a x b, so b acts on a point first. Entry (row, c) sits at 4 * c + row: row
// 1 of the translation column is r[13].
template<class Real> std::array<Real, 16> multiply4(const std::array<Real, 16>& a, const std::array<Real, 16>& b)
{
    std::array<Real, 16> r {};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            Real s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[4 * k + row] * b[4 * c + k];
            r[4 * c + row] = s;
        }
    return r;
}

template<class Real> std::array<Real, 16> identity4()
{
    std::array<Real, 16> m {};
    m[0] = m[5] = m[10] = m[15] = Real(1);
    return m;
}

template<class Real> std::array<Real, 16> inverse4(const std::array<Real, 16>& m)
{
    Eigen::Matrix<Real, 4, 4> e;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            e(r, c) = m[4 * c + r];
    const Eigen::Matrix<Real, 4, 4> inv = e.inverse();
    std::array<Real, 16> out {};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = inv(r, c);
    return out;
}

// Call it before set_transform, since the cube is derived from bounds in the cloud's own
// coordinates.
template<class Real>
void stream_bounds(upc_point_stream<Real>& stream, std::array<Real, 3>& lo, std::array<Real, 3>& hi)
{
    poisson::Point<Real> min, max;
    poisson::GetBoundingBox(stream, min, max);
    for (int k = 0; k < 3; ++k) {
        lo[k] = min[k];
        hi[k] = max[k];
    }
}

// The normal field is matched with derivatives of the solution, and differentiation exchanges
// Dirichlet and Neumann behaviour, as sine becomes cosine; free stays free.
constexpr unsigned normal_boundary(unsigned boundary)
{
    return boundary == poisson::BOUNDARY_FREE
        ? poisson::BOUNDARY_FREE
        : (boundary == poisson::BOUNDARY_DIRICHLET ? poisson::BOUNDARY_NEUMANN : poisson::BOUNDARY_DIRICHLET);
}

} // namespace

template<class Real, unsigned SolutionSignature>
poisson_result reconstruct(UnstructuredPointCloud* cloud, const poisson_mesher::parameters& params)
{
    using namespace poisson;
    using Sol = UIntPack<SolutionSignature, SolutionSignature, SolutionSignature>;
    constexpr unsigned normal_sig = FEMSignature(2, normal_boundary(FEMSigBoundary(SolutionSignature)));
    using Nrm = UIntPack<normal_sig, normal_sig, normal_sig>;

    upc_point_stream<Real> stream(cloud,
        params.use_color ? std::optional<std::string>(params.color_layer) : std::nullopt,
        params.use_confidence);

    std::int32_t depth = params.depth;
    std::array<Real, 16> transform = identity4<Real>();
    // A width overrides params.depth: for an extent of 10, width 0.1 and scale 1.1 the resolution
    // is 110, so depth becomes 7 (128 cells) and the cube edge 12.8. With a scale alone the depth
    // stays and the edge is 10 x 1.1 = 11; with neither, the transform is the identity.
    if (params.width > 0) {
        std::array<Real, 3> lo, hi;
        stream_bounds(stream, lo, hi);
        const Real scale = params.scale > 0 ? static_cast<Real>(params.scale) : Real(1);
        transform = multiply4(
            unit_cube_transform<Real>(lo, hi, static_cast<Real>(params.width), scale, depth), transform);
    } else if (params.scale > 0) {
        std::array<Real, 3> lo, hi;
        stream_bounds(stream, lo, hi);
        transform = multiply4(unit_cube_transform<Real>(lo, hi, static_cast<Real>(params.scale)), transform);
    }
    stream.set_transform(&transform);
    // The density estimator below is built at depth - 2, which must not go negative. The test
    // stands here because the width may just have changed depth.
    if (depth < 2)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    if (depth > max_key_depth) {
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "{}",
            zk::algorithms::detail::translated("poisson_mesher",
                "The reconstruction depth %1 is above the deepest the octree represents (%2).")
                .arg(depth)
                .arg(max_key_depth)
                .toStdString());
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    }

    FEMTree<Real> tree(4096);
    std::vector<NodeAndPointSample<Real>> samples;
    std::vector<PointData<Real>> sample_data;
    if (params.use_confidence) {
        const Real exponent = static_cast<Real>(params.confidence_exponent);
        FEMTreeInitializer<Real>::Initialize(tree, stream, depth, samples, sample_data, true,
            tree.nodeAllocator(), tree.nodeInitializer(),
            [exponent](const Point<Real>&, PointData<Real>& d) { return confidence_weight(d, exponent); });
    } else
        FEMTreeInitializer<Real>::Initialize(tree, stream, depth, samples, sample_data, true,
            tree.nodeAllocator(), tree.nodeInitializer(),
            [](const Point<Real>&, PointData<Real>& d) { return normalising_weight(d); });
    tree.resetNodeIndices();

    auto density = tree.template setDensityEstimator<2>(samples, depth - 2, Real(1));

    Real weight_sum = 0;
    SparseNodeData<Point<Real>, Nrm> normals;
    // Without confidences every confidence is 0 and a depth bias would be ln 0: the plain
    // conversion is the only meaningful one then.
    if (params.confidence_bias > 0 && params.use_confidence) {
        const Real bias = static_cast<Real>(params.confidence_bias);
        normals = tree.setInterpolatedDataField(Nrm(), samples, sample_data, density.get(), params.base_depth,
            depth, Real(0), weight_sum, [bias](const PointData<Real>& d, Point<Real>& n, Real& b) {
                std::array<Real, 3> a;
                // Fails before n is written when the normal has zero length, as when opposite
                // normals cancel in averaging. With bias 1, length 1 and confidence 0.25 give b =
                // ln 0.25 / ln 4 = -1.
                if (!bias_conversion(d, a, b, bias))
                    return false;
                n = Point<Real>(a[0], a[1], a[2]);
                return true;
            });
    } else
        normals = tree.setInterpolatedDataField(Nrm(), samples, sample_data, density.get(), params.base_depth,
            depth, Real(0), weight_sum, [](const PointData<Real>& d, Point<Real>& n) {
                std::array<Real, 3> a;
                if (!plain_conversion(d, a))
                    return false;
                n = Point<Real>(a[0], a[1], a[2]);
                return true;
            });
    // Turns the field against the input normals: with outward normals the solved function rises
    // towards the inside. Each iteration writes its own index, so no lock is needed.
    ThreadPool::Parallel_for(0, normals.size(), [&](unsigned, std::size_t i) { normals[i] = -normals[i]; });

    // From here on the density is wanted only for trimming. After the reset, density.get() passes
    // null to the calls below.
    if (!params.post_process)
        density.reset();
    // A pull of 0 would scale the colours at every depth above 0 to nothing. Emptying sample_data
    // is also what makes extract_mesh skip the colour field; samples must stay until sampleAverage
    // has used them.
    const bool drop_colour = !params.use_color || params.color_pull == 0.0f;
    if (drop_colour)
        sample_data = decltype(sample_data)(); // its pages back, which clear() would keep

    std::unique_ptr<InterpolationInfo<Real>> interp;
    if (params.point_weight > 0) {
        // weight_sum comes from setInterpolatedDataField above, so this cannot move ahead of it. A
        // point_weight of 0 leaves interp null and the system unscreened.
        const Real w = static_cast<Real>(params.point_weight) * weight_sum;
        interp = InitializeApproximatePointInterpolationInfo<Real>(depth, samples,
            ConstraintDual<3, Real>(Real(0.5), w), SystemDual<3, Real>(w), true, Real(1));
    }
    tree.finalizeForMultigrid(
        params.base_depth, params.full_depth, [&](const FEMTreeNode* n) { return normals(n) != nullptr; },
        interp.get(), std::make_tuple(&normals, density.get()));

    auto constraints = tree.initDenseNodeData(Sol());
    {
        FEMIntegrator::Constraint<Sol, Nrm> F;
        // One term per axis: for d = 1, derivatives1 becomes { 0, 1, 0 } and pairs the y
        // derivative of the test function with the y component of the normals. Together the terms
        // form the weak divergence of the field.
        for (unsigned d = 0; d < 3; ++d) {
            FEMIntegrator::ConstraintTerm t { { 0, 0, 0 }, { 0, 0, 0 }, d, 1.0 };
            t.derivatives1[d] = 1;
            F.terms.push_back(t);
        }
        tree.addFEMConstraints(F, normals, constraints, depth);
    }
    if (interp)
        tree.addInterpolationConstraints(constraints, depth, *interp);
    normals = SparseNodeData<Point<Real>, Nrm>();

    SolverInfo<Real> info;
    info.cgDepth = 0;
    info.cascadic = true;
    info.wCycle = false;
    info.sliceBlockSize = 1;
    info.useSupportWeights = false;
    info.sorRestrictionFunction = [](int) { return Real(1); };
    info.sorProlongationFunction = [](int) { return Real(1); };
    info.iters = params.iterations;
    info.vCycles = 1;
    info.cgAccuracy = 0.001;
    info.baseDepth = params.base_depth;
    info.baseVCycles = 1;
    info.verbose = false;
    info.showResidual = false;
    // Weights by derivative order: 0 on values and 1 on gradients, which is the plain Poisson
    // equation; screening enters separately through interp.
    const FEMIntegrator::System<Sol> system { { 0.0, 1.0 } };
    auto solution = tree.solveSystem(Sol(), system, info, constraints, depth, interp.get());
    interp.reset();
    constraints = DenseNodeData<Real, Sol>();

    // Screening only pulls towards 0.5 and may be off, so the level is taken from the solution
    // itself, averaged over the samples.
    const Real iso_value = tree.sampleAverage(solution, samples);
    if (drop_colour)
        samples = decltype(samples)();

    return extract_mesh<Real, SolutionSignature>(
        params, tree, solution, iso_value, samples, sample_data, density.get(), inverse4(transform));
}

// These six match the extern declarations in the header and the cases in poisson_mesher::compute.
// The template body is visible in this source file only, so a variant used elsewhere but not
// listed here fails to link.
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 3>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 4>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 5>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 3>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 4>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 5>(UnstructuredPointCloud*, const poisson_mesher::parameters&);

} // namespace zk::meshing
