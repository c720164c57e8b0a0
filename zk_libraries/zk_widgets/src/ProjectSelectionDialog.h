#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QList>

#include <memory>

namespace Ui {
class ProjectSelectionDialog;
class RecentlyUsedItemsDialog;
}
class QListWidget;
class QListWidgetItem;
class TreeItem;
class TreeItemModel;
namespace zk {
class Command;
}

// Asks which project entities a transform is applied to and makes them the tree's selection.
class ZK_WIDGETS_EXPORT ProjectSelectionDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProjectSelectionDialog(
        TreeItemModel* model, QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~ProjectSelectionDialog() override;

    // Adds one row per item, hidden or not; a second call adds rows again.
    void setProjectItems(QList<TreeItem*> items);

private Q_SLOTS:
    void on_okButton_clicked();

private:
    std::unique_ptr<Ui::ProjectSelectionDialog> m_ui;
    TreeItemModel* m_model = nullptr;
};

// Shown when a command cannot run on the current selection: tells why and offers the items recently
// used with it. An accepted dialog has made the chosen items the tree's selection.
class ZK_WIDGETS_EXPORT RecentlyUsedItemsDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    RecentlyUsedItemsDialog(QWidget* parent, const zk::Command* command, QList<TreeItem*> items);
    ~RecentlyUsedItemsDialog() override;

    QString helpSection() const override;

private Q_SLOTS:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void itemDoubleClicked(QListWidgetItem* row);

private:
    std::unique_ptr<Ui::RecentlyUsedItemsDialog> m_ui;
    const zk::Command* m_command = nullptr;
    TreeItemModel* m_model = nullptr;
};
