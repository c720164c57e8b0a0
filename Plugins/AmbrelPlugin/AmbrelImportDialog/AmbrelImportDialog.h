#pragma once
// The import dialogs that do not start from a desktop export: one cloud with its trajectory, the
// cameras of a survey's cloud and trajectory, and a trajectory for a survey's cloud.

#include "AmbrelImportDialogBase.h"

class AmbrelImportCustomCloudWidget;
class AmbrelImportReadOnlyWidget;
class AmbrelImportTrajectoryWidget;
class QComboBox;
class TreeItem;

// A PLY file or a project cloud, a trajectory file, and optionally a camera acquisition and tags.
class AmbrelImportDialog : public AmbrelImportDialogBase
{
    Q_OBJECT

public:
    AmbrelImportDialog(QObject* commands, zk::WorkspaceManager* workspaceManager, QWidget* parent = nullptr);

    QVariant customCloud() const override;
    QString trajectoryPath() const override;
    bool hasTrajectory() const override;
    bool generateBlueprint() const override;

protected Q_SLOTS:
    void onCloudWidgetUpdated() override;

private:
    AmbrelImportCustomCloudWidget* m_widget = nullptr;
};

// The camera acquisition of a cloud and trajectory that a survey holds. The model is chosen in a list
// above the settings, since the camera-model menu is not offered here.
class AmbrelImportCameraDialog : public AmbrelImportDialogBase
{
    Q_OBJECT

public:
    AmbrelImportCameraDialog(QObject* commands, zk::WorkspaceManager* workspaceManager, TreeItem* cloud,
        TreeItem* trajectory, QWidget* parent = nullptr);

    bool hasCamera() const override;
    QMap<int, Ambrel::TagListImportInfo> tagLists() const override;
    bool hasTags() const override;

protected Q_SLOTS:
    void onAddCameraButtonClicked(Ambrel::camera_model model) override;
    void onRemoveCameraButtonClicked() override;
    void onAddTagsButtonClicked() override;
    void onRemoveTagsButtonClicked() override;
    void onCloudWidgetUpdated() override;

private:
    AmbrelImportReadOnlyWidget* m_widget = nullptr;
    QComboBox* m_modelCombo = nullptr;
};

// A trajectory file for a cloud that a survey holds, optionally with a camera acquisition.
class AmbrelImportTrajectoryDialog : public AmbrelImportDialogBase
{
    Q_OBJECT

public:
    AmbrelImportTrajectoryDialog(
        QObject* commands, zk::WorkspaceManager* workspaceManager, TreeItem* cloud, QWidget* parent = nullptr);

    QString trajectoryPath() const override;
    bool hasTrajectory() const override;

protected Q_SLOTS:
    void onCloudWidgetUpdated() override;

private:
    AmbrelImportTrajectoryWidget* m_widget = nullptr;
};
