/*
 * Fills a map with one distance per point of an inspected cloud, measured against one or more
 * triangle grids. set_inspection_parameters prepares grids, map and jobs, and must end before the
 * jobs run, since they read the stride, the bound and the map from their owner. Each job starts at
 * its own index and strides by the job count, so the jobs write separate map entries without a
 * lock. A job measures either single points or one representative per cell, and the job class
 * decides the measure through compute_distance. Entries start at twice the largest grid range,
 * which stays wherever nothing is measured.
 */
#include <zk_algorithms/inspection/inspection.hpp>

#include "algorithms_log.hpp"
#include "inspect_point_measures.hpp"

#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include <QCoreApplication>
#include <QMutexLocker>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

// The job that computes a mode's measure; null for an unknown mode.
inspect_point* make_inspect_job(inspection::sign_mode mode, bool single, inspection* owner, std::size_t i)
{
    // Only the absolute and signed measures have a variant for a single grid; the other modes
    // ignore `single`.
    switch (mode) {
    case inspection::absolute_values:
        if (single)
            return new inspect_point_absolute_values_single_reference(owner, i);
        return new inspect_point_absolute_values(owner, i);
    case inspection::signed_values:
        if (single)
            return new inspect_point_signed_values_single_reference(owner, i);
        return new inspect_point_signed_values(owner, i);
    case inspection::radial_inspection:
        return new inspect_point_radial_inspection(owner, i);
    case inspection::signed_by_mesh_normal_values:
        return new inspect_point_signed_by_mesh_normal_values(owner, i);
    // The three axis modes share one class, which takes its direction from axis().
    case inspection::signed_wrt_axis_values_1:
    case inspection::signed_wrt_axis_values_2:
    case inspection::signed_wrt_axis_values_3:
        return new inspect_point_signed_wrt_axis_values(owner, i);
    }
    return nullptr;
}

Eigen::Vector3d global_point(const UnstructuredPointCloud& cloud, int i, const inspection_transform& mv)
{
    // The index is widened before it is multiplied: as an int, 3 * i would overflow for i above
    // 715,827,882.
    const float* p = cloud.points() + 3 * std::size_t(i);
    return mv * Eigen::Vector3d(p[0], p[1], p[2]);
}

} // namespace

// hardware_concurrency() may return 0 when the count is unknown, hence the lower limit of one
// thread.
inspection::inspection()
    : ProcessManager(std::max(1, static_cast<int>(std::thread::hardware_concurrency())))
{
    setParallelProcessing(true);
}

inspection::~inspection()
{
    // A running manager must end before its jobs go.
    if (isRunning()) {
        cancelProcess();
        wait();
    }
    delete_jobs();
}

void inspection::delete_jobs()
{
    // A QPointer reads null once its job has been destroyed elsewhere, and deleting null does
    // nothing.
    for (const QPointer<IJob>& job : jobs())
        delete job.data();
    clear();
}

// Returns true with the jobs added, and also when there is no cloud or no triangle grid among the
// references, in which case no job exists. Returns false, again without jobs, after a cancellation
// or an error. Jobs of an earlier call are deleted first.
bool inspection::set_inspection_parameters(UnstructuredPointCloud* cloud, QList<Model*> references, int cell_size,
    sign_mode mode, const Eigen::Vector3d& axis)
{
    delete_jobs();
    try {
        m_model = cloud;
        m_references = references;
        m_cell_size = cell_size;
        m_sign_mode = mode;
        m_axis = axis;
        m_reference_grids.clear();
        for (Model* m : m_references)
            if (auto* grid = qobject_cast<UniformTriangleGrid*>(m))
                m_reference_grids.append(grid);
        if (m_reference_grids.isEmpty() || m_model == nullptr)
            return true;
        // Record k belongs to grid k: the measures index both lists with the same k.
        m_query_records.assign(static_cast<std::size_t>(m_reference_grids.size()), UniformTriangleGrid::query {});

        double range = 0.0;
        for (UniformTriangleGrid* grid : m_reference_grids) {
            range = std::max(range, grid->range());
            const Eigen::Affine3d mv = grid->safeGetGlobalModelViewMatrix();
            // The transforms are set here, before the jobs exist, because the jobs query these
            // shared grids in parallel with points in global coordinates.
            grid->setTransform(mv);
            grid->setInverseTransform(mv.inverse(Eigen::Affine));
        }
        // Serves both as the start value of the map and, squared, as the jobs' search bound. Grids
        // with ranges 5 and 8 give 16, so a job accepts squared distances up to 256.
        m_initial_distance = static_cast<float>(2.0 * range);
        if (m_model->getStatus() != Model::Loaded && !m_model->load())
            throw std::runtime_error("the inspecting cloud does not load");
        m_distance_map.assign(m_model->getNumPoints(), m_initial_distance);
        m_drawable_points = 0;
        for (std::uint32_t i = 0; i < m_model->getNumPoints(); ++i)
            m_drawable_points += m_model->isPointDrawable(i) ? 1 : 0;
        setProgressFinalValue(QCoreApplication::translate("QObject", "Inspecting %1").arg(m_model->getFilePath()),
            static_cast<unsigned>(std::min<std::uint64_t>(m_drawable_points, std::numeric_limits<unsigned>::max())),
            1);

        // One job per thread the process may use (the global pool's limit, at most the manager's
        // threads); each strides over the points by the same count.
        const bool single = m_reference_grids.size() == 1;
        // The count is also the stride: with 4 jobs, job 1 takes the places 1, 5, 9 and so on. It
        // has to be settled before a job runs, or places would be skipped or done twice.
        m_job_count = std::clamp(QThreadPool::globalInstance()->maxThreadCount(), 1, maxThreads());
        for (int i = 0; i < m_job_count; ++i) {
            inspect_point* job = make_inspect_job(m_sign_mode, single, this, static_cast<std::size_t>(i));
            if (job == nullptr)
                break;
            job->set_model(m_model);
            job->set_query_records(m_query_records);
            add(job);
        }
        return true;
    } catch (const W5::ProcessCancelException&) {
    } catch (...) {
        // A cancellation skips this message but leaves by the same way out.
        ZK_ALG_LOG_USER(log_error, "{}", translated("inspection", "Not enough memory or disk space!"));
    }
    // Half-made jobs would run on a half-made preparation.
    delete_jobs();
    return false;
}

// The squared bound is a placeholder until process() replaces it with the square of the owner's
// initial distance.
inspect_point::inspect_point(inspection* owner, std::size_t job_index)
    : m_inspection(owner)
    , m_job_index(job_index)
    , m_max_squared_distance(std::numeric_limits<double>::max())
{ }

inspect_point::~inspect_point() = default;

QRect inspect_point::get_cell_from_index(int k) const
{
    // The cells are laid out by a run over a grid; before that there is none.
    if (m_cells_x <= 0)
        return {};
    // Cells are numbered row by row. With c = 4 and 3 cells across, k = 5 is column 2 of row 1,
    // the square at (8, 4). Cells at the right and bottom edges may reach beyond the grid, so
    // users of the square must check its positions.
    const int c = m_inspection->m_cell_size;
    return QRect(c * (k % m_cells_x), c * (k / m_cells_x), c, c);
}

namespace {

// The positions of a square ring in the cell searches' order: a single position; four corners; or the
// top and bottom of each column left to right, then the left and right of each inner row.
template<class Visit> bool visit_ring(const QRect& ring, Visit&& visit)
{
    // `visit` returns true to end the walk, and that result is passed on. The width alone sets the
    // side; the height is not read. A side of 3 gives 8 visits: top and bottom of the three
    // columns, then the left and right of the middle row.
    const int s = ring.width();
    const int l = ring.left(), t = ring.top(), r = l + s - 1, b = t + s - 1;
    if (s <= 0)
        return false;
    // The column loop would visit a single position twice, as top and as bottom.
    if (s == 1)
        return visit(QPoint(l, t));
    // Goes row by row, unlike the column loop below, which would visit the lower left corner
    // second.
    if (s == 2)
        return visit(QPoint(l, t)) || visit(QPoint(r, t)) || visit(QPoint(l, b)) || visit(QPoint(r, b));
    for (int x = l; x <= r; ++x)
        if (visit(QPoint(x, t)) || visit(QPoint(x, b)))
            return true;
    // Rows t and b are left out because the column loop has already covered them.
    for (int y = t + 1; y < b; ++y)
        if (visit(QPoint(l, y)) || visit(QPoint(r, y)))
            return true;
    return false;
}

// The first drawable position of the ring in that order.
bool first_drawable_on_ring(GridPointCloud* grid, const QRect& ring, QPoint& found)
{
    // `found` is written only when a drawable position ends the walk; otherwise it keeps the
    // caller's value.
    return visit_ring(ring, [&](const QPoint& p) {
        if (!grid->isPointDrawable(p))
            return false;
        found = p;
        return true;
    });
}

} // namespace

// Searches from the middle of the cell outwards and returns the index of the first hit, or -1 for
// an empty cell or one with nothing drawable. r is the inset of the ring: a side of 5 tries rings
// of side 1, 3 and 5, a side of 4 rings of side 2 and 4.
int inspect_point::find_drawable_point_inside_cell(GridPointCloud* grid, const QRect& cell) const
{
    const int s = cell.width();
    if (s - 1 < 0)
        return -1;
    for (int r = (s - 1) / 2; r >= 0; --r) {
        QPoint found;
        if (!first_drawable_on_ring(grid, QRect(cell.left() + r, cell.top() + r, s - 2 * r, s - 2 * r), found))
            continue;
        const int i = grid->getPointIndex(found);
        if (i >= 0)
            return i;
    }
    return -1;
}

// Looks only at the outermost ring, the last one that the search inside the cell would try; -1
// when nothing on it is drawable.
int inspect_point::find_drawable_point_on_cell_borders(GridPointCloud* grid, const QRect& cell) const
{
    QPoint found;
    if (!first_drawable_on_ring(grid, QRect(cell.left(), cell.top(), cell.width(), cell.width()), found))
        return -1;
    return grid->getPointIndex(found);
}

// Exceptions end here and are logged, so the caller does not see them. A cancellation arrives the
// same way, as the runtime_error thrown by run_cells or run_points. Map entries written before
// that stay. The bad_alloc handler has to precede the one for std::exception, its base class.
void inspect_point::process()
{
    try {
        const inspection_transform mv(m_model->safeGetGlobalModelViewMatrix().matrix());
        // The cloud's translation stands for the scanner position in the signed and radial
        // measures, so it must be set before the first compute_distance.
        m_origin = mv.translation();
        const float d0 = m_inspection->m_initial_distance;
        // The bound is squared because most measures compare squared distances and take one root
        // at the end.
        m_max_squared_distance = static_cast<double>(d0 * d0);
        auto* grid = qobject_cast<GridPointCloud*>(m_model);
        if (m_inspection->m_cell_size > 1 && grid != nullptr)
            run_cells(*grid, mv);
        else
            run_points(mv);
    } catch (const std::bad_alloc&) {
        const QString text = translated("inspect_point", "Insufficient RAM while running inspection.");
        ZK_ALG_LOG_USER(log_error, "{}", text);
    } catch (const std::exception& e) {
        ZK_ALG_LOG_USER(log_error, "{}", e.what());
    } catch (const QString& text) {
        ZK_ALG_LOG_USER(log_error, "{}", text);
    } catch (...) {
        ZK_ALG_LOG_USER(
            log_error, "{}", translated("inspect_point", "An unknown error has occurred running inspection."));
    }
}

// Measures one representative per cell, the first drawable point in row order, and gives its
// distance to the whole cell. A cell without a drawable point keeps its start values.
void inspect_point::run_cells(GridPointCloud& grid, const inspection_transform& mv)
{
    const int w = grid.getWidth();
    const int h = grid.getHeight();
    const int c = m_inspection->m_cell_size;
    const std::int64_t n = m_model->getNumPoints();
    const Model::PointStatus* status = m_model->getPointStatus();
    // Rounded up so that a partial cell at the edge counts: a width of 10 with c = 4 gives 3
    // columns, the last spanning x = 8 to 11.
    m_cells_x = static_cast<int>(std::ceil(static_cast<double>(w) / c));
    m_cells_y = static_cast<int>(std::ceil(static_cast<double>(h) / c));
    m_cells = m_cells_x * m_cells_y;
    std::vector<float>& map = m_inspection->m_distance_map;
    const auto stride = static_cast<std::uint64_t>(m_inspection->m_job_count);
    for (std::uint64_t l = m_job_index; l < static_cast<std::uint64_t>(m_cells); l += stride) {
        const QRect cell = get_cell_from_index(static_cast<int>(l));
        int representative = -1;
        for (int y = cell.top(); y <= cell.bottom() && representative < 0; ++y)
            for (int x = cell.left(); x <= cell.right(); ++x) {
                // Points are numbered row by row. The test x < w is needed as well as i < n: at
                // width 10, x = 10 in row 0 would otherwise name the first point of row 1. The
                // range tests come before status[i] is read.
                const std::int64_t i = x + std::int64_t(y) * w;
                if (x < w && y < h && i < n && !(status[i] & Model::NOT_DRAWABLE)) {
                    representative = static_cast<int>(i);
                    // Leaves the inner loop only; the outer one ends through its test on
                    // `representative`.
                    break;
                }
            }
        if (representative >= 0) {
            const float v = static_cast<float>(compute_distance(representative, mv));
            for (int x = cell.left(); x <= cell.right(); ++x)
                for (int y = cell.top(); y <= cell.bottom(); ++y) {
                    // Every position of the cell that has an index in the map is written, drawable
                    // or not.
                    const int i = grid.getPointIndex(QPoint(x, y));
                    if (i >= 0 && static_cast<std::size_t>(i) < map.size())
                        map[std::size_t(i)] = v;
                }
        }
        {
            // Comparing and setting must happen under one lock, or a job working on a lower cell
            // could move the progress back.
            const QMutexLocker lock(&m_inspection->m_progress_mutex);
            // The cell number stands in for the work of all jobs, since they advance through the
            // cells side by side: cell 50 of 200 with 1000 drawable points reports 250.
            const auto p = static_cast<unsigned>(
                std::llround(static_cast<double>(m_inspection->m_drawable_points) * double(l) / m_cells));
            if (m_inspection->progressValue() < p)
                m_inspection->setProgressValue(p);
        }
        if (isProcessCanceled())
            throw std::runtime_error("Canceled");
    }
}

namespace {

// Bits 0, 3, 6, ... of the result hold the bits of v (10 of them).
std::uint64_t inspection_spread_bits(std::uint64_t v)
{
    // Higher bits are dropped, so callers must keep v within 1023. As an example, v = 5 has bits 0
    // and 2 set; they move to bits 0 and 6, giving 65.
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x30000ff;
    v = (v | (v << 8)) & 0x300f00f;
    v = (v | (v << 4)) & 0x30c30c3;
    v = (v | (v << 2)) & 0x9249249;
    return v;
}

// The points in an order that keeps neighbours together (a Morton curve over a 1024^3 lattice of
// their box), so that consecutive queries meet the same cells and triangles in the cache. Each point's
// value depends on that point alone, so the order does not change the map.
void inspection_spatial_order(const float* xyz, std::vector<std::uint64_t>& keyed)
{
    // On entry each element holds a point index below 2^32. On return its low half still holds
    // that index and its high half the curve code, so readers must mask the low 32 bits. The box
    // starts from the first point, which is why an empty list leaves early.
    if (keyed.empty())
        return;
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k)
        lo[k] = hi[k] = xyz[3 * (keyed.front() & 0xffffffffu) + std::size_t(k)];
    for (const std::uint64_t e : keyed)
        for (int k = 0; k < 3; ++k) {
            const float v = xyz[3 * (e & 0xffffffffu) + std::size_t(k)];
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
    double scale[3];
    for (int k = 0; k < 3; ++k) {
        const double extent = double(hi[k]) - double(lo[k]);
        // A flat axis, or one whose extent is not finite, gets scale 0: it then adds nothing to
        // the order, and no division by zero occurs.
        scale[k] = extent > 0.0 && std::isfinite(extent) ? 1023.0 / extent : 0.0;
    }
    for (std::uint64_t& e : keyed) {
        const float* p = xyz + 3 * (e & 0xffffffffu);
        std::uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            // For lo = 2, hi = 12 and a coordinate of 7 the scale is 102.3 and c is 511.5, so the
            // cell is 511. A value that is not finite goes to cell 0, because converting a NaN to
            // an integer is undefined.
            const double c = (double(p[k]) - double(lo[k])) * scale[k];
            const auto cell = static_cast<std::uint64_t>(std::clamp(std::isfinite(c) ? c : 0.0, 0.0, 1023.0));
            code |= inspection_spread_bits(cell) << k;
        }
        // Three axes of 10 bits make a code of 30 bits, which fits the upper half. The sort then
        // compares codes first and point indices on a tie, so the order is the same on every run.
        e = (code << 32) | (e & 0xffffffffu);
    }
    std::sort(keyed.begin(), keyed.end());
}

} // namespace

// Collects this job's share of drawable points, sorts it along the curve and measures each point
// on its own. Sorting comes after the split, so the order within a job does not affect which
// points it owns.
void inspect_point::run_points(const inspection_transform& mv)
{
    const auto n = static_cast<std::uint64_t>(m_model->getNumPoints());
    const auto stride = static_cast<std::uint64_t>(m_inspection->m_job_count);
    std::vector<float>& map = m_inspection->m_distance_map;
    // This job's drawable points, nearest neighbours together.
    std::vector<std::uint64_t> order;
    // An upper limit for the share: 10 points over 4 jobs reserve 3, and job 0 takes 0, 4 and 8.
    // The inner max prevents a division by zero.
    order.reserve(static_cast<std::size_t>(n / std::max<std::uint64_t>(stride, 1) + 1));
    for (std::uint64_t f = m_job_index; f < n; f += stride)
        if (m_model->isPointDrawable(static_cast<std::uint32_t>(f)))
            order.push_back(f);
    inspection_spatial_order(m_model->points(), order);
    // The shared progress counter grows in steps of many points: one increment per point from every
    // job at once would keep its cache line moving between the cores.
    constexpr int progress_step = 256;
    int pending = 0;
    for (const std::uint64_t e : order) {
        // Removes the curve code that the sort key carries in its upper half.
        const std::uint64_t f = e & 0xffffffffu;
        try {
            map[f] = static_cast<float>(compute_distance(static_cast<int>(f), mv));
        } catch (...) {
            // Points finished since the last step are still counted before the exception goes on
            // to process().
            m_inspection->stepProgress(pending);
            throw;
        }
        if (++pending == progress_step) {
            m_inspection->stepProgress(pending);
            pending = 0;
        }
        if (isProcessCanceled()) {
            m_inspection->stepProgress(pending);
            throw std::runtime_error("Canceled");
        }
    }
    // Reports the rest that did not fill a step: 600 points give two steps of 256 and a last one
    // of 88.
    m_inspection->stepProgress(pending);
}

double inspect_point_absolute_values::compute_distance(const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    const double bound = m_max_squared_distance;
    // Starting at the bound means that only a nearer grid replaces it. With a bound of 256 and
    // squared distances of 9 and 4 the result is 2. Negative values and NaN fail the test, and if
    // no grid passes it the stored distance is returned.
    double m = bound;
    for (int k = 0; k < grids().size(); ++k) {
        const double q = grids()[k]->squared_distance(w, m_query_records[std::size_t(k)]);
        if (q >= 0.0 && q < m)
            m = q;
    }
    return m < bound ? std::sqrt(m) : stored_distance(index);
}

double inspect_point_absolute_values_single_reference::compute_distance(
    const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    const double q = grids().front()->squared_distance(w, m_query_records[0]);
    // The same acceptance test as for several grids, without the loop.
    return q >= 0.0 && q < m_max_squared_distance ? std::sqrt(q) : stored_distance(index);
}

namespace {

// + when the point lies on the scanner's side of its closest mesh point.
double scanner_side_sign(const Eigen::Vector3d& w, const Eigen::Vector3d& closest, const Eigen::Vector3d& origin)
{
    // Along one line with the origin at 0 and the point at 5, a mesh point at 7 gives (-2)(-5) =
    // 10, hence +; one at 3 gives 2(-5) = -10, hence -. A product of zero counts as +.
    return (w - closest).dot(origin - w) >= 0.0 ? 1.0 : -1.0;
}

} // namespace

double inspect_point_signed_values::compute_distance(const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    double best = m_max_squared_distance;
    Eigen::Vector3d closest = Eigen::Vector3d::Zero();
    bool found = false;
    for (int k = 0; k < grids().size(); ++k) {
        UniformTriangleGrid::query& record = m_query_records[std::size_t(k)];
        const double q = grids()[k]->squared_distance_to_closest(w, record);
        if (q > 0.0 && q < best) {
            best = q;
            // Kept together with the distance, so that the sign is later taken from the grid that
            // was nearest.
            closest = record.closest;
            found = true;
        }
    }
    if (!found)
        return stored_distance(index);
    return scanner_side_sign(w, closest, m_origin) * std::sqrt(best);
}

double inspect_point_signed_values_single_reference::compute_distance(
    const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    UniformTriangleGrid::query& record = m_query_records[0];
    const double q = grids().front()->squared_distance_to_closest(w, record);
    // Written as a negated range test so that a NaN also ends in the stored distance.
    if (!(q >= 0.0 && q < m_max_squared_distance))
        return stored_distance(index);
    return scanner_side_sign(w, record.closest, m_origin) * std::sqrt(q);
}

double inspect_point_signed_by_mesh_normal_values::compute_distance(
    const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    double best = m_max_squared_distance;
    // The grids return squared distances that carry a sign, so candidates are compared by
    // magnitude and the sign travels along in `best`.
    double best_abs = std::abs(best);
    bool found = false;
    for (int k = 0; k < grids().size(); ++k) {
        const double s = grids()[k]->signed_squared_distance(w, m_query_records[std::size_t(k)]);
        // On equal magnitudes the later grid wins: 4 followed by -4 leaves -4, and the result is
        // -2.
        if (std::abs(s) <= best_abs) {
            best = s;
            best_abs = std::abs(s);
            found = true;
        }
    }
    if (!found)
        return stored_distance(index);
    // The root is taken of the magnitude and the sign put back afterwards: -9 becomes -3.
    const double d = std::sqrt(best_abs);
    return std::signbit(best) ? -d : d;
}

namespace {

// The hit of least magnitude along the line through w, over every grid; the stored value when none
// is nearer.
double nearest_line_hit(const QList<UniformTriangleGrid*>& grids, std::vector<UniformTriangleGrid::query>& records,
    const Eigen::Vector3d& w, const Eigen::Vector3d& direction, double stored)
{
    // Starting from the stored value makes it the limit for hits: with 16 stored, hits at 5 and -3
    // give -3, while a hit at 20 is ignored. The hit keeps its sign, and on a tie in magnitude the
    // earlier grid stays.
    double result = stored;
    for (int k = 0; k < grids.size(); ++k) {
        UniformTriangleGrid::query& record = records[std::size_t(k)];
        if (grids[k]->intersect_line(w, direction, record)) {
            const double t = record.hit_distance;
            if (std::abs(result) > std::abs(t))
                result = t;
        }
    }
    return result;
}

} // namespace

double inspect_point_radial_inspection::compute_distance(const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    // The line runs from the measured point towards the cloud's origin.
    Eigen::Vector3d direction = m_origin - w;
    // A point lying on the origin has length 0, and dividing by it would turn the direction into
    // NaN.
    const double l2 = direction.squaredNorm();
    if (l2 > 0.0)
        direction /= std::sqrt(l2);
    return nearest_line_hit(grids(), m_query_records, w, direction, stored_distance(index));
}

double inspect_point_signed_wrt_axis_values::compute_distance(const int& index, const inspection_transform& mv)
{
    const Eigen::Vector3d w = global_point(*m_model, index, mv);
    // Shares the line search with the radial measure, but the direction does not depend on the
    // point.
    return nearest_line_hit(grids(), m_query_records, w, axis(), stored_distance(index));
}

} // namespace zk::algorithms
