// One camera position of a backpack survey as a measurable 3D panorama.

#include "ambrel_cameras_exporter.h"
#include "ambrel_survey_processor.h"

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/FolderName.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/Stopwatch.h>

#include <zk_algorithms/deprecated/discontinuity_filters.hpp>
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>
#include <zk_algorithms/depth_filling/depth_filling.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <zk_utils/log_source.hpp>

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>

#define AMBREL_SCAN_LOG(level, ...)                                                                          \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::io {

namespace {

using zk::utils::logging::log_level;

// <folder>/<base>.rgp, else <folder>/<base>_0.rgp, <base>_1.rgp, ... while taken.
QString unique_scan_file_path(const QString& base)
{
    // The folder is the application's own folder for grid clouds, not the export destination. The
    // camera's output path lends its base name and nothing else.
    const QString folder = zk_application::instance()->getFolderPath(W5::GridClouds);
    QString candidate = QStringLiteral("%1/%2.rgp").arg(folder, base);
    // Each new candidate is built from the plain base, not from the candidate before it, so the
    // numbers do not pile up. With base cam taken, the tries are cam_0.rgp, cam_1.rgp and so on.
    // The loop tests names and creates no file.
    for (int k = 0; W5File::exists(candidate); ++k)
        candidate = W5File::getAbsoluteDir(candidate) + QStringLiteral("/%1_%2.rgp").arg(base).arg(k);
    return candidate;
}

// Adds a layer of one float per grid point, so callers address it by point index. The grid holds
// the layer once addColor has it; the returned pointer is for filling in the values and must not
// be deleted.
ColorType* new_float_layer(GridPointCloud& grid, const QString& name)
{
    auto* layer = new ColorType(name, QStringLiteral("1f"));
    grid.addColor(layer);
    layer->allocateData(grid.getNumPoints());
    return layer;
}

} // namespace

// Works on one grid from start to end: render, resample, normals, reflectance, image colours,
// filters, then project and file. The order matters, because reflectance reads the rendered
// colours before they are removed and the distance limits read the Depth layer made just before.
// True comes back only after the file at output_path is written and noted in m_written. A panorama
// that could not join the project adds a failure line, but the file is still attempted.
bool ambrel_cameras_exporter::export_virtual_scan(
    const camera_entry& entry, UnstructuredPointCloudItem* cloud, GroupItem*& group)
{
    const QString base = W5File::getBasename(entry.output_path);
    W5Thread progress;
    // The surface must exist before this call, since it is used here without a test. A failed
    // rendering gives back an error whose message goes into the failure line.
    auto faces = m_surface->scan_cubemap(entry.camera, &progress);
    if (!faces) {
        AMBREL_SCAN_LOG(log_level::warning, "Skip camera {}", base.toStdString());
        m_failures << tr("The camera %1 could not be rendered: %2").arg(base, QString::fromStdString(faces.error().message()));
        return false;
    }
    // Depth filling runs for quality 2 alone. The options built by the export commands carry
    // quality 0, so exports started there skip it.
    if (m_options.quality == 2) {
        AMBREL_SCAN_LOG(log_level::info, "Optimizing virtual scan. Please wait...");
        W5Stopwatch watch;
        watch.start();
        for (auto& face : *faces) {
            // Each face needs its own pinhole camera to turn its depths into positions. A cube
            // face seen from the centre spans 90 degrees, and the near and far planes are those of
            // the camera the faces were rendered from, so that depths keep the same range.
            PerspectiveCamera camera;
            camera.getProjection()->setResolution(face->getWidth(), face->getHeight());
            camera.getProjection()->setFOVY(90.0);
            camera.getProjection()->setNearPlane(entry.camera->getProjection()->getNearPlane());
            camera.getProjection()->setFarPlane(entry.camera->getProjection()->getFarPlane());
            zk::algorithms::fill_depth(face.get(), &camera, 5);
        }
        AMBREL_SCAN_LOG(log_level::info, "Virtual scan optimization took: {}", watch.elapsedTimeString().toStdString());
    }
    std::unique_ptr<GridPointCloud> grid = zk::algorithms::cube_to_equi(*faces, entry.camera);
    // The faces are no longer needed once the grid exists, so their memory goes back before the
    // heavier steps below. The list keeps its length but holds null pointers from here on.
    for (auto& face : *faces)
        face.reset();
    AMBREL_SCAN_LOG(log_level::info, "Cube-map unloaded.");
    if (!grid) {
        m_failures << tr("The camera %1 could not be resampled into a panorama.").arg(base);
        return false;
    }

    // The grid gets its path now, before the 3D Reflectance step asks it for its subfolder. The
    // grid itself is saved under this path only when it is added to the project.
    const QString gridPath = unique_scan_file_path(base);
    const QString fileName = QFileInfo(gridPath).fileName();
    AMBREL_SCAN_LOG(log_level::debug, "VS Basename {}", QFileInfo(gridPath).completeBaseName().toStdString());
    grid->setFilePath(gridPath);
    grid->computeBoundingBox();

    if (m_options.compute_normals) {
        AMBREL_SCAN_LOG(log_level::info, "Computing normals. Neighborhood size={}. Please wait...",
            m_options.normals_neighbourhood_size);
        // Normals are an extra: when the filter fails, a warning is logged and the panorama goes
        // on without stopping the export.
        W5Thread thread;
        zk::deprecated::UpcNormalsFilter filter(&thread);
        zk::deprecated::UpcNormalsFilter::Parameters parameters;
        parameters.cloud = grid.get();
        parameters.neighbourhoodSize = m_options.normals_neighbourhood_size;
        parameters.saveCurvature = false;
        parameters.versePolicy = zk::deprecated::UpcNormalsFilter::Automatic;
        if (!filter.process(parameters))
            AMBREL_SCAN_LOG(log_level::warning, "The normals of {} could not be computed", base.toStdString());
    }

    AMBREL_SCAN_LOG(log_level::info, "Adding Reflectance layer...");
    ColorType* reflectance = new_float_layer(*grid, QStringLiteral("Reflectance"));
    ColorType* rendered = grid->findColor(QStringLiteral("Color RGB"));
    if (rendered && rendered->dynamicTypecheck<zk::color_rgb<std::uint8_t>>()) {
        // Reflectance comes from the red channel alone, scaled to the range 0 to 1: red 0 gives
        // 0.0, 51 gives 0.2 and 255 gives 1.0.
        const auto* rgb = rendered->data<zk::color_rgb<std::uint8_t>>();
        float* values = reflectance->data<float>();
        for (std::uint32_t i = 0; i < grid->getNumPoints(); ++i)
            values[i] = float(std::clamp(double(rgb[i].r) / 255.0, 0.0, 1.0));
        AMBREL_SCAN_LOG(log_level::info, "Reflectance layer added");
    } else {
        AMBREL_SCAN_LOG(log_level::error, "Unable to compute reflectance because of ColorRGB missing.");
    }
    // The 3D Reflectance needs both the plain reflectance and an inclination layer. When normals
    // were not asked for, or left no such layer, the step is passed over.
    ColorType* inclination = grid->findColor(layername::INCLINATION);
    if (m_options.compute_normals && inclination) {
        AMBREL_SCAN_LOG(log_level::info, "Adding 3D Reflectance layer...");
        if (std::unique_ptr<ColorType> layer = zk::ambrel::make_3d_reflectance(reflectance, inclination)) {
            // The layer gets its folder and is written to disk while the unique_ptr still owns it;
            // release then hands it over to the grid.
            layer->setPathName(grid->getSubfolderPath());
            layer->writeData();
            grid->addColor(layer.release());
        } else {
            AMBREL_SCAN_LOG(log_level::warning, "The 3D Reflectance of {} could not be computed", base.toStdString());
        }
    }
    // The rendered colours have served their purpose as the source of the reflectance and make way
    // for the camera's own image. The pointer must not be used after the removal.
    if (rendered) {
        grid->removeColor(rendered);
        grid->setModifiedAttributes();
    }
    AMBREL_SCAN_LOG(log_level::info, "Adding the new color layer RGB from the camera's image...");
    // A single-shot camera holds only its image's file name until the image is opened; it is closed
    // again once its colours are in the grid.
    W5Image& image = entry.camera->getImage();
    // Remembers whether this call opens the image. One that was already loaded belongs to somebody
    // else's use and stays loaded afterwards.
    const bool opened = !image.isLoaded();
    if (opened && !image.open()) {
        AMBREL_SCAN_LOG(log_level::error, "Failed to open camera image {}", image.getFilename().toStdString());
        m_failures << tr("The image %1 of the camera %2 could not be read.").arg(image.getFilename(), base);
        return false;
    }
    // The result is kept and tested after the image is closed, so a failure here does not leave it
    // open. The layer name Color is the one the project item and the export options ask for later.
    const bool coloured = grid->addColorFromImage(image.getImage(), QStringLiteral("Color"), true);
    if (opened)
        image.close();
    if (!coloured) {
        m_failures << tr("The image of the camera %1 could not be put on its 3D panorama.").arg(base);
        return false;
    }
    AMBREL_SCAN_LOG(log_level::info, "Layer from camera's image added");

    const bool filtering = m_options.depth_discontinuity_filter || m_options.distance_filter;
    if (filtering) {
        // A Depth layer already in the grid is replaced by the straight distance from the grid's
        // origin. A point at (3, 4, 12) gets 13.
        grid->removeColor(QStringLiteral("Depth"));
        ColorType* depth = new_float_layer(*grid, QStringLiteral("Depth"));
        float* values = depth->data<float>();
        const float* points = grid->points();
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, grid->getNumPoints()), [&](const auto& r) {
            for (std::uint32_t i = r.begin(); i != r.end(); ++i) {
                // Coordinates lie as x, y, z in a row, so point i starts at 3 * i. The cast widens
                // the index first; in 32 bits the product would wrap for indices above
                // 1,431,655,765.
                const float* p = points + 3 * std::size_t(i);
                values[i] = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            }
        });
        AMBREL_SCAN_LOG(log_level::info, "New Depth layer added.");
    }
    if (m_options.depth_discontinuity_filter) {
        AMBREL_SCAN_LOG(log_level::info, "Discontinuity depth filter. Please wait...");
        W5Thread thread;
        zk::deprecated::AdaptativeDepthDiscontinuityFilter filter(&thread);
        // The steepness is kept as a percentage in the options and passed on as a fraction: 20
        // becomes 0.2. A failure of this filter is logged and the export goes on.
        zk::deprecated::AdaptativeDepthDiscontinuityFilter::Parameters parameters;
        parameters.cloud = grid.get();
        parameters.radius = m_options.mask_border;
        parameters.threshold = m_options.minimum_jump;
        parameters.adaptiveFactor = m_options.adaptive_steepness / 100.0;
        if (!filter.process(parameters))
            AMBREL_SCAN_LOG(log_level::warning, "The discontinuity filter failed on {}", base.toStdString());
    }
    if (m_options.distance_filter) {
        AMBREL_SCAN_LOG(log_level::info, "Min max distance filter. Please wait...");
        // The layer is certain to be there, because the distance filter being on also makes
        // filtering true, and that block has just added Depth.
        const float* depth = grid->findColor(QStringLiteral("Depth"))->data<float>();
        const int width = int(grid->getWidth());
        const int height = int(grid->getHeight());
        GridPointCloud* g = grid.get();
        tbb::parallel_for(tbb::blocked_range2d<int>(0, height, 1, 0, width, 1), [&](const auto& r) {
            for (int row = r.rows().begin(); row != r.rows().end(); ++row)
                for (int column = r.cols().begin(); column != r.cols().end(); ++column) {
                    // A negative index marks a grid cell without a point. Both limits are
                    // inclusive: with 0 to 300 a point at 300 stays and one at 301 is marked
                    // invalid. Points are marked, not removed, so the grid keeps its shape.
                    const int i = g->getPointIndex(column, row);
                    if (i >= 0 && (depth[i] < m_options.minimum_distance || depth[i] > m_options.maximum_distance))
                        g->setPointStatus(std::uint32_t(i), Model::INVALID);
                }
        });
    }

    TreeItemModel* tree = m_options.add_to_project ? Lum3Controller::instance()->workspaceManager()->projectHierarchy()
                                                   : nullptr;
    if (tree && cloud) {
        // Depth is dropped before the grid is saved for the project. The file written further down
        // comes from the same grid, so it lacks the layer as well.
        grid->removeColor(QStringLiteral("Depth"));
        grid->setModifiedAttributes();
        // Named after its camera and time, as its panorama file.
        grid->setName(base);
        // Set only when this very call makes the group and the tree accepts it, so that the
        // clean-up below can tell a new group from one made for an earlier camera.
        GroupItem* made = nullptr;
        if (!group) {
            made = new GroupItem(QCoreApplication::translate("QObject", "Exported panoramas"));
            if (tree->addItem(made, cloud))
                group = made;
            else
                made = nullptr;
        }
        // The grid is saved first because the tree adds the model from its file. Without a group
        // neither step is tried.
        ModelItem* item = group && grid->save(false) ? tree->addModel(grid->getFilePath()) : nullptr;
        // A group made for this panorama would now be empty, so it is taken out again. Clearing
        // the caller's pointer lets the next camera make a new one.
        if (!item && made) {
            tree->removeItem(made);
            group = nullptr;
        }
        if (item) {
            item->save();
            tree->setGroup2(item, group);
            if (auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(item))
                if (UnstructuredPointCloud* added = cloudItem->getUpc())
                    cloudItem->setCurrentColor(added->getColorIndex(QStringLiteral("Color")));
            AMBREL_SCAN_LOG(log_level::debug, "Model {} added to project", fileName.toStdString());
        } else {
            AMBREL_SCAN_LOG(log_level::error, "Unable to save the virtual scan {}", fileName.toStdString());
            m_failures << tr("The 3D panorama %1 could not be added to the project.").arg(fileName);
        }
    }

    if (!m_filter)
        return false;
    const QList<FileFilterName> names = m_filter->fileFilterNames();
    // No dialog may open, since many cameras run in a row. ColorIndex names the layer made from
    // the camera's image, and normals are asked for only if they were computed. The camera travels
    // as a bare pointer, so it has to outlive the filter call.
    const QVariantMap options { { QStringLiteral("ShowDialog"), false }, { QStringLiteral("ExportColor"), true },
        { QStringLiteral("ExportGlobalCoordinates"), true }, { QStringLiteral("ExportInvalidPointsColor"), true },
        { QStringLiteral("ExportNormals"), m_options.compute_normals }, { QStringLiteral("ExportE57Intensity"), true },
        { QStringLiteral("ColorIndex"), QStringLiteral("Color") }, { QStringLiteral("ExportAmbrelCamera"), true },
        { QStringLiteral("E57Cameras"), QVariant::fromValue<QObject*>(entry.camera) } };
    W5Stopwatch watch;
    watch.start();
    // The filter's first file type is the one used. The test for an empty list comes first because
    // front() must not be called on one.
    const bool written
        = !names.isEmpty() && export_with_filter(*m_filter, grid.get(), entry.output_path, names.front(), options);
    AMBREL_SCAN_LOG(log_level::info, "Virtual scan export took: {}", watch.elapsedTimeString().toStdString());
    if (!written) {
        m_failures << tr("The 3D panorama %1 could not be written.").arg(QFileInfo(entry.output_path).fileName());
        return false;
    }
    m_written << entry.output_path;
    return true;
}

} // namespace zk::io
