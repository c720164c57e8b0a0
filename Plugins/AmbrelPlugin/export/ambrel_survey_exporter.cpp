#include "ambrel_survey_exporter.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/E57ExportFilter.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PointCloud.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/utils_error.hpp>

#include "W5Widgets.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <memory>

#define AMBREL_SURVEY_EXPORT_LOG(level, ...)                                                                 \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_SURVEY_EXPORT_USER_LOG(level, ...)                                                            \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::ambrel {

namespace {

using zk::utils::logging::log_level;

QString tr_plugin(const char* text)
{
    return QCoreApplication::translate("AmbrelPlugin", text);
}

struct target_row
{
    const char* images_folder;
    const char* camera_list;
    int cloud_format;
    int trajectory_format;
    int column_flags;
};

constexpr target_row kTargets[] = {
    { "", "", 3, -1, 0 },
    { "", "", 4, 2, 0 },
    { "panorama", "panorama.csv", 0, -1, 0x42C4 },
    { "", "", 2, 1, 0x88DE },
    { "panorama", "panorama.csv", 1, -1, 0x20FE },
    { "panorama", "panorama.txtq", 0, -1, 0x10F4 },
};

const target_row& target_of(int target)
{
    ZK_RELEASE_ASSERT(target >= 0 && target < 6, zk::utils::assertion_kind::assertion);
    return kTargets[target];
}

} // namespace

QString camera_label(const BlueprintCameraItem& item)
{
    if (!item.name().isEmpty())
        return item.name();
    const Camera* camera = item.getCamera();
    return camera ? W5File::getBasename(camera->getImage().getFilename()) : QString();
}

namespace {

void collect_trajectories(TreeItem* item, QList<AmbrelTrajectoryItem*>& found)
{
    for (TreeItem* child : item->childItems()) {
        if (auto* trajectory = qobject_cast<AmbrelTrajectoryItem*>(child))
            found.append(trajectory);
        collect_trajectories(child, found);
    }
}

} // namespace

QString survey_exporter::images_folder_for_target(int target)
{
    return QString::fromLatin1(target_of(target).images_folder);
}

QString survey_exporter::csv_filename_for_target(int target)
{
    return QString::fromLatin1(target_of(target).camera_list);
}

int survey_exporter::cloud_format_for_target(int target)
{
    return target_of(target).cloud_format;
}

int survey_exporter::trajectory_format_for_target(int target)
{
    return target_of(target).trajectory_format;
}

int survey_exporter::column_flags_for_target(int target)
{
    return target_of(target).column_flags;
}

QString make_unique_path(const QString& path)
{
    if (!W5File::exists(path))
        return path;
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QString suffix = info.suffix();
    const QString base = suffix.isEmpty() ? info.fileName() : info.completeBaseName();
    for (int counter = 1;; ++counter) {
        QString name = QStringLiteral("%1 (%2)").arg(base).arg(counter);
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
        const QString candidate = folder + QLatin1Char('/') + name;
        if (!W5File::exists(candidate))
            return candidate;
    }
}

tl::expected<survey_export_result, std::error_code> survey_exporter::export_survey(AmbrelSurveyItem* survey,
    const QString& destination, int target, int image_sources, double sampling_step, bool sharpest_frames_only) const
{
    const QString folder = images_folder_for_target(target);
    const QString list = csv_filename_for_target(target);
    const QDir dest(destination);
    if ((!folder.isEmpty() && QFileInfo::exists(dest.absoluteFilePath(folder)))
        || (!list.isEmpty() && QFileInfo::exists(dest.absoluteFilePath(list))))
        return tl::unexpected(zk::make_error_code(zk::utils_error::directory_not_empty));
    if (!QDir().mkpath(dest.absolutePath()))
        return tl::unexpected(zk::make_error_code(zk::utils_error::object_creation_failed));

    const QList<AmbrelTrajectoryItem*> trajectories = find_trajectory_items(survey);
    m_left_out.clear();
    m_e57_images = 0;
    survey_export_result result;
    int failed = 0;
    result.clouds = export_clouds(survey, destination, cloud_format_for_target(target), image_sources,
        sampling_step, sharpest_frames_only, &failed);
    result.failed_clouds = failed;
    if (!folder.isEmpty() && !list.isEmpty()) {
        if (!QDir().mkpath(dest.absoluteFilePath(folder)))
            return tl::unexpected(zk::make_error_code(zk::utils_error::object_creation_failed));
        const auto rows = write_camera_list(trajectories, destination, list, folder, sampling_step,
            column_flags_for_target(target), image_sources, sharpest_frames_only);
        if (!rows)
            return tl::unexpected(rows.error());
        result.cameras = *rows;
    }
    if (const int format = trajectory_format_for_target(target); format >= 0)
        export_trajectory(survey, destination, format, column_flags_for_target(target));
    result.cameras += m_e57_images;
    result.left_out = m_left_out;
    return result;
}

int survey_exporter::export_clouds(AmbrelSurveyItem* survey, const QString& destination, int cloud_format,
    int image_sources, double sampling_step, bool sharpest_frames_only, int* failed) const
{
    int exported = 0;
    int failures = 0;
    QList<QPointer<UnstructuredPointCloudItem>> shown;
    if (survey) {
        const QString suffix = cloud_format == 0 ? QStringLiteral(".las") : QStringLiteral(".e57");
        for (UnstructuredPointCloudItem* item : survey->clouds()) {
            // Item names may come from the labels of a desktop workspace: one safe path component.
            const QString name = W5File::sanitizeFilename(item->name());
            QString folder = QDir(destination).absolutePath();
            if (cloud_format == 2) {
                folder = QDir(folder).absoluteFilePath(name);
                if (!QDir().mkpath(folder)) {
                    AMBREL_SURVEY_EXPORT_LOG(log_level::error, "Failed to create object.");
                    ++failures;
                    continue;
                }
            }
            const QString target = make_unique_path(W5File::makeAbsoluteUniqueLocation(folder, name + suffix));
            // Unloaded while its own copy is exported; a cloud the view showed is loaded again afterwards.
            if (item->isLoadedAndChecked())
                shown.push_back(item);
            W5Widgets::askToSaveIfModified_unload(item, tr_plugin("Ambrel export"));
            QString color;
            const UnstructuredPointCloud* cloud = item->getUpc();
            if (cloud) {
                const ColorType* layer = cloud->getColor(item->getCurrentColor());
                if (layer && cloud->findColor(layer->getColorName()))
                    color = layer->getColorName();
            }
            const QString source = cloud ? cloud->getFilePath() : QString();
            // The cloud's single-shot cameras go into its E57 file where the target takes images there.
            QVariantList cameras;
            QHash<const Camera*, QString> names;
            if (cloud_format >= 2 && (image_sources & single_shot_images)) {
                QList<AmbrelTrajectoryItem*> trajectories;
                collect_trajectories(item, trajectories);
                for (AmbrelTrajectoryItem* trajectory : trajectories)
                    for (BlueprintCameraItem* camera : trajectory->blueprintCameras())
                        if (Camera* object = camera->getCamera()) {
                            cameras << QVariant::fromValue<QObject*>(object);
                            names.insert(object, camera_label(*camera));
                        }
            }
            // And the frames of their camera streams, made one at a time while the file is written.
            frame_source frames;
            if (cloud_format >= 2 && (image_sources & streaming_images)) {
                QList<AmbrelTrajectoryItem*> trajectories;
                collect_trajectories(item, trajectories);
                frames = streaming_frame_source(trajectories, sampling_step, sharpest_frames_only);
            }
            // What the file took of its cameras, and why it left any out.
            std::int64_t images = 0;
            QStringList left;
            const E57ImageReport report = [&](const Camera& camera, const QString& reason) {
                if (reason.isEmpty())
                    ++images;
                else
                    left << QStringLiteral("%1: %2").arg(names.value(&camera, camera.name()), reason);
            };
            if (export_cloud(source, target, cloud_format, color, image_sources, sampling_step, sharpest_frames_only,
                    cameras, frames, report)) {
                ++exported;
                m_e57_images += images;
                m_left_out << left;
            } else {
                ++failures;
            }
        }
    }
    for (const QPointer<UnstructuredPointCloudItem>& item : shown) {
        if (item && !item->load())
            AMBREL_SURVEY_EXPORT_LOG(log_level::warning, "The cloud {} could not be loaded again after the export.",
                item->name().toStdString());
    }
    if (failed)
        *failed = failures;
    return exported;
}

QVariantMap survey_exporter::cloud_export_options(const UnstructuredPointCloud& cloud, int cloud_format,
    const QString& color_layer, int image_sources, double sampling_step, bool sharpest_frames_only)
{
    const QStringList names = cloud.getColorNames();
    QVariantMap options;
    options.insert(QStringLiteral("ShowDialog"), false);
    const bool export_color = !color_layer.isEmpty() && names.contains(color_layer);
    options.insert(QStringLiteral("ExportColor"), export_color);
    if (export_color)
        options.insert(QStringLiteral("ColorIndex"), color_layer);
    else if (names.contains(QStringLiteral("Reflectance")))
        options.insert(QStringLiteral("ExportReflectanceAsColor"), true);
    if (cloud_format != 0)
        options.insert(QStringLiteral("ExportNormals"), names.contains(QStringLiteral("Inclination")));
    if (cloud_format == 1) {
        options.insert(QStringLiteral("ExportProjectors"), false);
        options.insert(QStringLiteral("ExportCameraStream"), false);
    }
    if (cloud_format == 2)
        options.insert(QStringLiteral("BenacoRotation"), true);
    if (cloud_format >= 2) {
        if (names.contains(QStringLiteral("GPSTime")) || names.contains(QStringLiteral("Timestamps")))
            options.insert(QStringLiteral("ExportTimestamps"), true);
        const bool stream = image_sources & streaming_images;
        options.insert(QStringLiteral("ExportCameraStream"), stream);
        if (stream && sharpest_frames_only)
            options.insert(QStringLiteral("ExportSharpFramesOnly"), true);
        options.insert(QStringLiteral("ExportProjectors"), bool(image_sources & single_shot_images));
        options.insert(QStringLiteral("CameraStreamStep"), sampling_step);
    }
    options.insert(QStringLiteral("ExportGlobalCoordinates"), true);
    add_reflectance_and_time_options(cloud, cloud_format != 0, options);
    return options;
}

void survey_exporter::add_reflectance_and_time_options(
    const UnstructuredPointCloud& cloud, bool e57, QVariantMap& options)
{
    if (e57 && cloud.findColor(QStringLiteral("Reflectance")))
        options.insert(QStringLiteral("ExportE57Intensity"), true);
    // The backpack's clock as GPS time, with the leap seconds of the cloud's first point.
    ColorType* times = cloud.findColor(QStringLiteral("Timestamps"));
    if (!times || times->getNumChannels() != 1 || cloud.getNumPoints() == 0 || !times->readData()
        || times->getNumPoints() != cloud.getNumPoints())
        return;
    if (const auto offset = device_time_to_gps_offset(times->cast<double>(0)))
        options.insert(QStringLiteral("TimeToGpsSeconds"), *offset);
}

bool survey_exporter::export_cloud(const QString& source_path, const QString& target_path, int cloud_format,
    const QString& color_layer, int image_sources, double sampling_step, bool sharpest_frames_only,
    const QVariantList& cameras, const frame_source& frames, const E57ImageReport& report) const
{
    std::unique_ptr<W5Object> object(source_path.isEmpty() ? nullptr : ObjectFactory::instance()->createObject(source_path));
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(object.get());
    if (!cloud || !cloud->load()) {
        AMBREL_SURVEY_EXPORT_USER_LOG(log_level::error, "{}",
            tr_plugin("Cannot load in memory the data for exporting %1").arg(target_path).toStdString());
        return false;
    }
    FileFilterName filter;
    zk_application* application = zk_application::instance();
    if (!application->findFirstExportFilterBySuffix(W5File::getLastSuffix(target_path), filter)) {
        AMBREL_SURVEY_EXPORT_USER_LOG(log_level::error, "{}",
            tr_plugin("No export filter writes \"%1\" files; the cloud \"%2\" is not exported.")
                .arg(W5File::getLastSuffix(target_path), target_path)
                .toStdString());
        return false;
    }
    ExportCallbackHandler handler;
    if (Lum3Controller* controller = Lum3Controller::instance())
        if (ProcessListWindow* list = controller->processListWindow())
            list->addProcess(&handler);
    QVariantMap options
        = cloud_export_options(*cloud, cloud_format, color_layer, image_sources, sampling_step, sharpest_frames_only);
    if (!cameras.isEmpty())
        options.insert(QStringLiteral("E57Cameras"), cameras);
    if (frames)
        options.insert(QStringLiteral("E57StreamFrameSource"), QVariant::fromValue(E57FrameSource(frames)));
    if (report)
        options.insert(QStringLiteral("E57ImageReport"), QVariant::fromValue(report));
    if (!application->exportObject(cloud, target_path, filter.getFullDescription(), &handler, options)) {
        AMBREL_SURVEY_EXPORT_USER_LOG(log_level::warning, "{}",
            tr_plugin("Cannot export cloud to\"%1\".").arg(target_path).toStdString());
        return false;
    }
    return true;
}

AmbrelSurveyItem* selected_survey_item(zk::WorkspaceManager* manager)
{
    if (!manager || !manager->projectSelectionModel())
        return nullptr;
    for (TreeItem* item : manager->projectSelectionModel()->selectedItems())
        if (auto* survey = qobject_cast<AmbrelSurveyItem*>(item))
            return survey;
    return nullptr;
}

QList<AmbrelTrajectoryItem*> find_trajectory_items(QObject* object)
{
    QList<AmbrelTrajectoryItem*> found;
    if (auto* item = qobject_cast<TreeItem*>(object))
        collect_trajectories(item, found);
    return found;
}

bool survey_has_cameras(AmbrelSurveyItem* survey)
{
    for (AmbrelTrajectoryItem* trajectory : find_trajectory_items(survey))
        if (trajectory->hasStreamingCamera() || !trajectory->blueprintCameras().isEmpty())
            return true;
    return false;
}

void show_export_error(const std::error_code& error, const QString& title)
{
    QString text;
    if (error == zk::make_error_code(zk::utils_error::directory_not_empty))
        text = tr_plugin("Failed to export selected Ambrel survey: selected directory already contains exported data.");
    else if (error == zk::make_error_code(zk::utils_error::object_creation_failed))
        text = tr_plugin("Failed to export selected Ambrel survey: failed to write data to file.");
    else
        text = tr_plugin("Failed to export selected Ambrel survey.");
    QMessageBox::warning(QApplication::activeWindow(), title, text, QMessageBox::Ok);
}

void show_export_success(const survey_export_result& result, const QString& folder, const QString& title)
{
    const QString path = QDir(folder).absolutePath();
    QString text = tr_plugin("%1 point clouds and %2 cameras have been exported to\n\"%3\".")
                       .arg(result.clouds)
                       .arg(result.cameras)
                       .arg(path);
    // A cloud that could not be written is said, not hidden behind the count.
    if (result.failed_clouds > 0)
        text += QLatin1Char('\n')
            + tr_plugin("%1 point clouds could not be exported; the log tells why.").arg(result.failed_clouds);
    // So is a camera left out, with the reason.
    constexpr int kListed = 10;
    if (!result.left_out.isEmpty()) {
        text += QLatin1Char('\n') + tr_plugin("%1 cameras were left out:").arg(result.left_out.size());
        text += QLatin1Char('\n') + result.left_out.mid(0, kListed).join(QLatin1Char('\n'));
        if (result.left_out.size() > kListed)
            text += QLatin1Char('\n') + tr_plugin("and %1 more; the log lists them.").arg(result.left_out.size() - kListed);
    }
    const bool warn = result.failed_clouds > 0 || !result.left_out.isEmpty();
    QMessageBox box(warn ? QMessageBox::Warning : QMessageBox::Information, title, text, QMessageBox::NoButton,
        QApplication::activeWindow());
    QPushButton* open = box.addButton(tr_plugin("Open Folder"), QMessageBox::ActionRole);
    box.addButton(QMessageBox::Close);
    box.exec();
    if (box.clickedButton() == open)
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace zk::ambrel
