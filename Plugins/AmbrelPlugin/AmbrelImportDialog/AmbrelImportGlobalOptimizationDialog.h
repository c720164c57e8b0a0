#pragma once
// The "Import Ambrel Data" dialog of a desktop workspace: one export chosen and shown as a tree of
// acquisitions, clouds, trajectories, cameras and tag lists, with the import options.

#include "AmbrelImportDialogBase.h"

#include <QtCore/QPointer>

#include <vector>

class AmbrelProject;
class QTreeWidget;
class QTreeWidgetItem;
class UnstructuredPointCloudItem;

class AmbrelImportGlobalOptimizationDialog : public AmbrelImportDialogBase
{
    Q_OBJECT

public:
    // Kinds of the tree's items (Qt::UserRole); the number is under Qt::UserRole + 1, a camera's model
    // under Qt::UserRole + 2.
    enum ItemKind : int {
        ExportItem = 0,
        StaticCloudItem = 1,
        CloudItem = 2,
        TrajectoryItem = 3,
        AcquisitionItem = 4,
        CameraItem = 5,
        TagListItem = 6,
    };
    static constexpr int KindRole = Qt::UserRole;
    static constexpr int NumberRole = Qt::UserRole + 1;
    static constexpr int ModelRole = Qt::UserRole + 2;

    // The workspace must be set and of desktop version 2.3.0.0 or later.
    AmbrelImportGlobalOptimizationDialog(QObject* commands, zk::WorkspaceManager* workspaceManager,
        AmbrelProject* project, QWidget* parent = nullptr);
    ~AmbrelImportGlobalOptimizationDialog() override;

    QString exportName() const { return m_exportName; }

    QStringList dataLayers() const override;
    bool hasTrajectory() const override;
    Ambrel::CameraImportSettingsMap cameraSettings() const override;
    bool hasCamera() const override;
    bool generateBlueprint() const override;
    std::optional<float> voxelSize() const override;
    bool keepVoxelCountLayer() const override;
    QString controlPointsName() const override;
    bool denoise() const override;
    bool removeStatisticalOutliers() const override;
    bool removeOutliers() const override;
    bool hideBlackPoints() const override;
    bool enhanceNormals() const override;
    bool enhanceReflectance() const override;
    bool importMovingCloud() const override;

public Q_SLOTS:
    // Import: the reused clouds are duplicated or moved now, so that Cancel leaves the project as it was.
    void accept() override;

protected Q_SLOTS:
    void onButtonImportProjectClicked();
    void checkBoxMovingToggled();
    void onSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void onConfigureTagsButtonClicked();
    void onAddCameraButtonClicked(Ambrel::camera_model model) override;
    void onRemoveCameraButtonClicked() override;
    void onCameraSettingsChanged() override;
    void onAddTagsButtonClicked() override;
    void onRemoveTagsButtonClicked() override;
    void onCloudWidgetUpdated() override;

private:
    // What the user chose for a reused cloud that lies in another survey; carried out on Import.
    enum class reuse_action { duplicate, move };
    struct reused_cloud
    {
        QPointer<UnstructuredPointCloudItem> item;
        reuse_action action;
    };

    // The export item when there is one.
    QTreeWidgetItem* exportItem() const;
    // The tree's items of that kind, in tree order.
    QList<QTreeWidgetItem*> itemsOfKind(int kind) const;
    // The acquisition item of that number, or null.
    QTreeWidgetItem* acquisitionItem(int number) const;
    QTreeWidgetItem* addItem(
        QTreeWidgetItem* parent, int kind, int number, const QString& text, const QIcon& icon);
    // The record of that acquisition and model, or end().
    Ambrel::CameraImportSettingsMap::iterator findCameraRecord(int acquisition, int model);
    void selectItem(QTreeWidgetItem* item, QTreeWidgetItem* previous);
    // The number of the acquisition or tag-list item that is current when its acquisition holds a tag
    // list; -1 otherwise.
    int currentTagListNumber() const;
    // Loads the chosen export; false when it stopped before replacing the content.
    bool loadExport();
    void addStaticClouds(const ambrel_export_info& info);
    // A copy of the cloud next to it, added to the project outside every survey; null on failure.
    UnstructuredPointCloudItem* duplicateCloud(UnstructuredPointCloudItem* source);
    void moveCloud(UnstructuredPointCloudItem* cloud);
    void message(int icon, const QString& text);

    AmbrelProject* m_project = nullptr;
    QString m_exportName;
    QTreeWidget* m_tree = nullptr;
    Ambrel::CameraImportSettingsMap m_cameraRecords;
    std::vector<reused_cloud> m_reusedClouds;
    // The folder of each acquisition of the export that has one, by acquisition number.
    QMap<int, QString> m_acquisitionFolders;
};
