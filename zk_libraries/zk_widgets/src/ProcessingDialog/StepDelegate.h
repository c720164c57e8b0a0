#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QItemDelegate>

// Edits the algorithm column of the processing dialog's steps table with a combo box of the step's
// algorithms; other columns get no editor.
class ZK_WIDGETS_EXPORT StepDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit StepDelegate(QObject* parent = nullptr);

    QWidget* createEditor(
        QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

Q_SIGNALS:
    void algorithmChanged(const QModelIndex& selected) const;
    void comboChanged(int index);
};
