// The exports of a desktop workspace: their folders, their "info.json" descriptions and the records
// the import dialog lists.
//
// "info.json" of an export folder:
//   { "type": "globalOptimization" | "singleTrajectory",
//     "trajectories": [<trajectory element>, ...],
//     "pointCloudInstances": [<point-cloud instance element>, ...] }   (global optimisations only)
// Next to it lie "<trajectory>.ply", "<trajectory>.txt" and "<trajectory>_moving.ply".

#include "AmbrelProject.h"
#include "AmbrelProjectPrivate.h"
#include "ambrel_json.h"

#include <W5Db/Items/ModelItems.h>
#include <W5Db/TreeItemModel.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

namespace {

// A JSON array of integers; false for anything else.
bool read_export_guids(const rapidjson::Value& v, std::vector<std::int32_t>& out)
{
    if (!v.IsArray())
        return false;
    for (const rapidjson::Value& e : v.GetArray()) {
        if (!e.IsInt())
            return false;
        out.push_back(e.GetInt());
    }
    return true;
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
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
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
    m_exports.erase(name);
    // The name comes from the folder listing; anything that would leave the exports folder is refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == "."
        || name == "..") {
        warn(quiet, tr("The Ambrel export \"%1\" doesn't exist.").arg(name));
        return Missing;
    }
    const QString folder = exports_folder() + name + QDir::separator();
    QFile file(folder + QStringLiteral("info.json"));
    if (!file.exists()) {
        warn(
            quiet, tr("The Ambrel export \"%1\" has no description file \"%2\".").arg(name, file.fileName()));
        return Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        warn(quiet, tr("The description of the Ambrel export \"%1\" couldn't be read.").arg(name));
        return Unreadable;
    }
    rapidjson::Document doc;
    const bool parsed = ambrel_json::parse_strict(doc, file.readAll());
    const auto invalid = [&] {
        warn(quiet, tr("The description of the Ambrel export \"%1\" is not valid.").arg(name));
        return Unreadable;
    };
    if (!parsed || !doc.IsObject() || !doc.HasMember("type") || !doc.HasMember("trajectories"))
        return invalid();

    Ambrel::ExportDescription description;
    description.name = name;
    description.folder = folder;
    const QString type = ambrel_json::read_string(doc["type"]);
    if (type == QLatin1String("globalOptimization"))
        description.global_optimization = true;
    else if (type != QLatin1String("singleTrajectory"))
        return invalid();
    if (!read_export_guids(doc["trajectories"], description.trajectories))
        return invalid();
    if (description.global_optimization && doc.HasMember("pointCloudInstances")
        && !read_export_guids(doc["pointCloudInstances"], description.instances))
        return invalid();
    m_exports[name] = std::move(description);
    return Done;
}

const Ambrel::ExportDescription* AmbrelProject::loaded_export(const QString& name) const
{
    const auto it = m_exports.find(name);
    return it != m_exports.end() ? &it->second : nullptr;
}

Ambrel::ExportImportInfo AmbrelProject::export_info(const QString& name, TreeItemModel* model) const
{
    Ambrel::ExportImportInfo info;
    info.name = name;
    if (!m_open) {
        warn(false, tr("No Ambrel project is loaded."));
        return info;
    }
    const Ambrel::ExportDescription* description = loaded_export(name);
    if (!description) {
        warn(false, tr("The Ambrel export \"%1\" was not loaded.").arg(name));
        return info;
    }
    info.global_optimization = description->global_optimization;
    const auto invalid = [&](const QString& why) {
        warn(false, tr("The Ambrel export \"%1\" is not valid: %2").arg(name, why));
        info.acquisitions.clear();
        info.static_clouds.clear();
        info.status = -1;
        return info;
    };

    for (const std::int32_t guid : description->trajectories) {
        const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
            element(guid, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
        if (!trajectory)
            return invalid(tr("the trajectory %1 is not in the project.").arg(guid));
        const QString cloudFile = description->folder + QStringLiteral("%1.ply").arg(guid);
        if (!QFileInfo(cloudFile).isFile())
            return invalid(tr("the point cloud file \"%1\" is missing.").arg(cloudFile));

        auto acquisition = std::find_if(info.acquisitions.begin(), info.acquisitions.end(),
            [&](const Ambrel::AcquisitionImportInfo& a) { return a.number == trajectory->acquisition; });
        if (acquisition == info.acquisitions.end()) {
            const AmbrelProjectBaseElement* a
                = element(trajectory->acquisition, AmbrelProjectBaseElement::TYPE_ACQUISITION);
            if (!a)
                return invalid(tr("the acquisition %1 is not in the project.").arg(trajectory->acquisition));
            Ambrel::AcquisitionImportInfo added;
            added.number = a->guid;
            added.label = a->label;
            const QString folder = acquisition_folder(a->guid);
            for (const Ambrel::camera_source& source : ambrel_acquisition_cameras(folder.toStdString()))
                added.cameras.push_back(
                    { source.model, QString::fromStdString(source.path.generic_string()) });
            for (const char* calibration : { "calibration.json", "calibration.cal" })
                if (QFileInfo(folder + QLatin1String(calibration)).isFile()) {
                    added.calibration_file = QDir::fromNativeSeparators(folder + QLatin1String(calibration));
                    break;
                }
            // An acquisition without a tags file simply has no tag list; only a damaged one is reported.
            const QString tagsFile = folder + QStringLiteral("location.tags");
            if (QFileInfo(tagsFile).isFile())
                added.tags = acquisition_tags(a->guid, false);
            info.acquisitions.push_back(std::move(added));
            acquisition = std::prev(info.acquisitions.end());
        }

        Ambrel::CloudImportInfo cloud;
        cloud.trajectory = guid;
        cloud.label = trajectory->label;
        cloud.cloud_file = cloudFile;
        const QString trajectoryFile = description->folder + QStringLiteral("%1.txt").arg(guid);
        if (QFileInfo(trajectoryFile).isFile())
            cloud.trajectory_file = trajectoryFile;
        acquisition->clouds.push_back(cloud);
        const QString movingFile = description->folder + QStringLiteral("%1_moving.ply").arg(guid);
        if (!cloud.trajectory_file.isEmpty() && QFileInfo(movingFile).isFile())
            acquisition->clouds.push_back(
                { guid, trajectory->label + QStringLiteral("_moving"), movingFile, {} });
    }

    info.status = 0;
    if (!description->global_optimization)
        return info;
    const QList<UnstructuredPointCloudItem*> items = model
        ? model->root()->findChildren<UnstructuredPointCloudItem*>()
        : QList<UnstructuredPointCloudItem*>();
    for (const std::int32_t guid : description->instances) {
        const AmbrelProjectPointCloudViewElement* view = instance_view(guid);
        if (!view || !element(view->point_cloud, AmbrelProjectBaseElement::TYPE_POINT_CLOUD))
            return invalid(tr("the point cloud instance %1 is not in the project.").arg(guid));
        // A cloud outside every survey is preferred: it can be reused as it is.
        UnstructuredPointCloudItem* found = nullptr;
        for (UnstructuredPointCloudItem* item : items) {
            if (!ambrel_links_to(item, view->point_cloud))
                continue;
            if (!found || (ambrel_in_survey(found) && !ambrel_in_survey(item)))
                found = item;
        }
        if (!found) {
            warn(false,
                tr("The point cloud %1 of the Ambrel export \"%2\" is no longer in the project; it is "
                   "skipped.")
                    .arg(view->point_cloud)
                    .arg(name));
            ++info.status;
            continue;
        }
        info.static_clouds.push_back({ view->point_cloud, found, ambrel_in_survey(found) });
    }
    return info;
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
