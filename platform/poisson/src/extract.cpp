// Iso-surface of a solution on the leaves of the octree, crack-free across depths.
//
// Each leaf walks its six faces. A face is split wherever a finer node touches it, and each side of
// each resulting square is split wherever a finer node touches that side, so two cells sharing a
// face see exactly the same points and the same cut segments. On each square the crossings are
// paired around the runs of outside corners (the same rule from both sides), the segments of one
// cell close into loops, and each loop becomes a polygon or a minimal-area fan of triangles.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>

#include "parallel.hpp"
#include "tree_impl.hpp"

namespace poisson {
namespace {

struct GridPoint
{
    int depth, x, y, z;
};

// The same point at the coarsest depth that has it on its grid.
GridPoint canonical(GridPoint p)
{
    while (p.depth > 0 && ((p.x | p.y | p.z) & 1) == 0) {
        p.x >>= 1;
        p.y >>= 1;
        p.z >>= 1;
        --p.depth;
    }
    return p;
}

// Finest segment: depth, start corner and axis.
std::uint64_t segment_key(int depth, const int s[3], int axis)
{
    return pack_key(depth, s[0], s[1], s[2]) | (static_cast<std::uint64_t>(axis) << 62);
}
void unpack_segment(std::uint64_t key, int& depth, int s[3], int& axis)
{
    axis = static_cast<int>(key >> 62);
    unpack_key(key & ~(std::uint64_t { 3 } << 62), depth, s[0], s[1], s[2]);
}

template<class Real> class Extractor
{
public:
    using Impl = typename FEMTree<Real>::Impl;
    Extractor(const FEMTree<Real>& tree, unsigned boundary, const Real* solution, Real iso)
        : tree_(tree)
        , impl_(tree.impl())
        , boundary_(boundary)
        , solution_(solution)
        , iso_(iso)
    {
        // Every point the cells look at is a corner of a live node at its coarsest depth: one slot
        // each, filled on first use (a race only computes the same value twice).
        values_.resize(impl_.depths());
        for (int d = 0; d < impl_.depths(); ++d)
            detail::parallel_assign(values_[d], impl_.corner_maps[d].size(), std::numeric_limits<double>::quiet_NaN());
    }

    double value_at(const Point<Real>& p) const { return tree_.evaluate(boundary_, solution_, p, nullptr); }

    double value(const GridPoint& g) const
    {
        const GridPoint c = canonical(g);
        auto compute = [&] {
            const double h = 1.0 / (1 << c.depth);
            return value_at(
                Point<Real>(static_cast<Real>(c.x * h), static_cast<Real>(c.y * h), static_cast<Real>(c.z * h)));
        };
        const auto idx = c.depth < impl_.depths() ? impl_.corner_maps[c.depth].find(c.x, c.y, c.z)
                                                   : detail::GridIndex::npos;
        if (idx == detail::GridIndex::npos)
            return compute();
        std::atomic_ref<double> slot(values_[c.depth][idx]);
        double v = slot.load(std::memory_order_relaxed);
        if (std::isnan(v)) {
            v = compute();
            slot.store(v, std::memory_order_relaxed);
        }
        return v;
    }

    // Whether a live node one depth finer touches the leaf (then one touches a face or edge of it).
    bool touches_finer(const FEMTreeNode* leaf) const
    {
        const int d = leaf->depth + 1;
        if (d >= impl_.depths())
            return false;
        const auto& finer = impl_.node_maps[d];
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                std::uint32_t row[4];
                finer.find_row(2 * leaf->offset[0] - 1 + a, 2 * leaf->offset[1] - 1 + b, 2 * leaf->offset[2] - 1, 4, row);
                for (int c = 0; c < 4; ++c)
                    if (row[c] != detail::GridIndex::npos)
                        return true;
            }
        return false;
    }

    // Finest segments of the edge of depth d starting at s along axis, in increasing order.
    void split_edge(int d, const int s[3], int axis, std::vector<std::uint64_t>& out) const
    {
        const int p1 = (axis + 1) % 3, p2 = (axis + 2) % 3;
        bool sub = false;
        if (d + 1 < impl_.depths()) {
            for (int h = 0; h < 2 && !sub; ++h)
                for (int u = 0; u < 2 && !sub; ++u)
                    for (int v = 0; v < 2 && !sub; ++v) {
                        int c[3] = { 2 * s[0], 2 * s[1], 2 * s[2] };
                        c[axis] += h;
                        c[p1] -= u;
                        c[p2] -= v;
                        sub = impl_.live(d + 1, c[0], c[1], c[2]);
                    }
        }
        if (!sub) {
            out.push_back(segment_key(d, s, axis));
            return;
        }
        int f[3] = { 2 * s[0], 2 * s[1], 2 * s[2] };
        split_edge(d + 1, f, axis, out);
        f[axis] += 1;
        split_edge(d + 1, f, axis, out);
    }

    // Leaf squares of the face of depth d with corner s, normal axis n.
    void split_face(int d, const int s[3], int n, std::vector<GridPoint>& out) const
    {
        const int u = (n + 1) % 3, v = (n + 2) % 3;
        bool sub = false;
        if (d + 1 < impl_.depths()) {
            for (int q = 0; q < 4 && !sub; ++q)
                for (int side = 0; side < 2 && !sub; ++side) {
                    int c[3] = { 2 * s[0], 2 * s[1], 2 * s[2] };
                    c[u] += q & 1;
                    c[v] += q >> 1;
                    c[n] -= side;
                    sub = impl_.live(d + 1, c[0], c[1], c[2]);
                }
        }
        if (!sub) {
            out.push_back({ d, s[0], s[1], s[2] });
            return;
        }
        for (int q = 0; q < 4; ++q) {
            int c[3] = { 2 * s[0], 2 * s[1], 2 * s[2] };
            c[u] += q & 1;
            c[v] += q >> 1;
            split_face(d + 1, c, n, out);
        }
    }

    // Directed cut segments of one leaf: pairs (from, to) of segment keys.
    struct Boundary
    {
        GridPoint point;
        std::uint64_t segment; // segment from this point to the next
    };
    // Buffers of one worker, reused from cell to cell.
    struct Scratch
    {
        std::vector<GridPoint> squares;
        std::vector<std::uint64_t> side;
        std::vector<Boundary> loop;
        std::vector<char> inside;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
        std::vector<char> used;
    };

    void cell_edges(const FEMTreeNode* leaf, Scratch& scratch) const
    {
        auto& squares = scratch.squares;
        auto& side = scratch.side;
        auto& loop = scratch.loop;
        auto& inside = scratch.inside;
        auto& edges = scratch.edges;
        edges.clear();
        if (!touches_finer(leaf)) {
            // Its faces are not split: with all eight corners on one side, nothing crosses it.
            int above = 0;
            for (int c = 0; c < 8; ++c)
                above += value({ leaf->depth, leaf->offset[0] + (c & 1), leaf->offset[1] + ((c >> 1) & 1),
                                   leaf->offset[2] + (c >> 2) })
                        > iso_
                    ? 1
                    : 0;
            if (above == 0 || above == 8)
                return;
        }
        for (int n = 0; n < 3; ++n) {
            const int u = (n + 1) % 3, v = (n + 2) % 3;
            for (int sd = 0; sd < 2; ++sd) {
                int s[3] = { leaf->offset[0], leaf->offset[1], leaf->offset[2] };
                s[n] += sd;
                squares.clear();
                split_face(leaf->depth, s, n, squares);
                for (const GridPoint& sq : squares) {
                    // Corners in counter-clockwise order about the outward normal.
                    static const int plus[4][2] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
                    static const int minus[4][2] = { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } };
                    const auto& order = sd == 1 ? plus : minus;
                    loop.clear();
                    for (int k = 0; k < 4; ++k) {
                        const int* a = order[k];
                        const int* b = order[(k + 1) % 4];
                        const int axis = a[0] != b[0] ? u : v;
                        int start[3] = { sq.x, sq.y, sq.z };
                        start[u] += std::min(a[0], b[0]);
                        start[v] += std::min(a[1], b[1]);
                        side.clear();
                        split_edge(sq.depth, start, axis, side);
                        const bool forward = (axis == u ? b[0] - a[0] : b[1] - a[1]) > 0;
                        if (!forward)
                            std::reverse(side.begin(), side.end());
                        for (std::uint64_t seg : side) {
                            int depth, st[3], ax;
                            unpack_segment(seg, depth, st, ax);
                            GridPoint from { depth, st[0], st[1], st[2] };
                            if (!forward) {
                                int* c = ax == 0 ? &from.x : (ax == 1 ? &from.y : &from.z);
                                *c += 1;
                            }
                            loop.push_back({ from, seg });
                        }
                    }
                    const std::size_t m = loop.size();
                    inside.resize(m);
                    for (std::size_t i = 0; i < m; ++i)
                        inside[i] = value(loop[i].point) > iso_ ? 1 : 0;
                    // Each run of outside points is cut off by one segment, from its closing crossing to its
                    // opening one.
                    for (std::size_t i = 0; i < m; ++i) {
                        if (!(inside[i] && !inside[(i + 1) % m]))
                            continue;
                        std::size_t j = (i + 1) % m;
                        while (!inside[(j + 1) % m])
                            j = (j + 1) % m;
                        edges.emplace_back(loop[j].segment, loop[i].segment);
                    }
                }
            }
        }
    }

private:
    const FEMTree<Real>& tree_;
    const Impl& impl_;
    unsigned boundary_;
    const Real* solution_;
    Real iso_;
    mutable std::vector<detail::buffer<double>> values_; // per depth, per corner of a live node
};

// Minimal-area triangulation of a closed polygon (indices into positions), keeping its orientation.
template<class Real>
void triangulate(const std::vector<std::uint32_t>& poly,
    const std::vector<typename IsoSurfaceGeometry<Real>::Vertex>& v,
    std::vector<std::vector<std::uint32_t>>& out)
{
    const std::size_t n = poly.size();
    if (n < 3)
        return;
    if (n == 3) {
        out.push_back(poly);
        return;
    }
    auto area = [&](std::size_t a, std::size_t b, std::size_t c) {
        const Point<Real> e1 = v[poly[b]].position - v[poly[a]].position;
        const Point<Real> e2 = v[poly[c]].position - v[poly[a]].position;
        const double x = e1[1] * e2[2] - e1[2] * e2[1], y = e1[2] * e2[0] - e1[0] * e2[2],
                     z = e1[0] * e2[1] - e1[1] * e2[0];
        return std::sqrt(x * x + y * y + z * z);
    };
    if (n > 32) {
        for (std::size_t i = 1; i + 1 < n; ++i)
            out.push_back({ poly[0], poly[i], poly[i + 1] });
        return;
    }
    std::vector<double> cost(n * n, 0.0);
    std::vector<int> split(n * n, -1);
    for (std::size_t len = 2; len < n; ++len)
        for (std::size_t i = 0; i + len < n; ++i) {
            const std::size_t j = i + len;
            double best = 1e300;
            for (std::size_t k = i + 1; k < j; ++k) {
                const double c = cost[i * n + k] + cost[k * n + j] + area(i, k, j);
                if (c < best) {
                    best = c;
                    split[i * n + j] = static_cast<int>(k);
                }
            }
            cost[i * n + j] = best;
        }
    std::vector<std::pair<std::size_t, std::size_t>> stack { { 0, n - 1 } };
    while (!stack.empty()) {
        auto [i, j] = stack.back();
        stack.pop_back();
        if (j < i + 2)
            continue;
        const std::size_t k = static_cast<std::size_t>(split[i * n + j]);
        out.push_back({ poly[i], poly[k], poly[j] });
        stack.push_back({ i, k });
        stack.push_back({ k, j });
    }
}

} // namespace

template<class Real>
IsoSurfaceStats ExtractGeometry(const FEMTree<Real>& tree, unsigned boundary, const Real* solution,
    Real iso_value, const DensityEstimator<Real, 2>* density, bool non_linear_fit, bool gradient_normals,
    bool add_barycenter, bool polygon_mesh, bool flip_orientation, unsigned threads,
    IsoSurfaceGeometry<Real>& out)
{
    IsoSurfaceStats stats;
    tree.functionCount(boundary); // indexes the tree if needed
    const auto& impl = tree.impl();
    std::vector<const FEMTreeNode*> leaves;
    for (const auto& level : impl.nodes_at_depth)
        for (const FEMTreeNode* n : level)
            if (!n->has_children())
                leaves.push_back(n);
    stats.leaves = leaves.size();
    Extractor<Real> extractor(tree, boundary, solution, iso_value);

    const unsigned slots
        = std::max(1u, std::max(threads, static_cast<unsigned>(tbb::this_task_arena::max_concurrency())));
    std::vector<std::vector<std::vector<std::uint64_t>>> loops(slots);
    std::vector<typename Extractor<Real>::Scratch> scratch(slots);
    detail::parallel_for(0, leaves.size(), [&](unsigned t, std::size_t i) {
        auto& edges = scratch[t].edges;
        extractor.cell_edges(leaves[i], scratch[t]);
        if (edges.empty())
            return;
        std::sort(edges.begin(), edges.end());
        auto& used = scratch[t].used;
        used.assign(edges.size(), 0);
        for (std::size_t e = 0; e < edges.size(); ++e) {
            if (used[e])
                continue;
            std::vector<std::uint64_t> loop;
            std::size_t cur = e;
            while (!used[cur]) {
                used[cur] = 1;
                loop.push_back(edges[cur].first);
                auto it = std::lower_bound(
                    edges.begin(), edges.end(), std::make_pair(edges[cur].second, std::uint64_t { 0 }));
                if (it == edges.end() || it->first != edges[cur].second)
                    break;
                cur = static_cast<std::size_t>(it - edges.begin());
            }
            if (loop.size() >= 3)
                loops[t].push_back(std::move(loop));
        }
    });

    std::vector<std::uint64_t> keys;
    for (const auto& list : loops)
        for (const auto& loop : list)
            keys.insert(keys.end(), loop.begin(), loop.end());
    detail::parallel_sort(keys.begin(), keys.end(), std::less<> {});
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    out.vertices.assign(keys.size(), {});
    detail::parallel_for(0, keys.size(), [&](unsigned, std::size_t i) {
        int depth, s[3], axis;
        unpack_segment(keys[i], depth, s, axis);
        // Values on the grid line through the segment, from the corner values already computed.
        auto grid = [&](int step) {
            GridPoint g { depth, s[0], s[1], s[2] };
            (axis == 0 ? g.x : (axis == 1 ? g.y : g.z)) += step;
            return extractor.value(g);
        };
        const double h = 1.0 / (1 << depth);
        Point<Real> p0(static_cast<Real>(s[0] * h), static_cast<Real>(s[1] * h), static_cast<Real>(s[2] * h));
        Point<Real> e;
        e[axis] = static_cast<Real>(h);
        const double v0 = grid(0), v1 = grid(1);
        double t = (iso_value - v0) / (v1 - v0);
        if (non_linear_fit) {
            // Cubic Hermite through the two values with central-difference slopes: follows the curvature
            // of the solution along the line instead of the chord.
            const bool has_before = p0[axis] - e[axis] >= 0, has_after = p0[axis] + 2 * e[axis] <= 1;
            const double vb = has_before ? grid(-1) : 2 * v0 - v1;
            const double va = has_after ? grid(2) : 2 * v1 - v0;
            const double m0 = (v1 - vb) / 2, m1 = (va - v0) / 2;
            auto hermite = [&](double x) {
                const double x2 = x * x, x3 = x2 * x;
                return (2 * x3 - 3 * x2 + 1) * v0 + (x3 - 2 * x2 + x) * m0 + (-2 * x3 + 3 * x2) * v1
                    + (x3 - x2) * m1 - iso_value;
            };
            double lo = 0, hi = 1;
            const double flo = hermite(lo);
            for (int it = 0; it < 40; ++it) {
                const double mid = 0.5 * (lo + hi);
                if ((hermite(mid) > 0) == (flo > 0))
                    lo = mid;
                else
                    hi = mid;
            }
            t = 0.5 * (lo + hi);
        }
        t = std::clamp(t, 0.0, 1.0);
        auto& vertex = out.vertices[i];
        vertex.position = p0 + e * static_cast<Real>(t);
        if (gradient_normals)
            tree.evaluate(boundary, solution, vertex.position, &vertex.gradient);
        vertex.density = density ? tree.density(*density, vertex.position) : Real(0);
        vertex.cell = FEMTree<Real>::cellKey(vertex.position, depth);
    });

    out.polygons.assign(loops.size(), {});
    const std::size_t base_vertices = out.vertices.size();
    std::vector<std::vector<typename IsoSurfaceGeometry<Real>::Vertex>> centres(loops.size());
    detail::parallel_for(0, loops.size(), [&](unsigned, std::size_t t) {
        for (const auto& loop : loops[t]) {
            std::vector<std::uint32_t> poly(loop.size());
            for (std::size_t k = 0; k < loop.size(); ++k)
                poly[k] = static_cast<std::uint32_t>(
                    std::lower_bound(keys.begin(), keys.end(), loop[k]) - keys.begin());
            if (flip_orientation)
                std::reverse(poly.begin(), poly.end());
            if (polygon_mesh) {
                out.polygons[t].push_back(std::move(poly));
            } else if (add_barycenter && poly.size() > 3) {
                typename IsoSurfaceGeometry<Real>::Vertex c;
                for (auto idx : poly) {
                    c.position += out.vertices[idx].position;
                    c.gradient += out.vertices[idx].gradient;
                    c.density += out.vertices[idx].density;
                }
                c.position /= static_cast<Real>(poly.size());
                c.gradient /= static_cast<Real>(poly.size());
                c.density /= static_cast<Real>(poly.size());
                c.cell = out.vertices[poly[0]].cell;
                // Index fixed up below, once every thread's centres are counted.
                const auto local = static_cast<std::uint32_t>(centres[t].size());
                centres[t].push_back(c);
                for (std::size_t k = 0; k < poly.size(); ++k)
                    out.polygons[t].push_back({ poly[k], poly[(k + 1) % poly.size()], 0x80000000u | local });
            } else {
                triangulate<Real>(poly, out.vertices, out.polygons[t]);
            }
        }
    });
    std::size_t next = base_vertices;
    for (std::size_t t = 0; t < centres.size(); ++t) {
        const std::size_t first = next;
        for (auto& c : centres[t])
            out.vertices.push_back(c);
        next += centres[t].size();
        for (auto& poly : out.polygons[t])
            for (auto& idx : poly)
                if (idx & 0x80000000u)
                    idx = static_cast<std::uint32_t>(first + (idx & 0x7fffffffu));
    }
    // One polygon list per requested thread: fold extra worker slots into the last list.
    const std::size_t lists = std::max(1u, threads);
    if (out.polygons.size() > lists) {
        for (std::size_t t = lists; t < out.polygons.size(); ++t)
            for (auto& p : out.polygons[t])
                out.polygons[lists - 1].push_back(std::move(p));
        out.polygons.resize(lists);
    }
    stats.vertices = out.vertices.size();
    for (const auto& list : out.polygons)
        stats.polygons += list.size();
    return stats;
}

template POISSON_EXPORT IsoSurfaceStats ExtractGeometry<float>(const FEMTree<float>&, unsigned, const float*,
    float, const DensityEstimator<float, 2>*, bool, bool, bool, bool, bool, unsigned,
    IsoSurfaceGeometry<float>&);
template POISSON_EXPORT IsoSurfaceStats ExtractGeometry<double>(const FEMTree<double>&, unsigned,
    const double*, double, const DensityEstimator<double, 2>*, bool, bool, bool, bool, bool, unsigned,
    IsoSurfaceGeometry<double>&);

} // namespace poisson
