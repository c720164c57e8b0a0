/*
 * Tests the colour legend by painting it offscreen, sending mouse events at computed positions and
 * reading the signals or pixels that result. The positions come from legend_geometry, which
 * repeats the widget's layout from its fonts and height. A legend must therefore get its scale and
 * size through paint() before the geometry is taken, and the geometry is stale after another
 * resize. The cases cover dragging a handle, clicking the boxes of discrete steps, and drawing
 * into an image.
 */
#include "DrawLegend.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The legend's bar geometry at a width of 150: bar from x = 75, from y = m to m + h.
struct legend_geometry
{
    // The margin follows the application font, while T follows the legend's own font. The two can
    // differ.
    explicit legend_geometry(const DrawLegend& legend)
        : m(3.0 * QFontMetrics(QApplication::font()).height())
        , h(legend.height() - 2 * m)
        , T(QFontMetrics(legend.font()).height() + 1)
    { }
    // Top of the colour box of discrete step j of ten equal steps.
    double box_top(int j) const { return m + h - (j + 1) * h / 9.0; }
    // Members are initialised in this order and h is computed from m, so m must stay declared
    // first.
    double m;
    double h;
    double T;
};

// The false argument selects discrete steps. The tests pass true where they need a gradient.
color_scale discrete_scale()
{
    return color_scale(0.0, 9.0, color_scale::Gray, false, {}, {});
}

// grab() renders the widget without showing a window, so the paint code has run at this size
// before a test clicks.
void paint(DrawLegend& legend, int height = 300)
{
    legend.resize(150, height);
    legend.grab();
}

} // namespace

TEST(DrawLegend, DragReportsPositionsFromTopToBottom)
{
    DrawLegend legend;
    legend.setColorScale(discrete_scale());
    paint(legend);
    const legend_geometry g(legend);
    QSignalSpy values(&legend, &DrawLegend::valueChanged);
    QSignalSpy released(&legend, &DrawLegend::cursorReleased);

    // The second handle sits at the first boundary above the bottom.
    const int handleY = int(g.m + g.h - g.h / 9.0);
    // The handles sit near the right edge of the 150 pixel width, hence x = 146. The press has to
    // hit one, since the later moves report only while it is held.
    QTest::mousePress(&legend, Qt::LeftButton, Qt::NoModifier, QPoint(146, handleY));
    // The move is built by hand so that it carries the held left button and an exact fractional
    // position.
    QMouseEvent top(QEvent::MouseMove, QPointF(100, g.m), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&legend, &top);
    QMouseEvent bottom(
        QEvent::MouseMove, QPointF(100, g.m + g.h), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&legend, &bottom);
    QMouseEvent outside(QEvent::MouseMove, QPointF(10, g.m + 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&legend, &outside);
    ASSERT_EQ(values.count(), 2) << "a move outside the bar reports nothing";
    // Positions count upwards from 0 at the bottom to SCALE_RANGE at the top, against the
    // direction of the widget's y axis. The second argument is the index of the dragged handle.
    EXPECT_EQ(values.at(0).at(0).toInt(), step_position::SCALE_RANGE); // p = 0 at the top
    EXPECT_EQ(values.at(0).at(1).toInt(), 1);
    EXPECT_EQ(values.at(1).at(0).toInt(), 0); // p = 100 at the bottom
    QTest::mouseRelease(&legend, Qt::LeftButton, Qt::NoModifier, QPoint(100, int(g.m + 10)));
    EXPECT_EQ(released.count(), 1);

    // Once released, moves report nothing.
    QMouseEvent after(QEvent::MouseMove, QPointF(100, g.m + 20), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&legend, &after);
    EXPECT_EQ(values.count(), 2);
}

TEST(DrawLegend, StatusAndColourClicksOfDiscreteSteps)
{
    DrawLegend legend;
    legend.setColorScale(discrete_scale());
    // The colour click below lies 0.7 * T + q + 8 under its box top and must stay within one step
    // of h / 9, so this legend is taller than in the drag test.
    paint(legend, 600);
    const legend_geometry g(legend);
    QSignalSpy status(&legend, &DrawLegend::changeColorStatus);
    QSignalSpy colour(&legend, &DrawLegend::changeColor);

    const int q = int(g.T * 0.9);
    // The status box is a square of side q, 3 pixels into the bar and 0.7 * T below the box top.
    // With T = 20, q is 18 and the centre lies at x = 87, 23 pixels under the top of step 4.
    const QPoint statusCentre(int(75 + 3 + q / 2.0), int(g.box_top(4) + 0.7 * g.T + q / 2.0));
    QTest::mouseClick(&legend, Qt::LeftButton, Qt::NoModifier, statusCentre);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toInt(), 4);
    EXPECT_FALSE(status.at(0).at(1).toBool());
    EXPECT_EQ(colour.count(), 0);

    // Below the status box and left of the handles.
    QTest::mouseClick(&legend, Qt::LeftButton, Qt::NoModifier, QPoint(85, int(g.box_top(2) + 0.7 * g.T + q + 8)));
    ASSERT_EQ(colour.count(), 1);
    EXPECT_EQ(colour.at(0).at(0).toInt(), 2);
    EXPECT_EQ(status.count(), 1);

    // A gradient scale has no colour or status boxes.
    legend.setColorScale(color_scale(0.0, 9.0, color_scale::Jet, true, {}, {}));
    paint(legend, 600);
    // This is the point that hit the status box of step 4 before, so the unchanged counts come
    // from the new scale and not from a missed click.
    QTest::mouseClick(&legend, Qt::LeftButton, Qt::NoModifier, statusCentre);
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(colour.count(), 1);
}

TEST(DrawLegend, DrawToImagePlacesTheLegendAndSurvivesTinySizes)
{
    DrawLegend legend;
    legend.setColorScale(color_scale(0.0, 9.0, color_scale::Jet, true, {}, {}));
    QImage image(400, 600, QImage::Format_RGB32);
    image.fill(Qt::red);
    legend.drawToImage(image);
    // The legend is resized to the image height less 10 pixels at each end: 600 - 20 = 580. It
    // thus covers rows 10 to 589, and the red fill reveals anything drawn outside.
    EXPECT_EQ(legend.height(), 580);
    EXPECT_EQ(image.pixelColor(9, 9), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(10, 589), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(10, 590), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(10 + legend.width(), 300), QColor(Qt::red));

    // Shorter than its zones: drawn without a bar, no crash, and a click finds nothing.
    for (const color_scale& scale : { discrete_scale(), color_scale(0.0, 9.0, color_scale::Jet, true, {}, {}) }) {
        DrawLegend tiny;
        tiny.setColorScale(scale);
        // The two margins take six font lines. With a line of 15 pixels that is 90, so h would be
        // 40 - 90 = -50 and there is no room for a bar.
        tiny.resize(150, 40);
        tiny.grab();
        QSignalSpy values(&tiny, &DrawLegend::valueChanged);
        QTest::mouseClick(&tiny, Qt::LeftButton, Qt::NoModifier, QPoint(100, 20));
        EXPECT_EQ(values.count(), 0);
        QImage small(200, 30, QImage::Format_RGB32);
        small.fill(Qt::red);
        tiny.drawToImage(small);
        // 30 - 2 * 10 leaves 10 pixels, smaller still than the widget above, and drawing must cope
        // with that too.
        EXPECT_EQ(tiny.height(), 10);
    }
}
