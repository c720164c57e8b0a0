/*
 * Lists the tree items that pass the hidden, excluded and class filters and lets the user pick
 * one. init fills the list once, during construction, and each row carries only the item's ID.
 * Both OK and a double click go through pickItem, which looks the ID up in the model again, stores
 * the item and emits itemSelected; the dialog is accepted only if that succeeds.
 */
#include "TreeItemsPickerDialog.h"

#include "ui_TreeItemsPickerDialog.h"

#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>

#include <map>

namespace {

// Compares class names without regard to case. The item's own class is tested first; its base
// classes follow, up to and including QObject, only when matchBaseClasses is set.
bool matches_class(const QObject* item, const QStringList& classNames, bool matchBaseClasses)
{
    for (const QString& wanted : classNames) {
        for (const QMetaObject* meta = item->metaObject(); meta; meta = meta->superClass()) {
            if (wanted.compare(QLatin1String(meta->className()), Qt::CaseInsensitive) == 0) {
                return true;
            }
            if (!matchBaseClasses || meta == &QObject::staticMetaObject) {
                break;
            }
        }
    }
    return false;
}

// Climbs from the candidate through its parents, so an excluded item rules out itself and
// everything below it. Items are compared by ID, and the climb ends at the first parent that is
// not a TreeItem.
bool inside_excluded(const TreeItem* candidate, const QList<TreeItem*>& excluded)
{
    for (const QObject* at = candidate; const auto* item = qobject_cast<const TreeItem*>(at);
         at = at->parent()) {
        for (const TreeItem* ex : excluded) {
            if (ex && ex->getID() == item->getID()) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The short forms accept one class by its exact type, without base classes; this one also leaves
// hidden items out.
TreeItemsPickerDialog::TreeItemsPickerDialog(TreeItemModel* model, const QString& className,
    const QList<TreeItem*>& roots, const QList<TreeItem*>& excluded, QWidget* parent)
    : TreeItemsPickerDialog(model, QStringList { className }, false, roots, excluded, false, parent)
{ }

TreeItemsPickerDialog::TreeItemsPickerDialog(TreeItemModel* model, const QString& className,
    const QList<TreeItem*>& roots, const QList<TreeItem*>& excluded, bool includeHidden, QWidget* parent)
    : TreeItemsPickerDialog(model, QStringList { className }, false, roots, excluded, includeHidden, parent)
{ }

TreeItemsPickerDialog::TreeItemsPickerDialog(TreeItemModel* model, const QStringList& classNames,
    bool matchBaseClasses, const QList<TreeItem*>& roots, const QList<TreeItem*>& excluded, bool includeHidden,
    QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::TreeItemsPickerDialog>())
    , m_model(model)
{
    m_ui->setupUi(this);
    connect(m_ui->listWidget, &QListWidget::itemDoubleClicked, this, &TreeItemsPickerDialog::itemDoubleClicked);
    init(classNames, matchBaseClasses, roots, excluded, includeHidden);
}

TreeItemsPickerDialog::~TreeItemsPickerDialog() = default;

void TreeItemsPickerDialog::init(const QStringList& classNames, bool matchBaseClasses,
    const QList<TreeItem*>& roots, const QList<TreeItem*>& excluded, bool includeHidden)
{
    QList<TreeItem*> searchRoots = roots;
    if (searchRoots.isEmpty() && m_model) {
        searchRoots.append(m_model->root());
    }
    // Keyed by ID, so an item found under two overlapping roots gets one row, and the rows come in
    // ascending ID order.
    std::map<quint32, TreeItem*> accepted;
    for (TreeItem* root : searchRoots) {
        if (!root) {
            continue;
        }
        // The search covers all levels below the root, but the root itself is not a candidate.
        const auto candidates = root->findChildren<TreeItem*>();
        for (TreeItem* candidate : candidates) {
            // Skips this item alone; its children are candidates of their own and are tested
            // separately.
            if (candidate->isHiddenInTree() && !includeHidden) {
                continue;
            }
            if (!excluded.isEmpty() && inside_excluded(candidate, excluded)) {
                continue;
            }
            if (matches_class(candidate, classNames, matchBaseClasses)) {
                accepted.emplace(candidate->getID(), candidate);
            }
        }
    }
    for (const auto& [id, item] : accepted) {
        auto* row = new QListWidgetItem(item->icon(), item->name(), m_ui->listWidget);
        row->setData(Qt::UserRole, id);
    }
}

int TreeItemsPickerDialog::exec()
{
    // Clears the pick of an earlier run, so that cancelling this one does not leave the old item
    // behind.
    m_picked = nullptr;
    return QDialog::exec();
}

bool TreeItemsPickerDialog::pickItem(QListWidgetItem* row)
{
    if (!row || !m_model) {
        return false;
    }
    TreeItem* item = m_model->findItemByID(row->data(Qt::UserRole).toUInt());
    // The item may have left the model since the list was filled; the false result then keeps the
    // dialog open.
    if (!item) {
        return false;
    }
    m_picked = item;
    // The pick is stored before the signal goes out, and the callers accept the dialog only
    // afterwards.
    Q_EMIT itemSelected(item);
    return true;
}

void TreeItemsPickerDialog::on_okButton_clicked()
{
    const auto rows = m_ui->listWidget->selectedItems();
    // The first selected row that still resolves to an item wins, and with none the dialog stays
    // open.
    for (QListWidgetItem* row : rows) {
        if (pickItem(row)) {
            accept();
            return;
        }
    }
}

void TreeItemsPickerDialog::on_cancelButton_clicked()
{
    reject();
}

void TreeItemsPickerDialog::itemDoubleClicked(QListWidgetItem* row)
{
    if (pickItem(row)) {
        accept();
    }
}
