/*
 * Splits a point cloud into labelled planes: valid points are sorted into cubic cells, each cell
 * is searched for planes on its own, and coplanar planes of touching cells are chained into larger
 * ones. classify() runs the whole path and fills m_labels, one label per valid point, and
 * m_planes, which a label indexes. It then lets leftover points join a nearby plane and, if asked,
 * saves a colour layer with the cloud. write_to() copies the result out, so it has something to
 * give only after classify().
 */
#include <zk_algorithms/segmentation/cloud_to_planes_gridded.hpp>

#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"
#include "segmentation/voxelize_points.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/pca_frame.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>
#include <zk_algorithms/spatial/cell_index.hpp>

#include <W5Core/Color.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace zk::segmentation {

namespace {

struct gcp_cell
{
    // Indexes into the cloud's point array, not positions in the list of valid points; the
    // classifier's labels run parallel to this list.
    std::vector<std::uint32_t> indices;
    cloud_to_planes_classifier<float> classifier;
    std::uint32_t cell_ordinal = 0;
    zk::math::cell_index key;
    // One flag per plane of the cell: already chained into a merged list.
    std::vector<char> visited;
};

using gcp_cell_map = std::unordered_map<zk::math::cell_index, gcp_cell, zk::math::cell_index_hasher>;

void gcp_log_info(const QString& text)
{
    ZK_ALG_LOG_USER(zk::algorithms::detail::log_info, "{}", text.toStdString());
}

// Plane frame of a point list (consecutive x, y, z floats) with the half extents of the points.
cloud_to_planes_gridded::result_plane gcp_plane_of(const std::vector<float>& xyz)
{
    // The frame comes from the principal components, and the half extents are then raised to the
    // largest |x| and |y| measured from the plane's origin. Local x values from -1 to 3 therefore
    // give at least 3, since the rectangle reaches equally far both ways. The list length must be
    // a multiple of three.
    auto plane = cloud_to_planes_classifier<float>::from_box3(
        zk::compute_pca_frame(xyz.data(), xyz.data() + xyz.size()));
    const auto inverse = plane.pose.inverse(Eigen::Affine);
    for (std::size_t k = 0; k < xyz.size(); k += 3) {
        const Eigen::Vector3d local = inverse * Eigen::Vector3d(xyz[k], xyz[k + 1], xyz[k + 2]);
        plane.half_extent_x = std::max(plane.half_extent_x, std::fabs(local.x()));
        plane.half_extent_y = std::max(plane.half_extent_y, std::fabs(local.y()));
    }
    return plane;
}

} // namespace

cloud_to_planes_gridded::cloud_to_planes_gridded()
    : m_gmv(matrix_type::Identity())
{ }

cloud_to_planes_gridded::~cloud_to_planes_gridded() = default;

bool cloud_to_planes_gridded::coplanar(const result_plane& p, const result_plane& q) const
{
    // The normals may point opposite ways, so the absolute cosine is compared. The second test
    // measures how far the two origins lie apart along p's normal only: with an inlier threshold
    // of 0.02, up to 0.06 passes, however far apart they are within the plane. Swapping p and q
    // can change the answer when the normals differ a little.
    const Eigen::Vector3d np = p.pose.linear().col(2), nq = q.pose.linear().col(2);
    const Eigen::Vector3d cp = p.pose.translation(), cq = q.pose.translation();
    return std::fabs(np.dot(nq)) >= m_parameters.coplanar_normals_cos
        && std::fabs(np.dot(cp) - np.dot(cq)) <= 3.0 * m_parameters.inliers_threshold;
}

tl::expected<void, std::error_code> cloud_to_planes_gridded::classify()
{
    const parameters& prm = m_parameters;
    // A run that fails must not leave the previous run's result looking like its own.
    m_labels.clear();
    m_planes.clear();
    m_upc.reset(UnstructuredPointCloud::load_from_xml_file(prm.cloud_path));
    // An empty cloud may have no point array and still passes; a cloud that has points but no
    // array counts as failed.
    if (!m_upc || !m_upc->load() || (m_upc->getNumPoints() > 0 && m_upc->points() == nullptr)) {
        m_upc.reset();
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "{}",
            tr("The cloud \"%1\" could not be loaded.").arg(prm.cloud_path).toStdString());
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::failed_to_load_scan));
    }
    m_upc->computeDrawablePointIndexes();
    m_gmv = m_upc->safeGetGlobalModelViewMatrix();
    const QString base_name = W5File::getBasename(m_upc->getFilePath());

    // A label's position is a position in this list, while the cell lists hold the cloud indexes
    // found in it; position_of below leads back from the second to the first.
    const std::vector<std::uint32_t>& valid = m_upc->drawablePointIndexes();
    const float* points = m_upc->points();
    const std::size_t n = valid.size();

    // Voxelisation: one map per thread over a contiguous chunk of the valid points, no locks.
    detail::voxelize_input input;
    input.points = points;
    input.count = n;
    input.indices = valid.data();
    input.inv_cell_size = static_cast<float>(1.0 / prm.cell_size);
    input.cell_reserve = 10;
    input.workers = zk::algorithms::detail::worker_slot_count();
    detail::voxelized_points voxels = detail::voxelize_points(input);
    gcp_log_info(tr("The cloud \"%1\" has been voxelized. Merging cells...").arg(base_name));
    QCoreApplication::processEvents();
    if (voxels.out_of_grid > 0)
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning, "{}",
            tr("%1 points of the cloud \"%2\" were left out of the cells: their coordinates are not numbers or "
               "too large for the cell size.")
                .arg(voxels.out_of_grid)
                .arg(base_name)
                .toStdString());

    gcp_cell_map cells;
    cells.reserve(voxels.cells.size());
    for (auto& [key, indices] : voxels.cells) {
        gcp_cell& cell = cells[key];
        cell.key = key;
        cell.indices = std::move(indices);
    }
    voxels.cells = detail::cell_points_map();
    gcp_log_info(tr("The cloud \"%1\" has been voxelized in %2 cells.").arg(base_name).arg(cells.size()));

    // The parallel loop needs access by number, which the hash map lacks. The pointers stay valid
    // because no cell is added or removed until the map is emptied after merging.
    std::vector<gcp_cell*> ordered;
    ordered.reserve(cells.size());
    for (auto& entry : cells) {
        entry.second.cell_ordinal = static_cast<std::uint32_t>(ordered.size());
        ordered.push_back(&entry.second);
    }

    const auto* cloud_points = reinterpret_cast<const Eigen::Vector3f*>(points);
    w5std::BalancedParallelFor<w5std::DefaultCall>::run(
        std::uint64_t(0), std::uint64_t(ordered.size()),
        [&](std::uint64_t k) {
            // Each pass writes only to its own cell and reads the shared points and parameters, so
            // no lock is needed. The settings must be in place before classify_impl() runs.
            gcp_cell& cell = *ordered[k];
            auto& classifier = cell.classifier;
            classifier.m_classified_total_ratio = prm.classified_total_ratio;
            classifier.m_inliers_threshold = prm.inliers_threshold;
            classifier.m_min_ransac_iterations = prm.min_ransac_iterations;
            classifier.m_min_plane_support_fraction = prm.min_plane_support_fraction;
            classifier.classify_impl(cloud_points, cell.indices.size(), cell.indices);
        },
        1);
    gcp_log_info(tr("The planes inside the %1 cells have been classified.").arg(cells.size()));

    // Chains of coplanar planes of neighbouring cells, walked depth first from every unvisited plane.
    std::vector<std::vector<std::uint32_t>> merged;
    merged.reserve(20);
    std::vector<std::pair<gcp_cell*, std::uint32_t>> stack;
    // Adds the cloud indexes of the points carrying this plane's label; points of the cell that
    // joined no plane stay out and are dealt with after merging.
    const auto append_plane = [](std::vector<std::uint32_t>& list, const gcp_cell& cell, std::uint32_t plane) {
        const auto& labels = cell.classifier.m_labels;
        list.reserve(list.size() + static_cast<std::size_t>(cell.classifier.m_planes[plane].points_count));
        for (std::size_t i = 0; i < cell.indices.size(); ++i)
            if (labels[i] == plane)
                list.push_back(cell.indices[i]);
    };
    for (gcp_cell* cell : ordered)
        cell->visited.assign(cell->classifier.m_planes.size(), 0);
    for (gcp_cell* cell : ordered) {
        for (std::uint32_t plane = 0; plane < cell->classifier.m_planes.size(); ++plane) {
            if (cell->visited[plane])
                continue;
            std::vector<std::uint32_t> list;
            append_plane(list, *cell, plane);
            // Marked when it is pushed, not when it is popped, so that two neighbours cannot put
            // the same plane on the stack, and its points into a list, twice.
            cell->visited[plane] = 1;
            stack.emplace_back(cell, plane);
            while (!stack.empty()) {
                const auto [at, at_plane] = stack.back();
                stack.pop_back();
                // Neighbours are compared with the plane just taken from the stack, not with the
                // first of the chain, so a chain can bend slowly from cell to cell.
                const result_plane& p = at->classifier.m_planes[at_plane];
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            // Leaves the 26 touching cells. Two planes of one cell are not
                            // compared with each other, but a neighbour's plane can link them.
                            if (dx == 0 && dy == 0 && dz == 0)
                                continue;
                            const auto found = cells.find(
                                zk::math::cell_index { at->key.x + dx, at->key.y + dy, at->key.z + dz });
                            if (found == cells.end())
                                continue;
                            gcp_cell& other = found->second;
                            for (std::uint32_t q = 0; q < other.classifier.m_planes.size(); ++q) {
                                if (other.visited[q] || !coplanar(p, other.classifier.m_planes[q]))
                                    continue;
                                append_plane(list, other, q);
                                other.visited[q] = 1;
                                stack.emplace_back(&other, q);
                            }
                        }
            }
            merged.push_back(std::move(list));
        }
    }
    // Largest first: low labels go to the big planes, and if the label limit is reached the
    // smallest ones are dropped. The order among equal sizes is not fixed.
    std::sort(merged.begin(), merged.end(),
        [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) { return a.size() > b.size(); });
    gcp_log_info(tr("The planes inside the %1 cells have been merged into %2 final planes.")
                     .arg(cells.size())
                     .arg(merged.size()));
    // The merged lists hold their own indexes, so the cells can go before the next large arrays
    // are made. The pointers in ordered would dangle and are dropped as well.
    cells = gcp_cell_map();
    ordered.clear();

    m_planes.reserve(merged.size());
    m_labels.assign(n, NOT_CLASSIFIED);
    // Turns a cloud index into its position among the valid points. If the valid indexes are 2, 5
    // and 9, entry 5 holds 1. The zeros of other points are not looked up, because the lists hold
    // valid points only.
    std::vector<std::uint32_t> position_of(m_upc->getNumPoints(), 0);
    for (std::size_t pos = 0; pos < n; ++pos)
        position_of[valid[pos]] = static_cast<std::uint32_t>(pos);
    std::size_t over_limit = 0;
    std::vector<float> xyz;
    for (const auto& list : merged) {
        xyz.clear();
        xyz.reserve(3 * list.size());
        for (const std::uint32_t index : list)
            xyz.insert(xyz.end(), points + 3 * std::size_t(index), points + 3 * std::size_t(index) + 3);
        result_plane plane = gcp_plane_of(xyz);
        // The negated comparison also rejects a half extent that is not a number. Only x is
        // tested, so a long narrow strip passes.
        if (!(plane.half_extent_x >= prm.min_plane_half_extent))
            continue;
        if (m_planes.size() >= max_labelled_planes) {
            ++over_limit;
            continue;
        }
        // Taken before the plane is added, so the label equals the index the plane gets in
        // m_planes; rejected planes use up no number.
        const auto label = static_cast<std::uint16_t>(m_planes.size());
        for (const std::uint32_t index : list)
            m_labels[position_of[index]] = label;
        plane.points_count = static_cast<std::int32_t>(list.size());
        m_planes.push_back(plane);
    }
    if (over_limit > 0)
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning, "{}",
            tr("%1 further planes were dropped: at most %2 planes can be labelled.")
                .arg(over_limit)
                .arg(max_labelled_planes)
                .toStdString());
    gcp_log_info(tr("After removing small planes, final planes are %1.").arg(m_planes.size()));

    match_unclassified_points_to_result_planes();
    // A failed save is returned as an error, yet m_labels and m_planes keep the finished result.
    if (!color_cloud())
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::failed_to_save_scan));
    return {};
}

// Gives a point without a label to the plane it lies closest to, if it is within the inlier
// threshold of that plane and at most one cell size outside its rectangle. With a half extent of
// 2.0 and a cell size of 0.5, a local x of 2.3 is accepted and 2.6 is not.
void cloud_to_planes_gridded::match_unclassified_points_to_result_planes()
{
    gcp_log_info(tr("Matching unclassified points to found result planes..."));
    std::vector<matrix_type> inverses;
    // Growth is collected apart from m_planes so that the tests keep using the extents from before
    // matching. Otherwise a matched point would widen the plane for the next one, and the result
    // would depend on the point order.
    std::vector<std::array<double, 2>> extents;
    inverses.reserve(m_planes.size());
    extents.reserve(m_planes.size());
    for (const result_plane& plane : m_planes) {
        inverses.push_back(plane.pose.inverse(Eigen::Affine));
        extents.push_back({ plane.half_extent_x, plane.half_extent_y });
    }
    const std::vector<std::uint32_t>& valid = m_upc->drawablePointIndexes();
    const float* points = m_upc->points();
    const double threshold = m_parameters.inliers_threshold;
    const double reach = m_parameters.cell_size;
    std::size_t matched = 0;
    for (std::size_t pos = 0; pos < m_labels.size(); ++pos) {
        if (m_labels[pos] != NOT_CLASSIFIED)
            continue;
        const float* q = points + 3 * std::size_t(valid[pos]);
        const Eigen::Vector3d p(q[0], q[1], q[2]);
        double best = std::numeric_limits<double>::max();
        std::size_t chosen = m_planes.size();
        Eigen::Vector3d chosen_local = Eigen::Vector3d::Zero();
        for (std::size_t j = 0; j < m_planes.size(); ++j) {
            const Eigen::Vector3d local = inverses[j] * p;
            const double lz = std::fabs(local.z());
            const double ox = std::max(0.0, std::fabs(local.x()) - m_planes[j].half_extent_x);
            const double oy = std::max(0.0, std::fabs(local.y()) - m_planes[j].half_extent_y);
            // At equal distance the later plane wins. A point whose coordinates are not numbers
            // fails the comparison and stays unclassified.
            if (lz <= threshold && ox <= reach && oy <= reach && lz <= best) {
                best = lz;
                chosen = j;
                chosen_local = local;
            }
        }
        if (chosen == m_planes.size())
            continue;
        m_labels[pos] = static_cast<std::uint16_t>(chosen);
        extents[chosen][0] = std::max(extents[chosen][0], std::fabs(chosen_local.x()));
        extents[chosen][1] = std::max(extents[chosen][1], std::fabs(chosen_local.y()));
        ++matched;
    }
    for (std::size_t j = 0; j < m_planes.size(); ++j) {
        m_planes[j].half_extent_x = extents[j][0];
        m_planes[j].half_extent_y = extents[j][1];
    }
    gcp_log_info(tr("%1 unclassified points have been matched to found result planes.").arg(matched));
}

bool cloud_to_planes_gridded::color_cloud()
{
    if (!m_parameters.add_color_layer)
        return true;
    ColorType* fallback = nullptr;
    for (const QString& name : { layername::REFLECTANCE, layername::COLOR, layername::CONFIDENCE, layername::INCLINATION })
        if ((fallback = m_upc->findColor(name)) != nullptr)
            break;
    // Its values are read from its file on demand; without them every point would map to black.
    if (fallback != nullptr && fallback->readData() == nullptr)
        fallback = nullptr;
    const QString text = tr("Segmentation in planes");
    // Existing layers are kept: if the name is taken, " (1)", " (2)" and so on are tried until one
    // is free.
    QString name = text;
    for (int k = 1; m_upc->findColor(name) != nullptr; ++k)
        name = text + QStringLiteral(" (%1)").arg(k);

    auto* layer = new ColorType(name, QStringLiteral("3b"));
    layer->semantics = ColorType::Color;
    layer->allocateData(m_upc->getNumPoints());
    auto* rgb = layer->data<zk::color_rgb<unsigned char>>();
    std::vector<zk::color_rgb<unsigned char>> colours;
    colours.reserve(m_planes.size());
    for (std::size_t j = 0; j < m_planes.size(); ++j) {
        const QColor c = W5Color::randomColor();
        colours.emplace_back(static_cast<unsigned char>(c.red()), static_cast<unsigned char>(c.green()),
            static_cast<unsigned char>(c.blue()));
    }
    const std::vector<std::uint32_t>& valid = m_upc->drawablePointIndexes();
    // The labels follow the valid points while the layer covers the whole cloud, so the position
    // has to be turned into a cloud index.
    for (std::size_t pos = 0; pos < m_labels.size(); ++pos) {
        const std::uint32_t index = valid[pos];
        if (m_labels[pos] != NOT_CLASSIFIED)
            rgb[index] = colours[m_labels[pos]];
        else
            rgb[index] = fallback != nullptr ? fallback->rgb_mapping(index) : zk::color_rgb<unsigned char>(0, 0, 0);
    }
    layer->markModified();
    m_upc->addColor(layer);
    if (!m_upc->save(false)) {
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "{}",
            tr("The cloud \"%1\" could not be saved with its color \"%2\".")
                .arg(W5File::getBasename(m_parameters.cloud_path), name)
                .toStdString());
        return false;
    }
    gcp_log_info(tr("Color \"%1\" has been added to cloud \"%2\".")
                     .arg(name, W5File::getBasename(m_parameters.cloud_path)));
    return true;
}

void cloud_to_planes_gridded::write_to(cloud_to_planes_data& data) const
{
    // Lists, hulls and shapes of an earlier result would be mixed into this one.
    data.m_regions.assign(m_planes.size(), {});
    data.m_convex_hulls.clear();
    data.m_shapes.clear();
    for (std::size_t j = 0; j < m_planes.size(); ++j)
        data.m_regions[j].reserve(static_cast<std::size_t>(std::max(0, m_planes[j].points_count)));
    data.m_result_planes = m_planes;
    // The regions store positions among the valid points, as m_labels does, not cloud indexes. The
    // bound skips labels that name no plane.
    for (std::size_t pos = 0; pos < m_labels.size(); ++pos)
        if (m_labels[pos] < data.m_regions.size())
            data.m_regions[m_labels[pos]].push_back(static_cast<std::uint32_t>(pos));
    data.set_cloud_filepath(m_upc ? m_upc->getFilePath() : QString());
}

} // namespace zk::segmentation
