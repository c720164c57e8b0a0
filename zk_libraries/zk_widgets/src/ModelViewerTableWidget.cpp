/*
 * Mirrors a viewer's points in a four-column table and carries edits, selection and removals back
 * to the viewer. The viewer holds the data: its point signals end in updateTable, which rewrites
 * the rows from getPoints. In the other direction a row finds its point through the id stored in
 * its label cell, so equal labels cause no mix-up. Filling the table would itself look like
 * editing, so updateTable blocks the widget's signals while it works. The delegate supplies the
 * earlier label when a duplicate is refused.
 */
#include "ModelViewerTableWidget.h"

#include "ImageWidget/ImageWidget.h"

#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

ModelViewerDelegate::ModelViewerDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

QWidget* ModelViewerDelegate::createEditor(
    QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Qt creates the editor before anything is written to the model, so the display text is still
    // the old label here. The method is const, which is why the field it fills is mutable.
    if (index.column() == 0)
        m_label_before_edit = index.data(Qt::DisplayRole).toString();
    return QStyledItemDelegate::createEditor(parent, option, index);
}

void ModelViewerDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    QStyledItemDelegate::setEditorData(editor, index);
}

void ModelViewerDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    QStyledItemDelegate::setModelData(editor, model, index);
}

ModelViewerTableWidget::ModelViewerTableWidget(ModelViewer* viewer, TreeItemModel* itemModel, QWidget* parent)
    : ModelViewerTableWidget(parent)
{
    setViewerAndItemModel(viewer, itemModel);
}

ModelViewerTableWidget::ModelViewerTableWidget(QWidget* parent)
    : QTableWidget(parent)
{
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this,
        &ModelViewerTableWidget::updateUnitsOfMeasure);
    connect(this, &QTableWidget::itemChanged, this, &ModelViewerTableWidget::onTableItemChanged);
    connect(this, &QTableWidget::itemSelectionChanged, this, &ModelViewerTableWidget::onTableItemSelectionChanged);
    initializeTable();
    m_delegate = new ModelViewerDelegate(this);
    setItemDelegate(m_delegate);
}

void ModelViewerTableWidget::setViewerAndItemModel(ModelViewer* viewer, TreeItemModel* itemModel)
{
    // A second binding replaces the first: the table follows one viewer.
    if (m_viewer != nullptr)
        disconnect(m_viewer, nullptr, this, nullptr);
    // Expects a non-null viewer; the connections and the first fill both use it.
    m_viewer = viewer;
    m_item_model = itemModel;
    connect(m_viewer, &ModelViewer::pointAdded, this, &ModelViewerTableWidget::pointChanged);
    connect(m_viewer, &ModelViewer::pointRemoved, this, &ModelViewerTableWidget::pointChanged);
    connect(m_viewer, &ModelViewer::pointChanged, this, &ModelViewerTableWidget::pointChanged);
    connect(m_viewer, &ModelViewer::pointsCleared, this, &ModelViewerTableWidget::updateTable);
    initializeTable();
    // A view does not own its delegate, so the old one is deleted by hand, after the view has been
    // switched to the new one.
    auto* old = m_delegate;
    m_delegate = new ModelViewerDelegate(this);
    setItemDelegate(m_delegate);
    delete old;
}

void ModelViewerTableWidget::initializeTable()
{
    // The columns must exist first, since a header item set for a missing column is ignored.
    setColumnCount(4);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    setHorizontalHeaderItem(0, new QTableWidgetItem(tr("Label")));
    updateUnitsOfMeasure();
}

void ModelViewerTableWidget::useGlobalCoordinates(bool global)
{
    m_global_coordinates = global;
    // Headers and cell texts both depend on the flag, so both are redone.
    initializeTable();
}

void ModelViewerTableWidget::updateUnitsOfMeasure()
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    if (m_global_coordinates) {
        // The two-argument arg fills both places in one pass, so a percent sign inside a label is
        // not taken for a placeholder.
        setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("%1 (%2)").arg(units->current_cs_x_label(), units->current_cs_x_suffix())));
        setHorizontalHeaderItem(2, new QTableWidgetItem(QStringLiteral("%1 (%2)").arg(units->current_cs_y_label(), units->current_cs_y_suffix())));
        setHorizontalHeaderItem(3, new QTableWidgetItem(QStringLiteral("%1 (%2)").arg(units->current_cs_z_label(), units->current_cs_z_suffix())));
    } else {
        const QString suffix = units->currLengthSuffix();
        setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("X (%1)").arg(suffix)));
        setHorizontalHeaderItem(2, new QTableWidgetItem(QStringLiteral("Y (%1)").arg(suffix)));
        setHorizontalHeaderItem(3, new QTableWidgetItem(QStringLiteral("Z (%1)").arg(suffix)));
    }
    // The cells hold formatted text, not numbers, so a change of unit means writing them again.
    updateTable();
}

void ModelViewerTableWidget::pointChanged(const ModelViewer::ModelPoint&)
{
    updateTable();
}

void ModelViewerTableWidget::updateTable()
{
    // Without a viewer the rows are left alone, but listeners are still told.
    if (m_viewer == nullptr) {
        Q_EMIT tableUpdated();
        return;
    }
    // Without the block each setItem would raise itemChanged and reach onTableItemChanged as if
    // the user had typed. The previous state is kept because removeRows may already have blocked
    // the signals, and they must stay blocked when this returns.
    const bool wasBlocked = blockSignals(true);
    const std::vector<ModelViewer::ModelPoint>& points = m_viewer->getPoints();
    setRowCount(int(points.size()));
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const std::pair<int, zk::Hemisphere> zone { 0, zk::Hemisphere::North };
    // Falls back to identity when there is no item model, which leaves the global coordinates as
    // they are.
    const Eigen::Affine3d toUcs = m_global_coordinates && m_item_model != nullptr
        ? m_item_model->getCurrentUCSglobalCameraView()
        : Eigen::Affine3d::Identity();
    for (int row = 0; row < int(points.size()); ++row) {
        const ModelViewer::ModelPoint& point = points[std::size_t(row)];
        auto* label = new QTableWidgetItem(point.label);
        // The id travels with the label cell; idOfRow and onTableItemChanged read it back from
        // this role.
        label->setData(Qt::UserRole, point.id);
        setItem(row, 0, label);
        QString texts[3];
        if (m_global_coordinates) {
            const Eigen::Vector3d v = toUcs * point.global_coordinates;
            texts[0] = units->to_current_cs_x_localized(v, zone);
            texts[1] = units->to_current_cs_y_localized(v, zone);
            texts[2] = units->to_current_cs_z_localized(v, zone);
        } else {
            for (int k = 0; k < 3; ++k)
                texts[k] = units->format_length_localized(point.coordinates[k]);
        }
        for (int k = 0; k < 3; ++k) {
            auto* cell = new QTableWidgetItem(texts[k]);
            // Coordinates cannot be edited, which leaves the label column as the one that opens an
            // editor.
            cell->setFlags(QTableWidgetItem().flags() & ~Qt::ItemIsEditable);
            setItem(row, k + 1, cell);
        }
    }
    resizeRowsToContents();
    blockSignals(wasBlocked);
    Q_EMIT tableUpdated();
}

// Reports success through ok, which must not be null, because -1 is also the default id of a point
// and cannot signal failure by itself.
int ModelViewerTableWidget::idOfRow(int row, bool* ok) const
{
    const QTableWidgetItem* label = item(row, 0);
    *ok = label != nullptr;
    return label != nullptr ? label->data(Qt::UserRole).toInt() : -1;
}

// Compares exactly, including case. The caller must have checked that there is a viewer.
bool ModelViewerTableWidget::duplicated_label(const QString& text) const
{
    const auto& points = m_viewer->getPoints();
    return std::any_of(points.begin(), points.end(), [&](const ModelViewer::ModelPoint& p) { return p.label == text; });
}

void ModelViewerTableWidget::onTableItemChanged(QTableWidgetItem* changed)
{
    if (m_viewer == nullptr || changed == nullptr || changed->column() != 0)
        return;
    const QString text = changed->data(Qt::DisplayRole).toString();
    // An empty label is not passed to the viewer.
    if (text.isEmpty())
        return;
    const int id = int(changed->data(Qt::UserRole).toUInt());
    ModelViewer::ModelPoint point;
    // The viewer still holds the old label at this point. Leaving when nothing changed means that
    // a match found below belongs to another point, and it also ends the nested call raised when a
    // refused edit is put back.
    if (m_viewer->findPointById(id, point) && point.label == text)
        return;
    if (!duplicated_label(text)) {
        m_viewer->setPointLabel(id, text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, tr("Duplicate point label found"),
        tr("Label \"%1\" already exists.\nAre you sure you want to use a duplicate label?").arg(text));
    box.addButton(QMessageBox::Yes);
    QPushButton* unique = box.addButton(tr("Make unique"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Closing the box with Escape counts as Cancel and so restores the old label.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == box.button(QMessageBox::Yes)) {
        m_viewer->setPointLabel(id, text);
    } else if (box.clickedButton() == unique) {
        QString candidate;
        // Takes the first free number: with "A" and "A (1)" in use, typing "A" gives "A (2)". The
        // set of points is finite, so the search ends.
        for (int n = 1;; ++n) {
            candidate = QStringLiteral("%1 (%2)").arg(text).arg(n);
            if (!duplicated_label(candidate))
                break;
        }
        // The cell is written before the viewer is told, because a pointChanged signal rebuilds
        // the table and replaces this item, after which the pointer must not be used.
        changed->setData(Qt::DisplayRole, candidate);
        m_viewer->setPointLabel(id, candidate);
    } else {
        const QString before = m_delegate->labelBeforeEdit();
        changed->setData(Qt::DisplayRole, before);
        m_viewer->setPointLabel(id, before);
    }
}

// Sends the state of each row, selected or not, so points that lost their selection are reset as
// well.
void ModelViewerTableWidget::onTableItemSelectionChanged()
{
    if (m_viewer == nullptr)
        return;
    for (int row = 0; row < rowCount(); ++row) {
        bool ok = false;
        const int id = idOfRow(row, &ok);
        ModelViewer::ModelPoint point;
        if (!ok || !m_viewer->findPointById(id, point))
            continue;
        // The label cell decides for the row; selecting just a coordinate cell does not select the
        // point.
        const bool selected = item(row, 0)->isSelected();
        m_viewer->setPointSelected(id, selected);
    }
}

// Hides the QTableWidget method of the same name and removes the point instead of the row. The row
// goes when pointRemoved leads to updateTable.
void ModelViewerTableWidget::removeRow(int row)
{
    bool ok = false;
    const int id = idOfRow(row, &ok);
    if (ok && m_viewer != nullptr)
        m_viewer->removePoint(id);
}

void ModelViewerTableWidget::removeRows(QList<QModelIndex>& indexes)
{
    // Works from the bottom up, because each removal rebuilds the table and moves later rows up.
    // For rows 1 and 3, taking 3 first leaves row 1 in place, whereas taking 1 first would move
    // the other point to row 2. Pass one index per row; the caller's list is left in this order.
    std::sort(indexes.begin(), indexes.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    if (m_viewer == nullptr)
        return;
    // Keeps selection and item signals from reaching the slots while rows disappear one after
    // another.
    const QSignalBlocker blocker(this);
    for (const QModelIndex& index : indexes) {
        bool ok = false;
        const int id = idOfRow(index.row(), &ok);
        if (ok)
            m_viewer->removePoint(id);
    }
}
