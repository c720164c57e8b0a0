// The import of one loaded export of a desktop workspace into a survey of the project.

#include "AmbrelProject.h"
#include "AmbrelProjectPrivate.h"
#include "IAmbrelCommands.h"

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/PointCloud.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QFileInfo>

#define AMBREL_EXPORT_IMPORT_LOG(level, ...)                                                                 \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

int AmbrelProject::import_into_survey(const QString& name, const QStringList& layers, TreeItemModel* model,
    IAmbrelCommands* commands, AmbrelSurveyItem* survey, QList<UnstructuredPointCloudItem*>& clouds,
    QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, bool& is_global_optimization,
    const std::optional<float>& voxel_size, bool import_moving_cloud)
{
    ZK_RELEASE_ASSERT(model && commands && survey, zk::utils::assertion_kind::precondition);
    const Ambrel::ExportDescription* description = loaded_export(name);
    if (!description || !QFileInfo(description->folder).isDir())
        return 1;
    is_global_optimization = description->global_optimization;
    const Ambrel::ExportImportInfo info = export_info(name, model);
    if (info.status < 0)
        return 1;

    for (const Ambrel::AcquisitionImportInfo& acquisition : info.acquisitions) {
        for (const Ambrel::CloudImportInfo& cloud : acquisition.clouds) {
            const bool moving = cloud.trajectory_file.isEmpty() && cloud.label.endsWith(QStringLiteral("_moving"));
            if (moving)
                continue; // after its trajectory, below
            const QString label = cloud.label.left(240);
            auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(
                commands->importCloud(cloud.cloud_file, label, layers, survey, voxel_size));
            if (!cloudItem)
                continue;
            clouds.append(cloudItem);
            if (cloud.trajectory_file.isEmpty())
                continue;
            auto* trajectory = qobject_cast<AmbrelTrajectoryItem*>(
                commands->importTrajectory(cloud.trajectory_file, label, survey, cloudItem, 1.0, 1));
            if (!trajectory)
                continue;
            trajectories.append(qMakePair(int(acquisition.number), trajectory));
            const QString movingFile = QFileInfo(cloud.cloud_file).absolutePath()
                + QStringLiteral("/%1_moving.ply").arg(cloud.trajectory);
            if (!import_moving_cloud || !QFileInfo(movingFile).isFile())
                continue;
            AMBREL_EXPORT_IMPORT_LOG(zk::utils::logging::log_level::info, "{}",
                tr("Moving cloud \"%1\" ready to be imported.").arg(movingFile).toStdString());
            if (auto* movingItem = qobject_cast<UnstructuredPointCloudItem*>(commands->importCloud(
                    movingFile, (cloud.label + QStringLiteral("_moving")).left(240), layers, survey, voxel_size)))
                clouds.append(movingItem);
        }
    }

    // Reused clouds of a global optimisation join the survey where the optimisation placed them.
    const Eigen::Affine3d ucs = model->getCurrentUCSglobalModelView();
    for (const Ambrel::StaticCloudImportInfo& reused : info.static_clouds) {
        if (!reused.item)
            continue;
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        for (const std::int32_t guid : description->instances) {
            const AmbrelProjectPointCloudInstanceElement* instance = nullptr;
            const AmbrelProjectPointCloudViewElement* view = instance_view(guid, &instance);
            if (view && view->point_cloud == reused.number) {
                pose = instance->pose;
                break;
            }
        }
        model->setGroup2(reused.item, survey);
        if (UnstructuredPointCloud* upc = reused.item->getUpc())
            upc->safeSetGlobalModelViewMatrix(ucs * Eigen::Affine3d(pose));
        clouds.append(reused.item);
    }
    return 0;
}
