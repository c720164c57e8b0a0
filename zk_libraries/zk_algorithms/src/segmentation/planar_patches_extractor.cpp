/*
 * Extracts flat polygons from a point cloud that already has normals and curvature, joins
 * neighbours along the lines where their planes cross, and meshes them. process() runs the steps
 * in a fixed order on the shared impl state: growing fills m_regions, fitting turns them into
 * m_planar_patches with 2D contours, and sewing relates patches and pulls contour vertices onto
 * their common lines. The edges collected while sewing become the breaking lines. Relations refer
 * to patches by index, so the patch order must not change once sewing has begun. Steps report
 * failure by throwing, which process() turns into false.
 */
#include "planar_patches_extractor_impl.hpp"

#include "../algorithms_assert.hpp"
#include "../algorithms_log.hpp"
#include "sample_plane.hpp"

#include <zk_algorithms/segmentation/region_growing.hpp>

#include <zk_math/concave_hull.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/intersection.hpp>
#include <zk_math/ransac.hpp>
#include <zk_math/subsampler_iterator.hpp>
#include <zk_math/triangulator.hpp>

#include <W5Core/Color.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/Shapes.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/TriangleMeshes.h>

#include <nanoflann.hpp>

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <set>

namespace zk::segmentation {

// process() finds the layer of an earlier run by this exact name and removes it; after a change of
// the name, old layers would stay in the cloud.
const QString planar_patches_extractor::colorLayerName = QStringLiteral("Region growing by normals");

namespace {

constexpr const char* ppe_context = "PlanarPatchesExtractor";
constexpr int ppe_info = zk::algorithms::detail::log_info;
constexpr int ppe_warning = zk::algorithms::detail::log_warning;
constexpr int ppe_error = zk::algorithms::detail::log_error;

QString ppe_tr(const char* text)
{
    return QCoreApplication::translate(ppe_context, text);
}

using ppe_region_growing = region_growing<UpcRAIterator,
    data_policy::seeded_normal_discard_curvature_for_similarity<UpcRAIterator>, progress_policy::progress_handler>;

using ppe_plane_model = detail::sample_plane;

using ppe_point_it = zk::math::subsampler_iterator<const Eigen::Vector3f*>;

// RANSAC plane over at most 2500 of the points (every s-th), then the principal-component frame of
// its inliers. False when no sample gave a plane.
bool ppe_fit_plane(const std::vector<Eigen::Vector3f>& points, double threshold, zk::pca_frame& box)
{
    if (points.size() < 3)
        return false;
    const std::size_t n = points.size();
    // Rounds the step up so the sample stays within 2500: 2500 points give step 1, 2501 give step
    // 2 and 1251 points, 10000 give step 5 and 2000 points.
    const auto step = static_cast<std::uint32_t>(n > 2500 ? n / 2500 + 1 : 1);
    const ppe_point_it first(points.data(), step);
    const ppe_point_it last(points.data() + n, step);
    const auto estimator = [](const std::vector<ppe_point_it>& sample, ppe_plane_model& plane) {
        if (sample[0] == sample[1] || sample[0] == sample[2] || sample[1] == sample[2])
            return false;
        return detail::plane_through(*sample[0], *sample[1], *sample[2], plane);
    };
    const auto residual = [](const Eigen::Vector3f& p, const ppe_plane_model& plane) {
        return static_cast<double>(detail::distance_to(plane, p));
    };
    zk::math::ransac ransac;
    ppe_plane_model model;
    ransac.run(first, last, estimator, residual, model, 3, threshold, 0.9999999, 8000, 200, 50000);
    if (ransac.best_inlier_count == 0)
        return false;
    std::vector<Eigen::Vector3f> best_fit;
    ransac.fill_best_fit(first, last, best_fit);
    if (best_fit.empty())
        return false;
    // The search only selects the inliers; the frame is computed anew from them. The vectors lie
    // one after another as three floats each, so the list can be read as one float array. box is
    // written only on success.
    box = zk::compute_pca_frame(best_fit.front().data(), best_fit.front().data() + 3 * best_fit.size());
    return true;
}

// The plane normal (third axis) turned towards the seed's normal.
void ppe_orient(zk::pca_frame& box, const Eigen::Vector3f& seed_normal)
{
    // Only the third axis is turned, which can leave the three axes left-handed. The planar_patch
    // constructor rebuilds the other two around it, so the frame is right-handed again there. A
    // normal at exactly 90 degrees to the seed's is left as it is.
    if (box.axes.col(2).dot(seed_normal) < 0.0f)
        box.axes.col(2) = -box.axes.col(2);
}

std::vector<Eigen::Vector2d> ppe_contour(const std::vector<Eigen::Vector2f>& in_plane, std::uint32_t k)
{
    std::vector<Eigen::Vector2d> polygon;
    if (in_plane.empty())
        return polygon;
    // The hull consists of indexes into in_plane, which are turned back into points here in hull
    // order. An empty input gives an empty polygon, so later steps must accept one.
    zk::math::concave_hull hull(in_plane.data(), in_plane.data() + in_plane.size(), k);
    hull.compute();
    polygon.reserve(hull.hull().size());
    for (const std::uint64_t i : hull.hull())
        polygon.push_back(in_plane[static_cast<std::size_t>(i)].cast<double>());
    return polygon;
}

// A typed layer whose values cover every point of the cloud, or null.
template<class T> const T* ppe_layer_values(const UnstructuredPointCloud& cloud, ColorType& layer)
{
    // A wrong value type, a failed read or fewer values than points all give null, so a caller
    // that gets a pointer can index it by cloud point without a further check.
    if (!layer.dynamicTypecheck<T>())
        return nullptr;
    const void* data = layer.readData();
    if (data == nullptr || layer.getNumPoints() < cloud.getNumPoints())
        return nullptr;
    return static_cast<const T*>(data);
}

enum class ppe_box_kind { none, warning, critical };

void ppe_report(ppe_box_kind box, const QString& text)
{
    const bool warning = box == ppe_box_kind::warning;
    if (warning)
        ZK_ALG_LOG_USER(ppe_warning, "{}", text.toStdString());
    else
        ZK_ALG_LOG_USER(ppe_error, "{}", text.toStdString());
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !app->inherits("QApplication"))
        return;
    if (warning)
        ThreadSafeMsgBox::warning(nullptr, QCoreApplication::translate("ExceptionHandling", "Warning"), text);
    else
        ThreadSafeMsgBox::critical(nullptr, QCoreApplication::translate("ExceptionHandling", "Error"), text);
}

} // namespace

// ---- planar_patch ----

planar_patch::planar_patch()
{
    // Both transforms send every point to the origin until they are replaced, so a patch made this
    // way is useful only after its frames have been set, as the sewing does by copying them from
    // the original patch.
    local_to_world.matrix().setZero();
    local_to_world.matrix()(3, 3) = 1.0;
    world_to_local = local_to_world;
}

planar_patch::planar_patch(const zk::pca_frame& box)
{
    using constd = zk::math::constants<double>;
    const auto unit = [](Eigen::Vector3d v) {
        const double length = v.norm();
        return length > 0.0 ? Eigen::Vector3d(v / length) : v;
    };
    // The plane normal is kept and the other axes are rebuilt around it, since a flipped or
    // single-precision frame may not be right-handed or exactly square. With Z = (0, 0, 1) and a
    // first axis (1, 0, 0), Y becomes (0, 1, 0) and X (1, 0, 0).
    const Eigen::Vector3d Z = unit(box.axes.col(2).cast<double>());
    const Eigen::Vector3d Y = unit(Z.cross(box.axes.col(0).cast<double>()));
    const Eigen::Vector3d X = unit(Y.cross(Z));
    ZK_RELEASE_ASSERT(std::fabs(Z.dot(X)) < constd::ZERO_TOLERANCE, zk::utils::assertion_kind::postcondition);
    local_to_world = Eigen::Affine3d::Identity();
    local_to_world.linear().col(0) = X;
    local_to_world.linear().col(1) = Y;
    local_to_world.linear().col(2) = Z;
    local_to_world.translation() = box.centroid.cast<double>();
    world_to_local = local_to_world.inverse(Eigen::Affine);
}

// ---- impl ----

// The k-d tree over the positions of all patch vertices.
struct planar_patches_extractor::impl::vertices_index
{
    // Lets nanoflann read positions straight from the vertex list. It holds a pointer, so the list
    // must outlive the searches, and positions must not change once the tree is built; filling in
    // neighbour ids later does no harm. Returning false from kdtree_get_bbox makes the library
    // compute the bounding box itself.
    struct positions
    {
        const std::vector<patch_vertex>* vertices = nullptr;
        std::size_t kdtree_get_point_count() const { return vertices->size(); }
        double kdtree_get_pt(std::size_t i, std::size_t dim) const { return (*vertices)[i].position[dim]; }
        template<class Box> bool kdtree_get_bbox(Box&) const { return false; }
    };
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, positions>,
        positions, 3, std::size_t>;

    explicit vertices_index(const std::vector<patch_vertex>& vertices)
        : source { &vertices }
        , count(vertices.size())
        , tree(3, source, nanoflann::KDTreeSingleIndexAdaptorParams(10))
    {
        tree.buildIndex();
    }

    // Must stay declared before tree: members are built in this order, and the tree keeps a
    // reference to source. For the same reason a built index must not be copied or moved to
    // another place, which holding it by pointer avoids.
    positions source;
    std::size_t count;
    tree_t tree;
};

planar_patches_extractor::impl::impl() = default;
planar_patches_extractor::impl::~impl() = default;

void planar_patches_extractor::impl::reset()
{
    // Clears what an earlier run left behind, because the sewing asserts that its lists start
    // empty. The relation set holds bare pointers to objects owned by m_relations, so it goes
    // first. The cloud, the parameters and the progress handler are not touched.
    m_relations_set.clear();
    m_relations.clear();
    m_patches_support_data.clear();
    m_patch_vertices.clear();
    m_patch_vertices_index.reset();
    m_regions.clear();
    m_planar_patches.clear();
    m_sewed_planar_patches.clear();
    m_region_colors.clear();
    m_breaking_lines.reset();
    m_intersecting_patches.reset();
    m_non_intersecting_patches.reset();
}

// Groups the valid points into regions by their normals and saves the groups as a colour layer.
// Missing or unreadable normals or curvature end the run with a message thrown as a QString, which
// process() catches by that type.
void planar_patches_extractor::impl::region_growing_step(const QString& colorLayerName)
{
    const QString name = W5File::getBasename(m_params.cloud_path);
    if (!m_upc->load() || (m_upc->getNumPoints() > 0 && m_upc->points() == nullptr))
        throw ppe_tr("Cannot load cloud \"%1\".").arg(name);
    // The region lists hold positions among these drawable points, not cloud indexes; the fitting
    // and colouring steps translate them through the valid index table.
    m_upc->computeDrawablePointIndexes();
    const UpcRAIterator begin = m_upc->raConstBegin();
    const UpcRAIterator end = m_upc->raConstEnd();
    const auto count = static_cast<std::size_t>(end - begin);
    // The growing needs at least one point.
    if (count == 0)
        throw ppe_tr("Cloud \"%1\" has no valid points for region growing.").arg(name);

    ColorType* normals_layer = m_upc->findColor(layername::INCLINATION);
    if (normals_layer == nullptr)
        throw ppe_tr("Please compute the normals of cloud \"%1\" before running region growing.").arg(name);
    const Eigen::Vector3f* normals = ppe_layer_values<Eigen::Vector3f>(*m_upc, *normals_layer);
    if (normals == nullptr)
        throw ppe_tr("Cannot read the normals of cloud \"%1\".").arg(name);

    ColorType* curvature_layer = m_upc->findColor(layername::CURVATURE);
    if (curvature_layer == nullptr)
        throw ppe_tr("Please compute the curvature of cloud \"%1\" before running region growing.").arg(name);
    const float* curvature = ppe_layer_values<float>(*m_upc, *curvature_layer);
    if (curvature == nullptr)
        throw ppe_tr("Cannot read the curvature data of cloud \"%1\".").arg(name);

    // The growing runs on a thread of its own; what it throws is raised again here.
    auto growing = std::make_unique<ppe_region_growing>();
    growing->set_progress_handler(m_progress.get());
    growing->set_data(begin, end, normals->data());
    growing->set_max_angle_degrees(static_cast<float>(m_params.normals_max_angle_degrees));
    growing->m_min_region_size = m_params.min_region_size;
    growing->set_curvature_data(curvature);
    curvature_layer->unload();
    std::exception_ptr failure;
    const auto grow = [&] {
        try {
            growing->run();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    w5std::spawn_and_wait(grow);
    if (failure)
        std::rethrow_exception(failure);

    std::vector<std::vector<std::uint32_t>>& regions = growing->regions();
    // Largest first, with equal sizes kept in the order they were found. This has to happen before
    // the colouring, because m_region_colors is matched to m_regions by index from then on.
    std::stable_sort(regions.begin(), regions.end(),
        [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) { return a.size() > b.size(); });
    m_regions = std::move(regions);
    color_cloud_with_regions(m_regions, colorLayerName, m_upc.get(), m_region_colors);
}

// Fits up to two planes to each region and stores each with its contour. The regions run in
// parallel, so patches are added in the order they finish; patch numbers can differ from one run
// to the next and need not match region numbers.
void planar_patches_extractor::impl::plane_fitting_contouring_step()
{
    ColorType* normals_layer = m_upc->findColor(layername::INCLINATION);
    const Eigen::Vector3f* normals_data
        = normals_layer == nullptr ? nullptr : ppe_layer_values<Eigen::Vector3f>(*m_upc, *normals_layer);
    const bool normals = normals_data != nullptr;
    ZK_RELEASE_ASSERT(normals, zk::utils::assertion_kind::precondition);
    const UpcRAIterator begin = m_upc->raConstBegin();
    // Turns a region entry into a cloud index: the point behind L[i] is point number table[L[i]]
    // of the cloud.
    const std::uint32_t* table = begin.validIndexes() + begin.m_position;
    const float* points = m_upc->points();

    const std::size_t R = m_regions.size();
    // Regions per progress step, for about a hundred steps. With 1000 regions it is 10; with 250
    // it is 2, so 125 steps; below 100 it is 0 and each counted region makes a step.
    const std::size_t stride = R / 100;
    std::size_t counter = 0;
    const double threshold = m_params.plane_distance_threshold;
    const std::uint32_t k = m_params.hull_neighbours;

    // Appends a patch and logs it; the first plane of a region also advances the progress.
    const auto append = [&](planar_patch&& patch, std::size_t in_plane, bool advance) {
        // Guards the patch list, the counter and the progress handler, which the parallel bodies
        // share. The vertex count is read before the patch is moved away.
        QMutexLocker lock(&m_mutex);
        const std::size_t vertices = patch.polygon.size();
        m_planar_patches.push_back(std::move(patch));
        ZK_ALG_LOG_USER(ppe_info, "{}",
            ppe_tr("Extracted planar patch %1 with %3 points delimited by a polygon of %2 vertices.")
                .arg(m_planar_patches.size())
                .arg(vertices)
                .arg(in_plane)
                .toStdString());
        if (advance && ++counter >= stride) {
            counter = 0;
            if (m_progress)
                m_progress->step(1);
        }
    };

    const auto body = [&](std::uint64_t c) {
        const std::vector<std::uint32_t>& L = m_regions[static_cast<std::size_t>(c)];
        const std::size_t n = L.size();
        if (n == 0)
            return;
        std::vector<Eigen::Vector3f> region_points(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float* p = points + 3 * static_cast<std::size_t>(table[L[i]]);
            region_points[i] = Eigen::Vector3f(p[0], p[1], p[2]);
        }
        const Eigen::Vector3f seed_normal = normals_data[table[L[0]]];

        zk::pca_frame b1;
        if (!ppe_fit_plane(region_points, threshold, b1)) {
            ZK_ALG_LOG(ppe_warning, "No plane could be fitted to region {} of {} points", c + 1, n);
            QMutexLocker lock(&m_mutex);
            if (++counter >= stride) {
                counter = 0;
                if (m_progress)
                    m_progress->step(1);
            }
            return;
        }
        ppe_orient(b1, seed_normal);
        planar_patch p1(b1);
        p1.color = m_region_colors[static_cast<std::size_t>(c)];
        std::vector<Eigen::Vector2f> in_plane;
        std::vector<Eigen::Vector3f> rest;
        for (const Eigen::Vector3f& p : region_points) {
            // All points of the region are tested against the refined frame, not just the sample
            // used for fitting. Those within the threshold are flattened to x and y for the
            // contour; the others are kept for a second plane.
            const Eigen::Vector3d q = p1.world_to_local * p.cast<double>();
            if (std::fabs(q.z()) < threshold)
                in_plane.emplace_back(static_cast<float>(q.x()), static_cast<float>(q.y()));
            else
                rest.push_back(p);
        }
        p1.polygon = ppe_contour(in_plane, k);
        append(std::move(p1), in_plane.size(), true);

        // A second plane is tried only if more than 40 percent of the region is left over: of 1000
        // points, 401 are enough and 400 are not.
        if (!(static_cast<double>(rest.size()) > 0.4 * static_cast<double>(n)))
            return;
        zk::pca_frame b2;
        if (!ppe_fit_plane(rest, threshold, b2))
            return;
        ppe_orient(b2, seed_normal);
        planar_patch p2(b2);
        p2.color = m_region_colors[static_cast<std::size_t>(c)];
        in_plane.clear();
        for (const Eigen::Vector3f& p : rest) {
            const Eigen::Vector3d q = p2.world_to_local * p.cast<double>();
            if (std::fabs(q.z()) < threshold)
                in_plane.emplace_back(static_cast<float>(q.x()), static_cast<float>(q.y()));
        }
        // The second plane must hold more than 10 percent of the whole region, not of the rest: at
        // least 101 of 1000 points. Points far from both planes are dropped.
        if (!(static_cast<double>(in_plane.size()) > 0.1 * static_cast<double>(n)))
            return;
        p2.polygon = ppe_contour(in_plane, k);
        append(std::move(p2), in_plane.size(), false);
    };
    w5std::BalancedParallelFor<>::run(std::uint64_t(0), std::uint64_t(R), body, 1);
}

// ---- relations among patches ----

relation_among_patches::relation_among_patches(std::uint64_t patch1, std::uint64_t patch2)
    : patch1_index(std::min(patch1, patch2))
    , patch2_index(std::max(patch1, patch2))
{
    // The smaller index comes first, so patches 5 and 2 are stored as 2 and 5 and a pair has only
    // one form. The lines are not known yet; fill_relation_data() sets them.
    ZK_RELEASE_ASSERT(patch1 != patch2, zk::utils::assertion_kind::precondition);
}

// The common line is stored once in each patch's own 2D frame, and this picks the one that fits
// the contour in hand. Mixing them up would compare coordinates of different frames.
const line_2d& relation_among_patches::line_in(std::uint64_t patch_index) const
{
    ZK_RELEASE_ASSERT(patch_index == patch1_index || patch_index == patch2_index,
        zk::utils::assertion_kind::precondition);
    return patch_index == patch1_index ? line_in_patch1 : line_in_patch2;
}

bool relation_among_patches::collinear(const Eigen::Vector2d& point, std::uint64_t patch_index) const
{
    const line_2d& line = line_in(patch_index);
    return std::fabs((point - line.origin).dot(line.normal)) < zk::math::constants<double>::ZERO_TOLERANCE;
}

// Adds the stretch between A and B to the edge, which is kept as sorted pieces that neither
// overlap nor touch. The ends become lengths along the line from line_origin. With [0, 1], [3, 4]
// and [6, 7] stored, adding [0.5, 3.5] widens the first piece to 3.5, then swallows the second,
// leaving [0, 4] and [6, 7].
void relation_among_patches::add_segment_to_edge(const Eigen::Vector3d& A, const Eigen::Vector3d& B)
{
    segment newSegment { (A - line_origin).dot(line_direction), (B - line_origin).dot(line_direction) };
    ZK_RELEASE_ASSERT((A - (line_origin + line_direction * newSegment.start)).squaredNorm() < 1.0e-10,
        zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT((B - (line_origin + line_direction * newSegment.end)).squaredNorm() < 1.0e-10,
        zk::utils::assertion_kind::precondition);
    if (newSegment.start > newSegment.end)
        std::swap(newSegment.start, newSegment.end);
    // A piece of no length covers nothing (and would break the strict order of the edge).
    if (!(newSegment.start < newSegment.end))
        return;
    // Finds the first piece that does not end before the new one begins. Using >= here and <=
    // below merges pieces that only touch: [0, 1] and [1, 2] become [0, 2], as the closing
    // assertions demand a real gap.
    auto it = std::find_if(edge.begin(), edge.end(), [&](const segment& s) { return s.end >= newSegment.start; });
    if (it == edge.end()) {
        edge.push_back(newSegment);
    } else if (newSegment.end < it->start) {
        // Before that segment, with a gap: a piece of its own, since no contour runs along the gap.
        edge.insert(it, newSegment);
    } else {
        it->start = std::min(it->start, newSegment.start);
        it->end = std::max(it->end, newSegment.end);
        auto next = it + 1;
        while (next != edge.end() && next->start <= it->end) {
            it->end = std::max(it->end, next->end);
            next = edge.erase(next);
            it = next - 1;
        }
    }
    if (edge.size() >= 2)
        for (auto eit = edge.begin(); eit + 1 != edge.end(); ++eit) {
            ZK_RELEASE_ASSERT(eit->start < eit->end, zk::utils::assertion_kind::loop_invariant);
            ZK_RELEASE_ASSERT(eit->end < (eit + 1)->start, zk::utils::assertion_kind::loop_invariant);
            ZK_RELEASE_ASSERT((eit + 1)->start < (eit + 1)->end, zk::utils::assertion_kind::loop_invariant);
        }
}

// ---- sewing ----

bool planar_patches_extractor::impl::patches_not_parallel(std::uint64_t p, std::uint64_t q) const
{
    // Uses the absolute cosine, so planes facing opposite ways count as parallel. With a sewing
    // angle of 20 degrees the limit is about 0.94: planes at 90 degrees give 0 and pass, planes at
    // 10 degrees give about 0.98 and do not.
    const Eigen::Vector3d zp = m_planar_patches[static_cast<std::size_t>(p)].local_to_world.linear().col(2);
    const Eigen::Vector3d zq = m_planar_patches[static_cast<std::size_t>(q)].local_to_world.linear().col(2);
    return std::fabs(zp.dot(zq)) < m_cos_sewing_angle;
}

// Pulls neighbouring contours onto the lines where their planes cross. All relations must be found
// and given their lines before the first contour is rebuilt, because a vertex may choose among
// several relations of its patch.
void planar_patches_extractor::impl::sew_patches_step()
{
    // Set first, since the neighbour search already asks patches_not_parallel().
    m_cos_sewing_angle = std::cos(m_params.sewing_max_angle_degrees * zk::math::constants<double>::DEG_TO_RAD);
    init_patch_vertices_and_neighbors();
    ZK_RELEASE_ASSERT(m_relations.empty() && m_relations_set.empty(), zk::utils::assertion_kind::precondition);
    for (std::uint64_t p = 0; p < m_planar_patches.size(); ++p)
        find_all_relationships_with_other_patches(p);
    ZK_ALG_LOG_USER(ppe_info, "{}",
        ppe_tr("%1 relationships have been found among the %2 planar patches.")
            .arg(m_relations.size())
            .arg(m_planar_patches.size())
            .toStdString());
    for (const auto& relation : m_relations)
        fill_relation_data(relation.get());
    m_sewed_planar_patches.reserve(m_planar_patches.size());
    ZK_RELEASE_ASSERT(m_sewed_planar_patches.empty(), zk::utils::assertion_kind::precondition);
    for (std::uint64_t p = 0; p < m_planar_patches.size(); ++p)
        m_sewed_planar_patches.push_back(simplify_patch_polygon_according_to_relations(p));
    // The rebuilt patches replace the old ones only now, so each was computed from the original
    // contours. Their order is the same, which keeps m_patches_support_data valid for the mesh
    // step; m_patch_vertices still describes the contours before sewing.
    m_planar_patches = std::move(m_sewed_planar_patches);
    m_sewed_planar_patches.clear();
}

// Puts the contour vertices of all patches into one list in world coordinates and gives each up to
// two neighbours, taken from two different patches that are not nearly parallel to its own.
void planar_patches_extractor::impl::init_patch_vertices_and_neighbors()
{
    ZK_RELEASE_ASSERT(m_patch_vertices.empty(), zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_patches_support_data.empty(), zk::utils::assertion_kind::precondition);
    for (std::uint64_t p = 0; p < m_planar_patches.size(); ++p) {
        const planar_patch& patch = m_planar_patches[static_cast<std::size_t>(p)];
        // Records where this patch starts in the common list. Patches with 4 and 6 vertices start
        // at 0 and 4, so vertex 2 of the second is found at 6.
        m_patches_support_data.push_back({ m_patch_vertices.size(), {} });
        for (std::uint64_t v = 0; v < patch.polygon.size(); ++v) {
            patch_vertex vertex;
            vertex.id = { p, v };
            const Eigen::Vector2d& xy = patch.polygon[static_cast<std::size_t>(v)];
            vertex.position = patch.local_to_world * Eigen::Vector3d(xy.x(), xy.y(), 0.0);
            m_patch_vertices.push_back(vertex);
        }
    }
    m_patch_vertices_index = std::make_unique<vertices_index>(m_patch_vertices);
    if (m_patch_vertices.empty())
        return;

    // The 20 nearest include the vertex itself and others of its own contour, so a vertex closely
    // surrounded by its own patch may find no neighbour. With fewer vertices in total,
    // result.size() is smaller and the rest of the buffers is not read.
    constexpr std::size_t k = 20;
    std::vector<std::size_t> found(k);
    std::vector<double> distances(k);
    for (patch_vertex& patchVertex : m_patch_vertices) {
        nanoflann::KNNResultSet<double, std::size_t> result(k);
        result.init(found.data(), distances.data());
        m_patch_vertices_index->tree.findNeighbors(result, patchVertex.position.data(), nanoflann::SearchParams());
        for (std::size_t j = 0; j < result.size(); ++j) {
            const patch_vertex& other = m_patch_vertices[found[j]];
            if (other.id.patch_index == patchVertex.id.patch_index
                || !patches_not_parallel(patchVertex.id.patch_index, other.id.patch_index))
                continue;
            // The results come nearest first, so the first one that passes is the closest. The
            // second must belong to yet another patch, otherwise both entries would lead to the
            // same relation.
            if (patchVertex.closest_vertex_id.patch_index == INVALID_INDEX)
                patchVertex.closest_vertex_id = other.id;
            else if (patchVertex.second_closest_vertex_id.patch_index == INVALID_INDEX
                && other.id.patch_index != patchVertex.closest_vertex_id.patch_index)
                patchVertex.second_closest_vertex_id = other.id;
        }
        ZK_RELEASE_ASSERT(patchVertex.id.patch_index != patchVertex.closest_vertex_id.patch_index,
            zk::utils::assertion_kind::loop_invariant);
        ZK_RELEASE_ASSERT(patchVertex.id.patch_index != patchVertex.second_closest_vertex_id.patch_index,
            zk::utils::assertion_kind::loop_invariant);
        ZK_RELEASE_ASSERT(patchVertex.closest_vertex_id.patch_index != patchVertex.second_closest_vertex_id.patch_index
                || patchVertex.closest_vertex_id.patch_index == INVALID_INDEX,
            zk::utils::assertion_kind::loop_invariant);
    }
}

// Creates the relations of patch p from the neighbours of its vertices. A relation found from one
// side is entered for both patches, even if no vertex of the other names p; when the sewing loop
// reaches that patch, the pair is already known.
void planar_patches_extractor::impl::find_all_relationships_with_other_patches(std::uint64_t p)
{
    std::set<std::uint64_t> examined;
    const patch_support_data& support = m_patches_support_data[static_cast<std::size_t>(p)];
    const std::size_t size = m_planar_patches[static_cast<std::size_t>(p)].polygon.size();
    for (std::size_t v = 0; v < size; ++v) {
        const patch_vertex& patchVertex = m_patch_vertices[static_cast<std::size_t>(support.first_vertex) + v];
        ZK_RELEASE_ASSERT(patchVertex.id.patch_index == p, zk::utils::assertion_kind::loop_invariant);
        for (const std::uint64_t p2 :
            { patchVertex.closest_vertex_id.patch_index, patchVertex.second_closest_vertex_id.patch_index }) {
            if (p2 == INVALID_INDEX || examined.count(p2) != 0)
                continue;
            if (patches_not_parallel(p, p2) && !relation_already_exists(p, p2)) {
                relation_among_patches* r = create_relation_among_patches(p, p2);
                m_patches_support_data[static_cast<std::size_t>(p)].relations.push_back(r);
                m_patches_support_data[static_cast<std::size_t>(p2)].relations.push_back(r);
                ZK_RELEASE_ASSERT(relation_already_exists(p, p2), zk::utils::assertion_kind::postcondition);
            }
            examined.insert(p2);
        }
    }
}

bool planar_patches_extractor::impl::relation_already_exists(std::uint64_t p1, std::uint64_t p2) const
{
    ZK_RELEASE_ASSERT(p1 != p2, zk::utils::assertion_kind::precondition);
    return m_relations_set.find(relation_order::key { std::min(p1, p2), std::max(p1, p2) }) != m_relations_set.end();
}

relation_among_patches* planar_patches_extractor::impl::create_relation_among_patches(std::uint64_t p1, std::uint64_t p2)
{
    ZK_RELEASE_ASSERT(!relation_already_exists(p1, p2), zk::utils::assertion_kind::precondition);
    // m_relations owns the object, while the set and the support lists keep bare pointers to it.
    // These survive growth of the vector because only the owning pointers move. Two patches have
    // one relation at most, so 3 patches have up to 3, below the asserted limit of 9 / 2 = 4.
    m_relations.push_back(std::make_unique<relation_among_patches>(p1, p2));
    relation_among_patches* relation = m_relations.back().get();
    m_relations_set.insert(relation);
    ZK_RELEASE_ASSERT(m_relations.size() < m_planar_patches.size() * m_planar_patches.size() / 2,
        zk::utils::assertion_kind::postcondition);
    return relation;
}

namespace {

// A unit vector, or zero for a zero vector.
template<class Vector> Vector pps_unit(const Vector& v)
{
    const double length = v.norm();
    return length > 0.0 ? Vector(v / length) : Vector(Vector::Zero());
}

// A stretch of the line where two planes (frames with z as normal) cross, around the point of the
// line nearest to the middle of their origins. Used when their 20 x 20 squares miss each other.
SegmentShape::Segment3d pps_infinite_planes_line(const Eigen::Affine3d& a, const Eigen::Affine3d& b)
{
    // d runs along the crossing line. Each term of the sum moves m onto one plane without changing
    // its distance from the other. For z = 0 with origin (0, 0, 0) and x = 10 with origin (10, 0,
    // 0), m is (5, 0, 0), ea is 0, eb is 5, and p becomes (10, 0, 0).
    const Eigen::Vector3d na = a.linear().col(2), nb = b.linear().col(2);
    const Eigen::Vector3d d = na.cross(nb);
    const double d2 = d.squaredNorm();
    const Eigen::Vector3d m = 0.5 * (a.translation() + b.translation());
    // Parallel planes have no single crossing line: both ends coincide, and the direction later
    // taken from them becomes zero.
    if (!(d2 > 0.0))
        return { m, m };
    const double ea = na.dot(a.translation() - m), eb = nb.dot(b.translation() - m);
    const Eigen::Vector3d p = m + (ea * nb.cross(d) + eb * d.cross(na)) / d2;
    const Eigen::Vector3d u = d / std::sqrt(d2);
    return { p - u, p + u };
}

// The line lies in the patch's plane, so its local z is about zero and can be dropped. A second
// point one step along gives the 2D direction; the normal is that direction turned left, (1, 0)
// becoming (0, 1).
line_2d pps_line_in(const planar_patch& patch, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction)
{
    line_2d line;
    line.origin = (patch.world_to_local * origin).head<2>();
    line.direction = pps_unit(Eigen::Vector2d((patch.world_to_local * (origin + direction)).head<2>() - line.origin));
    line.normal = Eigen::Vector2d(-line.direction.y(), line.direction.x());
    return line;
}

} // namespace

// Finds the line where the two planes cross and stores it in space and in both patch frames. It
// must run before line_in() is used for this relation. The shape found by the intersection is held
// by ret, so its end points are copied while ret is alive.
void planar_patches_extractor::impl::fill_relation_data(relation_among_patches* relation)
{
    ZK_RELEASE_ASSERT(relation->patch1_index < relation->patch2_index, zk::utils::assertion_kind::precondition);
    const planar_patch& patch1 = m_planar_patches[static_cast<std::size_t>(relation->patch1_index)];
    const planar_patch& patch2 = m_planar_patches[static_cast<std::size_t>(relation->patch2_index)];
    const Plane plane1(patch1.local_to_world, 20.0, 20.0);
    const Plane plane2(patch2.local_to_world, 20.0, 20.0);
    const ShapeMultimethods::ShapeMMResult ret = ShapeMultimethods::instance()->intersect(&plane1, &plane2);
    SegmentShape::Segment3d ab;
    const auto* shape = ret.shapes.empty() ? nullptr : qobject_cast<const SegmentShape*>(ret.shapes.front().get());
    if (ret.intersectionRet == ShapeMultimethods::INTERSECTION_OK && shape != nullptr)
        ab = shape->segment3Global();
    else // far apart patches: their squares miss, their planes still cross
        ab = pps_infinite_planes_line(patch1.local_to_world, patch2.local_to_world);
    // The midpoint becomes zero on the edge's scale and the direction has unit length, so the edge
    // pieces are true lengths along the line.
    relation->line_origin = 0.5 * (ab.A + ab.B);
    relation->line_direction = pps_unit(Eigen::Vector3d(ab.B - ab.A));
    relation->line_in_patch1 = pps_line_in(patch1, relation->line_origin, relation->line_direction);
    relation->line_in_patch2 = pps_line_in(patch2, relation->line_origin, relation->line_direction);
}

double planar_patches_extractor::impl::distance_to_relation(
    const Eigen::Vector2d& point, std::uint64_t p, const relation_among_patches* relation) const
{
    const line_2d& line = relation->line_in(p);
    return std::fabs((point - line.origin).dot(line.normal));
}

// Tells whether putting candidate in place of vertex v would spoil the contour. It checks the
// polygon as it stands at that moment: the vertices already written, the candidate, then the
// original ones after v. For v = 2 of 5, originals 3 and 4 follow. The whole polygon is checked
// again on each call.
bool planar_patches_extractor::impl::has_morphological_errors(
    std::uint64_t v, std::uint64_t p, const Eigen::Vector2d& candidate, const planar_patch& resultPatch) const
{
    const std::vector<Eigen::Vector2d>& original = m_planar_patches[static_cast<std::size_t>(p)].polygon;
    std::vector<Eigen::Vector2d> polygon;
    polygon.reserve(resultPatch.polygon.size() + original.size());
    polygon.insert(polygon.end(), resultPatch.polygon.begin(), resultPatch.polygon.end());
    polygon.push_back(candidate);
    polygon.insert(polygon.end(), original.begin() + static_cast<std::ptrdiff_t>(v + 1), original.end());
    zk::math::polygon_2d::triangulator triangulator(polygon.data(), polygon.data() + polygon.size());
    return triangulator.check_morphological_errors() != zk::math::polygon_2d::triangulator::TRIANGULATION_ERROR_NONE;
}

// Projects vertex v onto the relation's line. The flag is true when the projection would spoil the
// contour and the original vertex is returned instead. On the line through (0, 0) along (1, 0),
// vertex (3, 0.1) becomes (3, 0).
std::pair<Eigen::Vector2d, bool> planar_patches_extractor::impl::point_on_line(std::uint64_t v, std::uint64_t p,
    const relation_among_patches* relation, const planar_patch& resultPatch) const
{
    const line_2d& line = relation->line_in(p);
    const Eigen::Vector2d& V = m_planar_patches[static_cast<std::size_t>(p)].polygon[static_cast<std::size_t>(v)];
    const Eigen::Vector2d P = line.origin + (V - line.origin).dot(line.direction) * line.direction;
    if (has_morphological_errors(v, p, P, resultPatch))
        return { V, true };
    return { P, false };
}

// Computes the crossing point of two relation lines of patch p, for the corner between two runs.
// Here the flag means success, unlike in point_on_line(), where true means the vertex was not
// moved. Lines y = 0 and x = 4 give (4, 0); lines closer in direction than the sewing angle give
// false, since their crossing could lie far away.
std::pair<Eigen::Vector2d, bool> planar_patches_extractor::impl::corner_point(
    const relation_among_patches* relation, const relation_among_patches* cornerRelation, std::uint64_t p) const
{
    using constd = zk::math::constants<double>;
    ZK_RELEASE_ASSERT(p == relation->patch1_index || p == relation->patch2_index, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(p == cornerRelation->patch1_index || p == cornerRelation->patch2_index,
        zk::utils::assertion_kind::precondition);
    const line_2d& line1 = relation->line_in(p);
    const line_2d& line2 = cornerRelation->line_in(p);
    if (std::fabs(line1.direction.dot(line2.direction)) > m_cos_sewing_angle)
        return { Eigen::Vector2d::Zero(), false };
    const Eigen::Vector2d result
        = zk::math::intersection::line_2d_intersection(line1.origin, line1.direction, line2.origin, line2.direction);
    ZK_RELEASE_ASSERT(std::fabs((result - line1.origin).dot(line1.normal)) < constd::ZERO_TOLERANCE,
        zk::utils::assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(std::fabs((result - line2.origin).dot(line2.normal)) < constd::ZERO_TOLERANCE,
        zk::utils::assertion_kind::postcondition);
    return { result, true };
}

// Rebuilds a contour with its vertices pulled onto nearby relation lines. Successive vertices with
// the same nearest relation form a run, which normally shrinks to its two end points, and two runs
// that follow each other meet in a corner point if possible. A vertex outside a run is copied
// unchanged. On the way, stretches of the runs are added to the relation's edge.
planar_patch planar_patches_extractor::impl::simplify_patch_polygon_according_to_relations(std::uint64_t p)
{
    const planar_patch& patch = m_planar_patches[static_cast<std::size_t>(p)];
    planar_patch resultPatch;
    resultPatch.local_to_world = patch.local_to_world;
    resultPatch.world_to_local = patch.world_to_local;
    resultPatch.color = patch.color;
    const std::vector<Eigen::Vector2d>& V = patch.polygon;
    const std::size_t n = V.size();
    const patch_support_data& support = m_patches_support_data[static_cast<std::size_t>(p)];
    const auto to3d = [&](const Eigen::Vector2d& x) { return Eigen::Vector3d(resultPatch.local_to_world * Eigen::Vector3d(x.x(), x.y(), 0.0)); };

    // The relations each vertex is close to, nearest first; rel(i) is the nearest.
    std::vector<relation_among_patches*> rel(n, nullptr);
    std::vector<std::pair<double, relation_among_patches*>> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const patch_vertex& patchVertex = m_patch_vertices[static_cast<std::size_t>(support.first_vertex) + i];
        ZK_RELEASE_ASSERT(patchVertex.id.patch_index == p, zk::utils::assertion_kind::postcondition);
        ZK_RELEASE_ASSERT(patchVertex.id.vertex_index == i, zk::utils::assertion_kind::postcondition);
        candidates.clear();
        for (relation_among_patches* r : support.relations) {
            ZK_RELEASE_ASSERT(r->patch1_index == p || r->patch2_index == p, zk::utils::assertion_kind::precondition);
            const std::uint64_t q = r->patch1_index == p ? r->patch2_index : r->patch1_index;
            // A line has no end, so that of a distant patch may pass close by; only relations to
            // the vertex's own neighbours are considered.
            if (q != patchVertex.closest_vertex_id.patch_index && q != patchVertex.second_closest_vertex_id.patch_index)
                continue;
            const double d = distance_to_relation(V[i], p, r);
            if (d < m_params.sewing_max_distance) {
                const auto at = std::upper_bound(candidates.begin(), candidates.end(), d,
                    [](double value, const std::pair<double, relation_among_patches*>& e) { return value < e.first; });
                candidates.insert(at, { d, r });
            }
        }
        if (!candidates.empty())
            rel[i] = candidates.front().second;
    }

    // Non-null only while the previous vertex has the same relation as the current one.
    // collinearVertices counts the vertices put on that line since the run began or since the last
    // one that kept its place.
    relation_among_patches* currentEdge = nullptr;
    int collinearVertices = 0;
    std::vector<Eigen::Vector2d>& out = resultPatch.polygon;
    // Appends a vertex of a run along g; from the third on, the run keeps its first and latest vertex
    // and the line between them joins g's edge.
    const auto append_vertex = [&](const Eigen::Vector2d& P, bool kept, relation_among_patches* g) {
        // For a run with projections at 0, 1, 2 and 3 along the line, 0 and 1 are written, then 2
        // replaces 1 and adds the stretch 0 to 2, then 3 replaces 2 and the edge grows to 0 to 3.
        // A vertex that had to keep its place interrupts this, and the count begins anew.
        if (kept) {
            out.push_back(P);
            collinearVertices = 0;
        } else if (collinearVertices < 2) {
            out.push_back(P);
            ++collinearVertices;
        } else {
            ZK_RELEASE_ASSERT(g->collinear(out.at(out.size() - 2), p), zk::utils::assertion_kind::postcondition);
            ZK_RELEASE_ASSERT(g->collinear(out.back(), p), zk::utils::assertion_kind::postcondition);
            out.back() = P;
            g->add_segment_to_edge(to3d(out.at(out.size() - 2)), to3d(P));
            ++collinearVertices;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        // The last vertex looks round to the first: with 4 vertices, i = 3 gives next 0 and next2
        // 1. The walk itself stops at the last vertex.
        const std::size_t next = (i + 1) % n;
        const std::size_t next2 = (next + 1) % n;
        relation_among_patches* relation = rel[i];
        if (relation != nullptr && relation == rel[next]) {
            if (currentEdge == nullptr) {
                const line_2d& line = relation->line_in(p);
                // The first vertex of a run is projected if the contour allows it. Otherwise it is
                // written unchanged, and the count starts at 0 because it is not on the line.
                const Eigen::Vector2d P = line.origin + (V[i] - line.origin).dot(line.direction) * line.direction;
                if (has_morphological_errors(i, p, P, resultPatch)) {
                    out.push_back(V[i]);
                    collinearVertices = 0;
                } else {
                    out.push_back(P);
                    collinearVertices = 1;
                }
                currentEdge = relation;
            } else {
                ZK_RELEASE_ASSERT(currentEdge == relation, zk::utils::assertion_kind::loop_invariant);
                const auto ret = point_on_line(i, p, relation, resultPatch);
                ZK_RELEASE_ASSERT(ret.second || relation->collinear(ret.first, p), zk::utils::assertion_kind::postcondition);
                append_vertex(ret.first, ret.second, relation);
            }
        } else if (currentEdge != nullptr && relation == currentEdge) {
            // This is the last vertex of a run. If the next two vertices share another relation,
            // the crossing point of both lines is tried in its place; failing that, the vertex is
            // projected like the others.
            relation_among_patches* currVertexRelation = currentEdge;
            relation_among_patches* nextRelation = rel[next];
            bool cornered = false;
            if (nextRelation != nullptr && rel[next2] == nextRelation) {
                const auto ret = corner_point(currVertexRelation, nextRelation, p);
                if (ret.second && !has_morphological_errors(i, p, ret.first, resultPatch)) {
                    ZK_RELEASE_ASSERT(currVertexRelation->collinear(ret.first, p), zk::utils::assertion_kind::postcondition);
                    ZK_RELEASE_ASSERT(nextRelation->collinear(ret.first, p), zk::utils::assertion_kind::postcondition);
                    if (collinearVertices < 2) {
                        out.push_back(ret.first);
                    } else {
                        ZK_RELEASE_ASSERT(collinearVertices <= 1
                                || (currVertexRelation->collinear(out.back(), p)
                                    && currVertexRelation->collinear(out.at(out.size() - 2), p)),
                            zk::utils::assertion_kind::postcondition);
                        // The corner replaces the latest vertex of the run instead of following
                        // it, since a vertex between two others on the same line adds nothing to
                        // the shape.
                        out.back() = ret.first;
                        currVertexRelation->add_segment_to_edge(to3d(out.at(out.size() - 2)), to3d(ret.first));
                    }
                    collinearVertices = 0;
                    cornered = true;
                }
            }
            if (!cornered) {
                const auto ret = point_on_line(i, p, currVertexRelation, resultPatch);
                ZK_RELEASE_ASSERT(
                    ret.second || currVertexRelation->collinear(ret.first, p), zk::utils::assertion_kind::postcondition);
                append_vertex(ret.first, ret.second, currVertexRelation);
            }
            currentEdge = nullptr;
        } else {
            // No run here: the vertex is near no relation, or its relation is neither shared by
            // the next vertex nor carried on from the previous one. The count needs no reset, as
            // the next run sets it at its first vertex.
            out.push_back(V[i]);
            currentEdge = nullptr;
        }
    }
    out.shrink_to_fit();
    return resultPatch;
}

// Turns the edge pieces of all relations into line strings in space, so it must follow the sewing,
// which fills the edges. With line_origin (1, 0, 0), direction (1, 0, 0) and a piece [2, 5], the
// string runs from (3, 0, 0) to (6, 0, 0). Without pieces m_breaking_lines is null rather than an
// empty polyline.
void planar_patches_extractor::impl::compute_breaking_lines()
{
    auto lines = std::make_unique<PolyLine>();
    if (m_upc)
        lines->setModelView(m_upc->getModelView());
    for (const auto& relation : m_relations)
        for (const segment& s : relation->edge) {
            ZK_RELEASE_ASSERT(s.start < s.end, zk::utils::assertion_kind::loop_invariant);
            lines->getStrings().push_back({ relation->line_origin + s.start * relation->line_direction,
                relation->line_origin + s.end * relation->line_direction });
        }
    if (lines->getStrings().empty()) {
        m_breaking_lines.reset();
        return;
    }
    lines->computeBoundingBox();
    m_breaking_lines = std::move(lines);
}

// ---- meshes and polylines ----

namespace {

// The contour in the cloud's local coordinates, closed by its first vertex again.
PolyLine::string_t ppm_closed_contour(const planar_patch& patch)
{
    PolyLine::string_t ring;
    ring.reserve(patch.polygon.size() + 1);
    for (const Eigen::Vector2d& v : patch.polygon)
        ring.push_back(patch.local_to_world * Eigen::Vector3d(v.x(), v.y(), 0.0));
    if (!ring.empty())
        ring.push_back(ring.front());
    return ring;
}

IndexedMesh* ppm_add_collection(TriangleMeshes& meshes)
{
    IndexedMesh* mesh = meshes.addMesh(QStringLiteral("Planar patches collection"));
    mesh->m_flags.hasTexture = false;
    mesh->m_flags.hasVertexColors = true;
    mesh->setColor(Eigen::Vector4f(0.5f, 0.5f, 0.5f, 1.0f));
    return mesh;
}

} // namespace

// Triangulates the sewn contours and gathers them in two collections: patches with at least one
// relation, and patches with none. A contour that cannot be triangulated is logged and skipped, so
// the others still get their triangles.
void planar_patches_extractor::impl::planar_patches_to_mesh_step()
{
    using tri = zk::math::polygon_2d::triangulator;
    m_intersecting_patches = std::make_unique<TriangleMeshes>();
    m_non_intersecting_patches = std::make_unique<TriangleMeshes>();
    if (m_upc) {
        m_intersecting_patches->setModelView(m_upc->getModelView());
        m_non_intersecting_patches->setModelView(m_upc->getModelView());
    }
    IndexedMesh* intersecting = ppm_add_collection(*m_intersecting_patches);
    IndexedMesh* isolated = ppm_add_collection(*m_non_intersecting_patches);
    ZK_RELEASE_ASSERT(m_patches_support_data.size() == m_planar_patches.size(), zk::utils::assertion_kind::precondition);

    const std::size_t P = m_planar_patches.size();
    for (std::size_t j = 0; j < P; ++j) {
        const planar_patch& pp = m_planar_patches[j];
        if (pp.polygon.size() < 3) {
            ZK_ALG_LOG_USER(ppe_warning, "{}",
                ppe_tr("Cannot triangulate a polygon of only %1 vertices! (patch %2 of %3).")
                    .arg(pp.polygon.size())
                    .arg(j + 1)
                    .arg(P)
                    .toStdString());
            continue;
        }
        IndexedMesh* mesh = m_patches_support_data[j].relations.empty() ? isolated : intersecting;
        tri triangulator(pp.polygon.data(), pp.polygon.data() + pp.polygon.size());
        const tri::error_code_t code = triangulator.compute();
        // The text must use %1, %2 and %3 for vertex count, patch number and patch total, and the
        // file name %1 for the patch number. The refused contour is written to a file as a
        // polyline.
        const auto refuse = [&](const char* text, const char* file) {
            ZK_ALG_LOG_USER(ppe_warning, "{}",
                ppe_tr(text).arg(pp.polygon.size()).arg(j + 1).arg(P).toStdString());
            save_polygon_as_polyline(pp, QString::fromLatin1(file).arg(j + 1));
        };
        switch (code) {
        case tri::TRIANGULATION_ERROR_NONE: {
            std::vector<Eigen::Vector3f>& meshVertices = mesh->getRawVertexes();
            std::vector<zk::color_rgb<unsigned char>>& colours = mesh->getVertexColors();
            // All patches of a collection share one vertex list, so triangle indexes are moved by
            // the number of vertices already there. After a patch of 4 vertices, triangle (0, 1,
            // 2) becomes (4, 5, 6).
            const std::size_t baseVIndex = meshVertices.size();
            meshVertices.reserve(baseVIndex + pp.polygon.size());
            colours.reserve(baseVIndex + pp.polygon.size());
            for (const Eigen::Vector2d& v : pp.polygon) {
                meshVertices.push_back((pp.local_to_world * Eigen::Vector3d(v.x(), v.y(), 0.0)).cast<float>());
                colours.push_back(pp.color);
            }
            ZK_RELEASE_ASSERT(meshVertices.size() == pp.polygon.size() + baseVIndex, zk::utils::assertion_kind::postcondition);
            std::vector<IndexedTriangleVertexes>& triangles = mesh->getTriangleVertexes();
            const auto base = static_cast<std::uint32_t>(baseVIndex);
            triangles.reserve(triangles.size() + triangulator.triangulation().size());
            for (const tri::indexed_triangle& t : triangulator.triangulation()) {
                IndexedTriangleVertexes triangle;
                triangle[0] = t.a + base;
                triangle[1] = t.b + base;
                triangle[2] = t.c + base;
                triangles.push_back(triangle);
            }
            break;
        }
        case tri::TRIANGULATION_ERROR_DUPLICATE_VERTICES:
            refuse("Cannot triangulate a polygon of %1 vertices containing duplicate vertices (patch %2 of %3).",
                "Duplicate_vertices_polygon_%1");
            break;
        case tri::TRIANGULATION_ERROR_POLYGON_NOT_COUNTERCLOCKWISE:
            refuse("Cannot triangulate a non-conterclockwise polygon of %1 vertices (patch %2 of %3).",
                "Non-conterclockwise_polygon_%1");
            break;
        case tri::TRIANGULATION_ERROR_POLYGON_SELF_INTERSECTING:
            refuse("Cannot triangulate a self_intersecting polygon of %1 vertices (patch %2 of %3).",
                "Self-intersecting_polygon_%1");
            break;
        case tri::TRIANGULATION_ERROR_NOT_COMPUTED:
            ZK_ALG_LOG_USER(ppe_warning, "Triangulation was not computed");
            break;
        }
    }

    for (std::unique_ptr<TriangleMeshes>* meshes : { &m_intersecting_patches, &m_non_intersecting_patches }) {
        // A collection without vertices is removed, so its accessor returns null; bounding box and
        // normals are computed only for filled ones.
        if ((*meshes)->mesh(0)->getRawVertexes().empty()) {
            meshes->reset();
            continue;
        }
        (*meshes)->computeBoundingBox();
        (*meshes)->computeNormals();
    }
}

std::unique_ptr<PolyLine> planar_patches_extractor::impl::all_planar_patches_to_polyline() const
{
    auto line = std::make_unique<PolyLine>();
    line->getStrings().reserve(m_planar_patches.size());
    // A patch without a contour gives no part.
    for (const planar_patch& patch : m_planar_patches)
        if (!patch.polygon.empty())
            line->getStrings().push_back(ppm_closed_contour(patch));
    line->computeBoundingBox();
    return line;
}

void planar_patches_extractor::impl::save_polygon_as_polyline(const planar_patch& patch, const QString& name) const
{
    PolyLine line;
    if (m_upc)
        line.setModelView(m_upc->getModelView());
    line.getStrings().push_back(ppm_closed_contour(patch));
    line.computeBoundingBox();
    const QString path
        = W5File::makeStandardFolderPlusUniqueFilename(W5::Flythroughs, name + QStringLiteral(".rpl"));
    // A failed save is logged and goes no further, so it does not stop the meshing.
    if (!line.saveToFile(path))
        ZK_ALG_LOG_USER(ppe_error, "{}", ppe_tr("The contour \"%1\" could not be saved.").arg(path).toStdString());
}

// ---- planar_patches_extractor ----

planar_patches_extractor::planar_patches_extractor()
    : m_d(std::make_unique<impl>())
{ }

planar_patches_extractor::~planar_patches_extractor() = default;

// Runs the whole extraction and tells whether it succeeded; what the steps throw is reported here
// and turned into false.
bool planar_patches_extractor::process(const parameters& params)
{
    impl& d = *m_d;
    d.m_progress = std::make_unique<ProgressHandler>(ppe_tr("Extracting building structure..."), 220, 10, nullptr);
    struct progress_guard
    {
        impl& d;
        ~progress_guard() { d.m_progress.reset(); }
    } guard { d };

    const QString title = QStringLiteral("Error while extracting planar patches from a point cloud");
    bool failed = true;
    try {
        d.reset();
        d.m_params = params;
        d.m_upc.reset(UnstructuredPointCloud::load_from_xml_file(params.cloud_path));
        if (!d.m_upc)
            throw ppe_tr("Cannot load cloud \"%1\".").arg(W5File::getBasename(params.cloud_path));
        // The layer of a previous run goes, so that the new one takes the name itself.
        if (ColorType* old = d.m_upc->findColor(colorLayerName)) {
            d.m_upc->removeColor(old);
            if (!d.m_upc->save(false))
                throw ppe_tr("The cloud \"%1\" could not be saved without its previous color layer \"%2\".")
                    .arg(W5File::getBasename(params.cloud_path), colorLayerName);
        }
        ZK_RELEASE_ASSERT(d.m_upc->findColor(colorLayerName) == nullptr, zk::utils::assertion_kind::postcondition);

        d.region_growing_step(colorLayerName);
        ZK_ALG_LOG(ppe_info, "Starting plane fitting step");
        d.plane_fitting_contouring_step();
        ZK_ALG_LOG_USER(ppe_info, "Downloading the point cloud");
        // From here on only the patches and the cloud's model view are used, so its points can
        // leave memory before the sewing.
        d.m_upc->unload();
        ZK_ALG_LOG_USER(ppe_info, "Sewing together close planar patches");
        d.sew_patches_step();
        d.m_progress->step(10);
        ZK_ALG_LOG_USER(ppe_info, "Computing breaking lines");
        d.compute_breaking_lines();
        ZK_ALG_LOG_USER(ppe_info, "Triangulating planar patches");
        d.planar_patches_to_mesh_step();
        d.m_progress->step(10);
        failed = false;
    } catch (const W5::ProcessCancelException&) {
        ppe_report(ppe_box_kind::warning,
            QCoreApplication::translate("ExceptionHandling", "%1: The operation was canceled by the user.").arg(title));
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to come first to give its own
        // message.
        ppe_report(ppe_box_kind::critical,
            QCoreApplication::translate("ExceptionHandling", "%1: Insufficient RAM memory to complete the operation.")
                .arg(title));
    } catch (const std::exception& e) {
        ppe_report(ppe_box_kind::critical, W5::reasonSentence(title, QString::fromUtf8(e.what())));
    } catch (const QString& text) {
        // The steps throw their own messages as QString, which is not a std::exception and needs a
        // handler of its own.
        ppe_report(ppe_box_kind::critical, W5::reasonSentence(title, text));
    } catch (...) {
        ppe_report(ppe_box_kind::critical,
            QCoreApplication::translate("ExceptionHandling", "%1: an unknown error has occurred.").arg(title));
    }
    // A failed run leaves no outputs (its colour layer, already saved, stays in the cloud).
    if (failed) {
        d.m_planar_patches.clear();
        d.m_breaking_lines.reset();
        d.m_intersecting_patches.reset();
        d.m_non_intersecting_patches.reset();
    }
    return !failed;
}

const std::vector<planar_patch>& planar_patches_extractor::planar_patches() const
{
    return m_d->m_planar_patches;
}

std::unique_ptr<PolyLine> planar_patches_extractor::all_planar_patches_to_polyline() const
{
    return m_d->all_planar_patches_to_polyline();
}

// Gives the caller a copy of its own, or null if there are no breaking lines.
std::unique_ptr<PolyLine> planar_patches_extractor::breaking_lines() const
{
    return m_d->m_breaking_lines ? std::make_unique<PolyLine>(*m_d->m_breaking_lines) : nullptr;
}

// The meshes stay owned by the extractor: the pointer is good until the next process() call or the
// end of this object, and is null if the collection stayed empty or the run failed.
TriangleMeshes* planar_patches_extractor::intersecting_patches() const
{
    return m_d->m_intersecting_patches.get();
}

TriangleMeshes* planar_patches_extractor::non_intersecting_patches() const
{
    return m_d->m_non_intersecting_patches.get();
}

// Adds a layer with one random colour per region to the cloud, saves it, and hands the colours
// back with entry i for region i. Region entries are positions among the drawable points. Points
// in no region stay black, and a point listed in two regions takes the colour of the later one.
void planar_patches_extractor::color_cloud_with_regions(const std::vector<std::vector<std::uint32_t>>& regions,
    const QString& colorLayerName, UnstructuredPointCloud* cloud, std::vector<zk::color_rgb<unsigned char>>& colors)
{
    ZK_RELEASE_ASSERT(cloud != nullptr, zk::utils::assertion_kind::precondition);
    // An existing layer is not overwritten: a taken name gets " (1)", then " (2)". process()
    // removes its old layer first, so there the plain name is free.
    QString name = colorLayerName;
    for (int i = 1; cloud->findColor(name) != nullptr; ++i)
        name = colorLayerName + QStringLiteral(" (%1)").arg(i);

    const std::uint32_t count = cloud->getNumPoints();
    auto layer = std::make_unique<ColorType>(name, QStringLiteral("3b"));
    layer->semantics = ColorType::Color;
    if (!layer->allocateData(count))
        throw std::bad_alloc();
    auto* values = layer->data<zk::color_rgb<unsigned char>>();
    std::fill(values, values + count, zk::color_rgb<unsigned char>(0, 0, 0));

    colors.resize(regions.size());
    for (auto& colour : colors) {
        const QColor random = W5Color::randomColor();
        colour = zk::color_rgb<unsigned char>(static_cast<unsigned char>(random.red()),
            static_cast<unsigned char>(random.green()), static_cast<unsigned char>(random.blue()));
    }
    const UpcRAIterator begin = cloud->raConstBegin();
    const std::uint32_t* table = begin.validIndexes() + begin.m_position;
    const auto valid = static_cast<std::size_t>(cloud->raConstEnd() - begin);
    for (std::size_t i = 0; i < regions.size(); ++i)
        for (const std::uint32_t p : regions[i]) {
            // Checked before table is read, as a larger value would read past the valid indexes.
            ZK_RELEASE_ASSERT(p < valid, zk::utils::assertion_kind::precondition);
            values[table[p]] = colors[i];
        }
    layer->markModified();
    cloud->addColor(layer.release());
    if (!cloud->save(false))
        throw QCoreApplication::translate("planar_patches_extractor",
            "The cloud \"%1\" could not be saved with its color layer \"%2\".")
            .arg(W5File::getBasename(cloud->getFilePath()), name);
    ZK_ALG_LOG_USER(ppe_info, "{}",
        QCoreApplication::translate("planar_patches_extractor", "Color layer \"%1\" correctly added to cloud \"%2\".")
            .arg(name, W5File::getBasename(cloud->getFilePath()))
            .toStdString());
}

} // namespace zk::segmentation
