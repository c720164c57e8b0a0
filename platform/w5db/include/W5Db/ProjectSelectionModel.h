#pragma once

#include <W5Db/w5db_export.h>

#include <QItemSelectionModel>
#include <QList>
#include <QPointer>

#include <W5Db/TreeItemModel.h>

class TreeItem;
class TreeItemModel;

namespace zk {

// The project selection: the selected items in the order they were selected, hidden items included.
// Kept in step with the Qt selection of the views.
class W5DB_EXPORT ProjectSelectionModel : public QItemSelectionModel
{
    Q_OBJECT
public:
    explicit ProjectSelectionModel(TreeItemModel* model, QObject* parent = nullptr);
    ~ProjectSelectionModel() override;

    QList<TreeItem*> selectedItems() const;
    // Items not in the model and repeated items are left out; takes effect before return.
    void setSelectedItems(const QList<TreeItem*>& items);

    // Selects the rows of the selected items in the views, after changes of the rows.
    void syncQtSelection();

Q_SIGNALS:
    void selectedItemsChanged(const QList<TreeItem*>& items);

private:
    void onQtSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void onItemRemoving(TreeItem* item);
    void setItemsInternal(const QList<TreeItem*>& items);

    QPointer<TreeItemModel> m_tree;
    QList<QPointer<TreeItem>> m_items;
    bool m_syncing = false;
};

} // namespace zk
