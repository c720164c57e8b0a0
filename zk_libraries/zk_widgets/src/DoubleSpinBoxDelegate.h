#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QStyledItemDelegate>

// Edits numeric cells with a double spin box of 6 decimals within a range set by the caller.
// A value the user did not change is not written back, so it is never rounded or clamped.
class ZK_WIDGETS_EXPORT DoubleSpinBoxDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit DoubleSpinBoxDelegate(QObject* parent = nullptr);

    // For editors created afterwards.
    void setMinimum(const double& minimum);
    void setMaximum(const double& maximum);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    double m_minimum;
    double m_maximum;
};

// Edits numeric cells within +-1000000 with decimals set by the caller; like DoubleSpinBoxDelegate
// it writes back only values the user changed.
class ZK_WIDGETS_EXPORT MyDoubleSpinBoxDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit MyDoubleSpinBoxDelegate(int decimals, QObject* parent = nullptr);

    void set_decimals(int decimals);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int m_decimals;
};
