/*
 * Shows a project tree and turns clicks, shortcuts and the context menu into signals that carry
 * TreeItem pointers. Deleting, loading, unloading, going to an item and looking through a camera
 * are only requested by signal, while toggling visibility and recording expansion change the items
 * directly. The handlers read the shared selection when they run, so they act on what is selected
 * at that moment. Expansion runs both ways: the view writes it to the items as branches open and
 * close, and puts it back after a reset or an insertion.
 */
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/TreeItemView.h>

#include <W5Core/Camera.h>
#include <W5Core/Model.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

TreeItemView::TreeItemView(TreeItemModel* model, zk::ProjectSelectionModel* selection, QWidget* parent)
    : QTreeView(parent)
    , m_tree(model)
    , m_selection(selection)
{
    setModel(model);
    // setModel() installs a new selection model of its own, so the shared one has to be set after
    // it or it would be replaced.
    if (selection)
        setSelectionModel(selection);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);

    m_rename = new QAction(tr("Rename"), this);
    m_rename->setShortcut(QKeySequence(Qt::Key_F2));
    m_delete = new QAction(tr("Delete"), this);
    m_delete->setShortcut(QKeySequence::Delete);
    m_showHide = new QAction(tr("Show/Hide"), this);
    m_expandAll = new QAction(tr("Expand all"), this);
    m_goTo = new QAction(tr("Go to"), this);
    m_load = new QAction(tr("Load"), this);
    m_unload = new QAction(tr("Unload"), this);
    m_viewThrough = new QAction(tr("View through this camera"), this);
    // A shortcut needs its action added to a widget, and WidgetShortcut limits it to the time this
    // tree has the focus, so Delete pressed in another widget does not reach the project items.
    for (QAction* action : { m_rename, m_delete, m_showHide, m_expandAll }) {
        action->setShortcutContext(Qt::WidgetShortcut);
        addAction(action);
    }
    connect(m_rename, &QAction::triggered, this, &TreeItemView::renameCurrent);
    connect(m_delete, &QAction::triggered, this, &TreeItemView::requestDelete);
    connect(m_showHide, &QAction::triggered, this, &TreeItemView::toggleShown);
    connect(m_expandAll, &QAction::triggered, this, &QTreeView::expandAll);
    connect(m_goTo, &QAction::triggered, this, [this] {
        const QList<TreeItem*> items = selectedTreeItems();
        if (!items.isEmpty())
            Q_EMIT goToRequested(items.front());
    });
    connect(m_load, &QAction::triggered, this, [this] {
        const QList<TreeItem*> models = selectedModels(false);
        if (!models.isEmpty())
            Q_EMIT loadRequested(models);
    });
    connect(m_unload, &QAction::triggered, this, [this] {
        const QList<TreeItem*> models = selectedModels(true);
        if (!models.isEmpty())
            Q_EMIT unloadRequested(models);
    });
    connect(m_viewThrough, &QAction::triggered, this, [this] {
        const QList<TreeItem*> items = selectedTreeItems();
        if (!items.isEmpty() && looksThrough(items.front()))
            Q_EMIT viewThroughRequested(items.front());
    });

    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (TreeItem* item = m_tree->itemAt(index); index.isValid() && item)
            Q_EMIT itemActivated(item);
    });
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (index.isValid())
            m_tree->itemAt(index)->setExpanded(true);
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (index.isValid())
            m_tree->itemAt(index)->setExpanded(false);
    });
    // The view follows the expanded state the items keep (read from the project file).
    connect(model, &QAbstractItemModel::modelReset, this, [this] { restoreExpansion({}); });
    // Connected after setModel(), so the view's own handler has already taken in the new rows when
    // they are expanded here. The range is inclusive: first 2 and last 4 mean three rows.
    connect(model, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex& parent, int first, int last) {
            for (int row = first; row <= last; ++row) {
                const QModelIndex index = m_tree->index(row, 0, parent);
                if (m_tree->itemAt(index)->isExpanded())
                    setExpanded(index, true);
                // An inserted row can arrive with children already below it, so their stored state
                // is restored too.
                restoreExpansion(index);
            }
        });
}

// Walks the whole subtree below parent, where an invalid index stands for the top level. It only
// opens branches and never closes one. It also descends into collapsed items, so a nested branch
// is already open when its parent is expanded later.
void TreeItemView::restoreExpansion(const QModelIndex& parent)
{
    const int rows = m_tree->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = m_tree->index(row, 0, parent);
        if (m_tree->itemAt(index)->isExpanded())
            setExpanded(index, true);
        restoreExpansion(index);
    }
}

void TreeItemView::forceRepaint()
{
    // Both calls only queue work: the layout and the painting happen once control is back in the
    // event loop.
    scheduleDelayedItemsLayout();
    viewport()->update();
}

QList<TreeItem*> TreeItemView::selectedTreeItems() const
{
    // Without a selection model the list is empty, which turns the handlers built on it into
    // no-ops.
    return m_selection ? m_selection->selectedItems() : QList<TreeItem*> {};
}

// Works on the current index, not on the selection, because only one row can be edited at a time.
// A locked item is left alone.
void TreeItemView::renameCurrent()
{
    const QModelIndex index = currentIndex();
    if (index.isValid() && !m_tree->itemAt(index)->isLocked())
        edit(index);
}

// Locked items are dropped from the request: with three items selected and one locked, the signal
// carries two. If nothing is left, no signal is sent, so receivers do not get an empty list.
void TreeItemView::requestDelete()
{
    QList<TreeItem*> items;
    for (TreeItem* item : selectedTreeItems()) {
        if (!item->isLocked())
            items.append(item);
    }
    if (!items.isEmpty())
        Q_EMIT deleteRequested(items);
}

void TreeItemView::toggleShown()
{
    for (TreeItem* item : selectedTreeItems()) {
        // Each item flips on its own, so a mixed selection swaps its states instead of becoming
        // uniform. A partially checked item becomes checked.
        if (!item->isLocked())
            item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

// Any status other than Loaded counts as not loaded, and items without a model are in neither
// list. With one loaded and one unloaded model selected, Load and Unload are both enabled and each
// request carries just its own model.
QList<TreeItem*> TreeItemView::selectedModels(bool loaded) const
{
    QList<TreeItem*> models;
    for (TreeItem* item : selectedTreeItems()) {
        const auto* modelItem = qobject_cast<ModelItem*>(item);
        const Model* model = modelItem ? modelItem->getModel() : nullptr;
        if (model && (model->getStatus() == Model::Loaded) == loaded)
            models.append(item);
    }
    return models;
}

// The item class alone is not enough: the object behind the item must be a Camera as well, so an
// item with some other object is refused.
bool TreeItemView::looksThrough(const TreeItem* item)
{
    return (qobject_cast<const CameraItem*>(item) || qobject_cast<const OrthophotoItem*>(item))
        && qobject_cast<const Camera*>(item->getObject());
}

void TreeItemView::updateActions()
{
    const QList<TreeItem*> selected = selectedTreeItems();
    const bool any = !selected.isEmpty();
    m_rename->setEnabled(currentIndex().isValid());
    m_delete->setEnabled(any);
    m_showHide->setEnabled(any);
    // Go to and View through look at the first selected item only, as their handlers do.
    const auto* entity = any ? qobject_cast<const EntityItem*>(selected.front()) : nullptr;
    m_goTo->setEnabled(entity && entity->getEntity());
    m_load->setEnabled(!selectedModels(false).isEmpty());
    m_unload->setEnabled(!selectedModels(true).isEmpty());
    m_viewThrough->setEnabled(any && looksThrough(selected.front()));
}

void TreeItemView::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu lives on the stack for the duration of exec(), while the actions belong to the view
    // and outlive it. The enabled states must be refreshed before the menu opens.
    QMenu menu(this);
    updateActions();
    menu.addAction(m_goTo);
    menu.addAction(m_viewThrough);
    menu.addSeparator();
    menu.addAction(m_load);
    menu.addAction(m_unload);
    menu.addSeparator();
    menu.addAction(m_rename);
    menu.addAction(m_delete);
    menu.addAction(m_showHide);
    menu.addSeparator();
    menu.addAction(m_expandAll);
    menu.exec(event->globalPos());
}
