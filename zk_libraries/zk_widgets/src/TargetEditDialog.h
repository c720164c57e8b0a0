#pragma once

#include "HelpSystem.h"
#include "ModelViewer.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/Model.h>

#include <QDialog>

#include <map>
#include <memory>

class ModelItem;
class QShowEvent;

namespace zk {
class WorkspaceManager;
}

namespace Ui {
class TargetEditDialog;
}

// The targets editor of one scan or model: the model in a viewer beside the table of its targets,
// which are picked, removed, imported, exported, found as circular or spherical targets and fitted as
// a sphere at a picked point. The dialog edits the viewer's point list and stores it as the model's
// targets when it is destroyed; only circular detection stores targets at once.
class ZK_WIDGETS_EXPORT TargetEditDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    enum TargetType { ControlPoints = 0, SphericalTargets = 1, CircularTargets = 2, AllTargets = 3 };

    TargetEditDialog(ModelItem* item, zk::WorkspaceManager* manager, TargetType type, QWidget* parent = nullptr);
    ~TargetEditDialog() override;

    QString helpSection() const override;

protected:
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void on_buttonFindTargets_clicked();
    void on_findSphereTargetsButton_clicked();
    void on_buttonSelectAll_clicked();
    void on_buttonImportList_clicked();
    void on_buttonExportList_clicked();
    void on_buttonRemovePoint_clicked();
    void on_radioGlobalCoordinates_toggled(bool checked);
    void onModelPointAdded(const ModelViewer::ModelPoint& point);

private:
    void onFitSphereTargetToPoint(const ModelViewer::ModelPoint& point);
    void hideCircularTargetsDetection(bool hide);
    void hideSphericalTargetsDetection(bool hide);
    // The name, or the name followed by " (n)" with the smallest n from 1 up, that no stored target
    // of the model has.
    QString uniqueTargetName(const QString& name) const;
    // Shows a target the model stores, remembering which viewer point stands for it.
    void addStoredTarget(const std::shared_ptr<Model::TargetPoint>& target);
    void connectPointAdded(bool connected);
    void writeTargetsBack();

    std::unique_ptr<Ui::TargetEditDialog> m_ui;
    ModelViewer* m_modelViewer = nullptr;
    ModelItem* m_item = nullptr;
    QString m_helpSection;
    zk::WorkspaceManager* m_workspaceManager = nullptr;
    // Viewer point id -> the stored target it shows. Written back unchanged when the point is, so that
    // the fields the viewer does not carry survive and an untouched model is not rewritten.
    std::map<int, std::shared_ptr<Model::TargetPoint>> m_storedTargets;
};
