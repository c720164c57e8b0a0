/*
 * Offers tree items in two list dialogs and makes the chosen ones the tree's selection. Rows are
 * filled from item pointers but store ids; on OK the ids are looked up again in the model, the
 * items found become the selection, and pending events run before the dialog accepts. When no
 * chosen item is left, OK rejects instead, so an accepted result means the selection was set.
 * setupUi() connects the on_..._clicked slots by their names, so a renamed slot or button loses
 * its click.
 */
#include "ProjectSelectionDialog.h"

#include "ui_ProjectSelectionDialog.h"
#include "ui_RecentlyUsedItemsDialog.h"

#include <W5Db/Command.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QCoreApplication>

namespace {

// Rows keep the item's id, not its address: the tree may change while the dialog is open.
void add_item_row(QListWidget* list, const TreeItem* item)
{
    auto* row = new QListWidgetItem(item->icon(), item->name(), list);
    row->setData(Qt::UserRole, item->getID());
}

// The selected rows whose items still exist, in selection order.
QList<TreeItem*> selected_live_items(const QListWidget* list, const TreeItemModel* model)
{
    QList<TreeItem*> items;
    if (!model) {
        return items;
    }
    const auto rows = list->selectedItems();
    for (const QListWidgetItem* row : rows) {
        // An id whose item was removed finds nothing and its row is dropped: of three chosen rows
        // with one item gone, two items come back.
        if (TreeItem* item = model->findItemByID(row->data(Qt::UserRole).toUInt())) {
            items.append(item);
        }
    }
    return items;
}

// Makes the chosen items the tree's selection and lets it propagate; false when none is left.
bool select_in_tree(const QListWidget* list, TreeItemModel* model)
{
    const QList<TreeItem*> items = selected_live_items(list, model);
    if (items.isEmpty()) {
        return false;
    }
    model->setItemSelection(items);
    // Handlers queued by the new selection run here, while the dialog is still open, so code after
    // exec() finds them done.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

} // namespace

ProjectSelectionDialog::ProjectSelectionDialog(TreeItemModel* model, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_ui(std::make_unique<Ui::ProjectSelectionDialog>())
    , m_model(model)
{
    m_ui->setupUi(this);
}

ProjectSelectionDialog::~ProjectSelectionDialog() = default;

void ProjectSelectionDialog::setProjectItems(QList<TreeItem*> items)
{
    for (const TreeItem* item : items) {
        if (item) {
            add_item_row(m_ui->listWidget, item);
        }
    }
}

void ProjectSelectionDialog::on_okButton_clicked()
{
    if (select_in_tree(m_ui->listWidget, m_model)) {
        accept();
    } else {
        reject();
    }
}

RecentlyUsedItemsDialog::RecentlyUsedItemsDialog(
    QWidget* parent, const zk::Command* command, QList<TreeItem*> items)
    : QDialog(parent)
    , HelpAvailable(this)
    , m_ui(std::make_unique<Ui::RecentlyUsedItemsDialog>())
    , m_command(command)
{
    m_ui->setupUi(this);
    // The command's workspace names the model; without one, the first listed item does. With
    // neither, the model stays null and OK can only reject.
    if (m_command && m_command->workspaceManager()) {
        m_model = m_command->workspaceManager()->projectHierarchy();
    }
    m_ui->notActiveMessageLabel->setText(m_command ? m_command->getActionNotActiveMessage() : QString());
    m_ui->recentItemsLabel->setText(tr("Here are the most recently used items useful for the command "
                                       "\"%1\". Shall I use a selection of these?")
                                        .arg(m_command ? m_command->text() : QString()));
    for (const TreeItem* item : items) {
        if (!item || item->isHiddenInTree()) {
            continue;
        }
        if (!m_model) {
            m_model = item->treeModel();
        }
        add_item_row(m_ui->listWidget, item);
    }
    const bool onlyOne = m_command && m_command->inherits(zk::Command_OnlyOne_t::staticMetaObject.className());
    if (onlyOne) {
        m_ui->listWidget->setSelectionMode(QAbstractItemView::SingleSelection);
        // A double click is a shortcut for OK with a single choice only; under MultiSelection a
        // click toggles its row, so a double click would disturb the choice.
        connect(m_ui->listWidget, &QListWidget::itemDoubleClicked, this, &RecentlyUsedItemsDialog::itemDoubleClicked);
    } else {
        m_ui->listWidget->setSelectionMode(QAbstractItemView::MultiSelection);
    }
    // Accepting with nothing chosen would run the command on the selection it refused.
    m_ui->okButton->setEnabled(false);
    connect(m_ui->listWidget, &QListWidget::itemSelectionChanged, this,
        [this] { m_ui->okButton->setEnabled(!m_ui->listWidget->selectedItems().isEmpty()); });
}

RecentlyUsedItemsDialog::~RecentlyUsedItemsDialog() = default;

QString RecentlyUsedItemsDialog::helpSection() const
{
    return QStringLiteral("Recentlyuseditemsdialog");
}

void RecentlyUsedItemsDialog::on_okButton_clicked()
{
    // With every chosen item removed meanwhile there is nothing to run on.
    if (select_in_tree(m_ui->listWidget, m_model)) {
        accept();
    } else {
        reject();
    }
}

void RecentlyUsedItemsDialog::on_cancelButton_clicked()
{
    reject();
}

void RecentlyUsedItemsDialog::itemDoubleClicked(QListWidgetItem* row)
{
    // OK reads the list's selection, so the clicked row has to be in it first.
    if (row) {
        row->setSelected(true);
    }
    on_okButton_clicked();
}
