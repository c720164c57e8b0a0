/*
 * Checks two list dialogs that turn chosen rows into the selection of a project tree. OK selects
 * the chosen items in the tree and accepts, or rejects when no usable item is chosen. The second
 * dialog also takes a command, whose kind decides whether one row or several can be chosen and
 * whether a double-click accepts. Before each exec() a callback is armed that clicks in the open
 * dialog, and the tree is read afterwards.
 */
#include "ProjectSelectionDialog.h"

#include <W5Db/Command.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTranslator>

#include "dialog_driver.h"
#include "project_tree_fixture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Shared by both commands below. "Export survey" is the label that the dialog puts, translated,
// into its sentence.
const zk::ActionInfo export_action { "lum.test.export", "Export survey", "Exports a survey", "", "" };

class OnlyOneCloudCommand : public zk::Command_OnlyOne<UnstructuredPointCloudItem>
{
public:
    OnlyOneCloudCommand()
        : zk::Command_OnlyOne<UnstructuredPointCloudItem>(export_action)
    { }
};

// Uses the same action as the one-item command, so a difference in the dialog can come only from
// the base class.
class AnyCloudsCommand : public zk::Command_AtLeastOne<UnstructuredPointCloudItem>
{
public:
    AnyCloudsCommand()
        : zk::Command_AtLeastOne<UnstructuredPointCloudItem>(export_action)
    { }
};

// Italian labels for the command and the dialog's sentence.
class ItalianLabels : public QTranslator
{
public:
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        if (qstrcmp(context, "Action") == 0 && qstrcmp(source, "Export survey") == 0) {
            return QStringLiteral("Esporta rilievo");
        }
        // Only the start of the sentence is matched. The translation has to keep %1, where the
        // command's label goes.
        if (qstrcmp(context, "RecentlyUsedItemsDialog") == 0 && QByteArray(source).startsWith("Here are")) {
            return QStringLiteral("Elementi usati di recente per il comando \"%1\". Usarne alcuni?");
        }
        // A null string means that this translator has no entry, and the source text stays.
        return {};
    }
    // No translation file is loaded, so the base class would report this translator as empty.
    bool isEmpty() const override { return false; }
};

QList<TreeItem*> selected_in_tree(const zkw_test::project_tree& tree)
{
    // The result follows the order of the tree and not of the clicks, so expected lists are
    // written in tree order.
    QList<TreeItem*> out;
    for (TreeItem* item : tree.model->root()->findChildren<TreeItem*>()) {
        if (item->isSelected()) {
            out << item;
        }
    }
    return out;
}

QListWidget* list_of(QDialog* dialog)
{
    return dialog->findChild<QListWidget*>(QStringLiteral("listWidget"));
}

void click_rows(QListWidget* list, std::initializer_list<int> rows)
{
    for (int row : rows) {
        // With Toggle a row named twice ends up unselected: { 0, 2, 1, 1 } leaves rows 0 and 2. In
        // single selection each click clears the one before, so { 0, 1 } leaves row 1.
        QListWidgetItem* item = list->item(row);
        // A click as the list's selection mode handles it.
        list->setCurrentItem(item, list->selectionMode() == QAbstractItemView::SingleSelection
                ? QItemSelectionModel::ClearAndSelect
                : QItemSelectionModel::Toggle);
    }
}

void click_button(QDialog* dialog, const char* name)
{
    dialog->findChild<QPushButton*>(QString::fromLatin1(name))->click();
}

} // namespace

TEST(ProjectSelectionDialog, SelectsTheChosenItemsOrRejectsWithoutAChoice)
{
    zkw_test::project_tree tree;
    // Selected beforehand, so the test can see that a reject leaves the tree's selection alone and
    // an accept replaces it.
    tree.model->setItemSelection(tree.other);
    ProjectSelectionDialog dialog(tree.model);
    dialog.setProjectItems({ tree.loadedChecked, tree.hidden, tree.grid });
    EXPECT_EQ(list_of(&dialog)->count(), 3) << "hidden items are listed too";

    zkw_test::when_modal_shows<ProjectSelectionDialog>([](ProjectSelectionDialog* shown) { click_button(shown, "okButton"); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(selected_in_tree(tree), QList<TreeItem*> { tree.other });

    zkw_test::when_modal_shows<ProjectSelectionDialog>([](ProjectSelectionDialog* shown) {
        click_rows(list_of(shown), { 0, 2, 1, 1 });
        click_button(shown, "okButton");
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(selected_in_tree(tree), (QList<TreeItem*> { tree.loadedChecked, tree.grid }));

    // A row whose item was removed meanwhile is skipped, not dereferenced.
    tree.model->removeItem(tree.loadedChecked);
    zkw_test::when_modal_shows<ProjectSelectionDialog>([](ProjectSelectionDialog* shown) {
        // The rows chosen in the last round are still selected. Row 0 is also still listed,
        // although its item has left the tree.
        list_of(shown)->clearSelection();
        click_rows(list_of(shown), { 0 });
        click_button(shown, "okButton");
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);

    dialog.setProjectItems({ tree.grid });
    // Three rows from the first call, the removed item's among them, plus one new row.
    EXPECT_EQ(list_of(&dialog)->count(), 4) << "a second call adds rows again";
}

TEST(RecentlyUsedItemsDialog, OneItemCommandsTakeASingleRowAndDoubleClickRuns)
{
    zkw_test::project_tree tree;
    auto* command = new OnlyOneCloudCommand();
    tree.workspace.registerCommand(command);
    ItalianLabels italian;
    // Needed only while the constructor builds its sentence, so it is taken out again right after.
    QCoreApplication::installTranslator(&italian);
    RecentlyUsedItemsDialog dialog(nullptr, command, { tree.loadedChecked, tree.hidden, tree.storedChecked });
    QCoreApplication::removeTranslator(&italian);

    EXPECT_EQ(dialog.helpSection(), QStringLiteral("Recentlyuseditemsdialog"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("notActiveMessageLabel"))->text(),
        command->getActionNotActiveMessage());
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("recentItemsLabel"))->text(),
        QStringLiteral("Elementi usati di recente per il comando \"Esporta rilievo\". Usarne alcuni?"));
    QListWidget* list = list_of(&dialog);
    ASSERT_EQ(list->count(), 2) << "hidden items are left out";
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);

    click_rows(list, { 0, 1 });
    EXPECT_EQ(list->selectedItems().size(), 1);
    zkw_test::when_modal_shows<RecentlyUsedItemsDialog>([list](RecentlyUsedItemsDialog* shown) {
        // The double-clicked row counts, not the selected one: the clicks above left row 1
        // selected, yet the item of row 0 is the one selected in the tree.
        Q_EMIT list->itemDoubleClicked(list->item(0));
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(selected_in_tree(tree), QList<TreeItem*> { tree.loadedChecked });
}

TEST(RecentlyUsedItemsDialog, OtherCommandsTakeSeveralRowsAndOkNeedsOne)
{
    zkw_test::project_tree tree;
    auto* command = new AnyCloudsCommand();
    tree.workspace.registerCommand(command);
    tree.model->setItemSelection(tree.other);
    RecentlyUsedItemsDialog dialog(nullptr, command, { tree.loadedChecked, tree.storedChecked, tree.grid });
    EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("recentItemsLabel"))->text().contains(
        QStringLiteral("\"Export survey\"")));
    QListWidget* list = list_of(&dialog);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::MultiSelection);
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("okButton"));
    EXPECT_FALSE(ok->isEnabled()) << "OK would run the command on the selection it refused";

    // The dialog is not running at this point, so a double-click wrongly taken as OK would show as
    // a changed tree selection.
    Q_EMIT list->itemDoubleClicked(list->item(0));
    EXPECT_EQ(selected_in_tree(tree), QList<TreeItem*> { tree.other }) << "double-click is no OK here";

    list->clearSelection();
    click_rows(list, { 2, 0 });
    EXPECT_TRUE(ok->isEnabled());
    zkw_test::when_modal_shows<RecentlyUsedItemsDialog>([](RecentlyUsedItemsDialog* shown) { click_button(shown, "okButton"); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(selected_in_tree(tree), (QList<TreeItem*> { tree.loadedChecked, tree.grid }));

    // All chosen items removed meanwhile: nothing to run on.
    tree.model->removeItem(tree.grid);
    tree.model->removeItem(tree.loadedChecked);
    // Rows 2 and 0 are still selected, so OK is enabled and the click gets through; the dialog
    // then finds both items gone.
    zkw_test::when_modal_shows<RecentlyUsedItemsDialog>([](RecentlyUsedItemsDialog* shown) { click_button(shown, "okButton"); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);

    zkw_test::when_modal_shows<RecentlyUsedItemsDialog>([](RecentlyUsedItemsDialog* shown) { click_button(shown, "cancelButton"); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}
