/*
 * Answers nearest-point, line and segment queries over a set of triangles with a uniform grid
 * whose cells list the triangles that touch them. Triangles arrive from another model, from the
 * caller or from stored arrays, and each route ends in build(), which must run before any query.
 * Corners lie flat in one array, so triangle t owns entries 3t to 3t+2. Queries take points in
 * outer coordinates, search in the grid's own frame through m_inverse and map found points back
 * with m_transform. They read the shared arrays without a lock, apart from the lazily filled
 * coarse level, so a rebuild must not overlap them.
 */
#include <W5Core/GridPointCloud.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>

#include "ArrayIO.h"
#include "ModelSave.h"
#include "XmlValues.h"

#include <QDomDocument>

#include <QThreadPool>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// build() widens the cells until the longest side needs no more than this many, and fillLevel()
// clamps to it.
constexpr int max_cells_per_axis = 1024;
// Fine cells per coarse cell along each axis.
constexpr int coarse_factor = 8;

// The point of triangle abc nearest to p (Ericson, Real-Time Collision Detection, 5.1.5).
Eigen::Vector3d closest_on_triangle(
    const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
{
    // Sorts p into the region of a corner, an edge or the face. d1 to d6 are the dot products of
    // ab and ac with p taken relative to a, b and c in turn. The order matters: each test relies
    // on the earlier ones having failed.
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0)
        return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3)
        return b;
    // vc, vb and va are the unscaled weights of c, b and a; one that is not positive puts p on the
    // far side of the opposite edge. With a=(0,0,0), b=(1,0,0), c=(0,1,0) and p=(0.5,-1,0),
    // d1=0.5, d2=-1, d3=-0.5 and d4=-1, so vc=-1 and the answer is a + 0.5*ab = (0.5,0,0).
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return a + d1 / (d1 - d3) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6)
        return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    const double sum = va + vb + vc;
    // Written as a negated test so that a NaN sum lands here too. An edge of zero length
    // contributes its start point instead of dividing by zero.
    if (!(sum > 0.0)) // degenerate triangle: the nearest of its edges
    {
        Eigen::Vector3d best = a;
        for (const auto& [s, e] : { std::pair { a, b }, std::pair { b, c }, std::pair { c, a } }) {
            const Eigen::Vector3d se = e - s;
            const double len2 = se.squaredNorm();
            const Eigen::Vector3d q = len2 > 0 ? Eigen::Vector3d(s + std::clamp((p - s).dot(se) / len2, 0.0, 1.0) * se) : s;
            if ((q - p).squaredNorm() < (best - p).squaredNorm())
                best = q;
        }
        return best;
    }
    // These are the weights of b and c; a implicitly gets 1 - v - w.
    const double v = vb / sum, w = vc / sum;
    return a + ab * v + ac * w;
}

// The parameter of the line's crossing of triangle abc (Moeller-Trumbore), any sign; false when none.
bool line_hits_triangle(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& a,
    const Eigen::Vector3d& b, const Eigen::Vector3d& c, double& t)
{
    const Eigen::Vector3d e1 = b - a, e2 = c - a;
    const Eigen::Vector3d h = d.cross(e2);
    const double det = e1.dot(h);
    const double scale = e1.norm() * e2.norm() * d.norm();
    // The determinant is compared with the product of the lengths, so the cutoff for near-parallel
    // lines and slivers does not depend on the size of the triangle or of d. A triangle with a
    // zero-length edge gives 0 > 0 and is rejected before the division.
    if (!(std::abs(det) > 1e-14 * scale))
        return false;
    const double inv = 1.0 / det;
    const Eigen::Vector3d s = o - a;
    const double u = inv * s.dot(h);
    // u and v are the weights of b and c at the crossing. Zero and one are accepted, so edges and
    // corners belong to the triangle.
    if (u < 0.0 || u > 1.0)
        return false;
    const Eigen::Vector3d qv = s.cross(e1);
    const double v = inv * d.dot(qv);
    if (v < 0.0 || u + v > 1.0)
        return false;
    // t counts multiples of d, not length. For o=(0.25,0.25,1), d=(0,0,-2) and the triangle
    // (0,0,0), (1,0,0), (0,1,0), det is 2, u and v are 0.25 and t is 0.5.
    t = inv * e2.dot(qv);
    return true;
}

// The parameter range of the line inside the box; false when it misses.
bool clip_line(const Eigen::AlignedBox3d& box, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double& t0, double& t1)
{
    // Starts with the whole line and intersects it with the slab of each axis in turn. If every
    // component of d is zero nothing narrows the range, so callers reject such directions first.
    t0 = -std::numeric_limits<double>::infinity();
    t1 = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        // A line parallel to this slab is either inside it for all t or misses the box; dividing
        // by zero could produce NaN instead.
        if (d[k] == 0.0) {
            if (o[k] < box.min()[k] || o[k] > box.max()[k])
                return false;
            continue;
        }
        double a = (box.min()[k] - o[k]) / d[k], b = (box.max()[k] - o[k]) / d[k];
        // A negative component meets the upper face first. For a slab from 0 to 1 with o=2 and
        // d=-1 the crossings come out as 2 and 1 and are swapped to 1 and 2.
        if (a > b)
            std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    return t0 <= t1;
}

// [0, count) in consecutive chunks on up to the global pool's limit of plain threads, at least
// per_thread indices each, joined by blocking waits (no events are processed meanwhile); small counts
// stay on the calling thread.
template<class Body> void triangle_grid_chunks(std::size_t count, Body&& body, std::size_t per_thread = 1 << 15)
{
    // The body can run on several threads at once, so it may write only to data owned by its own
    // indices, or must use a lock or atomics. A count of zero calls it once with an empty range.
    const auto limit = static_cast<std::size_t>(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    const std::size_t threads = std::min(limit, count / per_thread + 1);
    if (threads <= 1) {
        body(std::size_t(0), count);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    // Rounded up so that the chunks cover everything, which can leave the last ones short or
    // empty. Five indices on four threads give chunks of 2: [0,2), [2,4), [4,5) and [5,5).
    const std::size_t chunk = (count + threads - 1) / threads;
    for (std::size_t i = 1; i < threads; ++i)
        workers.emplace_back([&, i] { body(std::min(count, i * chunk), std::min(count, (i + 1) * chunk)); });
    // The calling thread takes the first chunk, which is why one worker fewer is started. The
    // joins also make the workers' writes visible to whatever follows.
    body(std::size_t(0), std::min(count, chunk));
    for (std::thread& w : workers)
        w.join();
}

bool parse_matrix(const QDomElement& parent, const char* name, Eigen::Affine3d& out)
{
    // An absent element is a success that leaves out at the caller's default; text that does not
    // parse fails with out unchanged.
    const QDomElement e = parent.firstChildElement(QLatin1String(name));
    if (e.isNull())
        return true;
    double m[16];
    if (!w5core_xml::parse_numbers(e.text(), m, 16))
        return false;
    // Eigen stores this matrix by columns, so the sixteen numbers are read column by column, the
    // order in which writeDescription() passes them on.
    out.matrix() = Eigen::Map<const Eigen::Matrix4d>(m);
    return true;
}

} // namespace

UniformTriangleGrid::UniformTriangleGrid(QObject* parent)
    : Model(parent)
{ }

UniformTriangleGrid::~UniformTriangleGrid() = default;

QString UniformTriangleGrid::defaultSuffix() const
{
    return QStringLiteral("rtg");
}

bool UniformTriangleGrid::setModel(Model* model, int, bool useTransform)
{
    if (!model || !model->load())
        return false;
    // The source model's matrix is applied to the corners themselves; m_transform is not touched
    // here.
    const Eigen::Affine3d global = useTransform ? model->safeGetGlobalModelViewMatrix() : Eigen::Affine3d::Identity();
    std::vector<Eigen::Vector3d> corners;
    if (auto* meshes = qobject_cast<TriangleMeshes*>(model)) {
        corners.reserve(3 * meshes->getNumTriangles());
        for (int m = 0; m < meshes->getNumMeshes(); ++m) {
            const IndexedMesh* mesh = meshes->mesh(m);
            const std::size_t nv = mesh->getRawVertexes().size();
            // Triangles that index past the mesh's vertices are dropped one by one, and the rest
            // of the mesh is kept.
            for (const IndexedTriangleVertexes& t : mesh->getTriangleVertexes())
                if (t[0] < nv && t[1] < nv && t[2] < nv)
                    for (int k = 0; k < 3; ++k)
                        corners.push_back(global * mesh->getTransformedVertex(t[k]));
        }
    } else if (auto* grid = qobject_cast<GridPointCloud*>(model)) {
        const float* p = grid->points();
        const auto point = [&](int i) {
            return global * Eigen::Vector3d(p[3 * std::size_t(i)], p[3 * std::size_t(i) + 1], p[3 * std::size_t(i) + 2]);
        };
        // Joins neighbouring points of the raster into quads, two triangles each. A raster of 3 by
        // 2 points has 2 quads and so yields up to 4 triangles, or 12 corners.
        for (int r = 0; r + 1 < grid->getHeight(); ++r)
            for (int c = 0; c + 1 < grid->getWidth(); ++c) {
                const int i00 = grid->getPointIndex(c, r), i10 = grid->getPointIndex(c + 1, r);
                const int i01 = grid->getPointIndex(c, r + 1), i11 = grid->getPointIndex(c + 1, r + 1);
                // A quad needs all four points; with one missing, neither of its triangles is
                // made.
                if (!grid->isPointDrawable(i00) || !grid->isPointDrawable(i10) || !grid->isPointDrawable(i01)
                    || !grid->isPointDrawable(i11))
                    continue;
                // Both triangles share the diagonal from i00 to i11 and run round the quad in the
                // same sense, which keeps their normals on one side for signed_squared_distance().
                for (int i : { i00, i10, i11, i00, i11, i01 })
                    corners.push_back(point(i));
            }
    } else {
        return false;
    }
    setTriangles(std::move(corners));
    // A source without usable triangles has already replaced the old content with an empty grid by
    // the time false is returned.
    return getNumTriangles() > 0;
}

void UniformTriangleGrid::setTriangles(std::vector<Eigen::Vector3d> corners)
{
    // Drops one or two trailing corners that do not complete a triangle: 7 corners become 6. The
    // queries index three corners per triangle without checking.
    corners.resize(corners.size() - corners.size() % 3);
    m_corners = std::move(corners);
    m_resident = true;
    build();
    setModifiedBinaries();
    setModifiedAttributes();
}

double UniformTriangleGrid::range() const
{
    // The longest side of the box in the grid's own frame, before m_transform; an empty box has no
    // meaningful sizes, hence the test.
    return m_box.isEmpty() ? 0.0 : m_box.sizes().maxCoeff();
}

// Keeps m_transform and m_inverse as a pair and needs an invertible matrix, since every query goes
// through the inverse. The cells lie in the grid's own frame, so no rebuild is needed.
void UniformTriangleGrid::setTransform(const Eigen::Affine3d& transform)
{
    m_transform = transform;
    m_inverse = transform.inverse();
    setModifiedAttributes();
}

void UniformTriangleGrid::setInverseTransform(const Eigen::Affine3d& inverse)
{
    m_inverse = inverse;
    m_transform = inverse.inverse();
    setModifiedAttributes();
}

void UniformTriangleGrid::build()
{
    m_fine = level {};
    {
        const std::lock_guard lock(m_coarseMutex);
        // Only dropped here; coarseLevel() fills it again on demand from the new fine cell size.
        m_coarse = level {};
        m_coarseBuilt.store(false, std::memory_order_release);
    }
    m_boxes.reset();
    const std::size_t n = m_corners.size() / 3;
    // The box of the corners, a part per thread.
    std::mutex merge;
    // An empty box changes nothing when merged into another, so a thread with no corners does no
    // harm and the merge order does not matter.
    m_box.setEmpty();
    triangle_grid_chunks(m_corners.size(), [&](std::size_t first, std::size_t last) {
        Eigen::AlignedBox3d part;
        for (std::size_t i = first; i < last; ++i)
            part.extend(m_corners[i]);
        const std::lock_guard lock(merge);
        m_box.extend(part);
    });
    // The levels stay without cells, so the queries test for empty corners before they touch start
    // or triangles.
    if (n == 0)
        return;
    // About two cells per triangle; flat or thin boxes get cells of the size the other axes set.
    const Eigen::Vector3d extent = m_box.sizes();
    const double pad = 1e-9 * std::max(1.0, extent.maxCoeff());
    // Must be set before the triangle boxes and fillLevel(), which both measure from it.
    m_origin = m_box.min() - Eigen::Vector3d::Constant(pad);
    // A closest point is a rounded combination of the corners: it may stray from their box by a few
    // units in the last place of the coordinates, far less than this margin.
    const double magnitude = std::max({ 1.0, m_box.min().cwiseAbs().maxCoeff(), m_box.max().cwiseAbs().maxCoeff() });
    const double margin = 1e-9 * magnitude;
    // A cast to float rounds to nearest and can move a bound inwards; stepping one float outwards
    // keeps the box enclosing. For example 0.1 becomes 0.10000000149 as a float, so down() takes
    // the next lower one, about 0.09999999404. A box that is too small would let searchShells()
    // skip the true nearest triangle.
    const auto down = [](double v) {
        float f = static_cast<float>(v);
        return double(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
    };
    const auto up = [](double v) {
        float f = static_cast<float>(v);
        return double(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
    };
    // Left uninitialised: the threads that fill it touch its pages first.
    m_boxes.reset(new triangle_box[n]);
    triangle_grid_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t) {
            const Eigen::Vector3d& a = m_corners[3 * t];
            const Eigen::Vector3d& b = m_corners[3 * t + 1];
            const Eigen::Vector3d& c = m_corners[3 * t + 2];
            for (int k = 0; k < 3; ++k) {
                // Bounds are stored relative to the origin, where floats are finer: 1000000.3 with
                // an origin near 1000000 is kept as about 0.3. searchShells() therefore shifts the
                // point the same way before comparing.
                m_boxes[t].lo[std::size_t(k)] = down(std::min({ a[k], b[k], c[k] }) - margin - m_origin[k]);
                m_boxes[t].hi[std::size_t(k)] = up(std::max({ a[k], b[k], c[k] }) + margin - m_origin[k]);
            }
        }
    });
    // Gives a flat axis at least a thousandth of the longest side, since a zero factor would make
    // the volume, and with it the cell size, zero.
    const Eigen::Vector3d e = extent + Eigen::Vector3d::Constant(std::max(pad, 1e-3 * extent.maxCoeff()));
    const double target = std::clamp(2.0 * n, 1.0, double(1 << 24));
    // The edge of a cube with an equal share of the volume. A box of 10 by 10 by 10 with 4000
    // triangles has a target of 8000 cells, so the edge is 10.01 / 20 = 0.5005 and each axis gets
    // 20 cells.
    double size = std::cbrt(e.prod() / target);
    for (int k = 0; k < 3; ++k)
        size = std::max(size, (extent[k] + 2 * pad) / max_cells_per_axis);
    m_span = extent + Eigen::Vector3d::Constant(2 * pad);
    fillLevel(m_fine, size);
}

void UniformTriangleGrid::fillLevel(level& l, double cellSize) const
{
    // Builds the level in two passes over the triangles: the first counts the entries per cell,
    // the second writes them. Afterwards the list of cell c is triangles[start[c]] up to, but not
    // including, triangles[start[c + 1]].
    const std::size_t n = m_corners.size() / 3;
    l.cellSize = cellSize;
    for (int k = 0; k < 3; ++k)
        l.cells[k] = std::clamp(int(std::ceil(m_span[k] / cellSize)), 1, max_cells_per_axis);
    const std::size_t cellCount = std::size_t(l.cells[0]) * l.cells[1] * l.cells[2];
    // Counts go one slot higher than their cell, so the running sum turns them into start
    // positions. Counts of 2, 0 and 3 give 0, 2, 2, 5: the second cell is empty and the third owns
    // entries 2 to 4.
    l.start.assign(cellCount + 1, 0);
    const auto cellRange = [&](std::size_t t, std::array<int, 3>& lo, std::array<int, 3>& hi) {
        Eigen::AlignedBox3d b(m_corners[3 * t]);
        b.extend(m_corners[3 * t + 1]);
        b.extend(m_corners[3 * t + 2]);
        for (int k = 0; k < 3; ++k) {
            // The clamp moves a corner on the outer face, or just past it by rounding, into the
            // border cell. The range follows the triangle's bounding box, so a cell may list a
            // triangle that does not cross it.
            lo[k] = std::clamp(int(std::floor((b.min()[k] - m_origin[k]) / cellSize)), 0, l.cells[k] - 1);
            hi[k] = std::clamp(int(std::floor((b.max()[k] - m_origin[k]) / cellSize)), 0, l.cells[k] - 1);
        }
    };
    const auto each_cell = [&](std::size_t first, std::size_t last, auto&& use) {
        std::array<int, 3> lo {}, hi {};
        for (std::size_t t = first; t < last; ++t) {
            cellRange(t, lo, hi);
            for (int z = lo[2]; z <= hi[2]; ++z)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int x = lo[0]; x <= hi[0]; ++x)
                        use(static_cast<std::size_t>(l.index(x, y, z)), t);
        }
    };
    // Counted and scattered by several threads at once; each cell's list is then put in triangle
    // order, as one thread walking the triangles in order would have written it.
    triangle_grid_chunks(n, [&](std::size_t first, std::size_t last) {
        each_cell(first, last, [&](std::size_t cell, std::size_t) {
            // Threads can meet in the same cell, hence the atomic add. Relaxed order is enough
            // because the counts are read only after the threads have been joined.
            std::atomic_ref<std::uint32_t>(l.start[cell + 1]).fetch_add(1, std::memory_order_relaxed);
        });
    });
    // The running sum over the counts: each thread sums its block, the block totals are summed in
    // order, then each thread adds its block's offset.
    {
        const auto threads = static_cast<std::size_t>(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
        const std::size_t blocks = std::min<std::size_t>(threads, cellCount / (1 << 16) + 1);
        const std::size_t per_block = (cellCount + blocks - 1) / blocks;
        std::vector<std::uint32_t> totals(blocks, 0);
        triangle_grid_chunks(blocks, [&](std::size_t first, std::size_t last) {
            for (std::size_t b = first; b < last; ++b) {
                std::uint32_t sum = 0;
                // Starts at slot 1 of the block because start[0] stays 0. Each count is replaced
                // by the sum so far within its block.
                for (std::size_t c = b * per_block + 1; c <= std::min(cellCount, (b + 1) * per_block); ++c)
                    sum = l.start[c] += sum;
                totals[b] = sum;
            }
        }, 1);
        std::uint32_t offset = 0;
        // Each total is replaced by the sum of those before it: 5, 3 and 4 become 0, 5 and 8.
        for (std::uint32_t& t : totals)
            t = std::exchange(offset, offset + t);
        triangle_grid_chunks(blocks, [&](std::size_t first, std::size_t last) {
            for (std::size_t b = first; b < last; ++b)
                for (std::size_t c = b * per_block + 1; c <= std::min(cellCount, (b + 1) * per_block); ++c)
                    l.start[c] += totals[b];
        }, 1);
    }
    l.triangles.resize(l.start[cellCount]);
    // A write position per cell that moves on as entries are placed. It has to be a copy, because
    // start must keep the list bounds.
    std::vector<std::uint32_t> next(l.start.begin(), l.start.end() - 1);
    triangle_grid_chunks(n, [&](std::size_t first, std::size_t last) {
        each_cell(first, last, [&](std::size_t cell, std::size_t t) {
            const std::uint32_t slot = std::atomic_ref<std::uint32_t>(next[cell]).fetch_add(1, std::memory_order_relaxed);
            l.triangles[slot] = static_cast<std::uint32_t>(t);
        });
    });
    triangle_grid_chunks(cellCount, [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c)
            if (l.start[c + 1] - l.start[c] > 1)
                std::sort(l.triangles.begin() + l.start[c], l.triangles.begin() + l.start[c + 1]);
    });
}

const UniformTriangleGrid::level& UniformTriangleGrid::coarseLevel() const
{
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the filled arrays. The second check under the mutex stops a thread that waited there from
    // filling the level again.
    if (!m_coarseBuilt.load(std::memory_order_acquire)) {
        const std::lock_guard lock(m_coarseMutex);
        if (!m_coarseBuilt.load(std::memory_order_relaxed)) {
            fillLevel(m_coarse, coarse_factor * m_fine.cellSize);
            m_coarseBuilt.store(true, std::memory_order_release);
        }
    }
    return m_coarse;
}

namespace {

// Squared distance from p (relative to the grid's origin) to a triangle's box, 0 inside.
template<class Box> inline double triangle_box_gap_squared(const Box& box, const Eigen::Vector3d& p)
{
#if defined(__SSE2__)
    // On each axis at most one of lo - p and p - hi is positive, and the maximum with zero covers
    // a point between them. For a box from 0 to 1 on each axis and p=(3,0.5,-1) the gaps are 2, 0
    // and 1, so the result is 5. Both branches compute the same value.
    const __m128d zero = _mm_setzero_pd();
    const __m128d pxy = _mm_loadu_pd(p.data());
    const __m128d pz = _mm_load_sd(p.data() + 2);
    double lo_xy[2] = { box.lo[0], box.lo[1] }, hi_xy[2] = { box.hi[0], box.hi[1] };
    const __m128d gxy = _mm_max_pd(zero, _mm_max_pd(_mm_sub_pd(_mm_loadu_pd(lo_xy), pxy), _mm_sub_pd(pxy, _mm_loadu_pd(hi_xy))));
    const __m128d gz = _mm_max_sd(zero, _mm_max_sd(_mm_sub_sd(_mm_set_sd(box.lo[2]), pz), _mm_sub_sd(pz, _mm_set_sd(box.hi[2]))));
    const __m128d sq = _mm_mul_pd(gxy, gxy);
    const __m128d sum = _mm_add_sd(_mm_add_sd(sq, _mm_unpackhi_pd(sq, sq)), _mm_mul_sd(gz, gz));
    return _mm_cvtsd_f64(sum);
#else
    double near = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        const double g = std::max(0.0, std::max(double(box.lo[k]) - p[int(k)], p[int(k)] - double(box.hi[k])));
        near += g * g;
    }
    return near;
#endif
}

} // namespace

bool UniformTriangleGrid::searchShells(const level& l, const Eigen::Vector3d& p, int maxRadius, std::int64_t& best,
    Eigen::Vector3d& closest, double& squared) const
{
    // Searches growing cubic shells of cells around p. True means best is proven nearest; false
    // means maxRadius ran out first. best, closest and squared are both input and output, so a
    // later search can start from an earlier result. A point outside the grid starts from the
    // closest border cell.
    std::array<int, 3> c {};
    for (int k = 0; k < 3; ++k)
        c[k] = std::clamp(int(std::floor((p[k] - m_origin[k]) / l.cellSize)), 0, l.cells[k] - 1);
    // The cells of a shell nearest first, so that the best distance shrinks early and the farther
    // cells and triangles are passed over by their boxes. The visit order does not change the answer:
    // the least squared distance wins and, between equal ones, the lower triangle number.
    struct shell_cell
    {
        // Squared distance from p to the cell, comparable with squared without taking a root.
        double gap;
        std::size_t cell;
    };
    // Each thread keeps its own buffer, whose capacity is reused from shell to shell and from
    // query to query.
    thread_local std::vector<shell_cell> shell;
    const auto gap_of = [&](int x, int y, int z) {
        const int xyz[3] = { x, y, z };
        double gap = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double lo = m_origin[k] + xyz[k] * l.cellSize;
            const double g = std::max(0.0, std::max(lo - p[k], p[k] - (lo + l.cellSize)));
            gap += g * g;
        }
        return gap;
    };
    // A triangle lies in every cell its box meets, so neighbouring cells share many: those already
    // measured in this search are not measured again (the first ones, as many as the list holds).
    const Eigen::Vector3d local = p - m_origin;
    constexpr int remembered = 32;
    std::uint32_t measured[remembered];
    int measured_count = 0;
    const auto visit_cell = [&](std::size_t cell) {
        for (std::uint32_t i = l.start[cell]; i < l.start[cell + 1]; ++i) {
            const std::uint32_t t = l.triangles[i];
            // Strictly greater: a box at exactly the best distance may still hold a triangle with
            // a lower number, which has to win the tie.
            if (triangle_box_gap_squared(m_boxes[t], local) > squared)
                continue;
            if (std::find(measured, measured + measured_count, t) != measured + measured_count)
                continue;
            if (measured_count < remembered)
                measured[measured_count++] = t;
            const Eigen::Vector3d q = closest_on_triangle(p, m_corners[3 * t], m_corners[3 * t + 1], m_corners[3 * t + 2]);
            const double d = (q - p).squaredNorm();
            if (d < squared || (d == squared && t < best)) {
                squared = d;
                closest = q;
                best = t;
            }
        }
    };
    for (int r = 0; r <= maxRadius; ++r) {
        const int x0 = std::max(0, c[0] - r), x1 = std::min(l.cells[0] - 1, c[0] + r);
        const int y0 = std::max(0, c[1] - r), y1 = std::min(l.cells[1] - 1, c[1] + r);
        const int z0 = std::max(0, c[2] - r), z1 = std::min(l.cells[2] - 1, c[2] + r);
        shell.clear();
        const auto consider = [&](int x, int y, int z) {
            // A cell farther than the best so far holds nothing nearer (tested before its memory is read).
            const double gap = gap_of(x, y, z);
            if (gap > squared)
                return;
            const auto cell = static_cast<std::size_t>(l.index(x, y, z));
            if (l.start[cell] != l.start[cell + 1])
                shell.push_back({ gap, cell });
        };
        // Only the shell: inner cells were searched at smaller radii. A row off the shell's faces
        // meets it at its two ends only.
        for (int z = z0; z <= z1; ++z)
            for (int y = y0; y <= y1; ++y) {
                // At radius 2 a row at most one cell off the centre in both y and z meets the
                // shell only at x = c - 2 and c + 2. At radius 0 this test fails, so the centre
                // cell is reached through the full row below.
                if (std::abs(y - c[1]) < r && std::abs(z - c[2]) < r) {
                    if (c[0] - r >= 0)
                        consider(c[0] - r, y, z);
                    if (c[0] + r <= l.cells[0] - 1)
                        consider(c[0] + r, y, z);
                    continue;
                }
                for (int x = x0; x <= x1; ++x)
                    consider(x, y, z);
            }
        std::sort(shell.begin(), shell.end(), [](const shell_cell& a, const shell_cell& b) {
            return a.gap < b.gap || (a.gap == b.gap && a.cell < b.cell);
        });
        for (const shell_cell& s : shell) {
            // The cells are sorted by gap, so the first one too far away ends the shell. squared
            // may have shrunk since the list was made.
            if (s.gap > squared)
                break;
            visit_cell(s.cell);
        }
        // Every cell not yet visited lies beyond one face of the visited block.
        double bound = std::numeric_limits<double>::infinity();
        // Takes the distance from p to the nearest face of the visited block that still has cells
        // behind it. With cells of size 1, origin 0, p at 2.3 and radius 1, the block spans 1 to 4
        // on that axis and the face at 1 limits the bound to 1.3.
        for (int k = 0; k < 3; ++k) {
            if (c[k] - r > 0)
                bound = std::min(bound, std::max(0.0, p[k] - (m_origin[k] + (c[k] - r) * l.cellSize)));
            if (c[k] + r < l.cells[k] - 1)
                bound = std::min(bound, std::max(0.0, m_origin[k] + (c[k] + r + 1) * l.cellSize - p[k]));
        }
        // An infinite bound means the block covers the whole grid. Otherwise a best at distance
        // 1.2 within a bound of 1.3 is final (1.44 against 1.69), as any triangle reaching closer
        // would also be listed in a visited cell.
        if (bound == std::numeric_limits<double>::infinity() || (best >= 0 && squared <= bound * bound))
            return true;
    }
    return false;
}

// Takes p in the grid's own frame and returns the triangle number, or -1 without triangles, in
// which case closest is left unset.
std::int64_t UniformTriangleGrid::nearest(const Eigen::Vector3d& p, Eigen::Vector3d& closest, double& squared) const
{
    squared = std::numeric_limits<double>::infinity();
    std::int64_t best = -1;
    if (m_corners.empty())
        return best;
    // Near a surface the fine cells answer; far from every triangle the coarse ones get there sooner.
    if (!searchShells(m_fine, p, coarse_factor, best, closest, squared)) {
        const level& coarse = coarseLevel();
        // What the fine search found carries over as the starting bound, so far coarse cells are
        // skipped at once. A radius of the largest cell count covers the grid from any cell, so
        // this search always reaches a final answer.
        searchShells(coarse, p, std::max({ coarse.cells[0], coarse.cells[1], coarse.cells[2] }), best, closest, squared);
    }
    return best;
}

void UniformTriangleGrid::walk(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t0, double t1,
    const std::function<bool(std::int64_t, double)>& visit) const
{
    // Steps from cell to cell along the line, calling visit with each cell and the parameter at
    // which the line enters it, in increasing order, until visit returns false, t1 is passed or
    // the grid is left.
    const Eigen::Vector3d start = o + t0 * d;
    std::array<int, 3> cell {}, step {};
    Eigen::Vector3d tMax, tDelta;
    for (int k = 0; k < 3; ++k) {
        cell[k] = std::clamp(int(std::floor((start[k] - m_origin[k]) / m_fine.cellSize)), 0, m_fine.cells[k] - 1);
        if (d[k] > 0) {
            step[k] = 1;
            // tMax is the parameter of the next face on this axis and tDelta the step between
            // faces. From x=0.5 with d=2 and cells of size 1 starting at 0, the next face comes at
            // 0.25 and further ones every 0.5.
            tMax[k] = t0 + (m_origin[k] + (cell[k] + 1) * m_fine.cellSize - start[k]) / d[k];
            tDelta[k] = m_fine.cellSize / d[k];
        } else if (d[k] < 0) {
            step[k] = -1;
            tMax[k] = t0 + (m_origin[k] + cell[k] * m_fine.cellSize - start[k]) / d[k];
            tDelta[k] = -m_fine.cellSize / d[k];
        } else {
            step[k] = 0;
            // An infinite value keeps this axis from being chosen before one that moves.
            tMax[k] = tDelta[k] = std::numeric_limits<double>::infinity();
        }
    }
    double tEnter = t0;
    for (;;) {
        if (!visit(cellIndex(cell[0], cell[1], cell[2]), tEnter))
            return;
        // Steps across the face that comes first. When two axes tie, the lower one goes first and
        // the other follows at the same parameter.
        int axis = 0;
        if (tMax[1] < tMax[axis])
            axis = 1;
        if (tMax[2] < tMax[axis])
            axis = 2;
        tEnter = tMax[axis];
        if (tEnter > t1)
            return;
        cell[axis] += step[axis];
        if (cell[axis] < 0 || cell[axis] >= m_fine.cells[axis])
            return;
        tMax[axis] += tDelta[axis];
    }
}

double UniformTriangleGrid::squared_distance(const Eigen::Vector3d& p, query& q) const
{
    Eigen::Vector3d closest;
    double squared = 0;
    // The distance is measured in the grid's own frame; -1 tells that there are no triangles.
    q.triangle = nearest(m_inverse * p, closest, squared);
    return q.triangle < 0 ? -1.0 : squared;
}

double UniformTriangleGrid::squared_distance_to_closest(const Eigen::Vector3d& p, query& q) const
{
    Eigen::Vector3d closest;
    double squared = 0;
    q.triangle = nearest(m_inverse * p, closest, squared);
    if (q.triangle < 0)
        return -1.0;
    q.closest = m_transform * closest;
    return squared;
}

double UniformTriangleGrid::signed_squared_distance(const Eigen::Vector3d& p, query& q) const
{
    const Eigen::Vector3d local = m_inverse * p;
    Eigen::Vector3d closest;
    double squared = 0;
    q.triangle = nearest(local, closest, squared);
    if (q.triangle < 0)
        return -1.0;
    q.closest = m_transform * closest;
    const std::size_t t = static_cast<std::size_t>(q.triangle);
    // The sign follows the winding: a point on the side the corners' cross product points to is
    // positive. Only the sign of the dot product is used, so the normal needs no scaling. For
    // (0,0,0), (1,0,0), (0,1,0) and a point 2 below its inside, the result is -4. An empty grid
    // also returns -1, so callers tell the two apart by q.triangle.
    const Eigen::Vector3d normal
        = (m_corners[3 * t + 1] - m_corners[3 * t]).cross(m_corners[3 * t + 2] - m_corners[3 * t]);
    return (local - closest).dot(normal) < 0.0 ? -squared : squared;
}

bool UniformTriangleGrid::intersect_line(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, query& q) const
{
    q.triangle = -1;
    if (m_corners.empty() || direction.isZero())
        return false;
    const Eigen::Vector3d o = m_inverse * origin;
    // The direction takes only the linear part and is not normalised, so a parameter means the
    // same point of the line in both frames.
    const Eigen::Vector3d d = m_inverse.linear() * direction;
    const Eigen::AlignedBox3d grid(m_origin, m_origin + m_fine.cellSize * Eigen::Vector3d(m_fine.cells[0], m_fine.cells[1], m_fine.cells[2]));
    double ta = 0, tb = 0;
    if (!clip_line(grid, o, d, ta, tb))
        return false;
    double best = std::numeric_limits<double>::infinity();
    const auto test = [&](std::int64_t cell, double tEnter) {
        // Cells arrive by entry parameter, so nothing later can beat the best hit. The walk cannot
        // stop at the first hit, because a listed triangle may be crossed outside this cell and a
        // nearer one may follow.
        if (tEnter > best)
            return false;
        const auto c = static_cast<std::size_t>(cell);
        for (std::uint32_t i = m_fine.start[c]; i < m_fine.start[c + 1]; ++i) {
            const std::uint32_t t = m_fine.triangles[i];
            double hit = 0;
            if (line_hits_triangle(o, d, m_corners[3 * t], m_corners[3 * t + 1], m_corners[3 * t + 2], hit)
                && (std::abs(hit) < best || (std::abs(hit) == best && t < q.triangle))) {
                best = std::abs(hit);
                // Signed and in multiples of direction; a negative value lies behind the origin.
                q.hit_distance = hit;
                q.triangle = t;
            }
        }
        return true;
    };
    // Both ways from the point of the line nearest to t = 0, nearest cells first.
    if (tb >= 0)
        walk(o, d, std::max(ta, 0.0), tb, test);
    // The range is negated and its ends swapped: ta=-5 and tb=-2 are walked from 2 to 5, while
    // ta=-5 and tb=3 are walked from 0 to 5. The test still solves with d and compares absolute
    // values, so the forward result cuts this walk short.
    if (ta < 0) // t' = -t along -d
        walk(o, -d, -std::min(tb, 0.0), -ta, test);
    if (q.triangle < 0)
        return false;
    q.closest = m_transform * (o + q.hit_distance * d);
    return true;
}

// Finds the first hit strictly between the two points; distance is written only when true is
// returned.
bool UniformTriangleGrid::testIntersectionAndDistance(
    const Eigen::Vector3d& from, const Eigen::Vector3d& to, double& distance) const
{
    if (m_corners.empty())
        return false;
    const Eigen::Vector3d o = m_inverse * from;
    // d spans the whole segment, so parameter 0 is from and 1 is to.
    const Eigen::Vector3d d = m_inverse * to - o;
    const double length = d.norm();
    if (!(length > 0.0))
        return false;
    // Hits this close to either end are the end points' own surface.
    const double tolerance = (1e-6 * std::max(range(), length) + 1e-12) / length;
    const Eigen::AlignedBox3d grid(m_origin, m_origin + m_fine.cellSize * Eigen::Vector3d(m_fine.cells[0], m_fine.cells[1], m_fine.cells[2]));
    double ta = 0, tb = 0;
    // The tolerance is a fraction of the segment: a range of 10 and a length of 2 give about 5e-6.
    // A segment that touches the grid only within that fraction of an end has nothing to find.
    if (!clip_line(grid, o, d, ta, tb) || tb < tolerance || ta > 1.0 - tolerance)
        return false;
    double best = std::numeric_limits<double>::infinity();
    walk(o, d, std::max(ta, 0.0), std::min(tb, 1.0), [&](std::int64_t cell, double tEnter) {
        if (tEnter > best)
            return false;
        const auto c = static_cast<std::size_t>(cell);
        for (std::uint32_t i = m_fine.start[c]; i < m_fine.start[c + 1]; ++i) {
            const std::uint32_t t = m_fine.triangles[i];
            double hit = 0;
            if (line_hits_triangle(o, d, m_corners[3 * t], m_corners[3 * t + 1], m_corners[3 * t + 2], hit)
                && hit > tolerance && hit < 1.0 - tolerance && hit < best)
                best = hit;
        }
        return true;
    });
    if (best == std::numeric_limits<double>::infinity())
        return false;
    // The fraction is applied to the length between the given points, so the distance is in the
    // caller's units even when m_transform scales.
    distance = best * (to - from).norm();
    return true;
}

// ---- persistence ----

bool UniformTriangleGrid::readDescription(
    const QDomElement& root, const std::vector<array_record>& arrays, QString& error)
{
    const QDomElement e = root.firstChildElement(QStringLiteral("TriangleGrid"));
    bool ok = false;
    const qulonglong count = e.attribute(QStringLiteral("triangles")).toULongLong(&ok);
    // The queries compute corner numbers such as 3 * t + 2 in 32 bits, so the count may not exceed
    // a third of that range.
    if (e.isNull() || !ok || count > std::numeric_limits<std::uint32_t>::max() / 3) {
        error = QStringLiteral("invalid triangle grid element");
        return false;
    }
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    // A missing Transform keeps the identity. The determinant must be nonzero because the inverse
    // is taken below.
    if (!parse_matrix(e, "Transform", transform) || !transform.matrix().allFinite()
        || !(std::abs(transform.linear().determinant()) > 0.0)) {
        error = QStringLiteral("invalid transform");
        return false;
    }
    const auto record = std::find_if(arrays.begin(), arrays.end(), [](const array_record& r) { return r.role == QLatin1String("vertices"); });
    // Three corners are stored per triangle, so 12 triangles need an array of 36 entries.
    if (count > 0 && (record == arrays.end() || record->type != QLatin1String("3d") || record->count != 3 * count)) {
        error = QStringLiteral("the triangle array is missing or does not hold %1 triangles").arg(count);
        return false;
    }
    // Members change only after every check has passed, so a rejected description leaves the grid
    // as it was.
    m_storedCount = count;
    m_transform = transform;
    m_inverse = transform.inverse();
    // A grid held in memory without triangles is marked as not loaded, since the description may
    // now name stored ones.
    if (m_resident && m_corners.empty())
        m_resident = false;
    return true;
}

void UniformTriangleGrid::writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const
{
    QDomElement e = doc.createElement(QStringLiteral("TriangleGrid"));
    // The count is taken from the array record of this save, or is 0 without one, so it agrees
    // with the array that readDescription() checks it against.
    const array_record* r = ctx.find(QStringLiteral("vertices"));
    e.setAttribute(QStringLiteral("triangles"), QString::number(r ? r->count / 3 : 0));
    QDomElement t = doc.createElement(QStringLiteral("Transform"));
    t.appendChild(doc.createTextNode(w5core_xml::numbers_text(m_transform.matrix().data(), 16)));
    e.appendChild(t);
    root.appendChild(e);
}

bool UniformTriangleGrid::loadBinaries(const std::vector<array_record>& arrays, QString& error)
{
    std::vector<Eigen::Vector3d> corners;
    if (m_storedCount > 0) {
        const auto record = std::find_if(arrays.begin(), arrays.end(), [](const array_record& r) { return r.role == QLatin1String("vertices"); });
        if (record == arrays.end()) {
            error = QStringLiteral("the triangle array is missing");
            return false;
        }
        // Each corner takes 24 bytes, three doubles of 8, which gives the size checked below.
        const QString path = storedArrayPath(*record);
        // The file bounds the count before anything is allocated for it.
        if (auto c = w5core_io::check_array(path, record->count * 24); !c) {
            error = c.error();
            return false;
        }
        corners.resize(record->count);
        if (auto r = w5core_io::read_array(path, corners.data(), record->count, 3, 8); !r) {
            error = r.error();
            return false;
        }
        // One NaN or infinite coordinate would spoil the box and the cell numbers that build()
        // derives from it.
        for (const Eigen::Vector3d& c : corners)
            if (!c.allFinite()) {
                error = QStringLiteral("the triangles hold a non-finite coordinate");
                return false;
            }
    }
    // The old corners are replaced only after the whole read has succeeded. Unlike setTriangles(),
    // nothing is marked as modified, because the content matches what is stored.
    m_corners = std::move(corners);
    m_resident = true;
    build();
    return true;
}

void UniformTriangleGrid::unloadBinaries()
{
    // Swapping with an empty vector gives the memory back, which clear() would not. m_storedCount
    // and the transform stay, so loadBinaries() can restore the grid.
    std::vector<Eigen::Vector3d>().swap(m_corners);
    m_boxes.reset();
    m_fine = level {};
    const std::lock_guard lock(m_coarseMutex);
    m_coarse = level {};
    m_coarseBuilt.store(false, std::memory_order_release);
    m_resident = false;
}

bool UniformTriangleGrid::saveBinaries(save_context& ctx, QString& error)
{
    const array_record* stored = findStoredArray(QStringLiteral("vertices"));
    // Writes the corners when they are in memory and the save asks for changes, provided
    // everything is wanted, they were modified or no stored array exists. Otherwise a stored array
    // is carried over.
    if (m_resident && ctx.writeDirty && (ctx.all || isModifiedBinaries() || !stored)) {
        // An empty grid writes no array, and its description then states 0 triangles.
        if (m_corners.empty())
            return true;
        array_record record { QStringLiteral("vertices"), QString(), QString(), m_corners.size(), 3, QStringLiteral("3d"), 0 };
        if (!succeeded(ctx.write(record, QStringLiteral("triangles"), m_corners.data(), 8), error))
            return false;
        // Updated in the commit step, so until then the count still describes the array stored
        // before.
        ctx.onCommit.push_back([this, n = m_corners.size() / 3] { m_storedCount = n; });
        return true;
    }
    if (stored)
        return succeeded(ctx.keep(*stored, storedArrayPath(*stored), QStringLiteral("triangles"), 8), error);
    return true;
}
