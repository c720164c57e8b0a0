// Finite-element system on the hierarchy of degree-1 B-splines: constraints from the normal field
// and the points, the cascadic multigrid solver and the evaluation of a solution.
//
// Functions of all depths are summed (a hierarchical, not a nested basis). Since a coarse hat is an
// exact combination of finer hats, the part of the solution coarser than a depth is carried at that
// depth as prolonged coefficients (T) on a one-function ring around the depth's functions, so that
// the depth's stencil applied to them gives the exact coupling to everything coarser. The coupling to
// finer depths goes the other way, by restricting the finer stencils' results.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "bspline.hpp"
#include "grid_index.hpp"
#include "parallel.hpp"
#include "tree_impl.hpp"

namespace poisson {
namespace {

using detail::BSpline1D;
using detail::DepthTables;

constexpr std::size_t kMaxTerms = 8; // constraint terms integrated in one pass

// Calls add(weight, index) for every entry of the tensor product of three weighted index lists that
// the grid index holds, in x, y, z order. A run of consecutive z indices is read as one grid row.
template<class Index, class Add>
void for_each_product(const Index& index, const DepthTables::Children& lx, const DepthTables::Children& ly,
    const DepthTables::Children& lz, const Add& add)
{
    bool run = lz.count > 0;
    for (int k = 1; k < lz.count; ++k)
        run = run && lz.index[k] == lz.index[0] + k;
    for (int i = 0; i < lx.count; ++i)
        for (int j = 0; j < ly.count; ++j) {
            std::uint32_t row[4];
            if (run)
                index.find_row(lx.index[i], ly.index[j], lz.index[0], lz.count, row);
            else
                for (int k = 0; k < lz.count; ++k)
                    row[k] = index.find(lx.index[i], ly.index[j], lz.index[k]);
            for (int k = 0; k < lz.count; ++k)
                if (row[k] != KeyMap::npos)
                    add(lx.weight[i] * ly.weight[j] * lz.weight[k], row[k]);
        }
}

// A depth's own functions (numbered first, in space order) and the one-function ring around them
// (numbered after them, in key order).
struct FunctionRing
{
    detail::OrderedGridIndex index;
    // Keys by number: the own ones are the space's (not copied), then the ring's.
    const std::vector<std::uint64_t>* own_keys = nullptr;
    detail::buffer<std::uint64_t> ring_keys;
    std::size_t size() const { return own_keys->size() + ring_keys.size(); }
    std::uint64_t key(std::size_t r) const
    {
        const std::size_t own = own_keys->size();
        return r < own ? (*own_keys)[r] : ring_keys[r - own];
    }
    std::uint32_t find(std::uint64_t key) const { return index.find(key); }
    void build(int depth, const std::vector<std::uint64_t>& own, int begin, int end)
    {
        own_keys = &own;
        index.grid.build(
            depth, own.size(),
            [&](std::size_t i, int* c) {
                int d;
                unpack_key(own[i], d, c[0], c[1], c[2]);
            },
            -1, 1, begin, end);
        const std::size_t n = index.grid.size();
        detail::parallel_assign(index.order, n, KeyMap::npos);
        detail::parallel_for(0, own.size(), [&](unsigned, std::size_t i) {
            index.order[index.grid.find(own[i])] = static_cast<std::uint32_t>(i);
        });
        ring_keys.clear();
        ring_keys.resize(n - own.size()); // every entry written below
        // The ring entries numbered after the own ones in rank order: a count per block, then a prefix.
        constexpr std::size_t block = 16384;
        const std::size_t blocks = (n + block - 1) / block;
        std::vector<std::uint32_t> next(blocks + 1, 0);
        next[0] = static_cast<std::uint32_t>(own.size());
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::uint32_t count = 0;
                for (std::size_t r = b * block; r < std::min(n, b * block + block); ++r)
                    count += index.order[r] == KeyMap::npos;
                next[b + 1] = count;
            },
            1);
        for (std::size_t b = 0; b < blocks; ++b)
            next[b + 1] += next[b];
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::uint32_t number = next[b];
                for (std::size_t r = b * block; r < std::min(n, b * block + block); ++r)
                    if (index.order[r] == KeyMap::npos)
                        index.order[r] = number++;
            },
            1);
        detail::parallel_for(0, n, [&](unsigned, std::size_t r) {
            if (index.order[r] >= own.size())
                ring_keys[index.order[r] - own.size()] = index.grid.keys[r];
        });
        detail::release_storage(index.grid.keys);
    }
};

template<class Real> struct Level
{
    int depth = 0;
    const DepthTables* tables = nullptr;
    FunctionRing ring; // the depth's functions first (space order), then the ring around them
    std::size_t active = 0; // number of the depth's own functions
    std::size_t first = 0; // global index of the first function
    // Per function, while the depth is worked on: where the nine rows of three ring entries along z
    // around it start among the grid's ranks, and which of the 27 are present. The ranks of a row's
    // entries follow each other, so this stands for the 27 ring positions in 28 bytes. The three
    // rows of one x lie within a few grid rows of each other: per x, the rank of the first entry
    // present (first) and how far the second and third row start past it (after).
    struct NeighbourRows
    {
        std::uint32_t first[3];
        std::uint16_t after[3][2];
        std::uint32_t present;
    };
    detail::buffer<NeighbourRows> rows;
    double interior_stencil[27] {};
    detail::buffer<double> coarse; // T: coarser solution prolonged, per ring entry
    detail::buffer<double> own; // X: this depth's coefficients, per ring entry (0 past active)
    struct Cluster
    {
        Point<Real> position;
        double scale = 0;
        std::int32_t ring[8];
        double basis[8];
    };
    detail::buffer<Cluster> clusters;
    std::vector<std::uint32_t> cluster_begin; // CSR over functions of cluster_entry
    detail::buffer<std::uint32_t> cluster_entry; // cluster * 8 + corner
    bool screened = false; // the three above are set up (Hierarchy::screen)
};

template<class Real> class Hierarchy
{
public:
    using Impl = typename FEMTree<Real>::Impl;
    Hierarchy(const Impl& impl, unsigned boundary, const std::array<double, 2>& weights,
        const InterpolationInfo<Real>* interp, int max_depth)
        : impl_(impl)
        , space_(impl.space(boundary))
        , boundary_(boundary)
        , weights_(weights)
        , interp_(interp)
    {
        depths_ = std::min(max_depth, impl.depths() - 1) + 1;
        levels_.resize(std::max(depths_, 0));
        for (int d = 0; d < depths_; ++d)
            build(d);
    }

    int depths() const { return depths_; }
    Level<Real>& level(int d) { return levels_[d]; }

    void load(const Real* x)
    {
        for (auto& l : levels_)
            for (std::size_t i = 0; i < l.active; ++i)
                l.own[i] = x[l.first + i];
    }
    void store(Real* x) const
    {
        for (const auto& l : levels_)
            for (std::size_t i = 0; i < l.active; ++i)
                x[l.first + i] = static_cast<Real>(l.own[i]);
    }

    // T of depth d from T + X of depth d - 1 (that T computed first when it was dropped).
    void prolong(int d)
    {
        Level<Real>& l = levels_[d];
        l.coarse.resize(l.ring.size()); // every entry written below
        if (d == 0) {
            std::fill(l.coarse.begin(), l.coarse.end(), 0.0);
            return;
        }
        if (levels_[d - 1].coarse.size() != levels_[d - 1].ring.size())
            prolong(d - 1);
        const Level<Real>& c = levels_[d - 1];
        const auto& t = *l.tables;
        detail::parallel_for(0, l.ring.size(), [&](unsigned, std::size_t r) {
            int depth, x, y, z;
            unpack_key(l.ring.key(r), depth, x, y, z);
            const auto& px = t.hat_parents[x + DepthTables::pad];
            const auto& py = t.hat_parents[y + DepthTables::pad];
            const auto& pz = t.hat_parents[z + DepthTables::pad];
            double sum = 0;
            for_each_product(c.ring.index, px, py, pz,
                [&](double w, std::uint32_t idx) { sum += w * (c.coarse[idx] + c.own[idx]); });
            l.coarse[r] = sum;
        });
    }

    void stencil(const Level<Real>& l, int x, int y, int z, double* entries) const
    {
        const auto& t = *l.tables;
        const auto& mx = t.hat_mass[x + DepthTables::pad];
        const auto& my = t.hat_mass[y + DepthTables::pad];
        const auto& mz = t.hat_mass[z + DepthTables::pad];
        const auto& sx = t.hat_stiffness[x + DepthTables::pad];
        const auto& sy = t.hat_stiffness[y + DepthTables::pad];
        const auto& sz = t.hat_stiffness[z + DepthTables::pad];
        for (int q = 0; q < 27; ++q) {
            const int a = q % 3, b = (q / 3) % 3, c = q / 9;
            entries[q] = weights_[1] * (sx[a] * my[b] * mz[c] + mx[a] * sy[b] * mz[c] + mx[a] * my[b] * sz[c])
                + weights_[0] * mx[a] * my[b] * mz[c];
        }
    }

    // Row r of the depth's operator (gradient, value and screening terms) applied to v (ring-sized).
    double apply(const Level<Real>& l, std::size_t r, const double* v, double* diagonal = nullptr) const
    {
        double sum;
        apply_rows<1>(l, r, v, &sum, diagonal);
        return sum;
    }

    // Rows r ... r + N - 1 of the operator applied to v, each row's terms added in the same order as
    // alone: the rows' chains of additions are independent and interleaved, so that their latencies
    // overlap. An absent neighbour adds a zero product, which leaves a sum that starts at +0 unchanged.
    template<int N>
    void apply_rows(const Level<Real>& l, std::size_t r, const double* v, double* out, double* diagonal) const
    {
        std::uint32_t nb[N][27];
        double entries[N][27];
        const double* weights[N];
        const int res = 1 << l.depth;
        for (int n = 0; n < N; ++n) {
            int depth, x, y, z;
            unpack_key(l.ring.key(r + n), depth, x, y, z);
            neighbours(l, r + n, x, y, z, nb[n]);
            // Away from the cube's faces every function has the same stencil.
            if (x >= 2 && y >= 2 && z >= 2 && x <= res - 2 && y <= res - 2 && z <= res - 2)
                weights[n] = l.interior_stencil;
            else {
                stencil(l, x, y, z, entries[n]);
                weights[n] = entries[n];
            }
            if (diagonal)
                diagonal[n] = weights[n][13];
        }
        double sum[N];
        for (int n = 0; n < N; ++n)
            sum[n] = 0;
        for (int q = 0; q < 27; ++q)
            for (int n = 0; n < N; ++n) {
                const std::uint32_t j = nb[n][q];
                if (j != KeyMap::npos)
                    sum[n] += weights[n][q] * v[j];
            }
        if (interp_ != nullptr)
            for (int n = 0; n < N; ++n)
                for (std::uint32_t e = l.cluster_begin[r + n]; e < l.cluster_begin[r + n + 1]; ++e) {
                    const auto& cl = l.clusters[l.cluster_entry[e] / 8];
                    const int corner = static_cast<int>(l.cluster_entry[e] % 8);
                    double value = 0;
                    for (int k = 0; k < 8; ++k)
                        if (cl.ring[k] >= 0)
                            value += cl.basis[k] * v[cl.ring[k]];
                    sum[n] += cl.scale * cl.basis[corner] * interp_->systemDualDouble(cl.position, value);
                    if (diagonal)
                        diagonal[n] += cl.scale * cl.basis[corner]
                            * interp_->systemDualDouble(cl.position, cl.basis[corner]);
                }
        for (int n = 0; n < N; ++n)
            out[n] = sum[n];
    }

    // The depth's operator applied to v at any ring entry (through the ring's map), without screening.
    double apply_any(const Level<Real>& l, std::size_t r, const double* v) const
    {
        int depth, x, y, z;
        unpack_key(l.ring.key(r), depth, x, y, z);
        const auto& t = *l.tables;
        double sum = 0;
        for (int c = -1; c <= 1; ++c)
            for (int b = -1; b <= 1; ++b)
                for (int a = -1; a <= 1; ++a) {
                    const auto j = l.ring.find(pack_key(depth, x + a, y + b, z + c));
                    if (j == KeyMap::npos || j >= l.active)
                        continue;
                    const double mx = t.hat_mass[x + DepthTables::pad][a + 1],
                                 my = t.hat_mass[y + DepthTables::pad][b + 1],
                                 mz = t.hat_mass[z + DepthTables::pad][c + 1];
                    const double sx = t.hat_stiffness[x + DepthTables::pad][a + 1],
                                 sy = t.hat_stiffness[y + DepthTables::pad][b + 1],
                                 sz = t.hat_stiffness[z + DepthTables::pad][c + 1];
                    sum += (weights_[1] * (sx * my * mz + mx * sy * mz + mx * my * sz)
                               + weights_[0] * mx * my * mz)
                        * v[j];
                }
        return sum;
    }

    // Sum of the depth-d' coefficients (d' > d) at a point: the finer part of the solution.
    double finer_value(int d, const Point<Real>& p) const
    {
        double sum = 0;
        for (int fd = d + 1; fd < depths_; ++fd) {
            const Level<Real>& l = levels_[fd];
            const double res = static_cast<double>(1 << fd);
            int cell[3];
            double value[3][2];
            for (int a = 0; a < 3; ++a) {
                cell[a] = std::clamp(static_cast<int>(std::floor(p[a] * res)), 0, (1 << fd) - 1);
                for (int m = 0; m < 2; ++m)
                    value[a][m] = BSpline1D::evaluate(1, boundary_, fd, cell[a] + m, 0, p[a]);
            }
            bool any = false;
            for (int c = 0; c < 8; ++c) {
                const auto idx = l.ring.find(
                    pack_key(fd, cell[0] + (c & 1), cell[1] + ((c >> 1) & 1), cell[2] + (c >> 2)));
                if (idx == KeyMap::npos)
                    continue;
                any = true;
                if (idx < l.active)
                    sum += l.own[idx] * value[0][c & 1] * value[1][(c >> 1) & 1] * value[2][c >> 2];
            }
            if (!any)
                break;
        }
        return sum;
    }

    // Contribution of the finer depths to each function of depth d: gradient coupling through the
    // restricted chain (fine_chain_[d + 1]) and screening of this depth's clusters by the finer part.
    void finer_terms(int d, std::vector<double>& out)
    {
        const Level<Real>& l = levels_[d];
        out.assign(l.active, 0.0);
        if (d + 1 < depths_ && !fine_chain_[d + 1].empty()) {
            const Level<Real>& f = levels_[d + 1];
            const auto& chain = fine_chain_[d + 1];
            const auto& t = *l.tables;
            detail::parallel_for(0, l.active, [&](unsigned, std::size_t r) {
                int depth, x, y, z;
                unpack_key(l.ring.key(r), depth, x, y, z);
                const auto& cx = t.hat_children[x + DepthTables::pad];
                const auto& cy = t.hat_children[y + DepthTables::pad];
                const auto& cz = t.hat_children[z + DepthTables::pad];
                double sum = 0;
                for_each_product(
                    f.ring.index, cx, cy, cz, [&](double w, std::uint32_t idx) { sum += w * chain[idx]; });
                out[r] = sum;
            });
        }
        if (interp_ != nullptr && d + 1 < depths_) {
            std::vector<double> value(l.clusters.size());
            detail::parallel_for(0, l.clusters.size(),
                [&](unsigned, std::size_t c) { value[c] = finer_value(d, l.clusters[c].position); });
            for (std::size_t r = 0; r < l.active; ++r)
                for (std::uint32_t e = l.cluster_begin[r]; e < l.cluster_begin[r + 1]; ++e) {
                    const auto& cl = l.clusters[l.cluster_entry[e] / 8];
                    out[r] += cl.scale * cl.basis[l.cluster_entry[e] % 8]
                        * interp_->systemDualDouble(cl.position, value[l.cluster_entry[e] / 8]);
                }
        }
    }

    // fine_chain_[d][r] = integral of the gradients (and values) of ring function r of depth d against
    // the solution of depths >= d.
    void build_fine_chain()
    {
        clear_fine_chain();
        for (int d = depths_ - 1; d >= 0; --d) {
            const Level<Real>& l = levels_[d];
            auto& chain = fine_chain_[d];
            chain.clear();
            chain.resize(l.ring.size()); // every entry written below
            const bool has_finer = d + 1 < depths_;
            const auto& t = *l.tables;
            detail::parallel_for(0, l.ring.size(), [&](unsigned, std::size_t r) {
                double sum = apply_any(l, r, l.own.data());
                if (has_finer) {
                    const Level<Real>& f = levels_[d + 1];
                    int depth, x, y, z;
                    unpack_key(l.ring.key(r), depth, x, y, z);
                    const auto& cx = t.hat_children[x + DepthTables::pad];
                    const auto& cy = t.hat_children[y + DepthTables::pad];
                    const auto& cz = t.hat_children[z + DepthTables::pad];
                    for_each_product(f.ring.index, cx, cy, cz,
                        [&](double w, std::uint32_t idx) { sum += w * fine_chain_[d + 1][idx]; });
                }
                chain[r] = sum;
            });
        }
    }
    void clear_fine_chain()
    {
        fine_chain_.resize(depths_);
        for (auto& chain : fine_chain_)
            detail::release_storage(chain);
    }

    // Right-hand side of depth d with its own coefficients left out: b - A(T) - finer terms.
    void level_rhs(int d, const Real* constraints, bool with_finer, std::vector<double>& rhs)
    {
        Level<Real>& l = levels_[d];
        std::vector<double> finer;
        if (with_finer)
            finer_terms(d, finer);
        rhs.assign(l.active, 0.0);
        detail::parallel_for(0, l.active, [&](unsigned, std::size_t r) {
            rhs[r] = constraints[l.first + r] - apply(l, r, l.coarse.data()) - (with_finer ? finer[r] : 0.0);
        });
    }

    void gauss_seidel(int d, const std::vector<double>& rhs, int iterations, double omega)
    {
        Level<Real>& l = levels_[d];
        const auto& colours = space_.colour_begin[d];
        // The rows of one colour do not read each other: two at a time, each relaxed on its own.
        // The diagonal comes with the row: a few products in the screening loop instead of an
        // array of it per function.
        auto relax = [&](std::size_t r, double ax, double diagonal) {
            if (diagonal <= 0)
                return;
            const double off = ax - diagonal * l.own[r];
            const double updated = (rhs[r] - off) / diagonal;
            l.own[r] += omega * (updated - l.own[r]);
        };
        for (int it = 0; it < iterations; ++it)
            for (int c = 0; c < 8; ++c) {
                const std::size_t begin = colours[c], end = colours[c + 1];
                detail::parallel_for(
                    0, (end - begin + 1) / 2,
                    [&](unsigned, std::size_t pair) {
                        const std::size_t r = begin + 2 * pair;
                        double ax[2], diagonal[2];
                        if (r + 1 < end) {
                            apply_rows<2>(l, r, l.own.data(), ax, diagonal);
                            relax(r, ax[0], diagonal[0]);
                            relax(r + 1, ax[1], diagonal[1]);
                        } else {
                            apply_rows<1>(l, r, l.own.data(), ax, diagonal);
                            relax(r, ax[0], diagonal[0]);
                        }
                    },
                    128);
            }
    }

    void conjugate_gradients(int d, const std::vector<double>& rhs, double accuracy, int max_iterations)
    {
        Level<Real>& l = levels_[d];
        const std::size_t n = l.active;
        if (n == 0)
            return;
        std::vector<double> r(n), p(n), ap(n), work(l.ring.size(), 0.0);
        auto multiply = [&](const std::vector<double>& in, std::vector<double>& out) {
            std::copy(in.begin(), in.end(), work.begin());
            detail::parallel_for(0, n, [&](unsigned, std::size_t i) { out[i] = apply(l, i, work.data()); });
        };
        std::copy(l.own.begin(), l.own.begin() + n, p.begin());
        multiply(p, ap);
        double rr = 0;
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = rhs[i] - ap[i];
            rr += r[i] * r[i];
        }
        const double target = accuracy * accuracy * rr;
        p = r;
        for (int it = 0; it < max_iterations && rr > target && rr > 0; ++it) {
            multiply(p, ap);
            double pap = 0;
            for (std::size_t i = 0; i < n; ++i)
                pap += p[i] * ap[i];
            if (pap <= 0)
                break;
            const double alpha = rr / pap;
            double next = 0;
            for (std::size_t i = 0; i < n; ++i) {
                l.own[i] += alpha * p[i];
                r[i] -= alpha * ap[i];
                next += r[i] * r[i];
            }
            const double beta = next / rr;
            rr = next;
            for (std::size_t i = 0; i < n; ++i)
                p[i] = r[i] + beta * p[i];
        }
    }

    double level_residual(int d, const std::vector<double>& rhs) const
    {
        const Level<Real>& l = levels_[d];
        double sum = 0;
        for (std::size_t r = 0; r < l.active; ++r) {
            const double e = rhs[r] - apply(l, r, l.own.data());
            sum += e * e;
        }
        return std::sqrt(sum);
    }

    // The 27 ring positions around function r at (x, y, z), q = a + 3 b + 9 c for the offsets
    // (a, b, c) - 1, npos where absent: from the depth's rows while it is worked on, else looked up.
    static void neighbours(const Level<Real>& l, std::size_t r, int x, int y, int z, std::uint32_t* nb)
    {
        if (r < l.rows.size()) {
            const auto& rows = l.rows[r];
            for (int row = 0; row < 9; ++row) {
                const int a = row % 3, b = row / 3;
                std::uint32_t rank = rows.first[a] + (b == 0 ? 0u : rows.after[a][b - 1]);
                for (int c = 0; c < 3; ++c)
                    nb[row + 9 * c] = (rows.present >> (row * 3 + c)) & 1 ? l.ring.index.order[rank++] : KeyMap::npos;
            }
            return;
        }
        l.ring.index.template find_block<3>(x - 1, y - 1, z - 1, nb);
    }
    void acquire(int d)
    {
        Level<Real>& l = levels_[d];
        // The finest depth, the largest, looks its neighbours up: its rows would set the peak of
        // the whole reconstruction for a few per cent of the solve's time.
        if (!l.rows.empty() || l.active == 0 || d == depths_ - 1)
            return;
        l.rows.resize(l.active); // every entry written below
        std::atomic<bool> too_far { false };
        detail::parallel_for(0, l.active, [&](unsigned, std::size_t r) {
            int depth, x, y, z;
            unpack_key(l.ring.key(r), depth, x, y, z);
            auto& rows = l.rows[r];
            rows.present = 0;
            for (int a = 0; a < 3; ++a) {
                std::uint32_t start[3] { 0, 0, 0 };
                bool any = false;
                for (int b = 0; b < 3; ++b) {
                    const int row = a + 3 * b;
                    std::uint32_t rank[3];
                    l.ring.index.grid.find_row(x + a - 1, y + b - 1, z - 1, 3, rank);
                    for (int c = 2; c >= 0; --c)
                        if (rank[c] != KeyMap::npos) {
                            start[b] = rank[c];
                            rows.present |= 1u << (row * 3 + c);
                        }
                    if (!any && ((rows.present >> (row * 3)) & 7) != 0) {
                        rows.first[a] = start[b];
                        any = true;
                    }
                }
                if (!any)
                    rows.first[a] = 0;
                for (int b = 1; b < 3; ++b) {
                    // Rows without entries are never read: their start may be anything.
                    const std::uint32_t gap = ((rows.present >> ((a + 3 * b) * 3)) & 7) != 0
                        ? start[b] - rows.first[a]
                        : 0;
                    if (gap > 0xffff)
                        too_far.store(true, std::memory_order_relaxed);
                    rows.after[a][b - 1] = static_cast<std::uint16_t>(gap);
                }
            }
        });
        // Grid rows too long for the short offsets (very deep trees): the depth looks its
        // neighbours up instead.
        if (too_far.load())
            detail::release_storage(l.rows);
    }
    void release(int d) { detail::release_storage(levels_[d].rows); }
    // T of a depth is read only by the depth's right-hand side and the next depth's prolongation:
    // dropped after those, so that the finest depths do not hold it while they relax.
    void drop_coarse(int d) { detail::release_storage(levels_[d].coarse); }

    double residual_norm(const Real* constraints)
    {
        build_fine_chain();
        double sum = 0;
        for (int d = 0; d < depths_; ++d) {
            acquire(d);
            screen(d);
            prolong(d);
            std::vector<double> rhs;
            level_rhs(d, constraints, true, rhs);
            const Level<Real>& l = levels_[d];
            for (std::size_t r = 0; r < l.active; ++r) {
                const double e = rhs[r] - apply(l, r, l.own.data());
                sum += e * e;
            }
            unscreen(d);
            release(d);
        }
        return std::sqrt(sum);
    }

private:
    void build(int d)
    {
        Level<Real>& l = levels_[d];
        l.depth = d;
        l.tables = &DepthTables::get(d, boundary_, boundary_);
        l.first = space_.begin[d];
        int begin, end;
        detail::hat_ring_range(boundary_, d, begin, end);
        l.ring.build(d, space_.keys[d], begin, end);
        l.active = space_.keys[d].size();
        if ((1 << d) >= 4)
            stencil(l, 2, 2, 2, l.interior_stencil);
        detail::parallel_assign(l.own, l.ring.size(), 0.0);
    }

public:
    // The screening clusters of depth d: set up while the depth is worked on (its right-hand side,
    // relaxation and residual) and dropped after, so that the finest depth relaxes next to its own
    // clusters only.
    void screen(int d)
    {
        Level<Real>& l = levels_[d];
        if (interp_ == nullptr || l.screened)
            return;
        l.screened = true;
        l.cluster_begin.assign(l.active + 1, 0);
        if (d >= static_cast<int>(interp_->clusters.size()))
            return;
        const auto& source = interp_->clusters[d];
        const double scale = interp_->depthScale(d) / (interp_->weightTotal * interp_->weightTotal);
        // Clusters kept in source order: those touching one of the depth's own functions. The test
        // first, so that only the kept ones are set up, each straight into its place.
        auto corner_of = [&](int x, int y, int z, int c) {
            return l.ring.find(pack_key(d, x + (c & 1), y + ((c >> 1) & 1), z + (c >> 2)));
        };
        std::vector<char> keep(source.size(), 0);
        detail::parallel_for(0, source.size(), [&](unsigned, std::size_t i) {
            int depth, x, y, z;
            unpack_key(source.key(i), depth, x, y, z);
            if (!impl_.live(d, x, y, z) || !(source[i].weight > 0))
                return;
            for (int c = 0; c < 8 && !keep[i]; ++c) {
                const auto idx = corner_of(x, y, z, c);
                keep[i] = idx != KeyMap::npos && idx < l.active;
            }
        });
        // A count per block, then each block sets up its kept clusters from its first place on.
        constexpr std::size_t block = 16384;
        const std::size_t blocks = (source.size() + block - 1) / block;
        std::vector<std::size_t> place(blocks + 1, 0);
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::size_t kept = 0;
                for (std::size_t i = b * block; i < std::min(source.size(), b * block + block); ++i)
                    kept += keep[i] != 0;
                place[b + 1] = kept;
            },
            1);
        for (std::size_t b = 0; b < blocks; ++b)
            place[b + 1] += place[b];
        l.clusters.clear();
        l.clusters.resize(place[blocks]); // every entry written below
        detail::parallel_for(
            0, blocks,
            [&](unsigned, std::size_t b) {
                std::size_t next = place[b];
                for (std::size_t i = b * block; i < std::min(source.size(), b * block + block); ++i) {
                    if (!keep[i])
                        continue;
                    int depth, x, y, z;
                    unpack_key(source.key(i), depth, x, y, z);
                    auto& cl = l.clusters[next++];
                    cl.position = source[i].position;
                    cl.scale = scale * source[i].weight;
                    for (int c = 0; c < 8; ++c) {
                        const int cx = x + (c & 1), cy = y + ((c >> 1) & 1), cz = z + (c >> 2);
                        const auto idx = corner_of(x, y, z, c);
                        cl.ring[c] = idx == KeyMap::npos ? -1 : static_cast<std::int32_t>(idx);
                        cl.basis[c] = BSpline1D::evaluate(1, boundary_, d, cx, 0, cl.position[0])
                            * BSpline1D::evaluate(1, boundary_, d, cy, 0, cl.position[1])
                            * BSpline1D::evaluate(1, boundary_, d, cz, 0, cl.position[2]);
                    }
                }
            },
            1);
        std::vector<std::uint32_t> count(l.active + 1, 0);
        for (const auto& cl : l.clusters)
            for (int c = 0; c < 8; ++c) {
                const auto idx = cl.ring[c];
                if (idx >= 0 && static_cast<std::size_t>(idx) < l.active)
                    ++count[idx];
            }
        for (std::size_t r = 0; r < l.active; ++r)
            l.cluster_begin[r + 1] = l.cluster_begin[r] + count[r];
        l.cluster_entry.clear();
        l.cluster_entry.resize(l.cluster_begin[l.active]); // every entry written below
        std::vector<std::uint32_t> fill(l.cluster_begin.begin(), l.cluster_begin.end() - 1);
        for (std::size_t c = 0; c < l.clusters.size(); ++c)
            for (int k = 0; k < 8; ++k) {
                const auto idx = l.clusters[c].ring[k];
                if (idx >= 0 && static_cast<std::size_t>(idx) < l.active)
                    l.cluster_entry[fill[idx]++] = static_cast<std::uint32_t>(c * 8 + k);
            }
        renumber_clusters(l);
    }

    // The clusters come in the samples' order, which may be any: renumbered in the order the depth's
    // functions, taken in space order as the relaxation takes them, first reach them, so that each
    // sweep reads them nearly one after the other instead of all over memory. Each function's entries
    // keep their order (only the numbers change), so every sum adds the same terms in the same order.
    static void renumber_clusters(Level<Real>& l)
    {
        const std::size_t count = l.clusters.size();
        constexpr std::uint32_t unnumbered = ~std::uint32_t(0);
        std::vector<std::uint32_t> number(count, unnumbered);
        std::uint32_t next = 0;
        for (std::uint32_t& entry : l.cluster_entry) {
            std::uint32_t& n = number[entry / 8];
            if (n == unnumbered)
                n = next++;
            entry = n * 8 + entry % 8;
        }
        // Every cluster kept touches one of the depth's own functions; any other keeps its place
        // among the numbers after those.
        for (std::uint32_t& n : number)
            if (n == unnumbered)
                n = next++;
        // In place, cycle by cycle: the cluster at c belongs at number[c].
        for (std::size_t c = 0; c < count; ++c)
            while (number[c] != c) {
                const std::uint32_t to = number[c];
                std::swap(l.clusters[c], l.clusters[to]);
                std::swap(number[c], number[to]);
            }
    }
    void unscreen(int d)
    {
        Level<Real>& l = levels_[d];
        l.screened = false;
        detail::release_storage(l.clusters);
        detail::release_storage(l.cluster_begin);
        detail::release_storage(l.cluster_entry);
    }

private:
    const Impl& impl_;
    const typename Impl::Space& space_;
    unsigned boundary_;
    std::array<double, 2> weights_;
    const InterpolationInfo<Real>* interp_;
    int depths_ = 0;
    std::vector<Level<Real>> levels_;
    std::vector<detail::buffer<double>> fine_chain_;
};

} // namespace

template<class Real> Real InterpolationInfo<Real>::depthScale(int depth) const
{
    return static_cast<Real>(std::pow(2.0, depth * static_cast<double>(adaptiveExponent)));
}

template<class Real>
void InterpolationInfo<Real>::setSamples(const std::vector<NodeAndPointSample<Real>>& samples, int max_depth)
{
    clusters.assign(std::max(max_depth, 0) + 1, {});
    weightTotal = 0;
    for (const auto& s : samples) {
        const Real w = s.sample.weight;
        if (!(w > 0))
            continue;
        weightTotal += w;
        const Point<Real> p = s.sample.data / w;
        for (int d = 0; d <= max_depth; ++d) {
            auto& c = clusters[d].insert(FEMTree<Real>::cellKey(p, d));
            c.position += s.sample.data;
            c.weight += w;
        }
    }
    for (auto& level : clusters)
        for (std::size_t i = 0; i < level.size(); ++i)
            if (level[i].weight > 0)
                level[i].position /= level[i].weight;
    if (weightTotal <= 0)
        weightTotal = 1;
}

template<class Real>
void FEMTree<Real>::femConstraints(unsigned boundary1, unsigned boundary2,
    const std::vector<FEMIntegrator::ConstraintTerm>& terms, const SparseNodeDataBase<Point<Real>>& field,
    Real* constraints, int max_depth) const
{
    if (terms.size() > kMaxTerms) {
        // The constraints are linear in the terms: add them up a few terms at a time.
        for (std::size_t q = 0; q < terms.size(); q += kMaxTerms) {
            const std::vector<FEMIntegrator::ConstraintTerm> part(
                terms.begin() + q, terms.begin() + std::min(terms.size(), q + kMaxTerms));
            femConstraints(boundary1, boundary2, part, field, constraints, max_depth);
        }
        return;
    }
    if (!impl_->finalized)
        impl_->index(root_);
    const Impl& impl = *impl_;
    const auto& space = impl.space(boundary1);
    const int depths = std::min(max_depth, impl.depths() - 1) + 1;
    if (depths <= 0)
        return;
    // Upward: integrals of each depth's field entries against the functions of that depth around the
    // live nodes, restricted to the coarser depths.
    std::vector<detail::GridIndex> hat_ring(depths);
    // Field entries by depth, in increasing x (offset by 8 so that slab numbers are not negative).
    std::vector<std::vector<std::pair<int, std::size_t>>> entries_by_depth(depths);
    for (std::size_t e = 0; e < field.size(); ++e) {
        int depth, x, y, z;
        unpack_key(field.key(e), depth, x, y, z);
        if (depth < depths)
            entries_by_depth[depth].emplace_back(x + 8, e);
    }
    for (auto& list : entries_by_depth)
        std::sort(list.begin(), list.end());
    std::vector<detail::buffer<double>> chain(depths);
    for (int d = depths - 1; d >= 0; --d) {
        int begin, end;
        detail::hat_ring_range(boundary1, d, begin, end);
        hat_ring[d].build(d, impl.nodes_at_depth[d].size(), detail::NodeCells { impl.nodes_at_depth[d] }, -2,
            3, begin, end, false);
        const auto& t = DepthTables::get(d, boundary1, boundary2);
        detail::parallel_assign(chain[d], hat_ring[d].size(), 0.0);
        // The depth's own entries, scattered onto the functions they overlap: an entry reaches four
        // functions along x, so slabs four entries wide with a slab between them never collide.
        const auto& entries = entries_by_depth[d];
        std::vector<std::size_t> slabs;
        for (std::size_t k = 0; k < entries.size(); ++k)
            if (k == 0 || entries[k].first / 4 != entries[k - 1].first / 4)
                slabs.push_back(k);
        slabs.push_back(entries.size());
        for (int parity = 0; parity < 2; ++parity)
            detail::parallel_for(
                0, slabs.size() - 1,
                [&](unsigned, std::size_t slab) {
                    if ((entries[slabs[slab]].first / 4) % 2 != parity)
                        return;
                    for (std::size_t k = slabs[slab]; k < slabs[slab + 1]; ++k) {
                        int depth, nx, ny, nz;
                        unpack_key(field.key(entries[k].second), depth, nx, ny, nz);
                        const Point<Real>& v = field[entries[k].second];
                        // Per term and axis, the factor of each of the four overlapping functions.
                        double f[kMaxTerms][3][4];
                        const int n[3] = { nx, ny, nz };
                        for (std::size_t q = 0; q < terms.size(); ++q)
                            for (int axis = 0; axis < 3; ++axis)
                                for (int m = 0; m < 4; ++m)
                                {
                                    // Functions past the table lie outside every ring: never used.
                                    const int i = n[axis] + 2 - m + DepthTables::pad;
                                    f[q][axis][m] = i < 0 || i >= static_cast<int>(t.hat_quad.size())
                                        ? 0.0
                                        : t.hat_quad[i][terms[q].derivatives1[axis] * 2
                                              + terms[q].derivatives2[axis]][m]
                                            * (axis == 0
                                                    ? terms[q].weight * v[static_cast<int>(terms[q].component)]
                                                    : 1.0);
                                }
                        // The functions (nx + 2 - a, ny + 2 - b, nz + 2 - c), a, b, c = 0 ... 3.
                        std::uint32_t block[64];
                        hat_ring[d].find_block<4>(nx - 1, ny - 1, nz - 1, block);
                        for (int a = 0; a < 4; ++a)
                            for (int b = 0; b < 4; ++b) {
                                for (int c = 0; c < 4; ++c) {
                                    const auto idx = block[(3 - a) + 4 * (3 - b) + 16 * (3 - c)];
                                    if (idx == KeyMap::npos)
                                        continue;
                                    double sum = 0;
                                    for (std::size_t q = 0; q < terms.size(); ++q)
                                        sum += f[q][0][a] * f[q][1][b] * f[q][2][c];
                                    chain[d][idx] += sum;
                                }
                            }
                    }
                },
                1);
        detail::release_storage(entries_by_depth[d]);
        if (d + 1 < depths)
            hat_ring[d].for_each([&](std::uint32_t r, int x, int y, int z) {
                const auto& cx = t.hat_children[x + DepthTables::pad];
                const auto& cy = t.hat_children[y + DepthTables::pad];
                const auto& cz = t.hat_children[z + DepthTables::pad];
                double sum = 0;
                for_each_product(hat_ring[d + 1], cx, cy, cz,
                    [&](double w, std::uint32_t idx) { sum += w * chain[d + 1][idx]; });
                chain[d][r] += sum;
            });
        detail::release_storage(hat_ring[d].keys); // only the sparse form has them; found by position
    }
    // Coarse to fine: the field of all depths <= d, carried in depth-d functions around the live
    // nodes, and the constraints of depth d. Each depth's rings go as soon as the next one no longer
    // reads them, so that at most two depths' rings are held at a time.
    std::vector<detail::GridIndex> quad_ring(depths);
    // Sums are formed in double and stored in the kit's precision: the finest depth's carried field
    // is the largest array of the constraints.
    std::vector<detail::buffer<Point<Real>>> carried(depths);
    // Integrals of N depth-d functions at[n] against the carried field around each, out[n]: each
    // function's terms in the same order as alone, the functions' chains of additions interleaved so
    // that their latencies overlap.
    auto integrate = [&]<int N>(const DepthTables& t, int d, const int(&at)[N][3], double(&out)[N]) {
        double f[N][kMaxTerms][3][4];
        std::uint32_t block[N][64];
        for (int n = 0; n < N; ++n) {
            for (std::size_t q = 0; q < terms.size(); ++q)
                for (int axis = 0; axis < 3; ++axis)
                    for (int m = 0; m < 4; ++m)
                        f[n][q][axis][m]
                            = t.hat_quad[at[n][axis] + DepthTables::pad]
                                        [terms[q].derivatives1[axis] * 2 + terms[q].derivatives2[axis]][m]
                            * (axis == 0 ? terms[q].weight : 1.0);
            quad_ring[d].find_block<4>(at[n][0] - 2, at[n][1] - 2, at[n][2] - 2, block[n]);
            out[n] = 0;
        }
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c)
                    for (int n = 0; n < N; ++n) {
                        const auto idx = block[n][a + 4 * b + 16 * c];
                        if (idx == KeyMap::npos)
                            continue;
                        const Point<Real>& v = carried[d][idx];
                        for (std::size_t q = 0; q < terms.size(); ++q)
                            out[n] += f[n][q][0][a] * f[n][q][1][b] * f[n][q][2][c]
                                * v[static_cast<int>(terms[q].component)];
                    }
    };
    for (int d = 0; d < depths; ++d) {
        int begin, end;
        detail::quad_ring_range(boundary2, d, begin, end);
        quad_ring[d].build(d, impl.nodes_at_depth[d].size(), detail::NodeCells { impl.nodes_at_depth[d] }, -2,
            2, begin, end, false);
        const auto& t = DepthTables::get(d, boundary1, boundary2);
        // The depth's own field entries first, each at its ring entry (zero elsewhere): one pass over
        // the field instead of a look-up in its map, all over memory, for every entry of the ring.
        detail::parallel_assign(carried[d], quad_ring[d].size(), Point<Real>());
        detail::parallel_for(0, field.size(), [&](unsigned, std::size_t e) {
            int depth, x, y, z;
            unpack_key(field.key(e), depth, x, y, z);
            if (depth != d)
                return;
            const auto r = quad_ring[d].find(x, y, z);
            if (r != KeyMap::npos)
                carried[d][r] = field[e];
        });
        quad_ring[d].for_each([&](std::uint32_t r, int x, int y, int z) {
            const Point<Real>& own = carried[d][r];
            Point<double> v(own[0], own[1], own[2]);
            if (d > 0) {
                const auto& px = t.quad_parents[x + DepthTables::pad];
                const auto& py = t.quad_parents[y + DepthTables::pad];
                const auto& pz = t.quad_parents[z + DepthTables::pad];
                for_each_product(quad_ring[d - 1], px, py, pz,
                    [&](double w, std::uint32_t idx) {
                        const Point<Real>& c = carried[d - 1][idx];
                        v += Point<double>(c[0], c[1], c[2]) * w;
                    });
            }
            carried[d][r] = Point<Real>(static_cast<Real>(v[0]), static_cast<Real>(v[1]), static_cast<Real>(v[2]));
        });
        detail::release_storage(quad_ring[d].keys); // only the sparse form has them; found by position
        if (d > 0) {
            detail::release_storage(quad_ring[d - 1]);
            detail::release_storage(carried[d - 1]);
        }
        {
            const auto& keys = space.keys[d];
            const std::size_t first = space.begin[d];
            // The coupling to the finer depths added to each function's own integral.
            auto finish = [&](std::size_t i, const int(&at)[3], double sum) {
                if (d + 1 < depths) {
                    const auto& cx = t.hat_children[at[0] + DepthTables::pad];
                    const auto& cy = t.hat_children[at[1] + DepthTables::pad];
                    const auto& cz = t.hat_children[at[2] + DepthTables::pad];
                    for_each_product(hat_ring[d + 1], cx, cy, cz,
                        [&](double w, std::uint32_t idx) { sum += w * chain[d + 1][idx]; });
                }
                constraints[first + i] += static_cast<Real>(sum);
            };
            // Two functions at a time.
            detail::parallel_for(
                0, (keys.size() + 1) / 2,
                [&](unsigned, std::size_t pair) {
                    const std::size_t i = 2 * pair;
                    int depth;
                    if (i + 1 < keys.size()) {
                        int at[2][3];
                        double sum[2];
                        unpack_key(keys[i], depth, at[0][0], at[0][1], at[0][2]);
                        unpack_key(keys[i + 1], depth, at[1][0], at[1][1], at[1][2]);
                        integrate.template operator()<2>(t, d, at, sum);
                        finish(i, at[0], sum[0]);
                        finish(i + 1, at[1], sum[1]);
                    } else {
                        int at[1][3];
                        double sum[1];
                        unpack_key(keys[i], depth, at[0][0], at[0][1], at[0][2]);
                        integrate.template operator()<1>(t, d, at, sum);
                        finish(i, at[0], sum[0]);
                    }
                },
                128);
        }
        if (d + 1 < depths) {
            detail::release_storage(hat_ring[d + 1]);
            detail::release_storage(chain[d + 1]);
        }
    }
}

template<class Real>
void FEMTree<Real>::interpolationConstraints(
    unsigned boundary, const InterpolationInfo<Real>& info, Real* constraints, int max_depth) const
{
    if (!impl_->finalized)
        impl_->index(root_);
    const Impl& impl = *impl_;
    const auto& space = impl.space(boundary);
    const int depths
        = std::min({ max_depth, impl.depths() - 1, static_cast<int>(info.clusters.size()) - 1 }) + 1;
    for (int d = 0; d < depths; ++d) {
        const auto& source = info.clusters[d];
        const double scale = info.depthScale(d) / (info.weightTotal * info.weightTotal);
        // Without the constant term, only the targets' variation about their weighted mean is imposed.
        double mean = 0, weight = 0;
        if (!info.constrainsDCTerm) {
            for (std::size_t i = 0; i < source.size(); ++i) {
                mean += source[i].weight * info.constraintDual(source[i].position);
                weight += source[i].weight;
            }
            mean = weight > 0 ? mean / weight : 0;
        }
        // Each cluster's share of its eight functions in parallel, added up in cluster order.
        std::vector<std::uint32_t> target_index(source.size() * 8, KeyMap::npos);
        std::vector<double> share(source.size() * 8, 0.0);
        detail::parallel_for(0, source.size(), [&](unsigned, std::size_t i) {
            int depth, x, y, z;
            unpack_key(source.key(i), depth, x, y, z);
            if (!impl.live(d, x, y, z) || !(source[i].weight > 0))
                return;
            const Point<Real>& p = source[i].position;
            const double target = (info.constraintDual(p) - mean) * scale * source[i].weight;
            for (int c = 0; c < 8; ++c) {
                const int cx = x + (c & 1), cy = y + ((c >> 1) & 1), cz = z + (c >> 2);
                const auto idx = space.maps[d].find(cx, cy, cz);
                if (idx == KeyMap::npos)
                    continue;
                const double b = detail::BSpline1D::evaluate(1, boundary, d, cx, 0, p[0])
                    * detail::BSpline1D::evaluate(1, boundary, d, cy, 0, p[1])
                    * detail::BSpline1D::evaluate(1, boundary, d, cz, 0, p[2]);
                target_index[i * 8 + c] = idx;
                share[i * 8 + c] = target * b;
            }
        });
        for (std::size_t e = 0; e < target_index.size(); ++e)
            if (target_index[e] != KeyMap::npos)
                constraints[space.begin[d] + target_index[e]] += static_cast<Real>(share[e]);
    }
}

template<class Real>
PageVector<Real> FEMTree<Real>::solve(unsigned boundary, const std::array<double, 2>& weights,
    const SolverInfo<Real>& info, const Real* constraints, std::size_t count, int max_depth,
    const InterpolationInfo<Real>* interp) const
{
    if (!impl_->finalized)
        impl_->index(root_);
    Hierarchy<Real> h(*impl_, boundary, weights, interp, max_depth);
    const int depths = h.depths();
    if (depths <= 0)
        return PageVector<Real>(count, Real(0));
    info.residuals.clear();
    info.levelResiduals.clear();
    const int base = std::clamp(info.baseDepth, 0, depths - 1);
    auto relax = [&](int d, bool with_finer, double omega) {
        // The right-hand side first, its neighbours looked up: the finest depth's prolonged
        // coarser solution is gone before the neighbour rows for the relaxation are set up.
        std::vector<double> rhs;
        h.prolong(d);
        if (d > 0)
            h.drop_coarse(d - 1);
        h.screen(d);
        h.level_rhs(d, constraints, with_finer, rhs);
        if (d + 1 == depths)
            h.drop_coarse(d);
        h.acquire(d);
        const double before = info.showResidual ? h.level_residual(d, rhs) : 0.0;
        if (d <= info.cgDepth)
            h.conjugate_gradients(
                d, rhs, info.cgAccuracy, std::max<int>(50, static_cast<int>(3 * rhs.size())));
        else
            h.gauss_seidel(d, rhs, info.iters, omega);
        if (info.showResidual)
            info.levelResiduals.push_back(before > 0 ? h.level_residual(d, rhs) / before : 0.0);
        h.unscreen(d);
        h.release(d);
    };
    // One sweep over [lo, hi], coarse to fine. The coupling to finer depths is gathered only once
    // they hold something: the first cascadic pass has nothing finer yet.
    bool finer_nonzero = false;
    auto upward = [&](int lo, int hi, bool with_finer) {
        if (with_finer)
            h.build_fine_chain();
        else
            h.clear_fine_chain();
        for (int d = lo; d <= hi; ++d)
            relax(d, with_finer, info.sorProlongationFunction(d));
    };
    auto downward = [&](int lo, int hi) {
        for (int d = 0; d <= hi; ++d)
            h.prolong(d);
        h.clear_fine_chain();
        for (int d = hi; d >= lo; --d) {
            std::vector<double> rhs;
            h.acquire(d);
            h.screen(d);
            h.level_rhs(d, constraints, true, rhs);
            h.gauss_seidel(d, rhs, info.iters, info.sorRestrictionFunction(d));
            h.unscreen(d);
            h.release(d);
            h.build_fine_chain();
        }
    };
    bool base_nonzero = false; // depths within the base relaxed at least once
    for (int cycle = 0; cycle < std::max(1, info.vCycles); ++cycle) {
        for (int b = 0; b < std::max(1, info.baseVCycles); ++b) {
            upward(0, base, finer_nonzero || base_nonzero);
            base_nonzero = true;
        }
        if (!info.cascadic && depths - 1 > base) {
            downward(base + 1, depths - 1);
            finer_nonzero = true;
        }
        if (info.wCycle && depths - 1 > base) {
            upward(base + 1, (base + depths - 1) / 2, finer_nonzero);
            finer_nonzero = true;
        }
        upward(base + 1, depths - 1, finer_nonzero);
        finer_nonzero = true;
        if (info.showResidual)
            info.residuals.push_back(h.residual_norm(constraints));
    }
    PageVector<Real> solution(count, Real(0));
    h.store(solution.data());
    return solution;
}

template<class Real>
double FEMTree<Real>::residual(unsigned boundary, const std::array<double, 2>& weights,
    const Real* constraints, const Real* solution, int max_depth, const InterpolationInfo<Real>* interp) const
{
    if (!impl_->finalized)
        impl_->index(root_);
    Hierarchy<Real> h(*impl_, boundary, weights, interp, max_depth);
    h.load(solution);
    return h.residual_norm(constraints);
}

template<class Real>
double FEMTree<Real>::evaluate(
    unsigned boundary, const Real* solution, const Point<Real>& p, Point<Real>* gradient) const
{
    if (!impl_->finalized)
        impl_->index(root_);
    const Impl& impl = *impl_;
    const auto& space = impl.space(boundary);
    double value = 0;
    double grad[3] = { 0, 0, 0 };
    for (int d = 0; d < impl.depths(); ++d) {
        const double res = static_cast<double>(1 << d);
        int cell[3];
        double v[3][2], g[3][2];
        for (int a = 0; a < 3; ++a) {
            cell[a] = std::clamp(static_cast<int>(std::floor(p[a] * res)), 0, (1 << d) - 1);
            // The two hats of the cell: 1 - t and t; bounded spaces vanish outside the cube.
            const double x = static_cast<double>(p[a]);
            const bool inside = boundary == BOUNDARY_FREE || (x >= 0 && x <= 1);
            const double t = x * res - cell[a];
            v[a][0] = inside ? std::max(0.0, 1 - std::abs(t)) : 0.0;
            v[a][1] = inside ? std::max(0.0, 1 - std::abs(t - 1)) : 0.0;
            g[a][0] = inside && std::abs(t) < 1 ? (t >= 0 ? -res : res) : 0.0;
            g[a][1] = inside && std::abs(t - 1) < 1 ? (t >= 1 ? -res : res) : 0.0;
        }
        // The functions at the cell's corners, corner c = i + 2 j + 4 k, in one block.
        std::uint32_t found[8];
        space.maps[d].template find_block<2>(cell[0], cell[1], cell[2], found);
        // Finer depths can only add where this one has a live node at one of the cell's corners.
        bool any = false;
        for (int c = 0; c < 8; ++c) {
            const int i = c & 1, j = (c >> 1) & 1, k = c >> 2;
            const double w = v[0][i] * v[1][j] * v[2][k];
            if (w == 0 && !gradient && any)
                continue;
            const int cx = cell[0] + i, cy = cell[1] + j, cz = cell[2] + k;
            const auto idx = found[c];
            if (idx == KeyMap::npos) {
                any = any || (boundary == BOUNDARY_DIRICHLET && impl.corner_maps[d].contains(cx, cy, cz));
                continue;
            }
            any = true;
            const double x = solution[space.begin[d] + idx];
            value += x * w;
            if (gradient) {
                grad[0] += x * g[0][i] * v[1][j] * v[2][k];
                grad[1] += x * v[0][i] * g[1][j] * v[2][k];
                grad[2] += x * v[0][i] * v[1][j] * g[2][k];
            }
        }
        if (!any)
            break;
    }
    if (gradient)
        *gradient
            = Point<Real>(static_cast<Real>(grad[0]), static_cast<Real>(grad[1]), static_cast<Real>(grad[2]));
    return value;
}

template<class Real>
Real FEMTree<Real>::averageAt(
    unsigned boundary, const Real* solution, const std::vector<NodeAndPointSample<Real>>& samples) const
{
    // Evaluated in leaf order, where neighbours read the same parts of the indices, and summed in
    // sample order.
    std::vector<std::uint32_t> order;
    for (std::size_t j = 0; j < samples.size(); ++j)
        if (samples[j].sample.weight > 0)
            order.push_back(static_cast<std::uint32_t>(j));
    auto key = [&](std::uint32_t j) {
        const FEMTreeNode* n = samples[j].node;
        return pack_key(n->depth, n->offset[0], n->offset[1], n->offset[2]);
    };
    detail::parallel_sort(order.begin(), order.end(),
        [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b) || (key(a) == key(b) && a < b); });
    std::vector<Real> value(samples.size(), Real(0));
    detail::parallel_for(0, order.size(), [&](unsigned, std::size_t i) {
        const auto& s = samples[order[i]].sample;
        value[order[i]] = static_cast<Real>(evaluate(boundary, solution, s.data / s.weight, nullptr));
    });
    double sum = 0, weight = 0;
    for (std::size_t j = 0; j < samples.size(); ++j) {
        const Real w = samples[j].sample.weight;
        if (w > 0) {
            weight += w;
            sum += value[j] * w;
        }
    }
    return static_cast<Real>(sum / weight);
}

#define POISSON_INSTANTIATE(Real)                                                                            \
    template class InterpolationInfo<Real>;                                                                  \
    template void FEMTree<Real>::femConstraints(unsigned, unsigned,                                          \
        const std::vector<FEMIntegrator::ConstraintTerm>&, const SparseNodeDataBase<Point<Real>>&, Real*,    \
        int) const;                                                                                          \
    template void FEMTree<Real>::interpolationConstraints(                                                   \
        unsigned, const InterpolationInfo<Real>&, Real*, int) const;                                         \
    template PageVector<Real> FEMTree<Real>::solve(unsigned, const std::array<double, 2>&,                   \
        const SolverInfo<Real>&, const Real*, std::size_t, int, const InterpolationInfo<Real>*) const;       \
    template double FEMTree<Real>::residual(unsigned, const std::array<double, 2>&, const Real*,             \
        const Real*, int, const InterpolationInfo<Real>*) const;                                             \
    template double FEMTree<Real>::evaluate(unsigned, const Real*, const Point<Real>&, Point<Real>*) const; \
    template Real FEMTree<Real>::averageAt(unsigned, const Real*, const std::vector<NodeAndPointSample<Real>>&) const;
POISSON_INSTANTIATE(float)
POISSON_INSTANTIATE(double)
#undef POISSON_INSTANTIATE

} // namespace poisson
