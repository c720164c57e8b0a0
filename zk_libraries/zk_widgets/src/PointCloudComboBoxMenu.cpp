/*
 * Lists a cloud's layers in a combo box and adds a histogram entry to the menu of a layer with one
 * channel. Setting an item rebuilds the entries, while the menu looks its layer up by index each
 * time it is requested.
 */
#include "PointCloudComboBoxMenu.h"

#include "HistogramDialog.h"

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items/ModelItems.h>

#include <QComboBox>
#include <QIcon>
#include <QMenu>

PointCloudComboBoxMenu::PointCloudComboBoxMenu(QWidget* parent, QComboBox* combo)
    : ComboBoxMenu(parent, combo)
{
    connect(this, &ComboBoxMenu::menuRequested, this, &PointCloudComboBoxMenu::fillMenu);
}

void PointCloudComboBoxMenu::setModel(UnstructuredPointCloudItem* item)
{
    m_item = item;
    comboBox()->clear();
    // A null item, or one without a cloud, leaves the box empty.
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (!cloud)
        return;
    for (int i = 0; i < cloud->getNumColors(); ++i)
        comboBox()->addItem(QIcon(), cloud->getColor(i)->getColorName());
}

void PointCloudComboBoxMenu::fillMenu(int index, QMenu* menu)
{
    const UnstructuredPointCloud* cloud = m_item ? m_item->getUpc() : nullptr;
    const ColorType* layer = cloud ? cloud->getColor(index) : nullptr;
    if (!layer || layer->getNumChannels() != 1)
        return;
    menu->addAction(tr("Histogram..."), this, &PointCloudComboBoxMenu::histogram);
}

void PointCloudComboBoxMenu::histogram()
{
    HistogramDialog dialog(this);
    dialog.setModelAndColor(m_item, comboBox()->currentIndex());
    // A cancelled dialog emits nothing.
    if (dialog.exec() == QDialog::Accepted)
        Q_EMIT updateColor();
}
