// The exports of a desktop workspace: their folders, their "info.json" metadata checked against the
// workspace's elements, and the records the import dialog lists.
//
// "info.json" of an export folder:
//   { "loopsId": <loops element, or -1 for a single trajectory>,
//     "trajectories": [ { "guidAcquisition": <acquisition>, "guidTrajectory": <trajectory> }, ... ],
//     "pointClouds": [ { "guidInstance": <point-cloud instance>, "guidScan": <point cloud> }, ... ] }
// Next to it lie "<trajectory>.ply", "<trajectory>.txt" and "<trajectory>_moving.ply".

#include "AmbrelProject.h"
#include "AmbrelProjectPrivate.h"
#include "ambrel_file_limits.h"
#include "ambrel_json.h"

#include <W5Db/Items/ModelItems.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/File.h>
#include <W5Core/QtUtils.h>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <rapidjson/pointer.h>

#include <algorithm>

namespace {

const rapidjson::Value& as_json(const void* value)
{
    return *static_cast<const rapidjson::Value*>(value);
}

QString export_file(std::int32_t trajectory, const char* suffix)
{
    return QString::number(trajectory) + QLatin1String(suffix);
}

} // namespace

QStringList AmbrelProject::list_exports() const
{
    if (m_path.isEmpty())
        return {};
    const QDir dir(exports_folder());
    if (!dir.exists())
        return {};
    QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::stable_sort(folders.begin(), folders.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified();
        const QDateTime tb = b.lastModified();
        return ta != tb ? ta < tb : a.fileName() > b.fileName();
    });
    QStringList names;
    for (const QFileInfo& folder : folders)
        names << folder.fileName();
    return names;
}

int AmbrelProject::load_export(const QString& name, bool quiet)
{
    if (!m_open)
        if (const int status = open(true, quiet); status != Done)
            return status;
    // Only a folder of the listing is an export, so no name can lead out of the exports folder.
    auto entry = m_ambrel_exports.find(name);
    if (entry == m_ambrel_exports.end() && !list_exports().contains(name)) {
        warn(quiet, tr("The Ambrel Desktop exported item \"%1\" doesn't exist.").arg(name));
        return Missing;
    }
    if (entry != m_ambrel_exports.end() && entry->second)
        return Done;
    m_ambrel_exports[name] = nullptr;

    QFile file(exports_folder() + name + QDir::separator() + QStringLiteral("info.json"));
    if (!file.exists()) {
        warn(quiet, tr("The Ambrel Desktop export metadata file for \"%1\" is missing.").arg(name));
        return Missing;
    }
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(file.fileName(), ambrel_limits::export_document_bytes, bytes, &reason)) {
        warn(quiet, reason);
        warn(quiet,
            tr("The Ambrel Desktop export metadata file for \"%1\" couldn't be opened for reading.").arg(name));
        return Unreadable;
    }
    // As a text file: line ends become "\n".
    QBuffer text(&bytes);
    text.open(QIODevice::ReadOnly | QIODevice::Text);
    return parse_ambrel_export(text.readAll(), file.fileName(), name, quiet);
}

int AmbrelProject::parse_ambrel_export(
    const QByteArray& text, const QString& filePath, const QString& name, bool quiet)
{
    ZK_RELEASE_ASSERT(m_ambrel_exports[name] == nullptr, zk::utils::assertion_kind::precondition);
    rapidjson::Document doc;
    if (!ambrel_json::parse_strict(doc, text)) {
        warn(quiet, tr("Unable to parse the Ambrel Desktop export file \"%1\".").arg(filePath));
        return Unreadable;
    }
    if (!doc.IsObject() || !doc.HasMember("loopsId")) {
        warn(quiet, tr("The file \"%1\" is not a valid Ambrel Desktop export file.").arg(filePath));
        return Unreadable;
    }
    // A value that is neither a number nor a string reads as -1: a single trajectory.
    const std::int32_t loops = ambrel_json::read_int(doc["loopsId"]);
    std::unique_ptr<ambrel_project_export> exported;
    if (loops != -1) {
        if (!element(loops, AmbrelProjectBaseElement::TYPE_LOOPS)) {
            warn(quiet, tr("The exported Global Optimization does not match the current Ambrel project's data."));
            return Unreadable;
        }
        exported = std::make_unique<ambrel_project_export_global_optimization>();
        exported->id = loops;
        exported->kind = ambrel_project_export::KIND_GLOBAL_OPTIMIZATION;
    } else {
        exported = std::make_unique<ambrel_project_export_single_trajectory>();
        exported->kind = ambrel_project_export::KIND_SINGLE_TRAJECTORY;
    }
    parse_ambrel_export_list(rapidjson::Pointer("/trajectories").Get(doc), *exported,
        &AmbrelProject::parse_ambrel_export_trajectories_sub, quiet);
    if (exported->kind == ambrel_project_export::KIND_SINGLE_TRAJECTORY) {
        if (exported->id == -1)
            return Missing;
    } else {
        parse_ambrel_export_list(rapidjson::Pointer("/pointClouds").Get(doc), *exported,
            &AmbrelProject::parse_ambrel_export_point_clouds_sub, quiet);
    }
    m_ambrel_exports[name] = std::move(exported);
    return Done;
}

int AmbrelProject::parse_ambrel_export_list(
    const void* value, ambrel_project_export& out, export_entry_reader reader, bool quiet)
{
    if (!value || !as_json(value).IsArray())
        return Done;
    const auto entries = as_json(value).GetArray();
    int accepted = 0;
    for (const rapidjson::Value& entry : entries)
        accepted += (this->*reader)(&entry, out, quiet) ? 1 : 0;
    const int count = static_cast<int>(entries.Size());
    if (accepted < count)
        warn(quiet,
            tr("The Ambrel Desktop export contains %1 invalid Ambrel clouds that will be skipped. The remaining %2 "
               "Ambrel clouds will be imported.")
                .arg(count - accepted)
                .arg(accepted));
    return Done;
}

bool AmbrelProject::parse_ambrel_export_trajectories_sub(const void* value, ambrel_project_export& out, bool quiet)
{
    const rapidjson::Value& entry = as_json(value);
    if (!entry.IsObject() || !entry.HasMember("guidAcquisition") || !entry.HasMember("guidTrajectory")) {
        warn(quiet, tr("Skipping malformed Ambrel Cloud data in the Ambrel Desktop export."));
        return false;
    }
    const std::int32_t a = ambrel_json::read_int(entry["guidAcquisition"]);
    const std::int32_t t = ambrel_json::read_int(entry["guidTrajectory"]);
    const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
        element(t, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
    if (!trajectory) {
        warn(quiet, tr("Skipping Ambrel cloud referencing an incorrect trajectory (%1)").arg(t));
        return false;
    }
    if (a != trajectory->acquisition || !element(a, AmbrelProjectBaseElement::TYPE_ACQUISITION)) {
        warn(quiet, tr("Skipping Ambrel cloud that references an incorrect acquisition with ID %1").arg(a));
        return false;
    }
    if (out.kind == ambrel_project_export::KIND_GLOBAL_OPTIMIZATION) {
        static_cast<ambrel_project_export_global_optimization&>(out).trajectory_ids.push_back(t);
        return true;
    }
    if (out.id == -1) {
        out.id = t;
        return true;
    }
    warn(quiet,
        tr("Skipping extra Ambrel cloud %1 for acquisition %2 in the single-trajectory export").arg(t).arg(a));
    return false;
}

bool AmbrelProject::parse_ambrel_export_point_clouds_sub(const void* value, ambrel_project_export& out, bool quiet)
{
    const rapidjson::Value& entry = as_json(value);
    if (!entry.IsObject() || !entry.HasMember("guidInstance") || !entry.HasMember("guidScan")) {
        warn(quiet, tr("Skipping malformed Static Cloud data in the Ambrel Desktop export."));
        return false;
    }
    const std::int32_t i = ambrel_json::read_int(entry["guidInstance"]);
    const std::int32_t s = ambrel_json::read_int(entry["guidScan"]);
    if (!element(i, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE)) {
        warn(quiet, tr("Skipping Static cloud that references an incorrect cloud (%1)").arg(i));
        return false;
    }
    const AmbrelProjectPointCloudViewElement* view = instance_view(i);
    if (!view || view->point_cloud != s || !element(s, AmbrelProjectBaseElement::TYPE_POINT_CLOUD)) {
        warn(quiet, tr("Skipping Static cloud that references an incorrect scan (%1)").arg(s));
        return false;
    }
    static_cast<ambrel_project_export_global_optimization&>(out).instance_ids.push_back(i);
    return true;
}

const ambrel_project_export* AmbrelProject::loaded_export(const QString& name) const
{
    const auto it = m_ambrel_exports.find(name);
    return it != m_ambrel_exports.end() ? it->second.get() : nullptr;
}

ambrel_export_info AmbrelProject::export_info(const QString& name, TreeItemModel* model) const
{
    ambrel_export_info info;
    info.name = name;
    if (!m_open) {
        report_error(false, tr("There is no Ambrel project loaded, the Send to Lumora import will abort."));
        info.skipped = -1;
        return info;
    }
    const ambrel_project_export* exported = loaded_export(name);
    if (!exported) {
        report_error(false, tr("The Ambrel Desktop export wasn't found."));
        info.skipped = -1;
        return info;
    }
    const QString folder = exports_folder() + name + QDir::separator();
    if (exported->kind == ambrel_project_export::KIND_GLOBAL_OPTIMIZATION) {
        info.is_global_optimization = true;
        if (!export_info_global_optimization(
                static_cast<const ambrel_project_export_global_optimization&>(*exported), folder, model, info))
            info.skipped = -1;
    } else if (!export_info_single_trajectory(*exported, folder, info)) {
        info.skipped = -1;
    }
    return info;
}

ambrel_export_acquisition AmbrelProject::export_acquisition(const AmbrelProjectBaseElement& acquisition) const
{
    ambrel_export_acquisition entry;
    entry.id = acquisition.guid;
    entry.label = acquisition.label;
    const QString folder = acquisition_folder(acquisition.guid);
    if (QFileInfo(folder).isDir()) {
        // The acquisition's configuration holds the calibration of its cameras; it is named even when
        // the file is missing, so that whoever reads it can say which file it was.
        entry.config_file
            = QDir::fromNativeSeparators(QFileInfo(folder + QStringLiteral("config.json")).absoluteFilePath());
        for (const Ambrel::camera_source& source : ambrel_acquisition_cameras(folder.toStdString()))
            entry.cameras.push_back({ source.model, QString::fromStdString(source.path.generic_string()) });
    }
    // An acquisition without a tags file simply has no tag list; only a damaged one is reported.
    if (QFileInfo(folder + QStringLiteral("location.tags")).isFile())
        entry.tags = acquisition_tags(acquisition.guid, true);
    return entry;
}

void AmbrelProject::add_export_trajectory(
    const AmbrelProjectTrajectoryElement& trajectory, const QString& folder, ambrel_export_acquisition& to) const
{
    const std::int32_t t = trajectory.guid;
    ambrel_export_trajectory cloud;
    cloud.id = t;
    cloud.label = trajectory.label;
    cloud.cloud_file = export_file(t, ".ply");
    const QString trajectoryFile = export_file(t, ".txt");
    if (QFileInfo(folder + trajectoryFile).isFile())
        cloud.trajectory_file = trajectoryFile;
    to.trajectories.push_back(cloud);
    const QString moving = export_file(t, "_moving.ply");
    if (QFileInfo(folder + moving).isFile()) {
        report_info(false, tr("Moving cloud \"%1\" was found in the export folder.").arg(moving));
        to.trajectories.push_back({ t, trajectory.label + QStringLiteral("_moving"), moving, {} });
    }
}

bool AmbrelProject::export_info_global_optimization(const ambrel_project_export_global_optimization& exported,
    const QString& folder, TreeItemModel* model, ambrel_export_info& info) const
{
    std::map<std::int32_t, ambrel_export_acquisition> acquisitions;
    for (const std::int32_t t : exported.trajectory_ids) {
        const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
            element(t, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
        if (!trajectory) {
            warn(false, tr("The trajectory with ID %1 wasn't found in the Ambrel project and will be skipped.").arg(t));
            ++info.skipped;
            continue;
        }
        const QString cloudFile = export_file(t, ".ply");
        if (!QFileInfo(folder + cloudFile).isFile()) {
            warn(false,
                tr("The data file \"%1\" wasn't found in the export folder and will be skipped.").arg(cloudFile));
            ++info.skipped;
            continue;
        }
        const AmbrelProjectBaseElement* acquisition
            = element(trajectory->acquisition, AmbrelProjectBaseElement::TYPE_ACQUISITION);
        if (!acquisition) {
            warn(false,
                tr("The acquisition for the trajectory \"%1\" wasn't found. The trajectory will be skipped.")
                    .arg(trajectory->label));
            ++info.skipped;
            continue;
        }
        auto entry = acquisitions.find(acquisition->guid);
        if (entry == acquisitions.end())
            entry = acquisitions.emplace(acquisition->guid, export_acquisition(*acquisition)).first;
        add_export_trajectory(*trajectory, folder, entry->second);
    }
    for (auto& [id, acquisition] : acquisitions)
        info.acquisitions.push_back(std::move(acquisition));

    const QList<UnstructuredPointCloudItem*> items = model && model->root()
        ? model->root()->findChildren<UnstructuredPointCloudItem*>()
        : QList<UnstructuredPointCloudItem*>();
    for (const std::int32_t i : exported.instance_ids) {
        const auto* instance = static_cast<const AmbrelProjectPointCloudInstanceElement*>(
            element(i, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE));
        if (!instance) {
            warn(false,
                tr("The point cloud instance with ID %1 wasn't found in the Ambrel project and will be skipped.")
                    .arg(i));
            ++info.skipped;
            continue;
        }
        const auto* view = static_cast<const AmbrelProjectPointCloudViewElement*>(
            element(instance->point_cloud_view, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_VIEW));
        if (!view) {
            warn(false,
                tr("The point cloud view with ID %1 wasn't found in the Ambrel project and will be skipped.")
                    .arg(instance->point_cloud_view));
            ++info.skipped;
            continue;
        }
        const AmbrelProjectBaseElement* cloud = element(view->point_cloud, AmbrelProjectBaseElement::TYPE_POINT_CLOUD);
        if (!cloud) {
            warn(false,
                tr("The point cloud with ID %1 wasn't found in the Ambrel project and will be skipped.")
                    .arg(view->point_cloud));
            ++info.skipped;
            continue;
        }
        // A cloud outside every survey is taken at once; else the first one found inside a survey.
        UnstructuredPointCloudItem* chosen = nullptr;
        for (UnstructuredPointCloudItem* item : items) {
            if (!ambrel_links_to(item, cloud->guid))
                continue;
            if (!ambrel_in_survey(item)) {
                chosen = item;
                break;
            }
            if (!chosen)
                chosen = item;
        }
        if (!chosen) {
            warn(false,
                tr("The static point cloud \"%1\" is no longer available in the Lum project and will be skipped.")
                    .arg(cloud->label));
            ++info.skipped;
            continue;
        }
        info.static_clouds.push_back({ cloud->guid, chosen, ambrel_in_survey(chosen) });
    }

    if (info.acquisitions.empty() && info.static_clouds.empty()) {
        warn(false, tr("The selected Ambrel Desktop export contains no data that can be imported."));
        if (info.skipped == 0) {
            info.skipped = -1;
            return false;
        }
    }
    return true;
}

bool AmbrelProject::export_info_single_trajectory(
    const ambrel_project_export& exported, const QString& folder, ambrel_export_info& info) const
{
    const std::int32_t t = exported.id;
    const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
        element(t, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
    if (!trajectory) {
        report_error(false, tr("The trajectory with ID %1 wasn't found in the Ambrel project.").arg(t));
        return false;
    }
    const QString cloudFile = export_file(t, ".ply");
    if (!QFileInfo(folder + cloudFile).isFile()) {
        warn(false, tr("The data file \"%1\" wasn't found in the export folder.").arg(cloudFile));
        return false;
    }
    const AmbrelProjectBaseElement* acquisition
        = element(trajectory->acquisition, AmbrelProjectBaseElement::TYPE_ACQUISITION);
    if (!acquisition) {
        warn(false, tr("The acquisition for the trajectory \"%1\" wasn't found.").arg(trajectory->label));
        return false;
    }
    ambrel_export_acquisition entry = export_acquisition(*acquisition);
    add_export_trajectory(*trajectory, folder, entry);
    info.acquisitions.push_back(std::move(entry));
    return true;
}

const AmbrelProjectPointCloudViewElement* AmbrelProject::instance_view(
    std::int32_t instanceGuid, const AmbrelProjectPointCloudInstanceElement** instance) const
{
    const auto* found = static_cast<const AmbrelProjectPointCloudInstanceElement*>(
        element(instanceGuid, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE));
    if (instance)
        *instance = found;
    return found ? static_cast<const AmbrelProjectPointCloudViewElement*>(
                       element(found->point_cloud_view, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_VIEW))
                 : nullptr;
}
