/*
 * Checks a tooltip window that hides itself after a timeout, through its public calls and through
 * child widgets found by object name. The tests follow its life: shown, counting down, paused by
 * the mouse, closed by button or timer, and kept hidden once the check box is ticked until
 * restore() is called. The timing tests measure real time, so they use limits with slack instead
 * of exact values.
 */
#include "ExtendedTooltip.h"

#include "dialog_driver.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {
void send(QWidget* w, QEvent::Type type)
{
    // The event can live on the stack because sendEvent handles it before returning and does not
    // take ownership.
    QEvent event(type);
    QCoreApplication::sendEvent(w, &event);
}
} // namespace

TEST(ExtendedTooltip, FormAndDefaults)
{
    ExtendedTooltip tip;
    EXPECT_EQ(tip.timeout(), 15000);
    EXPECT_EQ(tip.text(), QString());
    EXPECT_EQ(tip.windowOpacity(), 0.0);
    EXPECT_TRUE(tip.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(tip.windowFlags() & Qt::WindowStaysOnTopHint);
    auto* box = tip.findChild<QCheckBox*>("checkBoxNoShow");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Don't show again"));
    auto* close = tip.findChild<QPushButton*>("buttonClose");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->icon().isNull());
}

TEST(ExtendedTooltip, DontShowAgainKeepsItHidden)
{
    ExtendedTooltip tip(nullptr, "Hint", 15000);
    tip.findChild<QCheckBox*>("checkBoxNoShow")->setChecked(true);
    tip.show();
    EXPECT_FALSE(tip.isVisible());
    tip.restore();
    tip.show();
    EXPECT_TRUE(tip.isVisible());
    tip.findChild<QPushButton*>("buttonClose")->click();
    EXPECT_FALSE(tip.isVisible());
}

TEST(ExtendedTooltip, CountdownPausesWhileTheMouseRestsOnIt)
{
    ExtendedTooltip tip(nullptr, "Hint", 15000);
    tip.show();
    EXPECT_TRUE(tip.hideTimer()->isActive());
    EXPECT_EQ(tip.hideTimer()->interval(), 15000);

    QElapsedTimer sinceShow;
    sinceShow.start();
    zkw_test::wait_until([&] { return sinceShow.elapsed() >= 300; });
    send(&tip, QEvent::Enter);
    EXPECT_FALSE(tip.hideTimer()->isActive());
    zkw_test::wait_until([&] { return sinceShow.elapsed() >= 600; });
    send(&tip, QEvent::Leave);
    ASSERT_TRUE(tip.hideTimer()->isActive());
    // The time spent over the tooltip does not count; only the 300 ms before it.
    EXPECT_LE(tip.hideTimer()->interval(), 15000 - 300);
    // If the 300 ms spent over the tooltip counted too, about 14400 ms would be left, which this
    // lower limit of 14450 rejects; the slack above it covers late wake-ups.
    EXPECT_GT(tip.hideTimer()->interval(), 15000 - 550);
}

TEST(ExtendedTooltip, HidesWhenTheTimeoutEnds)
{
    ExtendedTooltip tip(nullptr, "Hint", 100);
    tip.show();
    EXPECT_TRUE(zkw_test::wait_until([&] { return !tip.isVisible(); }, 3000));
}

TEST(ExtendedTooltip, SitsAtTheAnchorsBottomLeftCorner)
{
    QWidget anchor;
    anchor.setGeometry(300, 300, 600, 400);
    anchor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&anchor));
    ExtendedTooltip tip(&anchor, "Hint", 15000);
    tip.setText("Another hint");
    const QPoint corner = anchor.frameGeometry().bottomLeft();
    // QRect's bottom is y + height - 1, so with no window frame the corner is (300, 699) and the
    // tooltip's top left is (315, 684 - height).
    EXPECT_EQ(tip.geometry().topLeft(), QPoint(corner.x() + 15, corner.y() - tip.height() - 15));

    ExtendedTooltip free(nullptr, "Hint", 15000);
    free.setGeometry(10, 20, 289, 176);
    // With no anchor there is no corner to follow, so even a longer text must leave the geometry
    // as it was set.
    free.setText("A much longer hint that wraps over several lines of the label");
    EXPECT_EQ(free.geometry(), QRect(10, 20, 289, 176));
}
