#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QPointer>
#include <QWidget>

class QComboBox;
class QSpinBox;
class QTreeWidget;
class TreeItem;
class TreeItemModel;

// The properties of the first selected item, and how a model is drawn: the colour layer a cloud
// shows and the size of its points.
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

    QPointer<TreeItem> m_item;
    QTreeWidget* m_table;
    QWidget* m_display;
    QComboBox* m_colorLayer;
    QSpinBox* m_pointSize;
};
