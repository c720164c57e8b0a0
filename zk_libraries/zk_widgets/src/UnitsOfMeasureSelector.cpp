/*
 * Lets the user choose units, decimals and a coordinate system, starting from the values held by
 * UnitsOfMeasure. The unit combo boxes are filled in enum order, so an index and an enum value are
 * the same number; the presets, getters and setters all rest on that. The choices live in the
 * controls alone: nothing here writes to UnitsOfMeasure, and a caller collects them with
 * selectedUnitsOfMeasure. The UTM controls are enabled according to the coordinate system combo
 * box.
 */
#include "UnitsOfMeasureSelector.h"

#include "ui_UnitsOfMeasureSelector.h"

#include <QMenu>

UnitsOfMeasureSelector::UnitsOfMeasureSelector(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , HelpAvailable(this)
    , m_ui(std::make_unique<Ui::UnitsOfMeasureSelector>())
{
    // Also connects the on_..._clicked and on_..._triggered slots by object name, so renaming a
    // button, an action or its slot silently breaks the link.
    m_ui->setupUi(this);
    // Feet and yards are reached through the button's menu, while the button's own clicked slot
    // selects inches.
    auto* imperialMenu = new QMenu(m_ui->imperialPresetButton);
    imperialMenu->addAction(m_ui->actionFeet_preset);
    imperialMenu->addAction(m_ui->actionYards_preset);
    m_ui->imperialPresetButton->setMenu(imperialMenu);

    for (int zone = 1; zone <= 60; ++zone) {
        m_ui->comboBoxUTMZone->addItem(QString::number(zone));
    }
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const auto entry = [](const QString& name, const QString& suffix) {
        // Passing both strings in one arg() call replaces them in a single pass, so a percent
        // sequence inside a name is not substituted again.
        return QStringLiteral("%1 (%2)").arg(name, suffix);
    };
    // Counting from 0 in enum order makes each index equal its unit's value. Sorting or skipping
    // entries would make the casts in the getters return the wrong unit.
    for (int u = 0; u < UnitsOfMeasure::NumLengthUnits; ++u) {
        const auto unit = static_cast<UnitsOfMeasure::LengthUnit>(u);
        m_ui->lengthComboBox->addItem(entry(units->lengthUnitName(unit), units->lengthUnitSuffix(unit)));
    }
    for (int u = 0; u < UnitsOfMeasure::NumAreaUnits; ++u) {
        const auto unit = static_cast<UnitsOfMeasure::AreaUnit>(u);
        m_ui->areaComboBox->addItem(entry(units->areaUnitName(unit), units->areaUnitSuffix(unit)));
    }
    for (int u = 0; u < UnitsOfMeasure::NumVolumeUnits; ++u) {
        const auto unit = static_cast<UnitsOfMeasure::VolumeUnit>(u);
        m_ui->volumeComboBox->addItem(entry(units->volumeUnitName(unit), units->volumeUnitSuffix(unit)));
    }
    for (int u = 0; u < UnitsOfMeasure::NumAngleUnits; ++u) {
        const auto unit = static_cast<UnitsOfMeasure::AngleUnit>(u);
        m_ui->angleComboBox->addItem(entry(units->angleUnitName(unit), units->angleUnitSuffix(unit)));
    }

    m_ui->lengthComboBox->setCurrentIndex(units->currLengthUnit());
    m_ui->areaComboBox->setCurrentIndex(units->currAreaUnit());
    m_ui->volumeComboBox->setCurrentIndex(units->currVolumeUnit());
    m_ui->angleComboBox->setCurrentIndex(units->currAngleUnit());
    m_ui->spinBoxDecimalForMeasures->setValue(units->getDecimalsForLinearMeasures());
    m_ui->spinBoxDecimalForAngles->setValue(units->getDecimalsForAngularMeasures());
    const auto [zone, hemisphere] = units->getUTMZone();
    m_ui->comboBoxUTMZone->setCurrentIndex(zone - 1);
    m_ui->comboBoxUTMHemisphere->setCurrentIndex(hemisphere == zk::South ? 1 : 0);

    // Connected before the index is set, so that a change made on the next line already updates
    // the UTM controls.
    connect(m_ui->comboBox_coordinateSystem, qOverload<int>(&QComboBox::currentIndexChanged), this,
        &UnitsOfMeasureSelector::setUTMZoneEnabled);
    m_ui->comboBox_coordinateSystem->setCurrentIndex(units->currentCoordinateSystem());
    // currentIndexChanged is not emitted when the index stays the same, so the first state has to
    // be applied by hand.
    setUTMZoneEnabled(m_ui->comboBox_coordinateSystem->currentIndex());
}

UnitsOfMeasureSelector::~UnitsOfMeasureSelector() = default;

QString UnitsOfMeasureSelector::helpSection() const
{
    return QStringLiteral("ManageUnitsOfMeasures");
}

// Takes enum values as combo box indices. Angle unit, decimals and coordinate system keep their
// current settings.
void UnitsOfMeasureSelector::applyPreset(int length, int area, int volume)
{
    m_ui->lengthComboBox->setCurrentIndex(length);
    m_ui->areaComboBox->setCurrentIndex(area);
    m_ui->volumeComboBox->setCurrentIndex(volume);
}

void UnitsOfMeasureSelector::on_siPresetButton_clicked()
{
    applyPreset(UnitsOfMeasure::Meters, UnitsOfMeasure::SquareMeters, UnitsOfMeasure::CubicMeters);
}

void UnitsOfMeasureSelector::on_imperialPresetButton_clicked()
{
    applyPreset(UnitsOfMeasure::Inches, UnitsOfMeasure::SquareInches, UnitsOfMeasure::CubicInches);
}

void UnitsOfMeasureSelector::on_usPresetButton_clicked()
{
    applyPreset(
        UnitsOfMeasure::USSurveyFeet, UnitsOfMeasure::SquareUSSurveyFeet, UnitsOfMeasure::CubicUSSurveyFeet);
}

void UnitsOfMeasureSelector::on_actionFeet_preset_triggered()
{
    applyPreset(UnitsOfMeasure::Feet, UnitsOfMeasure::SquareFeet, UnitsOfMeasure::CubicFeet);
}

void UnitsOfMeasureSelector::on_actionYards_preset_triggered()
{
    applyPreset(UnitsOfMeasure::Yards, UnitsOfMeasure::SquareYards, UnitsOfMeasure::CubicYards);
}

// Disabling keeps the chosen zone and hemisphere, and selectedUTMZone still returns them for other
// coordinate systems.
void UnitsOfMeasureSelector::setUTMZoneEnabled(int coordinateSystemIndex)
{
    const bool utm = coordinateSystemIndex == zk::UtmENAlt;
    m_ui->comboBoxUTMZone->setEnabled(utm);
    m_ui->comboBoxUTMHemisphere->setEnabled(utm);
}

UnitsOfMeasure::LengthUnit UnitsOfMeasureSelector::selectedLengthUnit() const
{
    return static_cast<UnitsOfMeasure::LengthUnit>(m_ui->lengthComboBox->currentIndex());
}

UnitsOfMeasure::AreaUnit UnitsOfMeasureSelector::selectedAreaUnit() const
{
    return static_cast<UnitsOfMeasure::AreaUnit>(m_ui->areaComboBox->currentIndex());
}

UnitsOfMeasure::VolumeUnit UnitsOfMeasureSelector::selectedVolumeUnit() const
{
    return static_cast<UnitsOfMeasure::VolumeUnit>(m_ui->volumeComboBox->currentIndex());
}

UnitsOfMeasure::AngleUnit UnitsOfMeasureSelector::selectedAngleUnit() const
{
    return static_cast<UnitsOfMeasure::AngleUnit>(m_ui->angleComboBox->currentIndex());
}

quint16 UnitsOfMeasureSelector::selectedDecimalsForLinearMeasures() const
{
    // The narrowing relies on the spin box staying within 0 to 65535.
    return static_cast<quint16>(m_ui->spinBoxDecimalForMeasures->value());
}

quint16 UnitsOfMeasureSelector::selectedDecimalsForAngularMeasures() const
{
    return static_cast<quint16>(m_ui->spinBoxDecimalForAngles->value());
}

zk::CoordinateSystem UnitsOfMeasureSelector::selectedCoordinateSystem() const
{
    return static_cast<zk::CoordinateSystem>(m_ui->comboBox_coordinateSystem->currentIndex());
}

// With no current zone entry the index is -1 and the zone comes out as 0. The hemisphere cast
// relies on index 0 being zk::North and index 1 zk::South.
std::pair<int, zk::Hemisphere> UnitsOfMeasureSelector::selectedUTMZone() const
{
    return { m_ui->comboBoxUTMZone->currentIndex() + 1,
        static_cast<zk::Hemisphere>(m_ui->comboBoxUTMHemisphere->currentIndex()) };
}

UnitsOfMeasure::UMSettings UnitsOfMeasureSelector::selectedUnitsOfMeasure() const
{
    UnitsOfMeasure::UMSettings settings;
    settings.lengthUnit = selectedLengthUnit();
    settings.areaUnit = selectedAreaUnit();
    settings.volumeUnit = selectedVolumeUnit();
    settings.angleUnit = selectedAngleUnit();
    settings.decimalsLinear = selectedDecimalsForLinearMeasures();
    settings.decimalsAngular = selectedDecimalsForAngularMeasures();
    // Stored as text, which setSelectedUnitsOfMeasure turns back into an index with
    // cs_from_string.
    settings.coordinateSystem = zk::cs_to_string(selectedCoordinateSystem());
    const auto [zone, hemisphere] = selectedUTMZone();
    settings.utmZone = zone;
    settings.hemisphere = hemisphere;
    return settings;
}

// Fills the controls from the settings, the reverse of selectedUnitsOfMeasure. A zone of 0 gives
// index -1, which clears the entry and is read back as 0.
void UnitsOfMeasureSelector::setSelectedUnitsOfMeasure(const UnitsOfMeasure::UMSettings& settings)
{
    m_ui->lengthComboBox->setCurrentIndex(settings.lengthUnit);
    m_ui->areaComboBox->setCurrentIndex(settings.areaUnit);
    m_ui->volumeComboBox->setCurrentIndex(settings.volumeUnit);
    m_ui->angleComboBox->setCurrentIndex(settings.angleUnit);
    m_ui->spinBoxDecimalForMeasures->setValue(settings.decimalsLinear);
    m_ui->spinBoxDecimalForAngles->setValue(settings.decimalsAngular);
    // If this changes the index, the signal connected in the constructor updates the UTM controls,
    // so no direct call is needed.
    m_ui->comboBox_coordinateSystem->setCurrentIndex(zk::cs_from_string(settings.coordinateSystem));
    m_ui->comboBoxUTMZone->setCurrentIndex(settings.utmZone - 1);
    m_ui->comboBoxUTMHemisphere->setCurrentIndex(settings.hemisphere != zk::North ? 1 : 0);
}

void UnitsOfMeasureSelector::angleSetting()
{
    // Index 0 is the angle unit whose enum value is 0.
    m_ui->angleComboBox->setCurrentIndex(0);
}

// Hiding changes no value, so selectedUnitsOfMeasure still reports a coordinate system and UTM
// zone.
void UnitsOfMeasureSelector::hideCoordinatesSettings()
{
    m_ui->groupBoxGeoreferencingSystem->hide();
}
