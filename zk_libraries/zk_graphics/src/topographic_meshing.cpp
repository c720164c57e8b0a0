/*
 * Turns the point clouds of project items into a coloured triangle mesh of the terrain seen
 * through an orthographic camera. The camera is settled first, because its view size and the grid
 * step fix the number of cells for all later work. One grid then runs through the chain: scan,
 * median filter, kriging, cut by the polyline, second median filter, altitude colours, optional
 * save, meshing. A stage either changes that grid in place or replaces it, and a failure that ends
 * the run is returned as a text for the user.
 */
#include <zk_graphics/topographic_meshing.hpp>

#include "graphics_log.hpp"

#include <zk_algorithms/cloud_ops.hpp>
#include <zk_algorithms/deprecated/gridding_filter.hpp>
#include <zk_algorithms/filtering/median_filters.hpp>
#include <zk_algorithms/meshing/multires_grid_meshing.hpp>
#include <zk_algorithms/meshing/uniform_grid_meshing.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>
#include <W5Db/NadiralCamera.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/image_mask.hpp>

#include <algorithm>
#include <cmath>

TopographicMeshingParameters::TopographicMeshingParameters()
{
    colorMapName = "Rainbow";
    autoColorRange = true;
    colorRangeMin = 0.0;
    colorRangeMax = 1.0;
    setDefaultParameters();
}

TopographicMeshingParameters::TopographicMeshingParameters(const TopographicMeshingParameters&) = default;
TopographicMeshingParameters::TopographicMeshingParameters(TopographicMeshingParameters&&) noexcept = default;
TopographicMeshingParameters& TopographicMeshingParameters::operator=(const TopographicMeshingParameters&) = default;
TopographicMeshingParameters& TopographicMeshingParameters::operator=(TopographicMeshingParameters&&) noexcept = default;
TopographicMeshingParameters::~TopographicMeshingParameters() = default;

// The members that the meshing reads are all set here, so calling it on a used object leaves no
// earlier setting behind. The two window sizes are lengths in the unit of gridStep, not cell
// counts: 5.0 at a step of 0.5 is 10 cells, made odd as 11.
void TopographicMeshingParameters::setDefaultParameters()
{
    gridStep = 0.5;
    applyMedianFilter = true;
    useNearestNeighbours = true;
    nearestNeighbours = 24;
    medianWindowSize = 5.0;
    applyGridding = true;
    // Also the lower limit for going on: a scan with 16 points or fewer is refused, even when
    // gridding is off.
    krigingNeighbours = 16;
    griddedMedianWindowSize = 5.0;
    saveSupportGrid = false;
    multiresolutionMeshing = true;
    maxError = 0.01;
    colorMapName = "Rainbow";
    autoColorRange = true;
    colorRangeMin = 0.0;
    colorRangeMax = 1.0;
}

namespace zk::graphics {
namespace {

QString tr_(const char* text)
{
    return QCoreApplication::translate("zk::graphics::topographic_meshing", text);
}

void log_step(const QString& text)
{
    ZK_GFX_LOG_USER(log_info, "{}", text);
}

// Limit for each side of the grid, so that a small step on a wide scene asks for 8000 x 8000 = 64
// million cells at the most.
constexpr int kMaxCells = 8000;

int round_half_up(double v)
{
    return int(std::floor(v + 0.5));
}

// Null for no item, for an item of another type and for a camera that is not orthographic;
// make_camera treats these alike, as no camera given.
OrthoCamera* item_camera(TreeItem* item)
{
    auto* cameraItem = qobject_cast<CameraItem*>(item);
    return cameraItem != nullptr ? qobject_cast<OrthoCamera*>(cameraItem->getCamera()) : nullptr;
}

const PolyLine* item_polyline(TreeItem* item)
{
    auto* lineItem = qobject_cast<PolyLineItem*>(item);
    return lineItem != nullptr ? lineItem->getPolyLine() : nullptr;
}

// The camera placed as the items, the polyline and the camera item ask.
std::unique_ptr<OrthoCamera> make_camera(
    const QList<TreeItem*>& items, const UCSItem* ucs, TreeItem* polylineItem, TreeItem* cameraItem)
{
    const UCS* frame = ucs != nullptr ? ucs->getUCS() : nullptr;
    const Eigen::Affine3d U = frame != nullptr ? frame->safeGetGlobalModelViewMatrix() : Eigen::Affine3d::Identity();
    const Eigen::Affine3d Uinv = U.inverse(Eigen::Affine);
    const PolyLine* polyline = item_polyline(polylineItem);
    OrthoCamera* reference = item_camera(cameraItem);
    if (polyline == nullptr) {
        // A copy, because process sets a new resolution on the projection and the project's own
        // camera must keep its settings.
        if (reference != nullptr)
            return std::unique_ptr<OrthoCamera>(reference->clone());
        return std::unique_ptr<OrthoCamera>(zk::db::calculateNadiralOrthocamera2(items, ucs));
    }
    if (reference != nullptr) {
        const Eigen::Affine3d R = reference->safeGetGlobalModelViewMatrix();
        std::unique_ptr<OrthoCamera> camera(zk::db::calculateOrthocameraFromPolylineAndModelView(polyline, R, false));
        if (!camera)
            return nullptr;
        // Shifts the camera along the viewing axis into the plane of the reference camera: its
        // position is taken into the reference's frame, z is set to 0, and R takes it back. A
        // position of (3, 4, 7) there becomes (3, 4, 0). The near and far distances copied below
        // depend on this, as they are measured from that plane.
        Eigen::Affine3d modelView = camera->safeGetGlobalModelViewMatrix();
        Eigen::Vector3d t = reference->safeGetGlobalCameraViewMatrix() * modelView.translation();
        t.z() = 0.0;
        modelView.translation() = R * t;
        camera->setCameraViewMatrix(modelView.inverse(Eigen::Affine));
        camera->getProjection()->setFarPlane(reference->getProjection()->getFarPlane());
        camera->getProjection()->setNearPlane(reference->getProjection()->getNearPlane());
        camera->translateToReference(reference->getGlobalReference());
        return camera;
    }
    // The items give the height and the depth range, the polyline gives the place and extent of
    // the view.
    std::unique_ptr<OrthoCamera> nadir(zk::db::calculateNadiralOrthocamera(items, ucs));
    std::unique_ptr<OrthoCamera> camera(zk::db::calculateNadiralOrthocameraOfPolyline(polyline, ucs));
    if (!nadir || !camera)
        return nullptr;
    Eigen::Affine3d modelView = camera->safeGetGlobalModelViewMatrix();
    Eigen::Vector3d t = Uinv * modelView.translation();
    // Heights are compared in the UCS, whose Z axis need not be the world's. The camera is lifted
    // by 0.001 and the far plane extended by as much, so the view still ends at the same height:
    // 100 with far 50 becomes 100.001 with far 50.001, and both reach down to 50.
    t.z() = (Uinv * nadir->safeGetGlobalModelViewMatrix().translation()).z() + 0.001;
    modelView.translation() = U * t;
    camera->safeSetGlobalCameraViewMatrix(modelView.inverse(Eigen::Affine));
    camera->getProjection()->setFarPlane(nadir->getProjection()->getFarPlane() + 0.001);
    camera->getProjection()->setNearPlane(0.001);
    return camera;
}

// Tries the base name, then "base (1)", "base (2)" and so on, until the model has no such name.
QString unique_model_name(const TreeItemModel* model, const QString& base)
{
    QString name = base;
    for (int n = 1; model->findModelByName(name) != nullptr; ++n)
        name = QStringLiteral("%1 (%2)").arg(base).arg(n);
    return name;
}

} // namespace

topographic_meshing::topographic_meshing() = default;
topographic_meshing::~topographic_meshing() = default;

// The width is rounded up to cover the view, and the height follows from the width after its cap,
// which keeps the cells about square. A view of 100 x 50 at step 0.5 gives 200 x 100; one of 10000
// x 5000 would need 20000 columns and gets 8000 x 4000, with cells 1.25 wide. Width and step must
// be above zero, as both are divisors.
QSize topographic_meshing::grid_size(double viewWidth, double viewHeight, double gridStep)
{
    const int W = int(std::min<double>(std::ceil(viewWidth / gridStep), kMaxCells));
    const int H = std::min(round_half_up(W * viewHeight / viewWidth), kMaxCells);
    return { W, H };
}

// Converts a window length to the number of cells on each side of the centre. The window needs an
// odd count to have a centre cell: 5.0 / 0.5 = 10 becomes 11, so the half size is 5. A window
// smaller than a cell still gives 1, a kernel of 3.
int topographic_meshing::median_half_size(double windowSize, double gridStep)
{
    int n = round_half_up(windowSize / gridStep);
    if (n % 2 == 0)
        n += 1;
    return std::max(1, (n - 1) / 2);
}

tl::expected<std::unique_ptr<TriangleMeshes>, topographic_meshing::error> topographic_meshing::process(
    QList<TreeItem*> items, const UCSItem* ucs, TreeItem* polyline, TreeItem* orthoCameraItem, TreeItemModel* model)
{
    using failure = tl::unexpected<error>;
    const TopographicMeshingParameters& p = parameters;
    const UCS* frame = ucs != nullptr ? ucs->getUCS() : nullptr;
    const Eigen::Affine3d U = frame != nullptr ? frame->safeGetGlobalModelViewMatrix() : Eigen::Affine3d::Identity();

    std::unique_ptr<OrthoCamera> camera = make_camera(items, ucs, polyline, orthoCameraItem);
    if (!camera)
        return failure(error { tr_("Topographic meshing: error, there is nothing to look at from above.") });
    OrthoProjection* projection = camera->getProjection();
    const QSize size = grid_size(projection->getWidth(), projection->getHeight(), p.gridStep);
    const int k1 = median_half_size(p.medianWindowSize, p.gridStep);
    const int k2 = median_half_size(p.griddedMedianWindowSize, p.gridStep);
    projection->setResolution(size.width(), size.height());
    log_step(tr_("Topographic meshing: viewpoint and parameters are prepared. Performing virtual scan..."));

    auto scanned = virtual_scan(polyline, camera.get(), size);
    // The scan's own text tells the user why, so it is passed on.
    if (!scanned)
        return failure(error { scanned.error() });
    std::unique_ptr<GridPointCloud> grid = std::move(*scanned);
    if (!grid)
        return failure(error { tr_("Topographic meshing: error, the virtual scan gave no grid.") });

    // Comes before the count, so that corrupted points are not taken for samples.
    grid->invalidateCorruptedPoints();
    const std::uint32_t sampled = grid->getNumPointsVisible(1);
    // A negative neighbour count is raised to 0 before the cast, or it would become a huge
    // unsigned number and refuse nearly any scan. With 16 neighbours at least 17 points are
    // needed.
    if (sampled <= std::uint32_t(std::max(p.krigingNeighbours, 0)))
        return failure(error { tr_("Topographic meshing: error, only %1 points were sampled. Too few to continue. "
                                   "Process canceled.")
                .arg(sampled) });
    log_step(tr_("Topographic meshing: virtual scan done. Applying median filter..."));

    if (p.applyMedianFilter) {
        if (p.useNearestNeighbours) {
            zk::algorithms::filtering::medianFilterWithNNOnZ(grid.get(), p.nearestNeighbours);
            log_step(tr_("Topographic meshing: median filter with nearest neighbor applied."));
        } else {
            zk::algorithms::filtering::medianFilterOnZ(grid.get(), k1);
            log_step(tr_("Topographic meshing: median filter with kernel size %1 applied.").arg(2 * k1 + 1));
        }
    } else {
        log_step(tr_("Topographic meshing: median filter skipped on user request."));
    }
    log_step(tr_("Topographic meshing: median filtering done. Applying gridding..."));

    if (p.applyGridding) {
        zk::deprecated::GriddingFilter gridding;
        // Kriging hands back a new grid, or null on failure or a stop; the scanned grid is
        // released only once its replacement is held.
        std::unique_ptr<GridPointCloud> gridded(gridding.ordinaryKriging(grid.get(), camera.get(), p.krigingNeighbours));
        if (!gridded)
            return failure(error { tr_("Gridding procedure failed or was stopped. Topographic meshing is canceled.") });
        grid = std::move(gridded);
    } else {
        log_step(tr_("Topographic meshing: gridding skipped on user demand."));
    }

    // The cut follows the kriging, so cells near the outline can be estimated from samples on both
    // sides of it. The mask must have the size given to the camera, one entry per grid cell.
    if (const PolyLine* line = item_polyline(polyline)) {
        log_step(tr_("Topographic meshing: gridding scan done. Applying polyline selection..."));
        zk::utils::image_mask mask(size.width(), size.height());
        zk::db::getGridMaskFromProjectedPolyline(line, camera.get(), mask);
        auto cut = zk::cloud_ops::clone(grid.get(), &mask, zk::cloud_ops::color_selection_mode::all_colors, {});
        if (!cut) {
            ZK_GFX_LOG(log_info, "Failed to create grid point cloud selection: {}", cut.error().message());
            return failure(error { tr_("Topographic meshing: error, no points were selected by the input polyline") });
        }
        grid = std::move(*cut);
        const std::uint32_t selected = grid->getNumPointsVisible(1);
        if (selected <= std::uint32_t(std::max(p.krigingNeighbours, 0)))
            return failure(error { tr_("Topographic meshing: error, only %1 points were selected by the input "
                                       "polyline. Too few to continue. Process canceled.")
                    .arg(selected) });
        log_step(tr_("Topographic meshing: grid point cloud selected using the polyline %1. Applying median filter...")
                .arg(polyline->name()));
    } else {
        log_step(tr_("Topographic meshing: gridding scan done. Applying median filter..."));
    }

    if (p.applyGridding)
        zk::algorithms::filtering::medianFilterOnZ(grid.get(), k2);
    else
        log_step(tr_("Median filter after gridding skipped on user demand."));

    const QString method = p.multiresolutionMeshing ? tr_("multiresolution meshing") : tr_("uniform meshing");
    log_step(tr_("Topographic meshing: median filter applied on grid point cloud. Starting %1...").arg(method));

    const QString altitudes = QStringLiteral("Altitudes on Z axis");
    // The third column of U is the Z axis of the UCS in world coordinates, so altitudes follow the
    // chosen system; without a UCS it is (0, 0, 1).
    grid->colorWithAltitudes(altitudes, U.linear().col(2));
    const int colorIndex = grid->getColorIndex(altitudes);
    ColorType* layer = grid->getColor(colorIndex);
    if (layer == nullptr)
        return failure(error { tr_("Topographic meshing: error, the altitudes could not be computed.") });
    color_scale::color_map map = color_scale::type_from_string(p.colorMapName);
    if (map == color_scale::None) {
        ZK_GFX_LOG(log_warning,
            "Color map '{}' not found. Use a Rainbow color map as a fallback to colorize the topographic mesh.",
            p.colorMapName);
        map = color_scale::Rainbow;
    }
    double low = 0.0, high = 0.0;
    if (p.autoColorRange) {
        grid->computeColorMinMax(layer, Model::NOT_DRAWABLE);
        low = layer->getMinValue();
        high = layer->getMaxValue();
    } else {
        const float fmin = float(p.colorRangeMin), fmax = float(p.colorRangeMax);
        low = fmin;
        high = fmax;
        ZK_GFX_LOG(log_info, "Colorizing mesh respect settings: {} {} using color map {}", fmin, fmax,
            color_scale::string_to_type(map));
    }
    // Done before the save, so that the stored grid carries these colours too.
    layer->pseudoColorize(low, high, int(map));

    // Without a model this step is left out silently. Once it runs, a missing folder or a failed
    // save ends the whole process, while trouble in reading the file back only logs a warning.
    if (p.saveSupportGrid && model != nullptr) {
        const QString name = unique_model_name(model, tr_("Support grid of topographic meshing"));
        const QString folder = zk_application::instance() != nullptr
            ? zk_application::instance()->getFolderPath(W5::GridClouds, QString())
            : QString();
        if (folder.isEmpty())
            return failure(error { tr_("Topographic meshing: error, the project has no folder for grids.") });
        grid->setName(name);
        grid->setFilePath(W5File::makeAbsoluteUniqueLocation(folder, name + QStringLiteral(".rgp")));
        if (!grid->save(true))
            return failure(error { tr_("Topographic meshing: error, the grid %1 could not be saved.").arg(name) });
        log_step(tr_("The grid %1 has also been saved to the project").arg(name));
        // Without an item the grid in memory is meshed as it is.
        ModelItem* item = model->addModel(grid->getFilePath());
        if (item != nullptr && item->load()) {
            // Loaded as a separate object, because the item keeps its own model while this method
            // must own the grid it meshes. colorIndex still stems from the grid before the save,
            // so the layers must come back in the same order.
            std::unique_ptr<GridPointCloud> reloaded(GridPointCloud::load_from_xml_file(item->getModel()->getFilePath()));
            if (reloaded && reloaded->load())
                grid = std::move(reloaded);
            else
                ZK_GFX_LOG(log_warning, "The saved grid {} did not read back; the grid in memory is meshed.", name);
        } else {
            ZK_GFX_LOG(log_warning, "The saved grid {} has no loaded project item; the grid in memory is meshed.", name);
        }
    }

    std::unique_ptr<TriangleMeshes> mesh;
    if (p.multiresolutionMeshing) {
        zk::meshing::multires_grid_meshing mesher;
        // The mesher returns a raw pointer that mesh takes over, and null counts as failure.
        // maxError matters on this path only, as the uniform mesher is not given it.
        mesh.reset(mesher.process({ grid.get(), colorIndex, QString(), 4, 0.0, p.maxError, false, false }));
        if (!mesh)
            return failure(error { tr_("Topographic meshing: error, multiresolution meshing made no mesh.") });
    } else {
        zk::meshing::uniform_grid_meshing mesher;
        mesh.reset(mesher.process(grid.get(), colorIndex, QString(), false));
        if (!mesh)
            return failure(error { tr_("Error: not enough RAM memory while running uniform meshing.") });
    }
    log_step(tr_("Topographic meshing: %1 completed.").arg(method));
    return mesh;
}

} // namespace zk::graphics
