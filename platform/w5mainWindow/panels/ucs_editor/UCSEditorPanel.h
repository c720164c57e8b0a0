#pragma once

#include <W5MainWindow/Recipe.h>

#include <W5Db/Items/FrameItems.h>
#include <W5Db/TreeItemModel.h>

#include <Eigen/Geometry>

#include <QPointer>

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ucs_origin_field;

// The recipe panel of the current UCS: its name, its origin in global coordinates and its rotation
// about the global x, y and z axes (applied in that order). Apply writes them to the UCS and tells
// the project (TreeItemModel::ucs_changed); Cancel puts the fields back and closes the panel. The
// global frame cannot be edited: "New UCS" makes an editable copy of it, or of the current UCS.
class UCSEditorPanel : public IBaseRecipyWidget
{
    Q_OBJECT
public:
    explicit UCSEditorPanel(QWidget* parent = nullptr);
    ~UCSEditorPanel() override;

    // A UCS among the selected items becomes the current one.
    bool itemAccepted() override;
    void recipyWindowClosing() override;

    // The UCS shown; null for none.
    UCSItem* ucs() const { return m_ucs; }
    // False when there is nothing editable, or the name is empty.
    bool apply();
    void cancel();
    UCSItem* createUcs();
    // The pose the fields describe.
    Eigen::Affine3d enteredPose() const;
    void setEnteredPose(const Eigen::Affine3d& pose);
    QLineEdit* nameField() const { return m_name; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Rotations about x, y and z (radians) of R = Rz * Ry * Rx, and back.
    static Eigen::Vector3d anglesOf(const Eigen::Matrix3d& rotation);
    static Eigen::Matrix3d rotationOf(const Eigen::Vector3d& angles);

private:
    TreeItemModel* model() const;
    void showCurrent();
    void editPose();

    QPointer<UCSItem> m_ucs;
    QPointer<TreeItemModel> m_model;
    bool m_applying = false;
    QLabel* m_current;
    QLabel* m_note;
    QLineEdit* m_name;
    ucs_origin_field* m_origin;
    QDoubleSpinBox* m_angles[3];
    QPushButton* m_pose;
    QPushButton* m_new;
    QPushButton* m_apply;
    QPushButton* m_cancel;
};
