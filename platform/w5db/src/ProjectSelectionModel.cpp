/*
 * Keeps a list of selected tree items and mirrors it into Qt's index-based selection. Changes made
 * in code enter through setSelectedItems, which stores the items and then pushes them to Qt;
 * changes reported by Qt are merged back into the list. A flag set during the push stops it from
 * returning as a user change. Items leave the list when their removal is announced, and a model
 * reset rebuilds the Qt side from the list.
 */
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>

#include "GuiCall.h"

#include <algorithm>

namespace zk {

ProjectSelectionModel::ProjectSelectionModel(TreeItemModel* model, QObject* parent)
    : QItemSelectionModel(model, parent)
    , m_tree(model)
{
    qRegisterMetaType<QList<TreeItem*>>("QList<TreeItem*>");
    connect(this, &QItemSelectionModel::selectionChanged, this, &ProjectSelectionModel::onQtSelectionChanged);
    connect(model, &TreeItemModel::aboutToRemoveItem, this, &ProjectSelectionModel::onItemRemoving);
    connect(model, &QAbstractItemModel::modelReset, this, &ProjectSelectionModel::syncQtSelection);
    model->setSelectionModel(this);
}

ProjectSelectionModel::~ProjectSelectionModel()
{
    // Another selection model may have been installed since, and that one must stay registered.
    if (m_tree && m_tree->selectionModel() == this)
        m_tree->setSelectionModel(nullptr);
}

QList<TreeItem*> ProjectSelectionModel::selectedItems() const
{
    QList<TreeItem*> items;
    items.reserve(m_items.size());
    for (const QPointer<TreeItem>& item : m_items) {
        // Deleted or detached items are skipped, so the result can be shorter than m_items.
        if (item && m_tree && m_tree->contains(item))
            items.append(item);
    }
    return items;
}

void ProjectSelectionModel::setSelectedItems(const QList<TreeItem*>& items)
{
    // The lambda captures by reference, so it must finish before this method returns.
    zk::db::detail::callOnGui([&] {
        QList<TreeItem*> accepted;
        for (TreeItem* item : items) {
            if (item && m_tree && m_tree->contains(item) && !accepted.contains(item))
                accepted.append(item);
        }
        // Store first: syncQtSelection reads the stored list.
        setItemsInternal(accepted);
        syncQtSelection();
        Q_EMIT selectedItemsChanged(accepted);
    });
}

void ProjectSelectionModel::setItemsInternal(const QList<TreeItem*>& items)
{
    // Old flags are cleared before new ones are set, so an item in both lists ends up selected.
    // Entries in the new list must not be null.
    for (const QPointer<TreeItem>& item : m_items) {
        if (item)
            item->m_selected = false;
    }
    m_items.clear();
    for (TreeItem* item : items) {
        item->m_selected = true;
        m_items.append(item);
    }
}

void ProjectSelectionModel::syncQtSelection()
{
    if (!m_tree)
        return;
    // select() emits selectionChanged synchronously, and onQtSelectionChanged returns early while
    // this is set.
    m_syncing = true;
    QItemSelection selection;
    for (TreeItem* item : selectedItems()) {
        const QModelIndex index = m_tree->indexOf(item);
        if (index.isValid())
            selection.select(index, index);
    }
    select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves the current index onto a selected one without altering the selection.
    if (!selection.isEmpty() && !isSelected(currentIndex()))
        setCurrentIndex(selection.indexes().constFirst(), QItemSelectionModel::NoUpdate);
    m_syncing = false;
}

void ProjectSelectionModel::onQtSelectionChanged(
    const QItemSelection& selected, const QItemSelection& deselected)
{
    // Rows taken out by structure changes are not deselections by the user.
    if (m_syncing || !m_tree || m_tree->isStructureChanging())
        return;
    // Applies only the difference: with A and B stored, deselecting A and selecting C gives B, C.
    QList<TreeItem*> items = selectedItems();
    for (const QModelIndex& index : deselected.indexes())
        items.removeAll(m_tree->itemAt(index));
    for (const QModelIndex& index : selected.indexes()) {
        TreeItem* item = m_tree->itemAt(index);
        if (item && item != m_tree->root() && !items.contains(item))
            items.append(item);
    }
    setItemsInternal(items);
    Q_EMIT selectedItemsChanged(items);
}

void ProjectSelectionModel::onItemRemoving(TreeItem* removed)
{
    QList<TreeItem*> items = selectedItems();
    const qsizetype before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(),
                    [removed](const TreeItem* item) {
                        // Walking up the parents also drops descendants: if A holds B and B is
                        // selected, removing A drops B. The parent links must still be intact
                        // here.
                        for (const TreeItem* node = item; node; node = node->parentItem()) {
                            if (node == removed)
                                return true;
                        }
                        return false;
                    }),
        items.end());
    if (items.size() == before)
        return;
    setItemsInternal(items);
    Q_EMIT selectedItemsChanged(items);
}

} // namespace zk
