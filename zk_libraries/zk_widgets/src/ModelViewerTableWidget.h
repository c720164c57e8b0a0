#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include "ModelViewer.h"

#include <QList>
#include <QModelIndex>
#include <QStyledItemDelegate>
#include <QTableWidget>

class TreeItemModel;

// Remembers the label a cell had when its editor opened, so that a refused edit can restore it.
class ZK_WIDGETS_EXPORT ModelViewerDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit ModelViewerDelegate(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    QString labelBeforeEdit() const { return m_label_before_edit; }

private:
    mutable QString m_label_before_edit;
};

// The picked points of a ModelViewer: label (editable, kept unique unless the user insists) and
// three coordinates in the current units, in the model's frame or in the project's current UCS.
class ZK_WIDGETS_EXPORT ModelViewerTableWidget : public QTableWidget
{
    Q_OBJECT

public:
    ModelViewerTableWidget(ModelViewer* viewer, TreeItemModel* itemModel, QWidget* parent);
    explicit ModelViewerTableWidget(QWidget* parent = nullptr);

    void setViewerAndItemModel(ModelViewer* viewer, TreeItemModel* itemModel);
    void useGlobalCoordinates(bool global);
    bool globalCoordinates() const { return m_global_coordinates; }
    void removeRow(int row);
    void removeRows(QList<QModelIndex>& indexes);
    ModelViewerDelegate* labelDelegate() const { return m_delegate; }

public Q_SLOTS:
    void updateTable();
    void updateUnitsOfMeasure();
    void pointChanged(const ModelViewer::ModelPoint& point);

Q_SIGNALS:
    void tableUpdated();

private Q_SLOTS:
    void onTableItemChanged(QTableWidgetItem* item);
    void onTableItemSelectionChanged();

private:
    void initializeTable();
    bool duplicated_label(const QString& text) const;
    int idOfRow(int row, bool* ok) const;

    ModelViewer* m_viewer = nullptr;
    TreeItemModel* m_item_model = nullptr;
    bool m_global_coordinates = false;
    ModelViewerDelegate* m_delegate = nullptr;
};
