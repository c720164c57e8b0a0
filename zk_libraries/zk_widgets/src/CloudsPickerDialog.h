#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QList>

#include <functional>
#include <memory>

namespace Ui {
class CloudsPickerDialog;
}
class TreeItemModel;
class UnstructuredPointCloudItem;

// Chooses the point clouds of the project an operation works on: follow the backpack survey (an
// empty choice), all clouds, the checked ones, the loaded and checked ones, or a free choice. Rows
// keep item ids, so clouds deleted while the dialog is open drop out of the result.
class ZK_WIDGETS_EXPORT CloudsPickerDialog : public QDialog
{
    Q_OBJECT

public:
    CloudsPickerDialog(
        TreeItemModel* model, bool includeHidden, bool followSurvey, QWidget* parent = nullptr);
    ~CloudsPickerDialog() override;

    int exec() override;
    void accept() override;
    void reject() override;

    // Valid after the dialog was accepted; empty otherwise.
    QList<UnstructuredPointCloudItem*> selected_clouds() const;

private:
    UnstructuredPointCloudItem* resolveRow(int row) const;
    void select_only(const std::function<bool(UnstructuredPointCloudItem*)>& predicate);
    void select_all();
    void select_checked();
    void select_loadedchecked();
    void unselect_all();

    std::unique_ptr<Ui::CloudsPickerDialog> m_ui;
    TreeItemModel* m_model = nullptr;
    QList<UnstructuredPointCloudItem*> m_selected;
};
