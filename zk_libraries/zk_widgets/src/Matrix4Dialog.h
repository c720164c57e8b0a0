#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/Pose.h>

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QString>

#include <memory>

class QTableWidgetItem;

// One named pose offered in the pose editor's list.
struct ZK_WIDGETS_EXPORT PoseItem
{
    QIcon icon;
    QString name;
    zk::Pose pose;
};

// The 4 × 4 pose editor: the local matrix as a table, the global offset below it, and identity,
// invert, transpose, multiplication, clipboard and Euler or axis-angle forms. "Commit" is the only
// way to accept; it is offered only while every cell holds a number.
class ZK_WIDGETS_EXPORT Matrix4Dialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    explicit Matrix4Dialog(QWidget* parent = nullptr);
    ~Matrix4Dialog() override;

    void setPose(zk::Pose pose);
    zk::Pose getPose() const;
    void setPoseList(const QList<PoseItem>& poses, int index);
    void showPoseList(bool show);
    void showGlobalPos(bool show);
    void setReadOnlyMode();

    void setPoseUI(zk::Pose pose);
    zk::Pose getPoseFromUI() const;

    struct Form;

protected:
    QString helpSection() const override;

private Q_SLOTS:
    void on_comboPosename_activated(int index);
    void on_axisAngleButton_clicked();
    void on_eulerButton_clicked();
    void on_postMultButton_clicked();
    void on_preMultButton_clicked();
    void on_pasteButton_clicked();
    void on_copyButton_clicked();
    void on_copyTranslationButton_clicked();
    void on_pasteTranslationButton_clicked();
    void on_transposeButton_clicked();
    void on_invertButton_clicked();
    void on_identityButton_clicked();
    void on_revertButton_clicked();
    void on_commitButton_clicked();
    void on_zeroButton_clicked();

private:
    void cellChanged(QTableWidgetItem* item);
    void updateCommit();
    void multiply(bool post);
    void setLocalMatrix(const Eigen::Matrix4d& m);
    Eigen::Matrix4d localMatrix() const;

    std::unique_ptr<Form> ui;
    zk::Pose m_pose;
    QList<PoseItem> m_poseList;
    bool m_readOnly = false;
};
