/*
 * Offers the UTM zones and hemispheres in a dialog that starts at the project's own, and turns the
 * combo box indices back into a zone and hemisphere.
 */
#include "UTMZoneSelector.h"

#include "ui_UTMZoneSelector.h"

#include <W5Core/Units.h>

UTMZoneSelector::UTMZoneSelector(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::UTMZoneSelector>())
{
    m_ui->setupUi(this);
    for (int zone = 1; zone <= 60; ++zone) {
        m_ui->comboBoxZone->addItem(QString::number(zone));
    }
    const auto [zone, hemisphere] = UnitsOfMeasure::instance()->getUTMZone();
    // Zone 1 is at index 0, so zone 32 selects index 31.
    m_ui->comboBoxZone->setCurrentIndex(zone - 1);
    m_ui->comboBoxHemisphere->setCurrentIndex(hemisphere != zk::North ? 1 : 0);
}

UTMZoneSelector::~UTMZoneSelector() = default;

std::pair<int, zk::Hemisphere> UTMZoneSelector::selectedZone() const
{
    return { m_ui->comboBoxZone->currentIndex() + 1,
        m_ui->comboBoxHemisphere->currentIndex() != 0 ? zk::South : zk::North };
}
