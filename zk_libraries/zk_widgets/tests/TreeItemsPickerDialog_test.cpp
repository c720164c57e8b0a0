/*
 * Builds item pickers over a small project tree and checks which rows they list and which item
 * they hand back. The constructor selects items by class name, root, exclusion and hidden state
 * and lists them by ascending id; exec() then leads to pickedItem() and, for a successful pick, an
 * itemSelected signal. The rows are not rebuilt when the model changes, so a row can outlast its
 * item.
 */
#include "TreeItemsPickerDialog.h"

#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_driver.h"
#include "project_tree_fixture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

QStringList listed(TreeItemsPickerDialog& dialog)
{
    QStringList out;
    const auto* list = dialog.findChild<QListWidget*>(QStringLiteral("listWidget"));
    for (int i = 0; i < list->count(); ++i) {
        out << list->item(i)->text();
    }
    return out;
}

// Taken from the meta-object, so it follows a renaming of the class; the other class names in
// these tests are plain literals.
const QString cloud_class = QString::fromLatin1(UnstructuredPointCloudItem::staticMetaObject.className());

} // namespace

TEST(TreeItemsPickerDialog, ListsTheNamedClassesUnderTheRoots)
{
    zkw_test::project_tree tree;
    struct Case
    {
        const char* what;
        QStringList classes;
        bool baseClasses;
        // An empty list of roots stands for the whole tree. Given roots are searched below
        // themselves and are not candidates.
        QList<TreeItem*> roots;
        QList<TreeItem*> excluded;
        bool hidden;
        QStringList expected;
    };
    // The grid is a subclass of the cloud class, so it joins the list when base classes count and
    // is left out when the class has to match exactly.
    const Case cases[] = {
        { "exact class, any case", { cloud_class.toLower() }, false, {}, {}, false,
            { "loaded checked", "stored checked", "loaded unchecked" } },
        { "base class matches subclasses", { cloud_class.toUpper() }, true, {}, {}, false,
            { "loaded checked", "stored checked", "loaded unchecked", "grid" } },
        { "hidden items on request", { cloud_class }, false, {}, {}, true,
            { "loaded checked", "stored checked", "loaded unchecked", "hidden" } },
        { "an excluded sub-tree (the global frame is an item too)", { "TreeItem" }, true, {}, { tree.scans },
            false, { "Global coordinate system", "survey", "loaded checked", "stored checked", "loaded unchecked", "other" } },
        { "an excluded root", { "TreeItem" }, true, { tree.scans }, { tree.scans }, false, {} },
        { "the root itself is no candidate", { "GroupItem" }, false, { tree.survey }, {}, false, { "scans" } },
        { "one item reached from two roots", { "GridPointCloudItem" }, false, { tree.survey, tree.scans }, {},
            false, { "grid" } },
        { "several names", { "GroupItem", "GridPointCloudItem" }, false, {}, {}, false,
            { "survey", "scans", "grid", "other" } },
    };
    // The grid lies in "scans", itself inside "survey", so two roots lead to it, yet it gets one
    // row. With several names the rows stay in id order and are not grouped by name: "grid" stands
    // between "scans" and "other".
    for (const Case& c : cases) {
        TreeItemsPickerDialog dialog(tree.model, c.classes, c.baseClasses, c.roots, c.excluded, c.hidden);
        EXPECT_EQ(listed(dialog), c.expected) << c.what;
    }
    // This constructor takes a single class name and matches it exactly: four rows are the three
    // visible clouds and the hidden one, without the grid.
    TreeItemsPickerDialog shorter(tree.model, cloud_class, {}, {}, true);
    EXPECT_EQ(listed(shorter).size(), 4);
}

TEST(TreeItemsPickerDialog, RowsFollowAscendingIds)
{
    zkw_test::project_tree tree;
    // Moved to the front of the tree, yet listed by id.
    ASSERT_TRUE(tree.model->setGroup(tree.loadedChecked, tree.other));
    TreeItemsPickerDialog dialog(tree.model, cloud_class, {}, {});
    EXPECT_EQ(listed(dialog), (QStringList { "loaded checked", "stored checked", "loaded unchecked" }));
}

TEST(TreeItemsPickerDialog, PicksWithOkOrDoubleClickOnlyLiveItems)
{
    zkw_test::project_tree tree;
    TreeItemsPickerDialog dialog(tree.model, cloud_class, {}, {});
    QSignalSpy picked(&dialog, &TreeItemsPickerDialog::itemSelected);
    auto* list = dialog.findChild<QListWidget*>(QStringLiteral("listWidget"));

    // OK without a selection keeps the dialog open; then a row is chosen.
    zkw_test::when_modal_shows<TreeItemsPickerDialog>([list](TreeItemsPickerDialog* shown) {
        auto* ok = shown->findChild<QPushButton*>(QStringLiteral("okButton"));
        // Accepting would hide the dialog at once, so isVisible() right after the click shows
        // whether it stayed open.
        ok->click();
        EXPECT_TRUE(shown->isVisible());
        list->setCurrentRow(1);
        ok->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.pickedItem(), tree.storedChecked);
    ASSERT_EQ(picked.count(), 1);
    EXPECT_EQ(picked.at(0).at(0).value<TreeItem*>(), tree.storedChecked);

    // A removed item's row does nothing; a live one picks and closes.
    tree.model->removeItem(tree.loadedChecked);
    zkw_test::when_modal_shows<TreeItemsPickerDialog>([list](TreeItemsPickerDialog* shown) {
        // Emitting the list's signal directly stands in for a real double click and needs no row
        // positions on screen.
        Q_EMIT list->itemDoubleClicked(list->item(0));
        EXPECT_TRUE(shown->isVisible());
        // The removed item's row is still in the list, so "loaded unchecked" remains at row 2.
        Q_EMIT list->itemDoubleClicked(list->item(2));
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.pickedItem(), tree.loadedUnchecked);
    // One signal per accepted run; the row of the removed item sent none.
    EXPECT_EQ(picked.count(), 2);

    zkw_test::when_modal_shows<TreeItemsPickerDialog>([](TreeItemsPickerDialog* shown) {
        shown->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(dialog.pickedItem(), nullptr) << "each run starts with no pick";
}
