#include <zk_algorithms/inspection/c2c_inspection.hpp>

#include "algorithms_log.hpp"
#include "inspection/c2c_geometry.hpp"
#include "job_support.hpp"
#include "spatial/packed_nearest.hpp"

#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Units.h>
#include <zk_math/matrix_formatter.hpp>
#include <zk_utils/scope_guard.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

const char* const c2c_context = "c2c_inspection";
// Points searched in one call of the parallel loop.
constexpr std::size_t c2c_search_group = 64;

QString c2c_tr(const char* text)
{
    return translated(c2c_context, text);
}

double box_diagonal(const UnstructuredPointCloud& cloud)
{
    const Eigen::AlignedBox3d box = cloud.getLocalBoundingBox();
    return (box.max() - box.min()).norm();
}

// Spreads the low 21 bits of v to every third bit.
std::uint64_t c2c_spread_bits(std::uint64_t v)
{
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

// Sorts by key, equal keys in the order given: passes of sixteen bits each, skipping a digit
// that every key shares. A fraction of the time a comparison sort takes, on one thread.
void c2c_sort_by_key(std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed)
{
    if (keyed.empty())
        return;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted(keyed.size());
    std::vector<std::uint32_t> starts(std::size_t(1) << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        const auto digit = [shift](const std::pair<std::uint64_t, std::uint32_t>& e) {
            return static_cast<std::size_t>((e.first >> shift) & 0xffff);
        };
        std::fill(starts.begin(), starts.end(), 0);
        for (const auto& e : keyed)
            ++starts[digit(e)];
        if (starts[digit(keyed.front())] == keyed.size())
            continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& start : starts)
            sum += std::exchange(start, sum);
        for (const auto& e : keyed)
            sorted[starts[digit(e)]++] = e;
        keyed.swap(sorted);
    }
}

// The drawable points of the inspected cloud in the order of a curve through space (Morton order of
// their places in the reference's frame), so that one point's search walks the tree where the last
// one did; each point's search and distance are the same in any order.
std::vector<std::uint32_t> c2c_search_order(const std::vector<Eigen::Vector3f>& queries, const std::vector<std::uint32_t>& drawable)
{
    Eigen::AlignedBox3f box;
    for (const std::uint32_t a : drawable)
        box.extend(queries[a]);
    // Cells of one size on every axis: scaled axis by axis, a thin cloud's curve would step along
    // its thin axis at a far finer pitch than along the others and jump across the cloud.
    const float extent = std::max(box.sizes().maxCoeff(), 1e-12f);
    // Sixteen bits per axis, a 65536th of the extent: the sort then makes three passes.
    constexpr float cells = 65535.0f;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(drawable.size());
    w5std::BalancedParallelFor<>::run(std::uint64_t(0), std::uint64_t(drawable.size()), [&](std::uint64_t i) {
        const std::uint32_t a = drawable[i];
        std::uint64_t key = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const float t = (queries[a][axis] - box.min()[axis]) / extent;
            // A coordinate that is not a number sorts last; its search still runs.
            const float cell = std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) * cells : cells;
            key |= c2c_spread_bits(static_cast<std::uint64_t>(cell)) << axis;
        }
        keyed[i] = { key, a };
    }, 0);
    c2c_sort_by_key(keyed);
    std::vector<std::uint32_t> order(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        order[i] = keyed[i].second;
    return order;
}

} // namespace

c2c_inspection::c2c_inspection(QObject* parent)
    : QObject(parent)
    , m_sentinel_distance(std::numeric_limits<float>::max())
{ }

c2c_inspection::~c2c_inspection() = default;

std::vector<c2c_inspection::insp_triangle> c2c_inspection::get_triangle_list(
    const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3d>& normals) const
{
    return c2c_triangles(positions, normals);
}

void c2c_inspection::process()
{
    ZK_ALG_LOG(log_info, "Cloud to Cloud inspection starts");
    const parameters params = m_parameters;

    m_inspecting_model.reset(UnstructuredPointCloud::load_from_xml_file(params.inspecting_model_path));
    if (!m_inspecting_model)
        throw c2c_tr("Unable to load the inspecting model %1").arg(params.inspecting_model_path);
    m_reference_model.reset(UnstructuredPointCloud::load_from_xml_file(params.reference_model_path));
    if (!m_reference_model)
        throw c2c_tr("Unable to load the reference model %1").arg(params.reference_model_path);
    UnstructuredPointCloud& inspecting = *m_inspecting_model;
    UnstructuredPointCloud& reference = *m_reference_model;
    inspecting.load();
    reference.load();

    const std::uint32_t n = inspecting.getNumPoints();
    if (n < 1)
        throw c2c_tr("Inspecting point cloud %1 has no points.").arg(params.inspecting_model_path);

    ZK_ALG_LOG(log_info, "Initializing the distance map...");
    inspecting.computeBoundingBox();
    reference.computeBoundingBox();
    const float diagonals = static_cast<float>(box_diagonal(reference) + box_diagonal(inspecting));
    // A point that is not a number makes the boxes, and so the sentinel, NaN: such input is refused
    // rather than ending the process.
    if (!std::isfinite(diagonals))
        throw c2c_tr("The bounding boxes of the models are not valid: a point is not a number.");
    m_sentinel_distance = std::max(diagonals, 100000.0f);
    ZK_ALG_LOG(log_info, "Sentinel distance: {}",
        UnitsOfMeasure::instance()->format_length_suf_localized(m_sentinel_distance));
    m_distance_map.assign(n, m_sentinel_distance);

    const std::size_t k = params.neighborhood_size;
    ZK_ALG_LOG(log_info, "Neighborhood size: K={}", k);
    if (k < 3)
        throw c2c_tr("Neighborhood size %1 must be greater or equal to 3.").arg(k);
    if (reference.numValidPoints() < k)
        throw c2c_tr("No sufficient points found in reference model: %1 points required.").arg(k);

    ColorType* layer = reference.findColor(layername::INCLINATION);
    const float* normals = nullptr;
    if (layer != nullptr && layer->getElementType() == ColorType::Float && layer->getNumChannels() == 3)
        normals = static_cast<const float*>(layer->readData());
    if (normals == nullptr)
        throw c2c_tr("An error occurred while reading the inclination layer in baseline model \"%1\".")
            .arg(params.reference_model_path);

    const Eigen::Affine3d mv_i = inspecting.safeGetGlobalModelViewMatrix();
    const Eigen::Affine3d mv_r = reference.safeGetGlobalModelViewMatrix();
    ZK_ALG_LOG(log_debug, "inspection MV");
    ZK_ALG_LOG(log_debug, "{}", mv_i);
    ZK_ALG_LOG(log_debug, "Baseline MV:");
    ZK_ALG_LOG(log_debug, "{}", mv_r);
    const Eigen::Vector3d t_i = mv_i.translation();
    const Eigen::Vector3d t_r = mv_r.translation();
    ZK_ALG_LOG(log_debug, "inspection Transl:{}", t_i);
    ZK_ALG_LOG(log_debug, "Baseline Transl:{}", t_r);
    const Eigen::Vector3d centroid = (t_i + t_r) / 2.0;
    Eigen::Affine3d m_i = mv_i;
    Eigen::Affine3d m_r = mv_r;
    m_i.translation() = t_i - centroid;
    m_r.translation() = t_r - centroid;
    ZK_ALG_LOG(log_debug, "Subtracting centroid:{}", centroid);
    ZK_ALG_LOG(log_debug, "inspection Transl:{}", Eigen::Vector3d(m_i.translation()));
    ZK_ALG_LOG(log_debug, "Baseline Transl:{}", Eigen::Vector3d(m_r.translation()));
    ZK_ALG_LOG(log_debug, "Scaling translation wrt centroid...");
    ZK_ALG_LOG(log_debug, "inspection MV");
    ZK_ALG_LOG(log_debug, "{}", m_i);
    ZK_ALG_LOG(log_debug, "Baseline MV:");
    ZK_ALG_LOG(log_debug, "{}", m_r);

    const Eigen::Matrix3d normal_matrix = m_r.linear().inverse().transpose();
    const Eigen::Affine3d to_reference = m_r.inverse(Eigen::Affine) * m_i;
    ZK_ALG_LOG(log_debug, "Origin of inspecting model: {} ", Eigen::Vector3d(m_i.translation()));

    ZK_ALG_LOG(log_info, "Building kdtree...");
    reference.loadKdtree(Model::NOT_MESHABLE);
    const zk::utils::scope_guard tree_guard([&reference] { reference.unloadKdtree(); });
    ZK_ALG_LOG(log_info, "Loading the point indices from kdtree structure...");
    const UpcTreePositions idx = reference.pointIndexes();
    const UpcKdtree::index_t* tree = reference.kdtree();
    // The tree may hold fewer positions than K; the neighbourhood is then what it has.
    const std::size_t kk = std::min(k, idx.size());
    if (kk < 3)
        throw c2c_tr("No sufficient points found in reference model: %1 points required.").arg(k);

    ZK_ALG_LOG(log_info, "Processing...");
    const float* ip = inspecting.points();
    const float* rp = reference.points();
    const float sentinel = m_sentinel_distance;
    float* map = m_distance_map.data();
    worker_failure failures;
    // Each drawable point in the reference's frame, searched in an order that follows space.
    std::vector<Eigen::Vector3f> queries(n);
    w5std::BalancedParallelFor<>::run(std::uint64_t(0), std::uint64_t(n), [&](std::uint64_t a) {
        const Eigen::Vector3d p(ip[3 * a], ip[3 * a + 1], ip[3 * a + 2]);
        queries[a] = (to_reference * p).cast<float>();
    }, 0);
    std::vector<std::uint32_t> drawable;
    drawable.reserve(n);
    for (std::uint32_t a = 0; a < n; ++a)
        if (inspecting.isPointDrawable(a))
            drawable.push_back(a);
    const std::vector<std::uint32_t> order = c2c_search_order(queries, drawable);
    drawable = {};
    // The points as read and in the reference's frame, laid out in the search order: the search of
    // one then reads where the one before it did, rather than at a random place of the cloud.
    std::vector<Eigen::Vector3f> ordered_points(order.size()), ordered_queries(order.size());
    w5std::BalancedParallelFor<>::run(std::uint64_t(0), std::uint64_t(order.size()), [&](std::uint64_t i) {
        const std::size_t a = order[i];
        ordered_points[i] = Eigen::Vector3f(ip[3 * a], ip[3 * a + 1], ip[3 * a + 2]);
        ordered_queries[i] = queries[a];
    }, 0);
    queries = {};
    const packed_nearest search(*tree, idx, rp);
    // Blocks of neighbouring points per thread keep each thread's searches in one part of the tree;
    // each call takes a few points, so that the buffers are looked up once for all of them.
    constexpr std::size_t group = c2c_search_group;
    const std::size_t groups = (order.size() + group - 1) / group;
    const int block = static_cast<int>(std::clamp<std::size_t>(groups / 256, 1, 4096 / group));
    w5std::BalancedParallelFor<w5std::DefaultCall>::run(std::uint64_t(0), std::uint64_t(groups), [&](std::uint64_t g) {
        failures.guard([&] {
            const std::size_t first = g * group;
            const std::size_t last = std::min(first + group, order.size());
            // Each thread's buffers, kept from point to point.
            thread_local std::vector<std::uint32_t> found;
            thread_local std::vector<float> sq;
            thread_local std::vector<Eigen::Vector3f> positions;
            thread_local std::vector<Eigen::Vector3d> nrm;
            thread_local std::vector<insp_triangle> triangles;
            found.resize(kk);
            sq.resize(kk);
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t got = search.nearest(ordered_queries[i].data(), kk, found.data(), sq.data());
                positions.resize(got);
                nrm.resize(got);
                for (std::size_t j = 0; j < got; ++j) {
                    const float* v = search.point(found[j]);
                    const std::size_t r = idx[search.tree_position(found[j])];
                    positions[j] = (m_r * Eigen::Vector3d(v[0], v[1], v[2])).cast<float>();
                    nrm[j] = normal_matrix
                        * Eigen::Vector3d(normals[3 * r], normals[3 * r + 1], normals[3 * r + 2]);
                }
                const Eigen::Vector3d x = m_i * ordered_points[i].cast<double>();
                double best = sentinel;
                c2c_triangles_into(triangles, positions, nrm);
                for (const insp_triangle& t : triangles) {
                    const double d = c2c_signed_distance(x, t);
                    if (std::abs(d) < std::abs(best))
                        best = d;
                }
                map[order[i]] = static_cast<float>(best);
            }
        });
    }, block);
    // The parallel loop only logs a worker's failure; the run is not a success then.
    if (failures.failed()) {
        try {
            failures.rethrow_if_failed();
        } catch (const std::bad_alloc&) {
            throw c2c_tr("Insufficient memory to inspect the point cloud %1.").arg(params.inspecting_model_path);
        } catch (const std::exception& e) {
            throw c2c_tr("The inspection of the point cloud %1 failed: %2")
                .arg(params.inspecting_model_path, QString::fromUtf8(e.what()));
        } catch (...) {
            throw c2c_tr("The inspection of the point cloud %1 failed.").arg(params.inspecting_model_path);
        }
    }
}

} // namespace zk::algorithms
