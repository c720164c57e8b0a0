#include "ambrel_cameras_exporter.h"
#include "ambrel_survey_exporter.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>
#include <W5Core/Trajectory.h>

#include <zk_ambrel_camera_processing/ambrel_time.hpp>
#include <zk_algorithms/vision/sharpness.hpp>
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <zk_utils/log_source.hpp>

#include "W5Widgets.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#define AMBREL_PANORAMA_LOG(level, ...)                                                                      \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_PANORAMA_USER_LOG(level, ...)                                                                 \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::io {

namespace {

using zk::utils::logging::log_level;

zk::graphics::gl_widget* main_view()
{
    Lum3Controller* controller = Lum3Controller::instance();
    auto* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
    return window ? window->glScene() : nullptr;
}

TreeItemModel* project_tree()
{
    Lum3Controller* controller = Lum3Controller::instance();
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    return manager ? manager->projectHierarchy() : nullptr;
}

// A model's statuses and displayed layer as they were before the export marked and recoloured it.
struct model_state
{
    UnstructuredPointCloudItem* item = nullptr;
    std::vector<Model::PointStatus> status;
    int color = -1;
    bool modified = false;

    void restore() const
    {
        UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
        if (!cloud)
            return;
        if (cloud->getNumPoints() == status.size())
            std::copy(status.begin(), status.end(), cloud->getPointStatus());
        cloud->computeDrawablePointIndexes();
        if (item->getCurrentColor() != color)
            item->setCurrentColor(color);
        if (!modified)
            cloud->resetModifiedBinaries();
    }
};

} // namespace

bool export_with_filter(IExportFilter& filter, QObject* object, const QString& path, const FileFilterName& name,
    const QVariantMap& options)
{
    ExportCallbackHandler handler;
    bool reportedFailure = false;
    QObject::connect(&handler, &ExportCallbackHandler::exported, &handler, [&](bool success, const QString&) {
        if (!success)
            reportedFailure = true;
    }, Qt::DirectConnection);
    filter.exportEntity(object, path, name, &handler, options);
    return !reportedFailure && QFileInfo::exists(path);
}

ambrel_cameras_exporter::ambrel_cameras_exporter(AmbrelSurveyItem* survey, const QString& destination,
    int camera_sources, double sampling_step, const QList<ModelItem*>& display_models, int format,
    const options& options, QObject* parent)
    : W5Thread(parent)
    , m_survey(survey)
    , m_destination(destination)
    , m_sources(camera_sources)
    , m_displayModels(display_models)
    , m_format(format)
    , m_samplingStep(sampling_step)
    , m_options(options)
{
}

ambrel_cameras_exporter::~ambrel_cameras_exporter()
{
    m_surface.reset();
}

QString ambrel_cameras_exporter::camera_file_name(const QString& prefix, quint32 id, double time, const QString& suffix)
{
    const auto seconds = static_cast<long long>(time);
    const auto hundredths = static_cast<long long>(time * 100) % 100;
    return QStringLiteral("%1_%2_%3_%4.%5").arg(prefix).arg(id).arg(seconds).arg(hundredths).arg(suffix);
}

void ambrel_cameras_exporter::end(int status)
{
    if (m_ended)
        return;
    m_ended = true;
    if (status != finished)
        m_status = status;
    else if (!m_failures.isEmpty())
        m_status = failed;
    // The view draws lazily again, whatever ended the export.
    if (zk::graphics::gl_widget* view = main_view())
        view->renderer()->set_deferred_points_loading_on(true);
    for (const QPointer<ModelItem>& model : m_shownBefore) {
        if (model && !model->isLoadedAndChecked() && !model->load())
            AMBREL_PANORAMA_LOG(log_level::warning, "The model \"{}\" could not be loaded again after the export.",
                model->name().toStdString());
    }
    m_shownBefore.clear();
    closeProgress();
}

bool ambrel_cameras_exporter::score_frames(
    const AmbrelTrajectory& trajectory, const std::vector<double>& times, std::vector<double>& scores)
{
    const std::size_t n = times.size();
    setProgressFinalValue(tr("Calculating sharpness scores..."), unsigned(n), 1);
    std::atomic<bool> stop { false };
    std::atomic<bool> unreadable { false };
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t grain = std::max<std::size_t>(1, n / (2 * threads));
    tbb::task_group group;
    group.run_and_wait([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                if (stop.load())
                    return;
                std::unique_ptr<SphereCamera> frame(trajectory.createStreamingCameraFrame(times[i]));
                if (!frame)
                    continue;
                W5Image image = frame->getImage();
                if (!image.isLoaded() && !image.open()) {
                    AMBREL_PANORAMA_USER_LOG(
                        log_level::error, "Failed to open projector image {}", image.getFilename().toStdString());
                    unreadable = true;
                    stop.exchange(true);
                    group.cancel();
                    return;
                }
                scores[i] = zk::vision::computeSharpness(image, zk::vision::LaplacianSumOfSquares);
                stepProgress(1);
                if (isProcessCanceled()) {
                    AMBREL_PANORAMA_LOG(log_level::info, "Process interrupted by user");
                    stop.exchange(true);
                    group.cancel();
                    return;
                }
            }
        });
    });
    if (!stop.load())
        return true;
    if (unreadable)
        m_failures << tr("A streaming camera frame could not be read; nothing was exported.");
    end(unreadable ? failed : canceled);
    return false;
}

void ambrel_cameras_exporter::pick_frames(AmbrelTrajectoryItem* item, const std::vector<double>& times,
    const std::vector<double>& scores, model_entry& entry)
{
    const AmbrelTrajectory* trajectory = item->getAmbrelTrajectory();
    const Trajectory* path = trajectory->trajectory();
    const auto length = [path](double t) { return path ? path->lengthAtTime(t) : 0.0; };
    constexpr double lowest = std::numeric_limits<double>::lowest();
    double last = lowest;
    double best = lowest;
    double chosen = lowest;
    double lastChosen = lowest;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        if (last > 0 && length(t) - length(last) < m_samplingStep) {
            if (m_options.sharpest_frames_only && scores[i] > best) {
                best = scores[i];
                chosen = t;
            }
            continue;
        }
        if (!m_options.sharpest_frames_only || scores[i] > best) {
            best = scores[i];
            chosen = t;
        }
        // The frame chosen for the previous step again (after a frame without pixels): not twice.
        if (chosen == lastChosen) {
            last = t;
            best = lowest;
            continue;
        }
        std::unique_ptr<SphereCamera> frame(trajectory->createStreamingCameraFrame(chosen));
        if (!frame) {
            last = t;
            best = lowest;
            continue;
        }
        const QString output = W5File::makeAbsoluteUniqueLocation(
            m_destination, camera_file_name(QStringLiteral("streaming_camera"), item->getID(), chosen, m_suffix));
        const QImage image = frame->getImage().getImage();
        AMBREL_PANORAMA_LOG(log_level::debug, "Streaming projector image size {}x{}", image.width(), image.height());
        if (image.width() == 0 || image.height() == 0) {
            AMBREL_PANORAMA_LOG(log_level::error, "Invalid projector size for camera {}: WidthxHeigth={}x{}",
                W5File::getBasename(output).toStdString(), image.width(), image.height());
            last = t;
            continue;
        }
        frame->getProjection()->setResolution(image.width(), image.height());
        auto camera = std::make_unique<camera_entry>();
        camera->source = 2;
        camera->output_path = output;
        camera->camera = frame.get();
        camera->time = chosen;
        camera->owned = std::move(frame);
        entry.cameras.push_back(std::move(camera));
        lastChosen = chosen;
        last = t;
        best = lowest;
    }
}

void ambrel_cameras_exporter::process()
{
    m_shownBefore.clear();
    if (TreeItemModel* tree = project_tree()) {
        for (ModelItem* model : tree->getModels())
            if (model->isLoadedAndChecked())
                m_shownBefore << model;
    }
    if (m_format == 1) {
        // The ReCap scan format has no public description: nothing is written rather than a file no
        // program can read.
        m_failures << tr("Autodesk ReCap scans (.rcs) are not supported: the format is not publicly "
                         "documented. Choose E57.");
        AMBREL_PANORAMA_USER_LOG(log_level::error, "{}", m_failures.back().toStdString());
        end(unsupported);
        return;
    }
    m_suffix = QStringLiteral("e57");
    FileFilterName filterName;
    m_filter = zk_application::instance()->findFirstExportFilterBySuffix(m_suffix, filterName);
    m_queue.clear();

    if (m_survey && (m_sources & 1)) {
        for (UnstructuredPointCloudItem* cloud : m_survey->clouds()) {
            const QList<BlueprintCameraItem*> cameras = m_survey->blueprintCameras(cloud);
            if (cameras.isEmpty())
                continue;
            auto entry = std::make_unique<model_entry>();
            entry->cloud = cloud;
            for (BlueprintCameraItem* item : cameras) {
                const double time = item->getRecordedTime() + item->getTimeOffset();
                AmbrelTrajectoryItem* trajectory = item->trajectory();
                auto camera = std::make_unique<camera_entry>();
                camera->source = 1;
                camera->output_path = W5File::makeAbsoluteUniqueLocation(m_destination,
                    camera_file_name(QStringLiteral("single_shot_camera"), trajectory ? trajectory->getID() : 0, time,
                        m_suffix));
                camera->camera = item->getTypedCamera();
                camera->time = time;
                entry->cameras.push_back(std::move(camera));
            }
            m_queue.push_back(std::move(entry));
        }
    }
    if (m_survey && (m_sources & 2)) {
        for (UnstructuredPointCloudItem* cloud : m_survey->clouds()) {
            if (cloud->inherits("GridPointCloudItem"))
                continue;
            AmbrelTrajectoryItem* item = m_survey->trajectoryFlythrough(cloud);
            if (!item || !item->hasStreamingCamera())
                continue;
            auto entry = std::make_unique<model_entry>();
            entry->cloud = cloud;
            const AmbrelTrajectory* trajectory = item->getAmbrelTrajectory();
            const std::vector<double> times = trajectory->streamingCameraTimestamps();
            std::vector<double> scores(times.size(), 0.0);
            if (m_options.sharpest_frames_only && !score_frames(*trajectory, times, scores))
                return;
            pick_frames(item, times, scores, *entry);
            m_queue.push_back(std::move(entry));
        }
    }

    std::size_t cameras = 0;
    for (const auto& entry : m_queue)
        cameras += entry->cameras.size();
    if (cameras == 0) {
        AMBREL_PANORAMA_LOG(log_level::warning, "No cameras were found.");
        end(no_camera);
        return;
    }
    m_clouds.clear();
    if (m_options.export_cloud && m_survey) {
        for (UnstructuredPointCloudItem* cloud : m_survey->clouds()) {
            if (!m_survey->trajectoryFlythrough(cloud))
                continue;
            const ColorType* color = cloud->getCurrentColorType();
            m_clouds.push_back({ cloud,
                W5File::makeAbsoluteUniqueLocation(m_destination, cloud->name() + QLatin1Char('.') + m_suffix),
                color ? color->getColorName() : QString() });
        }
    }
    m_cameraTotal = int(cameras + m_clouds.size());
    setProgressFinalValue(tr("Exporting Ambrel 3D Panoramas..."), unsigned(m_cameraTotal), 1);
    if (!m_filter) {
        m_failures << tr("No export filter writes \"%1\" files; no 3D panorama file can be written.").arg(m_suffix);
        AMBREL_PANORAMA_USER_LOG(log_level::error, "{}", m_failures.back().toStdString());
        // Without files the scans can still go into the project; otherwise there is nothing to do.
        if (!m_options.add_to_project) {
            end(unsupported);
            return;
        }
    }

    zk::graphics::gl_widget* view = main_view();
    if (!view) {
        m_failures << tr("The 3D view is not available.");
        end(failed);
        return;
    }
    AMBREL_PANORAMA_LOG(log_level::info, "Disable deferred points loading");
    view->renderer()->set_deferred_points_loading_on(false);
    m_surface.reset();
    m_surface = std::make_unique<zk::graphics::offscreen_rendering_surface>(view->get_camera_manager());
    zk::graphics::gl_renderer* renderer = m_surface->renderer();
    renderer->init_from_shared_resources(view->renderer()->shared_resources());
    renderer->set_deferred_points_loading_on(false);
    renderer->render_project_policy_on(project_tree());
    renderer->set_flags(zk::graphics::draw_flags(zk::graphics::draw_flag::models));
    // The panoramas are rendered on opaque black; the view keeps its own background.
    zk::graphics::draw_options& surfaceOptions = m_surface->get_camera_manager()->get_draw_options();
    surfaceOptions.background_top_color = qRgba(0, 0, 0, 255);
    surfaceOptions.background_bottom_color = qRgba(0, 0, 0, 255);
    for (zk::graphics::draw_options* options : { &surfaceOptions, &view->get_camera_manager()->get_draw_options() }) {
        options->draw_splats = m_options.quality == 1 || m_options.quality == 2;
        options->draw_normals = false;
        options->hide_backfacing = m_options.hide_backfacing_points;
        if (m_options.quality == 2) {
            zk::graphics::light_settings light;
            light.enabled = true;
            options->set_light(light);
        }
    }
    export_models();
}

void ambrel_cameras_exporter::export_models()
{
    while (!m_queue.empty()) {
        AMBREL_PANORAMA_LOG(log_level::info, "Process next element");
        model_entry& front = *m_queue.front();
        if (front.cameras.empty()) {
            AMBREL_PANORAMA_LOG(log_level::warning, "The model \"{}\" doesn't have any camera associated with it.",
                front.cloud->name().toStdString());
            end(no_camera);
            return;
        }
        if (!export_model(front))
            return;
        AMBREL_PANORAMA_LOG(log_level::info, "Exported all cameras for the model \"{}\"", front.cloud->name().toStdString());
        UnstructuredPointCloudItem* done = front.cloud;
        m_queue.pop_front();
        if (m_queue.empty())
            done->unload();
    }
    AMBREL_PANORAMA_LOG(log_level::info, "Restore deferred points loading");
    for (const cloud_entry& entry : m_clouds) {
        AMBREL_PANORAMA_LOG(log_level::debug, "Exporting \"{}\"", entry.output_path.toStdString());
        QVariantMap options { { QStringLiteral("ShowDialog"), false }, { QStringLiteral("ExportColor"), true },
            { QStringLiteral("ExportGlobalCoordinates"), true }, { QStringLiteral("ColorIndex"), entry.color_name } };
        const QList<FileFilterName> names = m_filter ? m_filter->fileFilterNames() : QList<FileFilterName> {};
        const bool loaded = entry.cloud->load();
        if (loaded && entry.cloud->getUpc())
            zk::ambrel::survey_exporter::add_reflectance_and_time_options(*entry.cloud->getUpc(), true, options);
        if (loaded && !names.isEmpty()
            && export_with_filter(*m_filter, entry.cloud->getObject(), entry.output_path, names.front(), options))
            m_written << entry.output_path;
        else
            m_failures << tr("The cloud \"%1\" could not be exported.").arg(entry.cloud->name());
        if (isProcessCanceled()) {
            AMBREL_PANORAMA_LOG(log_level::info, "Process interrupted by user");
            end(canceled);
            return;
        }
    }
    end(finished);
}

bool ambrel_cameras_exporter::export_model(model_entry& front)
{
    AMBREL_PANORAMA_LOG(log_level::debug, "Exporting cameras from model \"{}\"", front.cloud->name().toStdString());
    UnstructuredPointCloudItem* item = front.cloud;
    TreeItemModel* tree = project_tree();

    // Other models leave the GPU; their edits are saved first when the user wants.
    QList<ModelItem*> display = m_displayModels;
    if (display.isEmpty())
        display << item;
    if (tree) {
        QList<ModelItem*> unload;
        for (ModelItem* model : tree->getModels())
            if (model->isLoadedAndChecked() && !display.contains(model))
                unload << model;
        for (ModelItem* model : unload) {
            AMBREL_PANORAMA_LOG(log_level::debug, "Unloading \"{}\"...", model->name().toStdString());
            W5Widgets::askToSaveIfModified_unload(model, tr("Export 3D Panorama"));
        }
    }
    for (ModelItem* model : display) {
        if (!model->isLoadedAndChecked()) {
            AMBREL_PANORAMA_LOG(log_level::debug, "Model {} needs to be loaded", model->name().toStdString());
            model->load();
            model->setCheckState(Qt::Checked);
        }
    }
    if (!item->load()) {
        m_failures << tr("The cloud \"%1\" could not be loaded.").arg(item->name());
        end(failed);
        return false;
    }
    UnstructuredPointCloud* cloud = item->getUpc();

    model_state saved;
    saved.item = item;
    saved.color = item->getCurrentColor();
    saved.modified = cloud->isModified();
    saved.status.assign(cloud->getPointStatus(), cloud->getPointStatus() + cloud->getNumPoints());

    const int reflectance = cloud->getColorIndex(QStringLiteral("Reflectance"));
    if (reflectance >= 0 && item->getCurrentColor() != reflectance) {
        AMBREL_PANORAMA_LOG(log_level::info, "Set the Reflectance as the current color for the model...");
        item->setCurrentColor(reflectance);
    }
    const bool splats = m_surface->get_camera_manager()->get_draw_options().draw_splats;
    if (item->splat_rendering_enabled() != splats)
        item->set_splat_rendering_enabled(splats, false);

    if (isProcessCanceled()) {
        saved.restore();
        AMBREL_PANORAMA_LOG(log_level::info, "Process interrupted by user");
        end(canceled);
        return false;
    }
    AMBREL_PANORAMA_LOG(log_level::info, "Everything is loaded, hence start export the list of cameras of the model \"{}\"",
        cloud->name().toStdString());
    // The group of the model's panoramas comes with its first panorama: an export that adds none
    // leaves no empty group behind.
    GroupItem* group = nullptr;
    cloud->computeDrawablePointIndexes();
    const std::vector<std::uint32_t> drawable = cloud->drawablePointIndexes();
    ColorType* timesLayer = cloud->findColor(QStringLiteral("Timestamps"));
    const double* times = timesLayer && timesLayer->dynamicTypecheck<double>() ? timesLayer->data<double>() : nullptr;
    if (m_options.time_window_filter && !times) {
        AMBREL_PANORAMA_LOG(log_level::warning, "Couldn't find {} reflectance or timestamps colors", cloud->name().toStdString());
        m_failures << tr("The cloud \"%1\" has no point times: the time window filter cannot be applied.").arg(cloud->name());
    }
    double tmin = std::numeric_limits<double>::max();
    double tmax = std::numeric_limits<double>::lowest();
    if (times)
        for (std::uint32_t i : drawable) {
            tmin = std::min(tmin, times[i]);
            tmax = std::max(tmax, times[i]);
        }

    for (const auto& entry : front.cameras) {
        if (m_options.time_window_filter && times) {
            const double window = m_options.time_window;
            const double upper = std::min(
                double(zk::ambrel_camera_processing::unixTimeToAmbrelTime(entry->time, -window)) / 1e6, tmax);
            const double lower = std::max(
                double(zk::ambrel_camera_processing::unixTimeToAmbrelTime(entry->time, window)) / 1e6, tmin);
            Model::PointStatus* status = cloud->getPointStatus();
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, drawable.size()), [&](const auto& r) {
                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                    const std::uint32_t p = drawable[k];
                    const bool outside = times[p] < lower || times[p] > upper;
                    status[p].status = outside ? (status[p].status | 1u) : (status[p].status & ~1u);
                }
            });
            // Only the status words changed: the cloud's own binaries, not its layers, are marked, so
            // that putting the statuses back leaves a clean cloud clean.
            cloud->W5Object::setModifiedBinaries();
        }
        if (entry->source == 1)
            AMBREL_PANORAMA_LOG(log_level::info, "Exporting single shot camera: {}", entry->output_path.toStdString());
        else
            AMBREL_PANORAMA_LOG(log_level::info, "Export streaming camera: {}", entry->output_path.toStdString());
        if (export_virtual_scan(*entry, item, group))
            ++m_exported;
        ++m_progress;
        setProgressValue(unsigned(m_progress));
        if (isProcessCanceled()) {
            saved.restore();
            AMBREL_PANORAMA_LOG(log_level::info, "Process interrupted by user");
            item->unload();
            end(canceled);
            return false;
        }
    }
    // The user's cloud shows and keeps what it had before the export.
    saved.restore();
    return true;
}

} // namespace zk::io
