/*
 * Lets the user pick a step's algorithm in the table's second column. The step travels with the
 * index as a ProcessingStep pointer under Qt::UserRole. The combo box is filled from its
 * algorithms, and on commit the chosen row goes back into the step first, then into the model,
 * then out as algorithmChanged(). comboChanged() reports a pick earlier, before the commit.
 */
#include "StepDelegate.h"

#include <W5Db/Processor.h>

#include <QComboBox>
#include <QSignalBlocker>

namespace {
ProcessingStep* step_of(const QModelIndex& index)
{
    return index.data(Qt::UserRole).value<ProcessingStep*>();
}
} // namespace

StepDelegate::StepDelegate(QObject* parent)
    : QItemDelegate(parent)
{ }

QWidget* StepDelegate::createEditor(
    QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    if (index.column() != 1) {
        return nullptr;
    }
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    auto* self = const_cast<StepDelegate*>(this);
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), self, &StepDelegate::comboChanged);
    return combo;
}

void StepDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    ProcessingStep* step = step_of(index);
    if (!combo || !step) {
        return;
    }
    // Filling the box is no choice of the user.
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const AlgorithmItem* algorithm : step->algorithmItems()) {
        combo->addItem(algorithm->objectName());
    }
    combo->setCurrentIndex(step->selectedAlgorithmIndex());
}

void StepDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    ProcessingStep* step = step_of(index);
    if (!combo || !step) {
        return;
    }
    // Rows follow algorithmItems(), so row 2 is the third algorithm. An empty box gives -1 and
    // leaves the step alone, though the signal below is still sent.
    const int chosen = combo->currentIndex();
    const QList<AlgorithmItem*> algorithms = step->algorithmItems();
    if (chosen >= 0 && chosen < algorithms.size()) {
        step->setCurrent(algorithms.at(chosen)->xmlNodeName());
    }
    model->setData(index, combo->currentText(), Qt::EditRole);
    Q_EMIT algorithmChanged(index);
}
