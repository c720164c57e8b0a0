/*
 * Turns a cloud in memory into a mesh with the poisson library, and supplies a sphere cloud and a
 * topology count for tests. The reconstruction scales the cloud into a unit cube, builds an
 * octree, spreads the normals over it, solves for a scalar function, extracts one of its level
 * sets and scales that back. Precision and boundary condition are template parameters, chosen from
 * the settings at run time. The thread pool is started and ended within each reconstruction, so
 * calls must not overlap.
 */
#include "reconstruction.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <thread>

#include "poisson/fem_tree.hpp"
#include "poisson/thread_pool.hpp"

namespace poisson_test {
namespace {

// What a sample carries besides its position. The library adds and scales it as one value when it
// averages, so a new member has to appear in all three operators.
template<class Real> struct Data
{
    poisson::Point<Real> normal, color;
    Real confidence = 0;
    Data& operator+=(const Data& o)
    {
        normal += o.normal;
        color += o.color;
        confidence += o.confidence;
        return *this;
    }
    Data& operator*=(Real s)
    {
        normal *= s;
        color *= s;
        confidence *= s;
        return *this;
    }
    Data& operator/=(Real s)
    {
        normal /= s;
        color /= s;
        confidence /= s;
        return *this;
    }
};

template<class Real> using Sample = poisson::VectorTypeUnion<Real, Data<Real>>;

// Feeds the cloud to the library one sample at a time, and is read twice: untransformed for the
// bounding box, then scaled into the unit cube for the tree. It keeps a reference to the cloud and
// a pointer to the matrix, so both must live as long as it is read.
template<class Real> class MemoryStream : public poisson::InputDataStream<Sample<Real>>
{
public:
    MemoryStream(const Cloud& cloud, const double* transform)
        : cloud_(cloud)
        , transform_(transform)
    { }
    void reset() override { next_ = 0; }
    bool read_sample(Sample<Real>& s) override
    {
        if (next_ >= cloud_.points.size())
            return false;
        const auto& p = cloud_.points[next_];
        for (int k = 0; k < 3; ++k) {
            // The 4 by 4 matrix is stored by columns, with the translation in entries 12 to 14.
            // The sum is formed in double and only then narrowed to Real.
            const double c = transform_ ? transform_[k] * p[0] + transform_[4 + k] * p[1]
                    + transform_[8 + k] * p[2] + transform_[12 + k]
                                        : p[k];
            s.position[k] = static_cast<Real>(c);
            // Normals skip the matrix: it scales all axes equally and shifts, which leaves
            // directions alone.
            s.data.normal[k] = static_cast<Real>(cloud_.normals[next_][k]);
            s.data.color[k] = cloud_.colours.empty() ? Real(0) : static_cast<Real>(cloud_.colours[next_][k]);
        }
        // Without confidences each sample gets 0, and weighting by confidence then rejects it. A
        // list that is not empty must be as long as the points.
        s.data.confidence
            = cloud_.confidences.empty() ? Real(0) : static_cast<Real>(cloud_.confidences[next_]);
        ++next_;
        return true;
    }
    void set_transform(const double* t) { transform_ = t; }

private:
    const Cloud& cloud_;
    const double* transform_;
    std::size_t next_ = 0;
};

// Right-hand side of the pull that draws the solution to target at the samples; SystemDual is the
// matching left-hand side. Together they stand for weight * (v - target), so both must be given
// the same weight.
template<class Real> struct ConstraintDual
{
    Real target, weight;
    Real operator()(const poisson::Point<Real>&) const { return target * weight; }
};
template<class Real> struct SystemDual
{
    Real weight;
    template<class V> V operator()(const poisson::Point<Real>&, V v) const
    {
        return v * static_cast<V>(weight);
    }
};

template<class Real, unsigned Boundary> Mesh run(const Cloud& cloud, const Settings& s)
{
    using namespace poisson;
    using Sol = UIntPack<FEMSignature(1, Boundary), FEMSignature(1, Boundary), FEMSignature(1, Boundary)>;
    // The normal field is matched with the solution's gradient, and differentiating swaps the two
    // conditions: a function that vanishes at a face has a derivative that is even across it. Free
    // stays free.
    constexpr unsigned nb = Boundary == BOUNDARY_FREE
        ? BOUNDARY_FREE
        : (Boundary == BOUNDARY_DIRICHLET ? BOUNDARY_NEUMANN : BOUNDARY_DIRICHLET);
    using Nrm = UIntPack<FEMSignature(2, nb), FEMSignature(2, nb), FEMSignature(2, nb)>;
    using Dat = UIntPack<0, 0, 0>;
    Mesh mesh;
    auto clock = std::chrono::steady_clock::now();
    // Records the time since the previous call under the name of the step that has just ended, so
    // it belongs after each step.
    auto phase = [&](const char* name) {
        const auto now = std::chrono::steady_clock::now();
        mesh.phases.emplace_back(name, std::chrono::duration<double>(now - clock).count());
        clock = now;
    };
    MemoryStream<Real> stream(cloud, nullptr);
    Point<Real> lo, hi;
    GetBoundingBox(stream, lo, hi);
    double edge = 0, centre[3];
    for (int k = 0; k < 3; ++k) {
        // The longest side serves all three axes, which keeps the region a cube. The points must
        // not all coincide, since the matrix divides by this length.
        edge = std::max(edge, static_cast<double>(hi[k] - lo[k]));
        centre[k] = 0.5 * (lo[k] + hi[k]);
    }
    edge *= s.scale;
    double m[16] = { 0 };
    m[0] = m[5] = m[10] = 1 / edge;
    m[15] = 1;
    // Moves the cube's lower corner to 0. For points from 0 to 2 and scale 1.1 the edge is 2.2 and
    // the corner -0.1, so 0 maps to about 0.045 and 2 to about 0.955.
    for (int k = 0; k < 3; ++k)
        m[12 + k] = -(centre[k] - edge / 2) / edge;
    stream.set_transform(m);
    mesh.edge = edge;
    mesh.centre = { centre[0], centre[1], centre[2] };
    mesh.cell = edge / (1 << s.depth);

    FEMTree<Real> tree(4096);
    std::vector<NodeAndPointSample<Real>> samples;
    std::vector<Data<Real>> data;
    // Each sample with a usable normal weighs 1, whatever the normal's length. A zero or NaN
    // length returns -1 in place of a weight, before the division.
    auto normalising = [](const Point<Real>&, Data<Real>& d) -> Real {
        const Real l = std::sqrt(d.normal.squared_norm());
        if (std::isnan(l) || l == 0)
            return -1;
        d.normal /= l;
        return 1;
    };
    const Real exponent = s.confidence_exponent;
    // The weight is (normal length * confidence)^exponent: length 1, confidence 0.5 and exponent 2
    // give 0.25. The normal keeps its length here and is made a unit vector only when the field is
    // built.
    auto confident = [exponent](const Point<Real>&, Data<Real>& d) -> Real {
        const Real b = std::sqrt(d.normal.squared_norm()) * d.confidence;
        if (std::isnan(b) || b == 0)
            return -1;
        return std::pow(b, exponent);
    };
    if (s.use_confidence)
        FEMTreeInitializer<Real>::Initialize(tree, stream, s.depth, samples, data, true, tree.nodeAllocator(),
            tree.nodeInitializer(), confident);
    else
        FEMTreeInitializer<Real>::Initialize(tree, stream, s.depth, samples, data, true, tree.nodeAllocator(),
            tree.nodeInitializer(), normalising);
    tree.resetNodeIndices();
    phase("tree");
    // The density is estimated two levels above the finest, at depth 4 for depth 6.
    auto density = tree.template setDensityEstimator<2>(samples, s.depth - 2, Real(1));
    // Filled while the normals are spread and used further down to scale the point weight, so the
    // field has to come first.
    Real weight_sum = 0;
    SparseNodeData<Point<Real>, Nrm> normals;
    const Real bias = s.confidence_bias;
    if (bias > 0)
        normals = tree.setInterpolatedDataField(Nrm(), samples, data, density.get(), s.base_depth, s.depth,
            Real(0), weight_sum, [bias](const Data<Real>& d, Point<Real>& n, Real& b) {
                const Real l = std::sqrt(d.normal.squared_norm());
                if (l == 0)
                    return false;
                n = d.normal / l;
                // Logarithm to base 4, because a surface has four times the samples per cell one
                // level up. With length 1, confidence 0.02 and bias 1 this gives about -2.8;
                // confidence 1 gives 0.
                b = static_cast<Real>(std::log(l * d.confidence) * bias / std::log(4.0));
                return true;
            });
    else
        normals = tree.setInterpolatedDataField(Nrm(), samples, data, density.get(), s.base_depth, s.depth,
            Real(0), weight_sum, [](const Data<Real>& d, Point<Real>& n) {
                const Real l = std::sqrt(d.normal.squared_norm());
                if (l == 0)
                    return false;
                n = d.normal / l;
                return true;
            });
    // Outward normals now point inwards, so the solution rises towards the inside. Without the
    // flip, inside and outside would change places.
    ThreadPool::Parallel_for(0, normals.size(), [&](unsigned, std::size_t i) { normals[i] = -normals[i]; });
    phase("normals");
    // From here on density.get() may be null, and the finalizing and extraction calls are handed
    // that null.
    if (!s.keep_density)
        density.reset();
    // An empty data is also what tells the colour step below that there is nothing to do.
    if (!s.use_color || s.color_pull == 0)
        data = std::vector<Data<Real>>(); // its pages back, which clear() would keep
    // Stays null for a point weight of 0, which leaves the fit to the normals alone. Scaling by
    // weight_sum ties the pull to the total found while spreading the normals.
    std::unique_ptr<InterpolationInfo<Real>> interp;
    if (s.point_weight > 0)
        interp = InitializeApproximatePointInterpolationInfo<Real>(s.depth, samples,
            ConstraintDual<Real> { Real(0.5), Real(s.point_weight * weight_sum) },
            SystemDual<Real> { Real(s.point_weight * weight_sum) }, true, Real(1));
    tree.finalizeForMultigrid(
        s.base_depth, s.full_depth, [&](const FEMTreeNode* n) { return normals(n) != nullptr; }, interp.get(),
        std::make_tuple(&normals, density.get()));
    phase("finalize");
    // Counted after finalizing, the step that receives the full depth and so completes the coarse
    // levels.
    mesh.nodes = tree.nodeCount();
    for (int d = 0; d <= tree.maxDepth(); ++d)
        mesh.nodes_per_depth.push_back(tree.nodeCount(d));
    auto constraints = tree.initDenseNodeData(Sol());
    FEMIntegrator::Constraint<Sol, Nrm> F;
    for (unsigned d = 0; d < 3; ++d) {
        // One term for each axis: term d pairs the derivative along d with component d of the
        // normals, so d = 1 sets derivatives1 to { 0, 1, 0 }. Their sum is the divergence of the
        // field in weak form.
        FEMIntegrator::ConstraintTerm t { { 0, 0, 0 }, { 0, 0, 0 }, d, 1.0 };
        t.derivatives1[d] = 1;
        F.terms.push_back(t);
    }
    tree.addFEMConstraints(F, normals, constraints, s.depth);
    if (interp)
        tree.addInterpolationConstraints(constraints, s.depth, *interp);
    normals = SparseNodeData<Point<Real>, Nrm>(); // as the mesher does: not needed past the constraints
    phase("constraints");
    SolverInfo<Real> info;
    info.cgDepth = s.cg_depth;
    info.cascadic = true;
    info.iters = s.iterations;
    info.vCycles = s.v_cycles;
    info.cgAccuracy = 0.001;
    info.baseDepth = s.base_depth;
    info.baseVCycles = 1;
    info.showResidual = s.show_residual;
    FEMIntegrator::System<Sol> system { { 0.0, 1.0 } };
    auto solution = tree.solveSystem(Sol(), system, info, constraints, s.depth, interp.get());
    phase("solve");
    mesh.residuals = info.residuals;
    mesh.level_residuals = info.levelResiduals;
    interp.reset();
    // The surface is drawn at the solution's mean over the samples, so it passes through them on
    // average even when the solution is offset.
    const Real iso = tree.sampleAverage(solution, samples);
    mesh.iso_value = iso;
    phase("iso-value");
    SparseNodeData<ProjectiveData<Data<Real>, Real>, Dat> colour;
    const bool with_colour = !samples.empty() && !data.empty();
    if (with_colour) {
        // The cast gives the null pointer a type from which the template arguments can be deduced.
        colour = tree.setExtrapolatedDataField(
            Dat(), samples, data, static_cast<DensityEstimator<Real, 2>*>(nullptr));
        for (std::size_t i = 0; i < colour.size(); ++i) {
            int depth, x, y, z;
            unpack_key(colour.key(i), depth, x, y, z);
            // Value and weight are scaled together, so a node's own colour stays the same while
            // deeper nodes count more in the average: with a pull of 32, each level outweighs the
            // one above it 32 times.
            colour[i] *= static_cast<Real>(std::pow(static_cast<double>(s.color_pull), depth));
        }
    }
    struct Vertex
    {
        Data<Real> data;
        Point<Real> point;
        double density;
    };
    CoredVectorMeshData<Vertex, std::uint32_t> kit_mesh(std::thread::hardware_concurrency());
    Data<Real> zero;
    IsoSurfaceExtractor<Real, Vertex>::template Extract<Sol, 2, Dat>(
        Sol(), UIntPack<2>(), Dat(), tree, density.get(), with_colour ? &colour : nullptr, solution, iso,
        kit_mesh, zero,
        [](Vertex& v, const Point<Real>& p, const Point<Real>&, Real d, const Data<Real>& data) {
            v.data = data;
            v.data.confidence = 0;
            // Still in unit-cube coordinates; the loop after the extraction scales it back.
            v.point = p;
            v.density = d;
        },
        !s.linear_fit, false, false, false, false);
    phase("extract");
    // Undoes the matrix: 0.5 returns to the centre. Colours and densities are pushed in step with
    // the vertices, so one index serves all three, and the triangles' indices stay valid.
    for (const Vertex& v : kit_mesh.vertices) {
        std::array<double, 3> p;
        for (int k = 0; k < 3; ++k)
            p[k] = v.point[k] * edge + (centre[k] - edge / 2);
        mesh.vertices.push_back(p);
        mesh.colours.push_back({ v.data.color[0], v.data.color[1], v.data.color[2] });
        mesh.densities.push_back(v.density);
    }
    kit_mesh.resetIterator();
    std::vector<std::uint32_t> poly;
    while (kit_mesh.nextPolygon(poly))
        if (poly.size() == 3)
            mesh.triangles.push_back({ poly[0], poly[1], poly[2] });
    return mesh;
}

} // namespace

// Zero threads means as many as the hardware offers.
Mesh reconstruct(const Cloud& cloud, const Settings& s)
{
    poisson::ThreadPool::Init(poisson::ThreadPool::ParallelType::ASYNC,
        s.threads ? s.threads : std::thread::hardware_concurrency());
    // Ends the pool on every way out, also when run throws. The returned mesh is complete by then,
    // as locals are destroyed after the result is made.
    struct Guard
    {
        ~Guard() { poisson::ThreadPool::Terminate(); }
    } guard;
    // Packs both choices into one number: boundary 1 with double gives 3. The boundary must be 0,
    // 1 or 2, as larger values land in the default.
    switch (s.boundary * 2 + (s.use_double ? 1 : 0)) {
    case 0:
        return run<float, poisson::BOUNDARY_FREE>(cloud, s);
    case 1:
        return run<double, poisson::BOUNDARY_FREE>(cloud, s);
    case 2:
        return run<float, poisson::BOUNDARY_DIRICHLET>(cloud, s);
    case 3:
        return run<double, poisson::BOUNDARY_DIRICHLET>(cloud, s);
    case 4:
        return run<float, poisson::BOUNDARY_NEUMANN>(cloud, s);
    default:
        return run<double, poisson::BOUNDARY_NEUMANN>(cloud, s);
    }
}

Topology topology(const Mesh& mesh)
{
    // Counts each edge by direction: triangle { 0, 1, 2 } adds (0,1), (1,2) and (2,0). In a
    // consistently oriented closed mesh each one occurs once, and so does its reverse.
    std::map<std::pair<unsigned, unsigned>, int> directed;
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            ++directed[{ t[k], t[(k + 1) % 3] }];
    Topology top;
    top.closed = true;
    top.oriented = true;
    std::size_t edges = 0;
    for (const auto& [e, n] : directed) {
        const auto it = directed.find({ e.second, e.first });
        const int back = it == directed.end() ? 0 : it->second;
        // Closed only asks for two triangles at an edge. Two that both run along (0,1) give n = 2
        // and back = 0, which breaks the orientation but not closedness; a border edge, 1 and 0,
        // breaks both.
        if (n != 1 || back != 1) {
            top.oriented = false;
            if (n + back != 2)
                top.closed = false;
        }
        // An edge present in both directions is counted from its smaller end, and one present in a
        // single direction where it stands, so neither is counted twice.
        if (e.first < e.second || back == 0)
            ++edges;
    }
    // Vertices minus edges plus faces, 4 - 6 + 4 = 2 for a tetrahedron. The casts matter because
    // the result can be negative.
    top.euler = static_cast<long>(mesh.vertices.size()) - static_cast<long>(edges)
        + static_cast<long>(mesh.triangles.size());
    return top;
}

Cloud sphere(std::size_t n, double radius, const std::array<double, 3>& centre)
{
    // Fibonacci lattice: even coverage without randomness.
    Cloud c;
    // The golden angle, about 2.4 radians; turning by it each step keeps successive samples from
    // lining up.
    const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
    for (std::size_t i = 0; i < n; ++i) {
        // Equal steps in z cut a sphere into bands of equal area, which makes the coverage even.
        // The half step keeps off the poles: n = 4 gives 0.75, 0.25, -0.25 and -0.75.
        const double z = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - z * z), phi = golden * i;
        const std::array<double, 3> nrm { r * std::cos(phi), r * std::sin(phi), z };
        c.normals.push_back(nrm);
        c.points.push_back(
            { centre[0] + radius * nrm[0], centre[1] + radius * nrm[1], centre[2] + radius * nrm[2] });
    }
    return c;
}

} // namespace poisson_test
