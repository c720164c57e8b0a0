/*
 * Supplies two item delegates that edit a number in a cell through a QDoubleSpinBox. For both, the
 * view calls createEditor(), then setEditorData() to load the cell and setModelData() to store the
 * result. The helpers share one piece of state, a property on the editor with the value it showed
 * at opening; comparing against it at the end decides whether the model is written at all.
 */
#include "DoubleSpinBoxDelegate.h"

#include <QDoubleSpinBox>

#include <limits>

namespace {

// The value the editor showed when it opened, kept on the editor.
constexpr char kOpenedWith[] = "zk_opened_with";

void show_cell(QDoubleSpinBox* spin, const QModelIndex& index)
{
    spin->setValue(index.model()->data(index, Qt::EditRole).toDouble());
    // Read back from the spin box, after its rounding: a cell of 0.12345678 shown with 6 decimals
    // is kept as 0.123457, so an untouched editor compares exactly equal.
    spin->setProperty(kOpenedWith, spin->value());
}

void write_cell_if_edited(QDoubleSpinBox* spin, QAbstractItemModel* model, const QModelIndex& index)
{
    // Text still being typed is turned into the value first; value() could otherwise lag behind
    // what the editor shows.
    spin->interpretText();
    const QVariant opened = spin->property(kOpenedWith);
    // An editor that was only opened and closed leaves the cell as it was: its value is the cell's
    // rounded to the editor's decimals and clamped to its range.
    if (opened.isValid() && opened.toDouble() == spin->value()) {
        return;
    }
    model->setData(index, spin->value(), Qt::EditRole);
}

} // namespace

DoubleSpinBoxDelegate::DoubleSpinBoxDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
    , m_minimum(std::numeric_limits<double>::lowest())
    , m_maximum(std::numeric_limits<double>::max())
{ }

void DoubleSpinBoxDelegate::setMinimum(const double& minimum)
{
    m_minimum = minimum;
}

void DoubleSpinBoxDelegate::setMaximum(const double& maximum)
{
    m_maximum = maximum;
}

QWidget* DoubleSpinBoxDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* spin = new QDoubleSpinBox(parent);
    // Decimals come before the range because the spin box rounds its limits to them: with the
    // default 2, a minimum of 0.0004 would become 0.
    spin->setDecimals(6);
    spin->setRange(m_minimum, m_maximum);
    return spin;
}

void DoubleSpinBoxDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    // The cast is unchecked, so the editor has to be one made by createEditor().
    show_cell(static_cast<QDoubleSpinBox*>(editor), index);
}

void DoubleSpinBoxDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    write_cell_if_edited(static_cast<QDoubleSpinBox*>(editor), model, index);
}

void DoubleSpinBoxDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(option.rect);
}

MyDoubleSpinBoxDelegate::MyDoubleSpinBoxDelegate(int decimals, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_decimals(decimals)
{ }

void MyDoubleSpinBoxDelegate::set_decimals(int decimals)
{
    m_decimals = decimals;
}

QWidget* MyDoubleSpinBoxDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* spin = new QDoubleSpinBox(parent);
    spin->setRange(-1000000.0, 1000000.0);
    spin->setDecimals(m_decimals);
    spin->setSingleStep(1.0);
    return spin;
}

void MyDoubleSpinBoxDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* spin = static_cast<QDoubleSpinBox*>(editor);
    show_cell(spin, index);
    spin->setDecimals(m_decimals);
}

void MyDoubleSpinBoxDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    write_cell_if_edited(static_cast<QDoubleSpinBox*>(editor), model, index);
}

void MyDoubleSpinBoxDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(option.rect);
}
