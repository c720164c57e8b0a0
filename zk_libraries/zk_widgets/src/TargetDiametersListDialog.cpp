/*
 * Lets the user build a list of diameters in a combo box, adding from a spin box and removing the
 * current entry. The slots and diameters() go through static helpers that take the combo box as an
 * argument, so they work on other lists too.
 */
#include "TargetDiametersListDialog.h"

#include "ui_TargetDiametersListDialog.h"

#include <W5Core/Format.h>

TargetDiametersListDialog::TargetDiametersListDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::TargetDiametersListDialog>())
{
    m_ui->setupUi(this);
}

TargetDiametersListDialog::~TargetDiametersListDialog() = default;

std::vector<float> TargetDiametersListDialog::diameters() const
{
    return diametersOf(m_ui->comboBoxDiameters);
}

void TargetDiametersListDialog::appendDiameter(QComboBox* list, double diameter)
{
    list->addItem(zk::Format::format_precision_localized(diameter, 3), diameter);
    // Selecting the new entry lets a following remove take back what was just added.
    list->setCurrentIndex(list->count() - 1);
}

void TargetDiametersListDialog::removeCurrentDiameter(QComboBox* list)
{
    if (list->count() > 0)
        list->removeItem(list->currentIndex());
}

std::vector<float> TargetDiametersListDialog::diametersOf(const QComboBox* list)
{
    std::vector<float> out;
    out.reserve(std::size_t(list->count()));
    // Reads the item data, because the shown text is rounded and localised.
    for (int i = 0; i < list->count(); ++i)
        out.push_back(list->itemData(i).toFloat());
    return out;
}

void TargetDiametersListDialog::on_buttonAdd_clicked()
{
    appendDiameter(m_ui->comboBoxDiameters, m_ui->spinBoxDiameter->value());
}

void TargetDiametersListDialog::on_buttonRemove_clicked()
{
    removeCurrentDiameter(m_ui->comboBoxDiameters);
}
