/*
 * Checks a progress indicator by painting it into an image and measuring the dark pixels, and by
 * polling its angle while it runs. The painting tests work on a stopped indicator, which shows its
 * capsules only after setDisplayedWhenStopped(true), so the image does not depend on time. The
 * last test sets the delay before starting and counts the angle changes within a fixed period.
 */
#include "QProgressIndicator.h"

#include "dialog_driver.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Renders the indicator on white and returns the rows and columns that hold painted pixels of the
// upright capsule (the one drawn first, straight above the centre).
QImage render(QProgressIndicator& indicator)
{
    QImage image(indicator.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // DrawChildren alone leaves out the window background, so pixels the indicator does not paint
    // stay white.
    indicator.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool is_painted(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y)) < 128;
}

} // namespace

TEST(QProgressIndicator, CapsuleGeometryFollowsTheSize)
{
    struct Case
    {
        int size;
        int outer;
        int capsuleHeight;
        int capsuleWidth;
    };
    // 20: outer 9, inner 3 -> capsules 6 high, 2 wide; 64: outer 31, inner 11 -> 20 high, 4 wide.
    for (const Case c : { Case { 20, 9, 6, 2 }, Case { 64, 31, 20, 4 } }) {
        QProgressIndicator indicator;
        indicator.resize(c.size, c.size);
        indicator.setDisplayedWhenStopped(true);
        const QImage image = render(indicator);
        const QPoint centre = indicator.rect().center();
        int top = -1;
        int bottom = -1;
        // Stopping short of the centre keeps the capsule below it out of the measurement. For size
        // 20 the centre is at 9, so the dark rows should run from 0 to 5.
        for (int y = 0; y < centre.y(); ++y) {
            if (is_painted(image, centre.x(), y)) {
                if (top < 0) {
                    top = y;
                }
                bottom = y;
            }
        }
        ASSERT_GE(top, 0) << "size " << c.size;
        EXPECT_EQ(top, centre.y() - c.outer) << "size " << c.size;
        EXPECT_EQ(bottom - top + 1, c.capsuleHeight) << "size " << c.size;
        int left = -1;
        int right = -1;
        const int row = top + c.capsuleHeight / 2;
        for (int x = 0; x < c.size; ++x) {
            // Only the first unbroken run of dark pixels counts: a later pixel joins only directly
            // after right, so other capsules crossing this row do not widen the result.
            if (is_painted(image, x, row) && (left < 0 || x == right + 1)) {
                if (left < 0) {
                    left = x;
                }
                right = x;
            }
        }
        EXPECT_EQ(right - left + 1, c.capsuleWidth) << "size " << c.size;
    }
}

TEST(QProgressIndicator, StoppedPaintsNothingUnlessDisplayedWhenStopped)
{
    QProgressIndicator indicator;
    indicator.resize(32, 32);
    EXPECT_FALSE(indicator.isAnimated());
    const QImage blank = render(indicator);
    QImage white(blank.size(), blank.format());
    white.fill(Qt::white);
    EXPECT_EQ(blank, white);
    indicator.setDisplayedWhenStopped(true);
    EXPECT_NE(render(indicator), white);
    EXPECT_EQ(indicator.sizeHint(), QSize(20, 20));
    EXPECT_EQ(indicator.heightForWidth(33), 33);
}

TEST(QProgressIndicator, DelayAppliesAtTheNextStart)
{
    QProgressIndicator indicator;
    indicator.setAnimationDelay(100);
    EXPECT_FALSE(indicator.isAnimated());
    EXPECT_EQ(indicator.property("delay").toInt(), 100);

    int ticks = 0;
    int lastAngle = 0;
    indicator.startAnimation();
    ASSERT_TRUE(indicator.isAnimated());
    QElapsedTimer clock;
    clock.start();
    // Each poll compares the angle with the last one seen, so two steps between polls count as one
    // tick.
    zkw_test::wait_until([&] {
        if (indicator.angle() != lastAngle) {
            lastAngle = indicator.angle();
            ++ticks;
        }
        return clock.elapsed() > 250;
    });
    // 100 ms between ticks allows at most two in 250 ms (the default 40 ms would give six).
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, 3);
    indicator.stopAnimation();
    EXPECT_FALSE(indicator.isAnimated());
}
