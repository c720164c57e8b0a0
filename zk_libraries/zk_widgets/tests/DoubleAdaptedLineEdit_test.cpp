/*
 * Drives a numeric line edit that stores its value in an internal unit while its text follows the
 * display unit held globally by UnitsOfMeasure. Each test creates a units_scope before the field,
 * because the expected text depends on that global unit and its decimals. Input then arrives as
 * text followed by editingFinished, as a wheel event, through the setters or through a change of
 * unit. A QSignalSpy on valueChanged separates edits by the user, which signal, from setters and
 * unit changes, which must stay silent.
 */
#include "DoubleAdaptedLineEdit.h"

#include <W5Core/Format.h>

#include <QDoubleValidator>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "log_capture.h"
#include "qt_printers.h"
#include "units_scope.h"

#include <gtest/gtest.h>

namespace {

// Builds the expected text with the library's own locale-aware formatter, so the checks do not
// depend on the decimal separator of the machine running them.
QString localized(double value, int decimals)
{
    return zk::Format::format_precision_localized(value, decimals);
}

// setText() neither runs the validator nor emits editingFinished. That lets out-of-range and
// non-numeric text reach the field's handler, and it is why the signal is emitted by hand.
void finish_typing(DoubleAdaptedLineEdit& edit, const QString& text)
{
    edit.setText(text);
    Q_EMIT edit.editingFinished();
}

// One notch is an angle delta of 120, the step of a common mouse wheel, and negative notches turn
// it back. sendEvent() delivers synchronously, so callers can check the value on the next line.
void wheel_notches(DoubleAdaptedLineEdit& edit, int notches)
{
    const QPointF at(edit.width() / 2.0, edit.height() / 2.0);
    QWheelEvent event(at, edit.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&edit, &event);
}

} // namespace

TEST(DoubleAdaptedLineEdit, ShowsMetresInFeetAndStoresTypedFeetAsMetres)
{
    zkw_test::units_scope units(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 3);
    DoubleAdaptedLineEdit edit;
    EXPECT_EQ(edit.text(), localized(0.0, 3));
    EXPECT_EQ(edit.dimensionType(), Length);

    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);
    edit.setActualValue(1.0);
    // 1 m is 1 / 0.3048 = 3.28084 ft, shown as 3.281. value() returns the unrounded number in
    // feet, not the one parsed from the text.
    EXPECT_EQ(edit.text(), localized(3.281, 3));
    EXPECT_NEAR(edit.value(), 1.0 / 0.3048, 1e-9);
    // setValue() takes the display unit, unlike setActualValue(): 2 ft * 0.3048 = 0.6096 m.
    edit.setValue(2.0);
    EXPECT_NEAR(edit.actualValue(), 0.6096, 1e-12);
    EXPECT_EQ(changed.count(), 0) << "setters never signal";

    finish_typing(edit, QStringLiteral("10"));
    EXPECT_NEAR(edit.actualValue(), 3.048, 1e-12);
    EXPECT_EQ(changed.count(), 1);

    // The field's own setting replaces the 3 decimals of the scope, so 3.28084 now shows as 3.3.
    edit.setLineeditDecimals(1);
    edit.setActualValue(1.0);
    EXPECT_EQ(edit.text(), localized(3.3, 1));
}

TEST(DoubleAdaptedLineEdit, TypedValuesAreClampedToTheBoundsInTheDisplayUnit)
{
    zkw_test::units_scope units(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 3);
    DoubleAdaptedLineEdit edit;
    edit.setActualMinValue(0.0);
    edit.setActualMaxValue(2.0);
    EXPECT_EQ(edit.actualMinValue(), 0.0);
    EXPECT_EQ(edit.actualMaxValue(), 2.0);
    // The bounds are set in metres, but the validator judges the typed text and must hold them in
    // feet: 2 / 0.3048 is about 6.562.
    const auto* validator = qobject_cast<const QDoubleValidator*>(edit.validator());
    ASSERT_NE(validator, nullptr);
    EXPECT_NEAR(validator->top(), 2.0 / 0.3048, 1e-9);
    EXPECT_EQ(validator->decimals(), 3);

    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);
    // 100 ft is 30.48 m, beyond the maximum of 2 m, so both the stored value and the text fall
    // back to the bound.
    finish_typing(edit, QStringLiteral("100"));
    EXPECT_NEAR(edit.actualValue(), 2.0, 1e-12);
    EXPECT_EQ(edit.text(), localized(6.562, 3));
    finish_typing(edit, QStringLiteral("-5"));
    EXPECT_NEAR(edit.actualValue(), 0.0, 1e-12);
    EXPECT_EQ(changed.count(), 2);

    // Crossed bounds: the minimum wins.
    edit.setActualMinValue(3.0);
    // The maximum is still 2 m here. The typed 1 ft is 0.3048 m, and the result of 3 m lies above
    // that maximum.
    finish_typing(edit, QStringLiteral("1"));
    EXPECT_NEAR(edit.actualValue(), 3.0, 1e-12);
}

TEST(DoubleAdaptedLineEdit, AFieldLeftWithoutAChangeKeepsEveryDigitAndSignalsNothing)
{
    zkw_test::units_scope units(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    DoubleAdaptedLineEdit edit;
    // The text shows only 39.999. Parsing it back on leaving the field would turn 39.998851 into
    // 39.999 and lose digits nobody edited.
    edit.setActualValue(39.998851);
    ASSERT_EQ(edit.text(), localized(39.999, 3));
    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);

    // Entered and left without typing (Return and the focus leaving both finish an edit).
    Q_EMIT edit.editingFinished();
    Q_EMIT edit.editingFinished();
    EXPECT_EQ(edit.actualValue(), 39.998851);
    // Typed back: the number shown, also written with another digit string.
    for (const QString& same : { localized(39.999, 3), localized(39.999, 4) }) {
        // The second string has a trailing zero, so comparing strings would take it for an edit.
        // The numbers have to be compared, and the text returns to 3 decimals.
        finish_typing(edit, same);
        EXPECT_EQ(edit.actualValue(), 39.998851) << same.toStdString();
        EXPECT_EQ(edit.text(), localized(39.999, 3));
    }
    EXPECT_EQ(changed.count(), 0);

    // Another number is an edit, signalled once however often the edit is finished afterwards.
    finish_typing(edit, localized(40.5, 1));
    Q_EMIT edit.editingFinished();
    EXPECT_NEAR(edit.actualValue(), 40.5, 1e-12);
    EXPECT_EQ(changed.count(), 1);
    // A value set by the program is what the field shows: leaving it changes nothing either.
    edit.setValue(12.3456);
    // The field shows 12.3456 rounded to 3 decimals, and the full value has to survive the same
    // way as one from setActualValue().
    Q_EMIT edit.editingFinished();
    EXPECT_NEAR(edit.actualValue(), 12.3456, 1e-12);
    EXPECT_EQ(changed.count(), 1);
}

TEST(DoubleAdaptedLineEdit, TextThatIsNoNumberRestoresTheValueAndLogs)
{
    zkw_test::units_scope units(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 2);
    DoubleAdaptedLineEdit edit;
    // The object name is part of the logged message, which tells the user which field rejected the
    // text.
    edit.setObjectName(QStringLiteral("heightEdit"));
    edit.setActualValue(1.5);
    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);
    zkw_test::log_capture log;
    finish_typing(edit, QStringLiteral("abc"));
    EXPECT_EQ(edit.text(), localized(1.5, 2));
    EXPECT_NEAR(edit.actualValue(), 1.5, 1e-12);
    EXPECT_EQ(changed.count(), 0);
    using zk::utils::logging::log_level;
    // The same message is expected at two levels, so dropping either log call breaks the test.
    EXPECT_TRUE(log.contains(log_level::warning, "Conversion text-number failed in heightEdit"));
    EXPECT_TRUE(log.contains(log_level::user_warning, "Conversion text-number failed in heightEdit"));
}

TEST(DoubleAdaptedLineEdit, WheelStepsInInternalUnitsAndIgnoresEmptyOrReadOnlyFields)
{
    // Lengths show 3 decimals and angles 4. The last argument is the one that counts here, since
    // the field is switched to Angle.
    zkw_test::units_scope units(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3, 4);
    DoubleAdaptedLineEdit edit;
    edit.setDimensionType(Angle);
    edit.resize(120, 24);
    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);
    wheel_notches(edit, 1);
    // One notch adds 0.08 in the internal unit, radians, and not in the displayed degrees, where
    // the same step reads as about 4.5837.
    EXPECT_NEAR(edit.actualValue(), 0.08, 1e-12);
    EXPECT_EQ(edit.text(), localized(0.08 * 180.0 / 3.14159265358979323846, 4));
    EXPECT_EQ(changed.count(), 1);
    // Three notches in one event move the value by -0.24, from 0.08 to -0.16, and signal once.
    wheel_notches(edit, -3);
    EXPECT_NEAR(edit.actualValue(), -0.16, 1e-12);

    edit.setActualMinValue(0.0);
    wheel_notches(edit, -1);
    EXPECT_NEAR(edit.actualValue(), 0.0, 1e-12) << "the wheel clamps as typing does";
    EXPECT_EQ(changed.count(), 3);

    edit.setReadOnly(true);
    wheel_notches(edit, 1);
    edit.setReadOnly(false);
    // Read-only is lifted first so that the empty text alone has to stop the wheel. The stored 0.0
    // stays although nothing is shown.
    edit.clear();
    wheel_notches(edit, 1);
    EXPECT_NEAR(edit.actualValue(), 0.0, 1e-12);
    EXPECT_EQ(changed.count(), 3);
}

TEST(DoubleAdaptedLineEdit, AUnitChangeConvertsTextAndSuffixWithoutSignal)
{
    zkw_test::units_scope units(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    DoubleAdaptedLineEdit edit;
    edit.setActualValue(1.0);
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    auto* label = edit.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), UnitsOfMeasure::instance()->lengthUnitSuffix(UnitsOfMeasure::Meters));
    // The suffix label lies inside the edit, so the right text margin must exceed its width or
    // long numbers would run beneath it.
    EXPECT_GT(edit.textMargins().right(), label->width());

    QSignalSpy changed(&edit, &DoubleAdaptedLineEdit::valueChanged);
    // Starting from a copy of the current settings changes the length unit alone and keeps the
    // angle unit and the decimals.
    UnitsOfMeasure::UMSettings feet = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    feet.lengthUnit = UnitsOfMeasure::Feet;
    UnitsOfMeasure::instance()->setUnitsOfMeasure(feet);
    EXPECT_EQ(edit.text(), localized(3.281, 3));
    EXPECT_EQ(label->text(), QStringLiteral("ft"));
    // Only the presentation is converted. Going through the rounded text would give 3.281 * 0.3048
    // = 1.0000488 instead of 1.
    EXPECT_NEAR(edit.actualValue(), 1.0, 1e-15);
    EXPECT_EQ(changed.count(), 0);
}
