/*
 * Checks the depth grid dialog: ranges derived from the orthophoto's resolution and size, answers
 * in metres under other display units, and the links between sampling method, radius and spacing.
 * Spacing bounds the radius, and the method decides whether the radius counts at all. Most checks
 * read the spin boxes and the dialog's getters side by side, since the two can differ on purpose.
 * The last test runs the dialog modally for both buttons.
 */
#include "OrthoPhotoViewer/DepthGridSettingsDialog.h"

#include "W5DoubleSpinBox.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "dialog_driver.h"
#include "units_scope.h"

#include <gtest/gtest.h>

namespace {

struct Boxes
{
    W5DoubleSpinBox* spacing;
    W5DoubleSpinBox* radius;
};

Boxes boxes(DepthGridSettingsDialog& d)
{
    return { d.findChild<W5DoubleSpinBox*>(QStringLiteral("spacingSpinBox")),
        d.findChild<W5DoubleSpinBox*>(QStringLiteral("sampleRadiusSpinBox")) };
}

TEST(DepthGridSettingsDialog, RangesFollowTheOrthophoto)
{
    // Metres are fixed for the test because the spin boxes are compared in display units.
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    struct Case
    {
        double ppm;
        int pixels;
        double spacing, minimum, maximum, radius, radiusMaximum;
    };
    // For 200 and 4000 the larger side is 4000 / 200 = 20 m, the largest spacing; the smallest is
    // 10 / 200 = 0.05. Spacing starts at 5 m or at the side length if that is shorter, as with 400
    // / 100 = 4. The radius starts at a twentieth of the spacing and may reach half of it.
    const Case cases[] = {
        { 200.0, 4000, 5.0, 0.05, 20.0, 0.25, 2.5 },
        { 100.0, 400, 4.0, 0.1, 4.0, 0.2, 2.0 }, // the larger side is shorter than 5 m
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        DepthGridSettingsDialog d(c.ppm, c.pixels);
        const Boxes b = boxes(d);
        ASSERT_TRUE(b.spacing && b.radius);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Depth Grid Parameters"));
        EXPECT_DOUBLE_EQ(b.spacing->value(), c.spacing);
        EXPECT_DOUBLE_EQ(b.spacing->minimum(), c.minimum);
        EXPECT_DOUBLE_EQ(b.spacing->maximum(), c.maximum);
        EXPECT_DOUBLE_EQ(b.radius->value(), c.radius);
        EXPECT_DOUBLE_EQ(b.radius->minimum(), 0.001);
        EXPECT_DOUBLE_EQ(b.radius->maximum(), c.radiusMaximum);
        EXPECT_DOUBLE_EQ(d.grid_spacing(), c.spacing);
        EXPECT_DOUBLE_EQ(d.sampling_radius(), c.radius);
        EXPECT_EQ(d.sampling_method(), DepthGrid2D::average);
    }
}

TEST(DepthGridSettingsDialog, AnswersAreMetresWhateverTheDisplayUnit)
{
    for (const int unit : { int(UnitsOfMeasure::Feet), int(UnitsOfMeasure::Millimeters) }) {
        zkw_test::units_scope scope(unit, UnitsOfMeasure::Degrees, 4);
        DepthGridSettingsDialog d(200.0, 4000);
        // 5 m is shown as about 16.4042 ft, and the rounding of the displayed number survives the
        // way back, so a small tolerance is needed.
        EXPECT_NEAR(d.grid_spacing(), 5.0, 1e-3) << unit;
        EXPECT_NEAR(d.sampling_radius(), 0.25, 1e-3) << unit;
    }
}

TEST(DepthGridSettingsDialog, MethodsRadiusAndSpacingInteract)
{
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    DepthGridSettingsDialog d(200.0, 4000);
    const Boxes b = boxes(d);
    const char* const names[5] = { "samplingSingleRadioButton", "samplingAverageRadioButton",
        "samplingMedianRadioButton", "samplingLowestRadioButton", "samplingHighestRadioButton" };
    const QString texts[5] = { "Single point", "Average", "Median", "Lowest point", "Highest point" };
    // Counting down makes the first click a real change, as average at index 1 is preselected, and
    // ends on single point, the state the check after the loop relies on. The position in the
    // arrays doubles as the enum value.
    for (int i = 4; i >= 0; --i) {
        auto* button = d.findChild<QRadioButton*>(QLatin1String(names[i]));
        ASSERT_NE(button, nullptr) << names[i];
        EXPECT_EQ(button->text(), texts[i]);
        button->click();
        EXPECT_EQ(d.sampling_method(), DepthGrid2D::Sampling_Method(i));
        EXPECT_EQ(b.radius->isEnabled(), i != 0);
        // A single point has no radius, so the getter answers 0 although the spin box still holds
        // 0.25.
        EXPECT_DOUBLE_EQ(d.sampling_radius(), i == 0 ? 0.0 : 0.25);
    }
    EXPECT_DOUBLE_EQ(b.radius->value(), 0.25) << "the box keeps its value while disabled";
    // Choosing another method brings the kept radius back into use.
    d.findChild<QRadioButton*>(QStringLiteral("samplingMedianRadioButton"))->click();
    EXPECT_TRUE(b.radius->isEnabled());
    EXPECT_DOUBLE_EQ(d.sampling_radius(), 0.25);

    // Typed spacing is committed on Enter; the radius follows the new half spacing.
    b.spacing->selectAll();
    // The old text is selected first so that typing replaces it instead of adding to it.
    QTest::keyClicks(b.spacing, QStringLiteral("0.3"));
    QTest::keyClick(b.spacing, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(d.grid_spacing(), 0.3);
    // Half of 0.3 is 0.15, below the current radius of 0.25, so the radius is pulled down to the
    // new maximum.
    EXPECT_DOUBLE_EQ(b.radius->maximum(), 0.15);
    EXPECT_DOUBLE_EQ(d.sampling_radius(), 0.15);
}

TEST(DepthGridSettingsDialog, OkAcceptsAndCancelRejects)
{
    for (const auto button : { QDialogButtonBox::Ok, QDialogButtonBox::Cancel }) {
        DepthGridSettingsDialog d(200.0, 4000);
        // Set up before exec(), which blocks until the handler presses the button under test.
        zkw_test::when_modal_shows<DepthGridSettingsDialog>([button](DepthGridSettingsDialog* shown) {
            shown->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(button)->click();
        });
        EXPECT_EQ(d.exec(), button == QDialogButtonBox::Ok ? QDialog::Accepted : QDialog::Rejected);
    }
}

} // namespace
