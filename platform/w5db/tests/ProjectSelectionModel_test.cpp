/*
 * Checks that the selection of a project, an ordered list of tree items, agrees with the tree, the
 * items' own selected flags and the rows selected in Qt. It can be set through the tree model or
 * through the Qt selection model, and both ways end in the same list. The second test puts a view
 * on the same two models, follows expansion from item to view and back, then triggers actions that
 * work on the selected items.
 */
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/TreeItemView.h>

#include <QAction>
#include <QSignalSpy>

#include <gtest/gtest.h>

TEST(ProjectSelectionModel, KeepsSelectionOrderAndFollowsTheTree)
{
    TreeItemModel model;
    zk::ProjectSelectionModel selection(&model);
    GroupItem* a = model.addGroup(QStringLiteral("a"));
    GroupItem* b = model.addGroup(QStringLiteral("b"));
    GroupItem* c = model.addGroup(QStringLiteral("c"), b);
    GroupItem* hidden = model.addGroup(QStringLiteral("hidden"));
    hidden->setHiddenInTree(true);

    QSignalSpy changed(&selection, &zk::ProjectSelectionModel::selectedItemsChanged);
    // Takes effect before the call returns; repeated and foreign items are left out.
    TreeItemModel other;
    model.setItemSelection({ c, hidden, a, c, other.addGroup(QStringLiteral("foreign")) });
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { c, hidden, a }));
    EXPECT_TRUE(c->isSelected());
    EXPECT_FALSE(b->isSelected());
    // The Qt selection shows the rows there are.
    EXPECT_TRUE(selection.isSelected(model.indexOf(c)));
    EXPECT_TRUE(selection.isSelected(model.indexOf(a)));
    // hidden is selected but has no row, so three selected items give two rows.
    EXPECT_EQ(selection.selectedRows().size(), 2);

    // A user's click appends; deselecting removes.
    selection.select(model.indexOf(b), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The Qt selection cannot hold hidden, so a change made there must be merged into the list
    // rather than replace it.
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { c, hidden, a, b }));
    selection.select(model.indexOf(a), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { c, hidden, b }));
    EXPECT_FALSE(a->isSelected());

    // Moving keeps the selection; removing a subtree drops its items.
    model.setGroup(c, a);
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { c, hidden, b }));
    EXPECT_TRUE(selection.isSelected(model.indexOf(c)));
    // a is not selected itself, but c now lies below it, so removing a takes c out of the list.
    model.removeItem(a);
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { hidden, b }));
    // Deleted directly instead of through the model, so the item's own destruction has to take it
    // out of the selection and leave no dangling pointer.
    delete b;
    EXPECT_EQ(selection.selectedItems(), (QList<TreeItem*> { hidden }));
    model.setItemSelection(nullptr);
    EXPECT_TRUE(selection.selectedItems().isEmpty());
    EXPECT_FALSE(hidden->isSelected());
}

TEST(TreeItemView, ShowsStoredExpansionAndAsksBeforeDeleting)
{
    TreeItemModel model;
    zk::ProjectSelectionModel selection(&model);
    TreeItemView view(&model, &selection);
    // Expansion kept by the items (as read from a project file) is shown when they arrive.
    auto* open = new GroupItem(QStringLiteral("open"));
    open->setExpanded(true);
    new GroupItem(QStringLiteral("child"), open);
    model.addItem(open);
    GroupItem* locked = model.addGroup(QStringLiteral("locked"));
    locked->setLockState(true);
    GroupItem* free = model.addGroup(QStringLiteral("free"));
    model.addGroup(QStringLiteral("inner"), free);

    EXPECT_TRUE(view.isExpanded(model.indexOf(open)));
    EXPECT_FALSE(view.isExpanded(model.indexOf(free)));
    // The other direction: expanding a row in the view is written back to its item.
    view.expand(model.indexOf(free));
    EXPECT_TRUE(free->isExpanded());

    QSignalSpy deleteRequested(&view, &TreeItemView::deleteRequested);
    model.setItemSelection({ locked, free });
    view.deleteAction()->trigger();
    ASSERT_EQ(deleteRequested.size(), 1);
    // locked is selected too, but its lock keeps it out of the request.
    EXPECT_EQ(deleteRequested.first().at(0).value<QList<TreeItem*>>(), QList<TreeItem*> { free });
    // Deleting is the main window's decision: nothing was removed.
    EXPECT_EQ(model.root()->findChildren<TreeItem*>().size(), 6);

    model.setItemSelection(free);
    view.showHideAction()->trigger();
    EXPECT_EQ(free->checkState(), Qt::Unchecked);
}
