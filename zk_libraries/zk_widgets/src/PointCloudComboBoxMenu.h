#pragma once

#include "ComboBoxMenu.h"

#include <zk_widgets/zk_widgets_export.h>

class UnstructuredPointCloudItem;

// A ComboBoxMenu over the attribute layers of a point cloud: entry i is layer i, and the menu of a
// single-component layer offers its histogram.
class ZK_WIDGETS_EXPORT PointCloudComboBoxMenu : public ComboBoxMenu
{
    Q_OBJECT

public:
    explicit PointCloudComboBoxMenu(QWidget* parent = nullptr, QComboBox* combo = nullptr);

    // Not owned. Replaces the entries by the item's layers, in layer order.
    void setModel(UnstructuredPointCloudItem* item);
    UnstructuredPointCloudItem* model() const { return m_item; }

Q_SIGNALS:
    // The colour mapping of the current layer was changed through the histogram dialog.
    void updateColor();
    // For the owner's use; nothing here emits it.
    void itemChanged();

public Q_SLOTS:
    void fillMenu(int index, QMenu* menu);
    // Runs the histogram dialog on the current layer.
    void histogram();

private:
    UnstructuredPointCloudItem* m_item = nullptr;
};
