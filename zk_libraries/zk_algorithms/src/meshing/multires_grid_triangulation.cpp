/*
 * Covers a point grid with right triangles that are as large as the surface permits. The grid is
 * tiled with power-of-two blocks, each cut into two halves along a diagonal, and a half is split
 * into four smaller ones until its error, shape and point status are acceptable. Large and small
 * triangles can then meet along an edge, so a last pass splits the larger ones at the marked
 * points in between. That pass needs the complete set of marks and therefore runs after all the
 * tiling.
 */
#include "meshing/multires_grid_triangulation.hpp"

#include <zk_math/closest_point_on_triangle.hpp>

#include <W5Core/GridPointCloud.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::meshing {

namespace {

// Stands for a refusal rather than a distance; it forces a split as long as max_error stays below
// it.
constexpr double rejected_error = 1e10;

// Distance from p to the nearest point of triangle abc, interior, edge or corner.
float point_triangle_distance(const Eigen::Vector3f& p, const Eigen::Vector3f& a, const Eigen::Vector3f& b,
    const Eigen::Vector3f& c)
{
    return (p - zk::math::closest_point_on_triangle<float>(p, a, b, c)).norm();
}

// The block size for an extent: the largest power of two not above it, capped by the level.
int block_size(int extent, int max_level)
{
    // An extent of 10 gives 8 at level 5, but 4 at level 2, where the level is the cap. The cap of
    // 30 on the shift keeps it within an int.
    if (extent < 2 || max_level <= 0)
        return 1;
    int s = 1;
    while (s * 2 <= extent && s * 2 <= (1 << std::min(max_level, 30)))
        s *= 2;
    return s;
}

} // namespace

// Inscribed radius over circumscribed radius: 0.5 for an equilateral triangle, and for sides 3, 4,
// 5 it is 1 / 2.5 = 0.4. Coincident corners give NaN, which fails any comparison with a minimum,
// even a minimum of zero.
double multires_grid_triangulation::triangle_quality(
    const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c)
{
    const double la = (b - c).cast<double>().norm(), lb = (a - c).cast<double>().norm();
    const double lc = (a - b).cast<double>().norm();
    if (la == 0 || lb == 0 || lc == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double p = (la + lb + lc) / 2;
    // For a very thin triangle rounding can make a factor slightly negative; the absolute value
    // keeps the root from becoming NaN.
    const double area = std::sqrt(std::abs(p * (p - la) * (p - lb) * (p - lc)));
    if (area == 0)
        return 0.0;
    const double r = 2 * area / (la + lb + lc), big_r = la * lb * lc / (4 * area);
    return r / big_r;
}

bool multires_grid_triangulation::build_triangulation(
    const GridPointCloud& grid, const grid_triangulation_parameters& params)
{
    params_ = params;
    width_ = grid.getWidth();
    height_ = grid.getHeight();
    points_ = grid.points();
    const Model::PointStatus* status = grid.getPointStatus();
    // Cleared before the checks, so a refused grid does not leave the triangles of an earlier one
    // behind.
    store_.clear();
    if (points_ == nullptr || status == nullptr || width_ <= 0 || height_ <= 0
        || grid.getNumPoints() < std::uint32_t(width_) * std::uint32_t(height_))
        return false;
    const std::size_t n = std::size_t(width_) * height_;
    status_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        status_[i] = status[i].status;
    marks_.assign(n, false);
    // The finest tiling has 2 * (width - 1) * (height - 1) triangles, which is below this limit: a
    // 3 by 3 grid has 8 against 18.
    capacity_ = 2 * n;
    store_.reserve(capacity_);
    // The extents count the steps between points, one fewer than the points themselves.
    tile_blocks(0, 0, width_ - 1, height_ - 1);
    repair_cracks();
    return true;
}

// Fills a rectangle of cx by cy steps with equal blocks and calls itself for the strips left over
// at the right and the bottom. With 10 by 6 steps and max_level 3, s is 4: two blocks fit side by
// side, a strip 2 wide and 4 high remains on the right, and one 10 wide and 2 high below. A
// leftover is narrower than s, so the recursion ends.
void multires_grid_triangulation::tile_blocks(int x0, int y0, int cx, int cy)
{
    const int s = std::min(block_size(cy, params_.max_level), block_size(cx, params_.max_level));
    int level = 0;
    while ((1 << level) < s)
        ++level;
    int y = y0;
    for (; y + s <= y0 + cy; y += s) {
        int x = x0;
        for (; x + s <= x0 + cx; x += s) {
            refine_half_block(upper_left, x, y, level);
            refine_half_block(lower_right, x, y, level);
            flip(x + s, y);
        }
        flip(x0, y + s);
        if (x < x0 + cx)
            tile_blocks(x, y, x0 + cx - x, s);
    }
    if (y < y0 + cy && cx > 0)
        tile_blocks(x0, y, cx, y0 + cy - y);
}

// Stores the half block as one triangle if its error is within the limit, and otherwise tries four
// halves of half the size. A half of level 0 that is refused leaves a hole in the mesh.
void multires_grid_triangulation::refine_half_block(half h, int x, int y, int level)
{
    const int s = 1 << level;
    if (half_block_error(h, x, y, level) <= params_.max_error && store_.size() < capacity_) {
        // The right-angled corner goes first, followed by the top right corner in an upper half
        // and the bottom left one in a lower half. split_at_hanging_vertices tells the halves
        // apart by this order.
        if (h == upper_left)
            store_.push_back({ index(x, y), index(x + s, y), index(x, y + s) });
        else
            store_.push_back({ index(x + s, y + s), index(x, y + s), index(x + s, y) });
        return;
    }
    if (level == 0)
        return;
    const int m = s / 2;
    // Three parts face the same way as the whole and the middle one is turned. At (0,0) with s = 4
    // these are the upper left halves at (0,0), (2,0) and (0,2) and the lower right half at (0,0).
    if (h == upper_left) {
        refine_half_block(upper_left, x, y, level - 1);
        refine_half_block(lower_right, x, y, level - 1);
        refine_half_block(upper_left, x + m, y, level - 1);
        refine_half_block(upper_left, x, y + m, level - 1);
        flip(x + m, y);
        flip(x, y + m);
        // The midpoint of the diagonal belongs to both halves of the block, so it is flipped once
        // by each half that splits.
        flip(x + m, y + m);
    } else {
        refine_half_block(upper_left, x + m, y + m, level - 1);
        refine_half_block(lower_right, x + m, y + m, level - 1);
        refine_half_block(lower_right, x + m, y, level - 1);
        refine_half_block(lower_right, x, y + m, level - 1);
        flip(x + m, y + m);
        flip(x + s, y + m);
        flip(x + m, y + s);
    }
}

// Returns the greatest distance of the half's grid points from its flat triangle, or
// rejected_error when a point's status or the triangle's shape rules it out. At level 0 there are
// no points besides the corners, so an accepted half has error 0.
double multires_grid_triangulation::half_block_error(half h, int x, int y, int level) const
{
    const int s = 1 << level;
    const std::uint32_t k = h == upper_left ? index(x, y) : index(x + s, y + s);
    const std::uint32_t bl = index(x, y + s), tr = index(x + s, y);
    const std::uint32_t level0_mask = Model::NOT_MESHABLE.status;
    const auto quality_ok = [&] {
        const double q = triangle_quality(position(k), position(bl), position(tr));
        return q >= params_.min_quality;
    };
    if (level == 0) {
        if ((status_[k] & level0_mask) || (status_[bl] & level0_mask) || (status_[tr] & level0_mask))
            return rejected_error;
        return quality_ok() ? 0.0 : rejected_error;
    }
    // Above level 0 the parameter alone decides whether bit 16 counts. When set, a half block
    // containing such a point is split further; when not set, the bit is ignored here.
    const std::uint32_t mask = params_.refine_at_status_bit4 ? (level0_mask | 16u) : (level0_mask & ~16u);
    for (int j = 0; j <= s; ++j)
        for (int i = 0; i <= s; ++i) {
            // Points on the diagonal, where i + j equals s, are tested for both halves. With s = 2
            // the upper left half covers (0,0), (1,0), (2,0), (0,1), (1,1) and (0,2).
            if (h == upper_left ? i + j > s : i + j < s)
                continue;
            if (status_[index(x + i, y + j)] & mask)
                return rejected_error;
        }
    if (!quality_ok())
        return rejected_error;
    const Eigen::Vector3f a = position(k), b = position(bl), c = position(tr);
    float worst = 0;
    for (int j = 0; j <= s; ++j)
        for (int i = 0; i <= s; ++i) {
            if (h == upper_left ? i + j > s : i + j < s)
                continue;
            const std::uint32_t p = index(x + i, y + j);
            if (p == k || p == bl || p == tr)
                continue;
            worst = std::max(worst, point_triangle_distance(position(p), a, b, c));
        }
    return worst;
}

bool multires_grid_triangulation::hanging(int x, int y) const
{
    const std::uint32_t i = index(x, y);
    return marks_[i] && !(status_[i] & Model::NOT_MESHABLE.status);
}

// Cuts one stored triangle at the hanging points on its three sides and appends the pieces to out;
// a triangle without such points yields one piece. The block's corner and size are worked out
// again from the corner indices, which relies on the corner order used when the triangle was
// stored.
void multires_grid_triangulation::split_at_hanging_vertices(const triangle& t, std::vector<triangle>& out) const
{
    const auto col = [&](std::uint32_t i) { return int(i % std::uint32_t(width_)); };
    const auto row = [&](std::uint32_t i) { return int(i / std::uint32_t(width_)); };
    // In an upper half the second corner lies to the right of the right-angled one, in a lower
    // half to its left.
    const bool upper = col(t[1]) > col(t[0]);
    const std::uint32_t k = t[0];
    const std::uint32_t bl = upper ? t[2] : t[1], tr = upper ? t[1] : t[2];
    const int x = col(bl), y = row(tr), s = col(tr) - col(bl);

    // The last two corners change places, so the output turns the opposite way to the stored
    // triangles; the fans below keep that sense.
    std::vector<triangle> pieces { { t[0], t[2], t[1] } };
    // Replaces the piece that has the edge e0-e1 as a side by the fan from its opposite corner
    // over the edge's points, in the piece's own turning sense.
    const auto split_edge = [&](std::vector<std::uint32_t> seq) {
        if (seq.size() < 3)
            return;
        const std::uint32_t e0 = seq.front(), e1 = seq.back();
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const triangle piece = pieces[p];
            int i0 = -1, i1 = -1;
            for (int c = 0; c < 3; ++c) {
                if (piece[c] == e0)
                    i0 = c;
                if (piece[c] == e1)
                    i1 = c;
            }
            if (i0 < 0 || i1 < 0)
                continue;
            // The three positions add up to 3, so this is the remaining one: ends at 0 and 2 leave
            // corner 1.
            const int io = 3 - i0 - i1;
            const bool forward = (io + 1) % 3 == i0; // o, e0, e1 in the piece's order
            std::vector<triangle> fan;
            // With one hanging point h on the diagonal of an upper half, the sequence BL, h, TR
            // turns (k, BL, TR) into (k, BL, h) and (k, h, TR).
            for (std::size_t q = 0; q + 1 < seq.size(); ++q)
                fan.push_back(forward ? triangle { piece[io], seq[q], seq[q + 1] }
                                      : triangle { piece[io], seq[q + 1], seq[q] });
            pieces.erase(pieces.begin() + std::ptrdiff_t(p));
            pieces.insert(pieces.begin() + std::ptrdiff_t(p), fan.begin(), fan.end());
            // A whole side of the triangle belongs to a single piece, so the search ends at the
            // first match.
            return;
        }
    };
    const auto with_hanging = [&](int sx, int sy, int dx, int dy) {
        std::vector<std::uint32_t> seq { index(sx, sy) };
        for (int q = 1; q < s; ++q)
            if (hanging(sx + q * dx, sy + q * dy))
                seq.push_back(index(sx + q * dx, sy + q * dy));
        seq.push_back(index(sx + s * dx, sy + s * dy));
        return seq;
    };
    // The sides can be split one after another because a fan cuts up one side and leaves the other
    // two whole, each in one of its pieces.
    split_edge(with_hanging(x, y + s, 1, -1)); // hypotenuse, BL towards TR
    const int krow = row(k), kcol = col(k);
    split_edge(with_hanging(x, krow, 1, 0)); // row leg, increasing column
    split_edge(with_hanging(kcol, y, 0, 1)); // column leg, increasing row
    out.insert(out.end(), pieces.begin(), pieces.end());
}

void multires_grid_triangulation::repair_cracks()
{
    std::vector<triangle> pieces, kept;
    kept.reserve(store_.size());
    for (const triangle& t : store_) {
        pieces.clear();
        split_at_hanging_vertices(t, pieces);
        for (const triangle& p : pieces) {
            // A piece is dropped if a corner has status bit 1 set or lies exactly at the origin.
            // The test comes after the split, so the other pieces of the same triangle survive.
            bool ok = true;
            for (const std::uint32_t c : p)
                {
                const Eigen::Vector3f q = position(c);
                ok = ok && !(status_[c] & 1u) && !(q.x() == 0.0f && q.y() == 0.0f && q.z() == 0.0f);
            }
            if (ok)
                kept.push_back(p);
        }
    }
    // The result is collected apart and swapped in at the end, because the loop is still reading
    // store_.
    store_ = std::move(kept);
}

} // namespace zk::meshing
