#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPointer>

#include <memory>

class PointShapeItem;
class QTableWidget;
class QTableWidgetItem;

namespace zk {
class WorkspaceManager;
}

// Chooses one point shape of the project from a table of names and coordinates in the current UCS
// and units.
class ZK_WIDGETS_EXPORT PointShapeSelectorDialog : public QDialog
{
    Q_OBJECT

public:
    // group: list only the points inside the project's point-shapes group.
    PointShapeSelectorDialog(const QString& title, const QString& description, zk::WorkspaceManager* manager,
        QWidget* parent, bool group);
    ~PointShapeSelectorDialog() override;

    // Rebuilds the table; its number of rows. Selects the project's selected point when listed.
    int checkPointsinProjects();
    PointShapeItem* getPointShapeItemSelected() const { return m_selected; }

    struct Form;

private Q_SLOTS:
    void on_selectButton_clicked();
    void on_cancelButton_clicked();
    void point_itemSelectionChanged();
    void updateUMHeader();

private:
    int initTablePoints();
    QTableWidgetItem* findTableItemFromTreeItemProject() const;
    void setEnableSelectButton(bool enable);
    QStringList headerLabels() const;

    std::unique_ptr<Form> ui;
    zk::WorkspaceManager* m_workspaceManager = nullptr;
    QPointer<QTableWidget> m_table;
    PointShapeItem* m_selected = nullptr;
    QPointer<PointShapeItem> m_preselected;
    bool m_group = false;
};
