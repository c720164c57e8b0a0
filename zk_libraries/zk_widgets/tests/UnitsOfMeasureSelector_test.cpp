/*
 * Exercises the units dialog as a user would, through its child widgets found by object name, and
 * compares what it reports with whole settings records. Each test first installs project_units()
 * through a units_scope, because the dialog opens on the shared UnitsOfMeasure instance. Choices
 * stay inside the dialog and are read back with the selected...() methods; the cancel test checks
 * that the shared instance has not changed.
 */
#include "UnitsOfMeasureSelector.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include "dialog_driver.h"
#include "qt_printers.h"
#include "units_scope.h"

#include <gtest/gtest.h>

namespace {

// The starting point that the tests install and later compare against. The coordinate system is
// held as text in the settings, so the enum value has to pass through cs_to_string().
UnitsOfMeasure::UMSettings project_units()
{
    UnitsOfMeasure::UMSettings s;
    s.lengthUnit = UnitsOfMeasure::Centimeters;
    s.areaUnit = UnitsOfMeasure::Hectares;
    s.volumeUnit = UnitsOfMeasure::Liters;
    s.angleUnit = UnitsOfMeasure::Gradians;
    s.decimalsLinear = 5;
    s.decimalsAngular = 2;
    s.coordinateSystem = zk::cs_to_string(zk::GpsLonLatAlt);
    s.utmZone = 33;
    s.hemisphere = zk::South;
    return s;
}

// Compares field by field with EXPECT, so one run reports each field that differs. A field added
// to UMSettings is covered only once it gets a line here.
void expect_same_settings(const UnitsOfMeasure::UMSettings& a, const UnitsOfMeasure::UMSettings& b)
{
    EXPECT_EQ(a.lengthUnit, b.lengthUnit);
    EXPECT_EQ(a.areaUnit, b.areaUnit);
    EXPECT_EQ(a.volumeUnit, b.volumeUnit);
    EXPECT_EQ(a.angleUnit, b.angleUnit);
    EXPECT_EQ(a.decimalsLinear, b.decimalsLinear);
    EXPECT_EQ(a.decimalsAngular, b.decimalsAngular);
    EXPECT_EQ(a.coordinateSystem, b.coordinateSystem);
    EXPECT_EQ(a.utmZone, b.utmZone);
    EXPECT_EQ(a.hemisphere, b.hemisphere);
}

// Finds a child by type and object name. ASSERT macros cannot be used in a function that returns a
// value, so a missing child is recorded with its name and null is returned; callers that
// dereference the result rely on the child being there.
template<class W> W* part(QWidget& dialog, const char* name)
{
    auto* w = dialog.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

} // namespace

TEST(UnitsOfMeasureSelector, OpensOnTheProjectUnitsAndListsEveryUnit)
{
    zkw_test::units_scope units(project_units());
    UnitsOfMeasure::instance()->setCoordinateSystem(zk::GpsLonLatAlt);
    UnitsOfMeasure::instance()->setUTMZone(33, zk::South);
    UnitsOfMeasureSelector dialog;
    EXPECT_EQ(dialog.helpSection(), QStringLiteral("ManageUnitsOfMeasures"));
    EXPECT_EQ(part<QComboBox>(dialog, "lengthComboBox")->count(), 15);
    EXPECT_EQ(part<QComboBox>(dialog, "areaComboBox")->count(), 11);
    EXPECT_EQ(part<QComboBox>(dialog, "volumeComboBox")->count(), 16);
    EXPECT_EQ(part<QComboBox>(dialog, "angleComboBox")->count(), 3);
    EXPECT_EQ(part<QComboBox>(dialog, "comboBoxUTMZone")->count(), 60);
    EXPECT_EQ(part<QComboBox>(dialog, "lengthComboBox")->itemText(6), QStringLiteral("Feet (ft)"));
    expect_same_settings(dialog.selectedUnitsOfMeasure(), project_units());
    // The zone list is disabled under GpsLonLatAlt, yet the comparison above still expects zone 33
    // South to be reported.
    EXPECT_FALSE(part<QComboBox>(dialog, "comboBoxUTMZone")->isEnabled());
}

TEST(UnitsOfMeasureSelector, PresetsChangeOnlyLengthAreaAndVolume)
{
    zkw_test::units_scope units(project_units());
    // One preset: the object name of its control and the unit values that must be selected after
    // using it.
    struct Case
    {
        const char* control;
        int length, area, volume;
    };
    const Case cases[] = { { "siPresetButton", 0, 0, 0 }, { "imperialPresetButton", 5, 4, 4 },
        { "actionFeet_preset", 6, 5, 5 }, { "actionYards_preset", 7, 6, 6 }, { "usPresetButton", 11, 8, 8 } };
    for (const Case& c : cases) {
        // A new dialog for each case starts again from the project units, so one preset cannot
        // hide what another failed to set.
        UnitsOfMeasureSelector dialog;
        // Some presets are tool buttons and others are actions. The name is tried as a button
        // first, and only then as an action, which must exist.
        if (auto* button = dialog.findChild<QToolButton*>(QString::fromLatin1(c.control))) {
            button->click();
        } else {
            auto* action = dialog.findChild<QAction*>(QString::fromLatin1(c.control));
            ASSERT_NE(action, nullptr) << c.control;
            action->trigger();
        }
        const UnitsOfMeasure::UMSettings chosen = dialog.selectedUnitsOfMeasure();
        EXPECT_EQ(chosen.lengthUnit, c.length) << c.control;
        EXPECT_EQ(chosen.areaUnit, c.area) << c.control;
        EXPECT_EQ(chosen.volumeUnit, c.volume) << c.control;
        // Starts from the project settings and replaces just the three units, so a preset that
        // touched the angle unit, decimals, coordinate system or zone would fail the comparison.
        UnitsOfMeasure::UMSettings rest = project_units();
        rest.lengthUnit = c.length;
        rest.areaUnit = c.area;
        rest.volumeUnit = c.volume;
        expect_same_settings(chosen, rest);
    }
    UnitsOfMeasureSelector dialog;
    auto* imperial = part<QToolButton>(dialog, "imperialPresetButton");
    ASSERT_NE(imperial->menu(), nullptr);
    EXPECT_EQ(imperial->menu()->actions().size(), 2);
}

TEST(UnitsOfMeasureSelector, ZoneListsFollowTheCoordinateSystemAndRoundTrip)
{
    zkw_test::units_scope units(project_units());
    UnitsOfMeasureSelector dialog;
    auto* cs = part<QComboBox>(dialog, "comboBox_coordinateSystem");
    auto* zone = part<QComboBox>(dialog, "comboBoxUTMZone");
    auto* hemisphere = part<QComboBox>(dialog, "comboBoxUTMHemisphere");
    // Walks the four coordinate systems. Only row 3 enables the zone and hemisphere lists, and the
    // row number is also the value returned.
    for (int i = 0; i < 4; ++i) {
        cs->setCurrentIndex(i);
        EXPECT_EQ(zone->isEnabled(), i == 3) << i;
        EXPECT_EQ(hemisphere->isEnabled(), i == 3) << i;
        EXPECT_EQ(dialog.selectedCoordinateSystem(), i);
    }
    // The zone is picked while the lists are enabled, then the system changes to row 0, which
    // disables them. Row 0 and hemisphere row 1 must still read back as 1 South.
    zone->setCurrentIndex(0);
    hemisphere->setCurrentIndex(1);
    cs->setCurrentIndex(0);
    EXPECT_EQ(dialog.selectedUTMZone(), std::make_pair(1, zk::South)) << "still returned when disabled";

    // Differs from project_units() in each of the nine fields, for example 20 linear decimals
    // against 5 and zone 60 against 33, so a field that the setter skipped would show up.
    UnitsOfMeasure::UMSettings wanted;
    wanted.lengthUnit = UnitsOfMeasure::USSurveyMiles;
    wanted.areaUnit = UnitsOfMeasure::SquareMiles;
    wanted.volumeUnit = UnitsOfMeasure::CubicMiles;
    wanted.angleUnit = UnitsOfMeasure::Radians;
    wanted.decimalsLinear = 20;
    wanted.decimalsAngular = 0;
    wanted.coordinateSystem = zk::cs_to_string(zk::UtmENAlt);
    wanted.utmZone = 60;
    wanted.hemisphere = zk::North;
    dialog.setSelectedUnitsOfMeasure(wanted);
    expect_same_settings(dialog.selectedUnitsOfMeasure(), wanted);
    // The lists were disabled by the switch to row 0 above; setting a UTM system from code has to
    // enable them again, just as choosing it in the list does.
    EXPECT_TRUE(zone->isEnabled());

    dialog.angleSetting();
    EXPECT_EQ(dialog.selectedAngleUnit(), UnitsOfMeasure::Radians);
    // A child of a dialog that is not shown reports isVisible() as false anyway, so the dialog
    // must be shown before hiding the group box can prove anything.
    dialog.show();
    dialog.hideCoordinatesSettings();
    EXPECT_FALSE(part<QGroupBox>(dialog, "groupBoxGeoreferencingSystem")->isVisible());
}

TEST(UnitsOfMeasureSelector, CancelLeavesTheProjectUnitsAlone)
{
    zkw_test::units_scope units(project_units());
    UnitsOfMeasureSelector dialog;
    // A preset is clicked before Cancel so that the dialog really holds different units when it is
    // rejected. Without that click the final comparison would hold even if Cancel stored the
    // choice.
    zkw_test::when_modal_shows<UnitsOfMeasureSelector>([](UnitsOfMeasureSelector* shown) {
        shown->findChild<QToolButton*>(QStringLiteral("usPresetButton"))->click();
        shown->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    expect_same_settings(UnitsOfMeasure::instance()->currentUnitsOfMeasure(), project_units());
}
