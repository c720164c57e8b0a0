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
    QAction* goToAction() const { return m_goTo; }
    QAction* loadAction() const { return m_load; }
    QAction* unloadAction() const { return m_unload; }
    QAction* viewThroughAction() const { return m_viewThrough; }
    // Enables each action for the current selection, as the context menu shows them.
    void updateActions();

Q_SIGNALS:
    // The unlocked selected items the user asked to delete; the main window decides.
    void deleteRequested(const QList<TreeItem*>& items);
    void itemActivated(TreeItem* item);
    // Asked from the context menu: frame the item, read or drop the data of models, look through a
    // camera or orthophoto.
    void goToRequested(TreeItem* item);
    void loadRequested(const QList<TreeItem*>& items);
    void unloadRequested(const QList<TreeItem*>& items);
    void viewThroughRequested(TreeItem* item);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QList<TreeItem*> selectedTreeItems() const;
    // The selected model items whose data is loaded (or not).
    QList<TreeItem*> selectedModels(bool loaded) const;
    // A camera or orthophoto item: the view can look through it.
    static bool looksThrough(const TreeItem* item);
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
    QAction* m_goTo;
    QAction* m_load;
    QAction* m_unload;
    QAction* m_viewThrough;
};
