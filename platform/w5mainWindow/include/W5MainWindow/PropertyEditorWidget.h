#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QPointer>
#include <QWidget>

class QTreeWidget;
class TreeItem;
class TreeItemModel;

// The properties of the first selected item.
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
    QPointer<TreeItem> m_item;
    QTreeWidget* m_table;
};
