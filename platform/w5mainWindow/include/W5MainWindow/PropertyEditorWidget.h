#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QPointer>
#include <QWidget>

class QComboBox;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;
class TreeItem;
class TreeItemModel;

// The properties of the first selected item (name, editable unless the item is locked; class, id,
// file, point count, layers, pose and bounding box in the current units), and how a model is drawn:
// the colour layer a cloud shows and the size of its points.
class W5MAINWINDOW_EXPORT PropertyEditorWidget : public QWidget
{
    Q_OBJECT
public:
    explicit PropertyEditorWidget(QWidget* parent = nullptr);

    void setItem(TreeItem* item);
    void clear();
    void refresh();
    TreeItem* item() const;

private:
    void refreshDisplay();
    void chooseColorLayer(int row);
    void choosePointSize(int size);
    void renameFromTable(QTreeWidgetItem* line, int column);

    QPointer<TreeItem> m_item;
    QTreeWidget* m_table;
    QWidget* m_display;
    QComboBox* m_colorLayer;
    QSpinBox* m_pointSize;
};
