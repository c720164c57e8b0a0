// The import of one loaded export of a desktop workspace into a survey of the project.

#include "AmbrelProject.h"
#include "AmbrelProjectPrivate.h"
#include "IAmbrelCommands.h"

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/PointCloud.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <set>

namespace {

QString export_data_file(const QString& folder, std::int32_t trajectory, const char* suffix)
{
    return folder + QString::number(trajectory) + QLatin1String(suffix);
}

} // namespace

int AmbrelProject::import_into_survey(const QString& name, const QStringList& layers, TreeItemModel* model,
    IAmbrelCommands* commands, AmbrelSurveyItem* survey, QList<UnstructuredPointCloudItem*>& clouds,
    QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, bool& is_global_optimization,
    const std::optional<float>& voxel_size, bool import_moving_cloud)
{
    ZK_RELEASE_ASSERT(model && commands && survey, zk::utils::assertion_kind::precondition);
    const ambrel_project_export* exported = loaded_export(name);
    if (!exported)
        return 1;
    const QString folder = exports_folder() + name + QDir::separator();
    if (!QFileInfo(folder).isDir())
        return 1;
    if (exported->kind == ambrel_project_export::KIND_GLOBAL_OPTIMIZATION) {
        is_global_optimization = true;
        return import_into_survey_global_optimization(
            static_cast<const ambrel_project_export_global_optimization&>(*exported), folder, layers, model, commands,
            survey, clouds, trajectories, voxel_size, import_moving_cloud);
    }
    is_global_optimization = false;
    return import_into_survey_single_trajectory(
        *exported, folder, layers, commands, survey, clouds, trajectories, voxel_size, import_moving_cloud);
}

int AmbrelProject::import_into_survey_global_optimization(const ambrel_project_export_global_optimization& exported,
    const QString& folder, const QStringList& layers, TreeItemModel* model, IAmbrelCommands* commands,
    AmbrelSurveyItem* survey, QList<UnstructuredPointCloudItem*>& clouds,
    QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, const std::optional<float>& voxel_size,
    bool import_moving_cloud)
{
    // Static scans: only a cloud that lies in no survey joins this one; one the user left in another
    // survey stays where it is.
    QList<TreeItem*> items;
    if (model->root())
        for (UnstructuredPointCloudItem* item : model->root()->findChildren<UnstructuredPointCloudItem*>())
            items.append(item);
    const Eigen::Affine3d ucs = model->getCurrentUCSglobalModelView();
    for (const std::int32_t i : exported.instance_ids) {
        const AmbrelProjectPointCloudInstanceElement* instance = nullptr;
        const AmbrelProjectPointCloudViewElement* view = instance_view(i, &instance);
        ZK_RELEASE_ASSERT(instance && view && element(view->point_cloud, AmbrelProjectBaseElement::TYPE_POINT_CLOUD),
            zk::utils::assertion_kind::precondition);
        const auto found = find_linked_tree_item(items, view->point_cloud);
        if (found == items.constEnd())
            continue;
        auto* item = static_cast<UnstructuredPointCloudItem*>(*found);
        if (UnstructuredPointCloud* upc = item->getUpc())
            upc->safeSetGlobalModelViewMatrix(ucs * Eigen::Affine3d(instance->pose));
        model->setGroup2(item, survey);
        clouds.append(item);
    }

    std::set<std::int32_t> listed;
    for (const std::int32_t t : exported.trajectory_ids) {
        const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
            element(t, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
        ZK_RELEASE_ASSERT(trajectory, zk::utils::assertion_kind::precondition);
        // A trajectory the export lists more than once is one trajectory: its clouds come in once.
        if (!listed.insert(t).second) {
            warn(false, tr("The trajectory with ID %1 is listed more than once in the export and is imported once.")
                            .arg(t));
            continue;
        }
        const QString cloudFile = export_data_file(folder, t, ".ply");
        if (!QFileInfo(cloudFile).isFile())
            continue;
        const QString label = trajectory->label.left(240);
        auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(
            commands->importCloud(QFileInfo(cloudFile).absoluteFilePath(), label, layers, survey, voxel_size));
        if (!cloudItem)
            continue;
        clouds.append(cloudItem);
        const QString trajectoryFile = export_data_file(folder, t, ".txt");
        if (!QFileInfo(trajectoryFile).isFile())
            continue;
        auto* trajectoryItem = qobject_cast<AmbrelTrajectoryItem*>(commands->importTrajectory(
            QFileInfo(trajectoryFile).absoluteFilePath(), label, survey, cloudItem, 1.0, 1));
        if (!trajectoryItem)
            continue;
        trajectories.append(qMakePair(int(trajectory->acquisition), trajectoryItem));
        const QString movingFile = export_data_file(folder, t, "_moving.ply");
        if (!import_moving_cloud || !QFileInfo(movingFile).isFile())
            continue;
        report_info(false, tr("Moving cloud \"%1\" ready to be imported.").arg(QFileInfo(movingFile).fileName()));
        if (auto* moving = qobject_cast<UnstructuredPointCloudItem*>(
                commands->importCloud(QFileInfo(movingFile).absoluteFilePath(),
                    (trajectory->label + QStringLiteral("_moving")).left(240), layers, survey, voxel_size)))
            clouds.append(moving);
    }
    return 0;
}

int AmbrelProject::import_into_survey_single_trajectory(const ambrel_project_export& exported,
    const QString& folder, const QStringList& layers, IAmbrelCommands* commands, AmbrelSurveyItem* survey,
    QList<UnstructuredPointCloudItem*>& clouds, QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories,
    const std::optional<float>& voxel_size, bool import_moving_cloud)
{
    const std::int32_t t = exported.id;
    const auto* trajectory = static_cast<const AmbrelProjectTrajectoryElement*>(
        element(t, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
    ZK_RELEASE_ASSERT(trajectory, zk::utils::assertion_kind::precondition);
    const QString cloudFile = export_data_file(folder, t, ".ply");
    if (!QFileInfo(cloudFile).isFile())
        return 1;
    const QString label = trajectory->label.left(240);
    const QString cloudPath = QFileInfo(cloudFile).absoluteFilePath();
    auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(
        commands->importCloud(cloudPath, label, layers, survey, voxel_size));
    if (!cloudItem) {
        report_error(false, tr("Unable to import Ambrel Cloud from \"%1\".").arg(cloudPath));
        return 1;
    }
    clouds.append(cloudItem);
    const QString trajectoryFile = export_data_file(folder, t, ".txt");
    if (!QFileInfo(trajectoryFile).isFile())
        return 1;
    const QString trajectoryPath = QFileInfo(trajectoryFile).absoluteFilePath();
    auto* trajectoryItem = qobject_cast<AmbrelTrajectoryItem*>(
        commands->importTrajectory(trajectoryPath, label, survey, cloudItem, 1.0, 1));
    if (!trajectoryItem) {
        report_error(false, tr("Unable to import Ambrel Trajectory from \"%1\".").arg(trajectoryPath));
        return 1;
    }
    trajectories.append(qMakePair(int(trajectory->acquisition), trajectoryItem));
    const QString movingFile = export_data_file(folder, t, "_moving.ply");
    if (import_moving_cloud && QFileInfo(movingFile).isFile()) {
        report_info(false, tr("Moving cloud \"%1\" ready to be imported.").arg(QFileInfo(movingFile).fileName()));
        const QString movingPath = QFileInfo(movingFile).absoluteFilePath();
        auto* moving = qobject_cast<UnstructuredPointCloudItem*>(commands->importCloud(
            movingPath, (trajectory->label + QStringLiteral("_moving")).left(240), layers, survey, voxel_size));
        if (!moving) {
            report_error(false, tr("Unable to import Ambrel Cloud from \"%1\".").arg(movingPath));
            return 1;
        }
        clouds.append(moving);
    }
    return 0;
}
