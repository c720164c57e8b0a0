#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QList>
#include <QStringList>

#include <memory>

namespace Ui {
class TreeItemsPickerDialog;
}
class QListWidgetItem;
class TreeItem;
class TreeItemModel;

// Picks one project item of the named classes from a flat list, in ascending id order. Rows keep
// item ids, so an item removed after the list was filled cannot be picked.
class ZK_WIDGETS_EXPORT TreeItemsPickerDialog : public QDialog
{
    Q_OBJECT

public:
    TreeItemsPickerDialog(TreeItemModel* model, const QString& className, const QList<TreeItem*>& roots,
        const QList<TreeItem*>& excluded, QWidget* parent = nullptr);
    TreeItemsPickerDialog(TreeItemModel* model, const QString& className, const QList<TreeItem*>& roots,
        const QList<TreeItem*>& excluded, bool includeHidden, QWidget* parent = nullptr);
    // matchBaseClasses: a name also matches the items of every class derived from it.
    TreeItemsPickerDialog(TreeItemModel* model, const QStringList& classNames, bool matchBaseClasses,
        const QList<TreeItem*>& roots, const QList<TreeItem*>& excluded, bool includeHidden,
        QWidget* parent = nullptr);
    ~TreeItemsPickerDialog() override;

    // Null when nothing was picked.
    TreeItem* pickedItem() const { return m_picked; }

Q_SIGNALS:
    void itemSelected(TreeItem* item);

public Q_SLOTS:
    int exec() override;

private Q_SLOTS:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void itemDoubleClicked(QListWidgetItem* row);

private:
    void init(const QStringList& classNames, bool matchBaseClasses, const QList<TreeItem*>& roots,
        const QList<TreeItem*>& excluded, bool includeHidden);
    bool pickItem(QListWidgetItem* row);

    std::unique_ptr<Ui::TreeItemsPickerDialog> m_ui;
    TreeItemModel* m_model = nullptr;
    TreeItem* m_picked = nullptr;
};
