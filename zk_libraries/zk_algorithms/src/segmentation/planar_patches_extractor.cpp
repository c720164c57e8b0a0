#include "planar_patches_extractor_impl.hpp"

#include "../algorithms_assert.hpp"
#include "../algorithms_log.hpp"
#include "sample_plane.hpp"

#include <zk_math/concave_hull.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/ransac.hpp>
#include <zk_math/subsampler_iterator.hpp>

#include <W5Core/Color.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/File.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/TriangleMeshes.h>

#include <nanoflann.hpp>

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <new>
#include <numeric>

namespace zk::segmentation {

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

// Points of the cloud's valid range as a point set for the k-d tree of the region growing.
struct ppe_valid_points
{
    const float* points = nullptr;
    const std::uint32_t* table = nullptr;
    std::size_t count = 0;

    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const
    {
        return points[3 * static_cast<std::size_t>(table[i]) + dim];
    }
    template<class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using ppe_tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, ppe_valid_points>,
    ppe_valid_points, 3, std::uint32_t>;

// Regions of agreeing normals over the valid range: seeds by increasing curvature, growth through
// the 16 nearest neighbours whose normal is within the angle of the region's first normal and of
// the normal of the point that reached them. Regions below min_size are dropped (their points stay
// taken).
std::vector<std::vector<std::uint32_t>> ppe_grow_regions(const ppe_valid_points& range, const float* normals,
    const std::vector<float>& curvature, float cos_max_angle, std::uint32_t min_size, ProgressHandler* progress)
{
    const std::size_t n = range.count;
    ZK_RELEASE_ASSERT(n > 0, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(curvature.size() == n, zk::utils::assertion_kind::precondition);
    ppe_tree tree(3, range, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();

    std::vector<std::uint32_t> seeds(n);
    std::iota(seeds.begin(), seeds.end(), 0u);
    std::sort(seeds.begin(), seeds.end(), [&](std::uint32_t a, std::uint32_t b) { return curvature[a] < curvature[b]; });

    const std::size_t stride = n / 100;
    std::size_t counter = 0;
    const auto tick = [&] {
        if (++counter >= stride) {
            counter = 0;
            if (progress)
                progress->step(1);
        }
    };
    const auto normal_of = [&](std::uint32_t position) {
        const float* v = normals + 3 * static_cast<std::size_t>(range.table[position]);
        return Eigen::Vector3f(v[0], v[1], v[2]);
    };

    constexpr std::size_t k = 16;
    std::vector<std::uint32_t> found(k);
    std::vector<float> distances(k);
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::vector<std::uint32_t>> regions;
    std::vector<std::uint32_t> region;
    std::deque<std::uint32_t> queue;
    std::size_t assigned = 0;
    std::size_t scan = 0;
    while (assigned < n) {
        while (scan < n && visited[seeds[scan]])
            ++scan;
        if (scan == n)
            break;
        const std::uint32_t first = seeds[scan];
        region.assign(1, first);
        queue.assign(1, first);
        visited[first] = 1;
        const Eigen::Vector3f first_normal = normal_of(first);
        tick();
        while (!queue.empty()) {
            const std::uint32_t current = queue.front();
            queue.pop_front();
            const Eigen::Vector3f current_normal = normal_of(current);
            const float query[3] = { range.kdtree_get_pt(current, 0), range.kdtree_get_pt(current, 1),
                range.kdtree_get_pt(current, 2) };
            nanoflann::KNNResultSet<float, std::uint32_t> result(k);
            result.init(found.data(), distances.data());
            tree.findNeighbors(result, query, nanoflann::SearchParams());
            for (std::size_t j = 0; j < result.size(); ++j) {
                const std::uint32_t next = found[j];
                if (visited[next])
                    continue;
                const Eigen::Vector3f next_normal = normal_of(next);
                // Signed products: opposite normals never agree, and a NaN never passes.
                if (next_normal.dot(first_normal) >= cos_max_angle && next_normal.dot(current_normal) >= cos_max_angle) {
                    visited[next] = 1;
                    region.push_back(next);
                    queue.push_back(next);
                    tick();
                }
            }
        }
        if (region.size() >= min_size)
            regions.push_back(region);
        assigned += region.size();
    }
    if (progress)
        progress->setProgressValue(100);
    return regions;
}

using ppe_plane_model = detail::sample_plane;

using ppe_point_it = zk::math::subsampler_iterator<const Eigen::Vector3f*>;

// RANSAC plane over at most 2500 of the points (every s-th), then the principal-component frame of
// its inliers. False when no sample gave a plane.
bool ppe_fit_plane(const std::vector<Eigen::Vector3f>& points, double threshold, zk::pca_frame& box)
{
    if (points.size() < 3)
        return false;
    const std::size_t n = points.size();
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
    box = zk::compute_pca_frame(best_fit.front().data(), best_fit.front().data() + 3 * best_fit.size());
    return true;
}

// The plane normal (third axis) turned towards the seed's normal.
void ppe_orient(zk::pca_frame& box, const Eigen::Vector3f& seed_normal)
{
    if (box.axes.col(2).dot(seed_normal) < 0.0f)
        box.axes.col(2) = -box.axes.col(2);
}

std::vector<Eigen::Vector2d> ppe_contour(const std::vector<Eigen::Vector2f>& in_plane, std::uint32_t k)
{
    std::vector<Eigen::Vector2d> polygon;
    if (in_plane.empty())
        return polygon;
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

    positions source;
    std::size_t count;
    tree_t tree;
};

planar_patches_extractor::impl::impl() = default;
planar_patches_extractor::impl::~impl() = default;

void planar_patches_extractor::impl::reset()
{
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

void planar_patches_extractor::impl::region_growing_step(const QString& colorLayerName)
{
    m_upc->load();
    m_upc->computeDrawablePointIndexes();
    const UpcRAIterator begin = m_upc->raConstBegin();
    const UpcRAIterator end = m_upc->raConstEnd();
    const QString name = W5File::getBasename(m_params.cloud_path);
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

    const ppe_valid_points range { m_upc->points(), begin.validIndexes() + begin.m_position, count };
    std::vector<float> range_curvature(count);
    for (std::size_t i = 0; i < count; ++i)
        range_curvature[i] = curvature[range.table[i]];
    curvature_layer->unload();

    const auto angle = static_cast<float>(m_params.normals_max_angle_degrees);
    const float cos_angle = std::cos(angle * zk::math::constants<float>::DEG_TO_RAD);
    // The growing runs on a thread of its own; what it throws is raised again here.
    std::exception_ptr failure;
    std::vector<std::vector<std::uint32_t>> regions;
    const auto grow = [&] {
        try {
            regions = ppe_grow_regions(range, normals->data(), range_curvature, cos_angle, m_params.min_region_size,
                m_progress.get());
        } catch (...) {
            failure = std::current_exception();
        }
    };
    w5std::spawn_and_wait(grow);
    if (failure)
        std::rethrow_exception(failure);

    std::stable_sort(regions.begin(), regions.end(),
        [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) { return a.size() > b.size(); });
    m_regions = std::move(regions);
    color_cloud_with_regions(m_regions, colorLayerName, m_upc.get(), m_region_colors);
}

void planar_patches_extractor::impl::plane_fitting_contouring_step()
{
    ColorType* normals_layer = m_upc->findColor(layername::INCLINATION);
    const Eigen::Vector3f* normals_data
        = normals_layer == nullptr ? nullptr : ppe_layer_values<Eigen::Vector3f>(*m_upc, *normals_layer);
    const bool normals = normals_data != nullptr;
    ZK_RELEASE_ASSERT(normals, zk::utils::assertion_kind::precondition);
    const UpcRAIterator begin = m_upc->raConstBegin();
    const std::uint32_t* table = begin.validIndexes() + begin.m_position;
    const float* points = m_upc->points();

    const std::size_t R = m_regions.size();
    const std::size_t stride = R / 100;
    std::size_t counter = 0;
    const double threshold = m_params.plane_distance_threshold;
    const std::uint32_t k = m_params.hull_neighbours;

    // Appends a patch and logs it; the first plane of a region also advances the progress.
    const auto append = [&](planar_patch&& patch, std::size_t in_plane, bool advance) {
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
            const Eigen::Vector3d q = p1.world_to_local * p.cast<double>();
            if (std::fabs(q.z()) < threshold)
                in_plane.emplace_back(static_cast<float>(q.x()), static_cast<float>(q.y()));
            else
                rest.push_back(p);
        }
        p1.polygon = ppe_contour(in_plane, k);
        append(std::move(p1), in_plane.size(), true);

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
        if (!(static_cast<double>(in_plane.size()) > 0.1 * static_cast<double>(n)))
            return;
        p2.polygon = ppe_contour(in_plane, k);
        append(std::move(p2), in_plane.size(), false);
    };
    w5std::BalancedParallelFor<>::run(std::uint64_t(0), std::uint64_t(R), body, 1);
}

// ---- planar_patches_extractor ----

planar_patches_extractor::planar_patches_extractor()
    : m_d(std::make_unique<impl>())
{ }

planar_patches_extractor::~planar_patches_extractor() = default;

void planar_patches_extractor::process(const parameters& params)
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
        // Every layer of that name goes, so that the new one takes the name itself.
        if (d.m_upc->findColor(colorLayerName) != nullptr) {
            while (ColorType* old = d.m_upc->findColor(colorLayerName))
                d.m_upc->removeColor(old);
            d.m_upc->save(false);
        }
        ZK_RELEASE_ASSERT(d.m_upc->findColor(colorLayerName) == nullptr, zk::utils::assertion_kind::postcondition);

        d.region_growing_step(colorLayerName);
        ZK_ALG_LOG(ppe_info, "Starting plane fitting step");
        d.plane_fitting_contouring_step();
        ZK_ALG_LOG_USER(ppe_info, "Downloading the point cloud");
        d.m_upc->unload();
        failed = false;
    } catch (const W5::ProcessCancelException&) {
        ppe_report(ppe_box_kind::warning,
            QCoreApplication::translate("ExceptionHandling", "%1: The operation was canceled by the user.").arg(title));
    } catch (const std::bad_alloc&) {
        ppe_report(ppe_box_kind::critical,
            QCoreApplication::translate("ExceptionHandling", "%1: Insufficient RAM memory to complete the operation.")
                .arg(title));
    } catch (const std::exception& e) {
        ppe_report(ppe_box_kind::critical, QStringLiteral("%1: %2.").arg(title, QString::fromUtf8(e.what())));
    } catch (const QString& text) {
        ppe_report(ppe_box_kind::critical, QStringLiteral("%1: %2.").arg(title, text));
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
}

const std::vector<planar_patch>& planar_patches_extractor::planar_patches() const
{
    return m_d->m_planar_patches;
}

TriangleMeshes* planar_patches_extractor::intersecting_patches() const
{
    return m_d->m_intersecting_patches.get();
}

TriangleMeshes* planar_patches_extractor::non_intersecting_patches() const
{
    return m_d->m_non_intersecting_patches.get();
}

void planar_patches_extractor::color_cloud_with_regions(const std::vector<std::vector<std::uint32_t>>& regions,
    const QString& colorLayerName, UnstructuredPointCloud* cloud, std::vector<zk::color_rgb<unsigned char>>& colors)
{
    ZK_RELEASE_ASSERT(cloud != nullptr, zk::utils::assertion_kind::precondition);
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
            ZK_RELEASE_ASSERT(p < valid, zk::utils::assertion_kind::precondition);
            values[table[p]] = colors[i];
        }
    layer->markModified();
    cloud->addColor(layer.release());
    cloud->save(false);
    ZK_ALG_LOG_USER(ppe_info, "{}",
        QCoreApplication::translate("planar_patches_extractor", "Color layer \"%1\" correctly added to cloud \"%2\".")
            .arg(name, W5File::getBasename(cloud->getFilePath()))
            .toStdString());
}

} // namespace zk::segmentation
