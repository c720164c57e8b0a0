/*
 * Runs the UTM zone dialog against known project settings. A units_scope installs zone 32 South
 * before the dialog is built, so the opening entries have a known source, and selectedZone() is
 * then read after a modal accept and after direct changes to the two lists.
 */
#include "UTMZoneSelector.h"

#include <QComboBox>
#include <QPushButton>

#include "dialog_driver.h"
#include "qt_printers.h"
#include "units_scope.h"

#include <gtest/gtest.h>

TEST(UTMZoneSelector, OpensOnTheProjectZoneAndReturnsTheChoice)
{
    UnitsOfMeasure::UMSettings s = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    s.utmZone = 32;
    s.hemisphere = zk::South;
    zkw_test::units_scope units(s);
    UTMZoneSelector dialog;
    auto* zone = dialog.findChild<QComboBox*>(QStringLiteral("comboBoxZone"));
    auto* hemisphere = dialog.findChild<QComboBox*>(QStringLiteral("comboBoxHemisphere"));
    ASSERT_EQ(zone->count(), 60);
    EXPECT_EQ(zone->itemText(59), QStringLiteral("60"));
    EXPECT_EQ(zone->currentText(), QStringLiteral("32"));
    EXPECT_EQ(hemisphere->currentText(), QStringLiteral("South"));
    // Registered before exec(), because exec() blocks until the dialog closes.
    zkw_test::when_modal_shows<UTMZoneSelector>([](UTMZoneSelector* shown) {
        shown->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedZone(), std::make_pair(32, zk::South));

    // Rows count from 0 and zones from 1, so row 0 reads back as zone 1.
    zone->setCurrentIndex(0);
    hemisphere->setCurrentIndex(0);
    EXPECT_EQ(dialog.selectedZone(), std::make_pair(1, zk::North));
    zone->setCurrentIndex(-1);
    EXPECT_EQ(dialog.selectedZone().first, 0) << "no current entry gives zone 0";
}
