#pragma once

#include <W5Db/w5db_export.h>

#include <QTreeView>

class TreeItem;
class TreeItemModel;
namespace zk {
class ProjectSelectionModel;
}

// The project tree view of the main window.
class W5DB_EXPORT TreeItemView : public QTreeView
{
    Q_OBJECT
public:
    TreeItemView(TreeItemModel* model, zk::ProjectSelectionModel* selection, QWidget* parent = nullptr);

    // Repaints and re-reads the visible rows.
    void forceRepaint();
    // The actions of the context menu, for the menu and for keyboard use.
    QAction* renameAction() const { return m_rename; }
    QAction* deleteAction() const { return m_delete; }
    QAction* showHideAction() const { return m_showHide; }
    QAction* expandAllAction() const { return m_expandAll; }

Q_SIGNALS:
    // The unlocked selected items the user asked to delete; the main window decides.
    void deleteRequested(const QList<TreeItem*>& items);
    void itemActivated(TreeItem* item);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QList<TreeItem*> selectedTreeItems() const;
    void renameCurrent();
    void requestDelete();
    void toggleShown();
    void restoreExpansion(const QModelIndex& parent);

    TreeItemModel* m_tree;
    zk::ProjectSelectionModel* m_selection;
    QAction* m_rename;
    QAction* m_delete;
    QAction* m_showHide;
    QAction* m_expandAll;
};
