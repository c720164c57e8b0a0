/*
 * Exercises a sliding on/off switch and the labelled widget that wraps one. The geometry checks
 * tie width and thumb to the height; the others follow the thumb offset, the animation and the
 * toggled signal through changes made by code and by mouse. Colours are read from a grab of the
 * widget.
 */
#include "Switch.h"

#include "dialog_driver.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

QPropertyAnimation* animation_of(Switch& s)
{
    return s.findChild<QPropertyAnimation*>();
}

QColor pixel(QWidget& w, int x, int y)
{
    return w.grab().toImage().pixelColor(x, y);
}

} // namespace

TEST(Switch, KeepsItsProportionsForEveryHeight)
{
    struct Case
    {
        int height;
        int width;
        int thumb;
    };
    // The width is 5/3 of the height and the thumb half of it, in whole pixels: height 20 gives 33
    // and 10.
    for (const Case c : { Case { 30, 50, 15 }, Case { 20, 33, 10 }, Case { 24, 40, 12 } }) {
        Switch s;
        s.setHeight(c.height);
        EXPECT_EQ(s.size(), QSize(c.width, c.height)) << "height " << c.height;
        EXPECT_EQ(s.thumbWidth(), c.thumb);
        EXPECT_EQ(s.sizeHint(), s.size());
    }
    Switch s;
    s.setWidth(50);
    EXPECT_EQ(s.size(), QSize(50, 30));
    EXPECT_TRUE(s.isCheckable());
    EXPECT_FALSE(s.isChecked());
}

TEST(Switch, CodeJumpsTheThumbAndAClickSlidesIt)
{
    Switch s;
    s.setHeight(30);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));

    s.setChecked(true);
    // At the far end the offset is width less thumb: 50 - 15 = 35.
    EXPECT_EQ(s.offset(), 35);
    EXPECT_NE(animation_of(s)->state(), QAbstractAnimation::Running);

    QSignalSpy toggled(&s, &QAbstractButton::toggled);
    // The spies must exist before the click, or the signals it sends would be missed.
    QSignalSpy done(animation_of(s), &QAbstractAnimation::finished);
    QTest::mouseClick(&s, Qt::LeftButton);
    EXPECT_FALSE(s.isChecked());
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(animation_of(s)->duration(), 120);
    ASSERT_TRUE(done.wait(2000));
    EXPECT_EQ(s.offset(), 0);
}

TEST(Switch, RightButtonTogglesNothing)
{
    Switch s;
    s.setHeight(30);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    QSignalSpy toggled(&s, &QAbstractButton::toggled);
    QTest::mouseClick(&s, Qt::RightButton);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_NE(animation_of(s)->state(), QAbstractAnimation::Running);
    EXPECT_EQ(s.offset(), 0);
}

TEST(Switch, DisabledSwitchIsGreyInEveryState)
{
    Switch s;
    s.setHeight(30);
    s.setEnabled(false);
    for (const bool checked : { false, true }) {
        s.setChecked(checked);
        // Follows the thumb to its place: with a thumb of 15 the sampled column is 7 unchecked and
        // 42 checked, on the middle row of 30.
        const int thumbCentre = s.offset() + s.thumbWidth() / 2;
        EXPECT_EQ(pixel(s, thumbCentre, 15), QColor("#BDBDBD")) << "checked " << checked;
    }
    s.setEnabled(true);
    s.setChecked(true);
    EXPECT_EQ(pixel(s, s.offset() + s.thumbWidth() / 2, 15), QColor("#0078d7"));
}

TEST(LabeledSwitch, SizesTheSwitchAndForwardsToggled)
{
    LabeledSwitch labeled(nullptr, QStringLiteral("Snap"));
    labeled.setFixedHeight(24);
    EXPECT_EQ(labeled.height(), 24);
    EXPECT_EQ(labeled.switchButton()->size(), QSize(40, 24));
    EXPECT_EQ(labeled.switchButton()->thumbWidth(), 12);
    // A fixed width overrides the earlier fixed height of 24: the switch grows to 30 to keep its
    // proportions.
    labeled.setFixedWidth(50);
    EXPECT_EQ(labeled.switchButton()->size(), QSize(50, 30));
    EXPECT_EQ(labeled.text(), QStringLiteral("Snap"));

    QSignalSpy toggled(&labeled, &LabeledSwitch::toggled);
    labeled.setChecked(true);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.first().first().toBool());
    EXPECT_TRUE(labeled.isChecked());
}
