#pragma once
// The plug-in's survey command object as the workspace import and the plug-in's tools reach it.

#include "AmbrelCameras.h"
#include "AmbrelProject.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QStringList>

#include <optional>

class AmbrelSurveyItem;
class AmbrelTrajectoryItem;
class BlueprintCameraItem;
class PanoramaCreatorProgressDialog;
class QWidget;
class SphereCameraItem;
class TreeItem;

class IAmbrelCommands : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~IAmbrelCommands() override = default;

public Q_SLOTS:
    // Null: a new survey.
    virtual void importSurvey(AmbrelSurveyItem* survey) = 0;
    // The new cloud item, or null when the file gave no cloud.
    virtual TreeItem* importCloud(const QString& path, const QString& name, const QStringList& layers,
        TreeItem* group, const std::optional<float>& voxelSize)
        = 0;
    // The new trajectory item under the cloud item, or null.
    virtual TreeItem* importTrajectory(const QString& path, const QString& name, AmbrelSurveyItem* survey,
        TreeItem* cloud, double interpolation, int recordStep)
        = 0;
    virtual void importTags(const QMap<int, Ambrel::TagListImportInfo>& tags,
        const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, AmbrelSurveyItem* survey)
        = 0;
    virtual QString defaultWorkspaceFolder() = 0;
    virtual QString lastWorkspaceFolder() = 0;
    virtual QString browseWorkspace(const QString& caption, QWidget* parent) = 0;
    virtual TreeItem* pickTreeItem(TreeItem* root, const QString& className, QWidget* parent) = 0;
    virtual int importTags_sub(const Ambrel::TagListImportInfo& tags,
        const QList<AmbrelTrajectoryItem*>& trajectories, AmbrelSurveyItem* survey)
        = 0;
    // Places the cameras of each record on the trajectories of its acquisition number whose time
    // ranges hold them. The dialog is used by the panoramic model only and may be null.
    virtual void importCameras(const Ambrel::CameraImportSettingsMap& cameras,
        const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, Ambrel::camera_frame_filters filters,
        PanoramaCreatorProgressDialog* panoramaDialog)
        = 0;

Q_SIGNALS:
    void navigatorGoToCamera(BlueprintCameraItem*);
    void navigatorGoToStaticCamera(SphereCameraItem*);
    void navigatorGoToTimestamp(AmbrelTrajectoryItem*, double);
    void navigator_go_to_camera_offset_calibration(BlueprintCameraItem*);
    void navigatorWentToStaticCamera(const AmbrelSurveyItem*, const SphereCameraItem*);
    void navigatorWentToCamera(const AmbrelSurveyItem*, const BlueprintCameraItem*);
    void navigatorWentToTimestamp(const AmbrelSurveyItem*, const AmbrelTrajectoryItem*, double);
    void changedCameraSelection(const SphereCameraItem*);
    void changedCameraSelection(const AmbrelTrajectoryItem*, double);
    void changedCameras();
    void import_ambrel_finished(AmbrelSurveyItem* survey);
};
