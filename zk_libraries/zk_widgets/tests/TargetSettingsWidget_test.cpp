/*
 * Drives a diameters dialog and a target settings panel through their child widgets, which are
 * looked up by object name, and compares what they report with expected values. The dialog tests
 * click its add, remove, OK and Cancel buttons and read the list back with diameters(). The panel
 * tests pass a Parameters record in with set() and read it out with get(), where the list of
 * diameters behaves unlike the other fields: set() appends to it. A record of unusual values is
 * shared by these tests, so that a field which get() or set() leaves out shows up as a mismatch.
 */
#include "TargetDiametersListDialog.h"
#include "TargetSettingsWidget.h"

#include "dialog_driver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using zkw_test::named_child;

namespace {

// With TARGET_SHOTS set to a folder, the widgets are grabbed there for looking at.
void tsw_shot(QWidget& w, const char* name)
{
    // The folder has to exist beforehand, because saving a pixmap does not create directories.
    // Without the variable nothing is grabbed or written.
    if (qEnvironmentVariableIsSet("TARGET_SHOTS"))
        w.grab().save(qEnvironmentVariable("TARGET_SHOTS") + "/" + name + ".png");
}

// Reads the texts as displayed, in row order, so that one comparison covers both content and
// order.
QStringList tsw_entries(const QComboBox* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->itemText(i);
    return out;
}

// A record in which every field differs from what an untouched widget reports.
ITargetsRegistrationHandler::Parameters tsw_unusual_record()
{
    ITargetsRegistrationHandler::Parameters p;
    p.verticalKnown = true;
    // 0.075 has no exact binary form, so it also shows whether a diameter comes back as the very
    // same float and not just a close one.
    p.targetDiameters = { 0.5f, 0.075f };
    p.centerConfidence = 2;
    p.matchingMode = 1;
    p.detectCircularTargets = false;
    p.detectSphericalTargets = true;
    p.sphereDiameter = 0.3;
    return p;
}

// The number locale of one test, put back afterwards.
struct tsw_locale_scope
{
    // A default-constructed QLocale copies the current default, and this member is initialized
    // before the constructor body runs, so it holds the old locale by the time setDefault()
    // replaces it.
    QLocale saved;
    explicit tsw_locale_scope(QLocale::Language language) { QLocale::setDefault(QLocale(language)); }
    ~tsw_locale_scope() { QLocale::setDefault(saved); }
};

} // namespace

TEST(TargetDiametersListDialog, StartsEmptyAndOkAtOnceGivesNoDiameters)
{
    TargetDiametersListDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select targets diameters"));
    // Equal minimum and maximum sizes mean that the dialog cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), QSize(396, 90));
    EXPECT_EQ(dialog.maximumSize(), QSize(396, 90));
    EXPECT_EQ(named_child<QComboBox>(dialog, "comboBoxDiameters")->count(), 0);
    auto* spin = named_child<QDoubleSpinBox>(dialog, "spinBoxDiameter");
    // The box starts at its minimum, which lies above zero, so a zero or negative diameter cannot
    // be entered.
    EXPECT_DOUBLE_EQ(spin->value(), 0.001);
    EXPECT_DOUBLE_EQ(spin->minimum(), 0.001);
    EXPECT_DOUBLE_EQ(spin->maximum(), 1000.0);

    // exec() blocks until the dialog closes, so the action that closes it has to be registered
    // first.
    zkw_test::when_modal_shows<TargetDiametersListDialog>([](TargetDiametersListDialog* shown) {
        tsw_shot(*shown, "diameters_empty");
        named_child<QPushButton>(*shown, "okButton")->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(dialog.diameters().empty());

    // The same dialog object runs a second time, so a result left over from the accepted run would
    // show here.
    zkw_test::when_modal_shows<TargetDiametersListDialog>(
        [](TargetDiametersListDialog* shown) { named_child<QPushButton>(*shown, "cancelButton")->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

TEST(TargetDiametersListDialog, AddsDuplicatesInOrderAndRemovesTheCurrentEntry)
{
    // Declared before the dialog, so that its widgets are built under the German locale and 0.2
    // reads "0,200".
    const tsw_locale_scope german(QLocale::German);
    TargetDiametersListDialog dialog;
    auto* list = named_child<QComboBox>(dialog, "comboBoxDiameters");
    auto* spin = named_child<QDoubleSpinBox>(dialog, "spinBoxDiameter");
    auto* add = named_child<QPushButton>(dialog, "buttonAdd");
    auto* remove = named_child<QPushButton>(dialog, "buttonRemove");

    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(list->count(), 0) << "removing from an empty list does nothing";

    spin->setValue(0.2);
    QTest::mouseClick(add, Qt::LeftButton);
    // The second click with an unchanged spin box adds 0.2 again: entries are neither merged nor
    // sorted.
    QTest::mouseClick(add, Qt::LeftButton);
    spin->setValue(0.075);
    QTest::mouseClick(add, Qt::LeftButton);
    spin->setValue(12.5);
    QTest::mouseClick(add, Qt::LeftButton);
    // The texts follow the user's locale; the values do not depend on them.
    EXPECT_EQ(tsw_entries(list), (QStringList { "0,200", "0,200", "0,075", "12,500" }));
    EXPECT_EQ(list->currentIndex(), 3) << "the entry just added is the current one";
    EXPECT_EQ(dialog.diameters(), (std::vector<float> { 0.2f, 0.2f, 0.075f, 12.5f }));
    tsw_shot(dialog, "diameters_filled");

    // Row 1 is the second 0.2. Once it is gone, 0.075 moves up into row 1 and is the current
    // entry.
    list->setCurrentIndex(1);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(dialog.diameters(), (std::vector<float> { 0.2f, 0.075f, 12.5f }));
    EXPECT_EQ(list->currentIndex(), 1) << "Qt moves to the entry that took the removed one's place";
    // Row 2 is now the last one, 12.5. No entry follows to take its place, so the current index
    // falls back to 1.
    list->setCurrentIndex(2);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(dialog.diameters(), (std::vector<float> { 0.2f, 0.075f }));
    EXPECT_EQ(list->currentIndex(), 1);
}

TEST(TargetSettingsWidget, AnUntouchedWidgetReportsItsDefaults)
{
    TargetSettingsWidget widget;
    EXPECT_EQ(widget.windowTitle(), QStringLiteral("Targets Settings"));
    // A child of a window that is not shown is invisible anyway, so the window must be shown
    // before isVisible() says something about the child itself.
    widget.show();
    EXPECT_FALSE(named_child<QWidget>(widget, "sliderLabelWidget")->isVisible());
    EXPECT_FALSE(named_child<QWidget>(widget, "checkBoxFixedCenter")->isVisible());
    EXPECT_TRUE(named_child<QWidget>(widget, "groupBoxSphericalTargetsDetection")->isVisible());
    tsw_shot(widget, "settings_default");

    // The record starts out with values unlike the defaults, so a field that get() failed to write
    // would keep its old value and be caught below.
    ITargetsRegistrationHandler::Parameters p = tsw_unusual_record();
    widget.get(p);
    EXPECT_TRUE(p.detectCircularTargets);
    EXPECT_FALSE(p.verticalKnown);
    EXPECT_TRUE(p.targetDiameters.empty()) << "the record's list is replaced";
    EXPECT_EQ(p.matchingMode, 0);
    EXPECT_EQ(p.centerConfidence, 0);
    EXPECT_FALSE(p.detectSphericalTargets);
    EXPECT_DOUBLE_EQ(p.sphereDiameter, 0.145);
}

TEST(TargetSettingsWidget, SetThenGetRoundTripsAndSetAppendsDiameters)
{
    TargetSettingsWidget widget;
    const ITargetsRegistrationHandler::Parameters record = tsw_unusual_record();
    widget.set(record);
    // These two child widgets are checked before get() is called, so that errors in set() and
    // get() which cancel each other out are noticed here.
    EXPECT_TRUE(named_child<QRadioButton>(widget, "radioButtonMatchNames")->isChecked());
    EXPECT_EQ(named_child<QSlider>(widget, "sliderCenterConfidence")->value(), 2);

    ITargetsRegistrationHandler::Parameters back;
    widget.get(back);
    EXPECT_EQ(back.verticalKnown, record.verticalKnown);
    EXPECT_EQ(back.targetDiameters, record.targetDiameters);
    EXPECT_EQ(back.centerConfidence, record.centerConfidence);
    EXPECT_EQ(back.matchingMode, 1);
    EXPECT_EQ(back.detectCircularTargets, record.detectCircularTargets);
    EXPECT_EQ(back.detectSphericalTargets, record.detectSphericalTargets);
    EXPECT_DOUBLE_EQ(back.sphereDiameter, record.sphereDiameter);

    // A second set() does not clear the list: two diameters plus the same two make four. The other
    // fields are overwritten.
    widget.set(record);
    widget.get(back);
    EXPECT_EQ(back.targetDiameters, (std::vector<float> { 0.5f, 0.075f, 0.5f, 0.075f }));

    // The panel's own list editor adds the spin box's value and removes the current entry; it works
    // while circular detection is ticked.
    named_child<QGroupBox>(widget, "groupBoxCircularTargetsDetection")->setChecked(true);
    named_child<QDoubleSpinBox>(widget, "spinBoxDiameter")->setValue(0.2);
    QTest::mouseClick(named_child<QPushButton>(widget, "buttonAdd"), Qt::LeftButton);
    widget.get(back);
    EXPECT_EQ(back.targetDiameters, (std::vector<float> { 0.5f, 0.075f, 0.5f, 0.075f, 0.2f }));
    // The entry just added is the current one, so the first click removes 0.2. The current entry
    // is then the last 0.075, which the second click removes.
    QTest::mouseClick(named_child<QPushButton>(widget, "buttonRemove"), Qt::LeftButton);
    QTest::mouseClick(named_child<QPushButton>(widget, "buttonRemove"), Qt::LeftButton);
    widget.get(back);
    EXPECT_EQ(back.targetDiameters, (std::vector<float> { 0.5f, 0.075f, 0.5f }));

    // The panel is still in mode 1 from the earlier set(), so reading 0 afterwards proves that
    // set() switches the mode back and that this is not just the default.
    ITargetsRegistrationHandler::Parameters automatic = record;
    automatic.matchingMode = 0;
    widget.set(automatic);
    widget.get(back);
    EXPECT_EQ(back.matchingMode, 0);
}

TEST(TargetSettingsWidget, HiddenSphericalOptionsReportNoDetectionAndKeepTheDiameter)
{
    TargetSettingsWidget widget;
    widget.show();
    auto* spherical = named_child<QGroupBox>(widget, "groupBoxSphericalTargetsDetection");
    ITargetsRegistrationHandler::Parameters record = tsw_unusual_record();
    widget.set(record);
    ASSERT_TRUE(spherical->isChecked());

    // The record ticked the group; hiding it also clears the tick, so a group that cannot be seen
    // does not take part in the detection.
    widget.hideSphericalTargetsOptions(true);
    EXPECT_FALSE(spherical->isVisible());
    EXPECT_FALSE(spherical->isChecked());
    tsw_shot(widget, "settings_spherical_hidden");
    ITargetsRegistrationHandler::Parameters back;
    // Both values differ from the panel's. get() must overwrite the flag with false but leave the
    // diameter, so 7.0 survives although the hidden spin box holds 0.3.
    back.detectSphericalTargets = true;
    back.sphereDiameter = 7.0;
    widget.get(back);
    EXPECT_FALSE(back.detectSphericalTargets);
    EXPECT_DOUBLE_EQ(back.sphereDiameter, 7.0);
    // While hidden, set unticks the group and leaves its diameter alone.
    record.sphereDiameter = 0.9;
    widget.set(record);
    EXPECT_FALSE(spherical->isChecked());
    EXPECT_DOUBLE_EQ(named_child<QDoubleSpinBox>(widget, "spheresDiameterDoubleSpinBox")->value(), 0.3);

    // Showing the group again ticks it. The diameter is the 0.3 from before hiding, not the 0.9
    // passed to set() in between.
    widget.hideSphericalTargetsOptions(false);
    EXPECT_TRUE(spherical->isVisible());
    EXPECT_TRUE(spherical->isChecked());
    widget.get(back);
    EXPECT_TRUE(back.detectSphericalTargets);
    EXPECT_DOUBLE_EQ(back.sphereDiameter, 0.3);
}
