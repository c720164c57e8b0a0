#pragma once
// The shared form of the backpack import dialogs and the getters through which callers read the
// user's choices once the dialog was accepted.

#include "AmbrelCameras.h"
#include "AmbrelProject.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtWidgets/QDialog>

#include <memory>
#include <optional>

class QMenu;
namespace Ui {
class AmbrelImportDialog;
}
namespace zk {
class WorkspaceManager;
}

class AmbrelImportDialogBase : public QDialog
{
    Q_OBJECT

public:
    // commands: the survey command object (an IAmbrelCommands); neither pointer is owned.
    AmbrelImportDialogBase(QObject* commands, zk::WorkspaceManager* workspaceManager, QWidget* parent = nullptr);
    ~AmbrelImportDialogBase() override;

    // A PLY file path (string) or the id of a project cloud (unsigned int); invalid when none.
    virtual QVariant customCloud() const;
    virtual QStringList dataLayers() const;
    virtual QString trajectoryPath() const;
    virtual bool hasTrajectory() const;
    virtual Ambrel::CameraImportSettingsMap cameraSettings() const;
    virtual bool hasCamera() const;
    virtual QMap<int, Ambrel::TagListImportInfo> tagLists() const;
    virtual bool hasTags() const;
    virtual bool generateBlueprint() const;
    virtual Ambrel::camera_frame_filters cameraFrameFilters() const;
    // Metres; none when the clouds are not voxelised.
    virtual std::optional<float> voxelSize() const;
    virtual bool keepVoxelCountLayer() const;
    virtual QString controlPointsName() const;
    virtual bool denoise() const;
    virtual bool removeStatisticalOutliers() const;
    virtual bool removeOutliers() const;
    virtual bool hideBlackPoints() const;
    virtual bool enhanceNormals() const;
    virtual bool enhanceReflectance() const;
    virtual bool importMovingCloud() const;

protected Q_SLOTS:
    virtual void onAddCameraButtonClicked(Ambrel::camera_model model);
    virtual void onRemoveCameraButtonClicked();
    virtual void onCameraSettingsChanged();
    virtual void onAddTagsButtonClicked();
    virtual void onRemoveTagsButtonClicked();
    virtual void onCloudWidgetUpdated();

protected:
    // Asks for a tags file and the tags to take from it; true when a list was stored under number.
    bool loadTagList(int acquisition);
    // "Loaded %1 annotations and %2 targets." for a list.
    static QString tagsInfoText(const Ambrel::TagListImportInfo& tags);
    // The record the camera settings widget holds.
    Ambrel::CameraImportSettings cameraWidgetSettings() const;
    // The survey command object's remembered workspace folder; empty without one.
    QString lastWorkspaceFolder() const;

    std::unique_ptr<Ui::AmbrelImportDialog> ui;
    zk::WorkspaceManager* m_workspaceManager = nullptr;
    QObject* m_commands = nullptr;
    bool m_hasCamera = false;
    QMap<int, Ambrel::TagListImportInfo> m_tagLists;
    QMenu* m_cameraMenu = nullptr;

private:
    void updateVoxelWarning(bool groupOn, double value);
};
