#pragma once
// The dialog that brings the backpack's tracking-odometer changes map (a PLY file) into the project,
// optionally merged per voxel.

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QDialog>

#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zk {
class WorkspaceManager;
}

class import_track_odo_dialog : public QDialog
{
    Q_OBJECT

public:
    import_track_odo_dialog(zk::WorkspaceManager* manager, QWidget* parent = nullptr);
    ~import_track_odo_dialog() override;

    QString chosenPath() const { return m_path; }
    // The voxel size the import uses: the spin box's value while "Voxelize" is checked, else none.
    std::optional<float> voxelSize() const;

public Q_SLOTS:
    void browse_changes_map();
    void toggle_voxelization(bool checked);
    void import_changes_map();

private:
    void setupUi();

    QPointer<zk::WorkspaceManager> m_manager;
    QString m_path;

    QLabel* m_label = nullptr;
    QLineEdit* m_pathEdit = nullptr;
    QPushButton* m_browseButton = nullptr;
    QCheckBox* m_voxelCheck = nullptr;
    QLabel* m_voxelLabel = nullptr;
    QDoubleSpinBox* m_voxelSpin = nullptr;
    QPushButton* m_importButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
};
