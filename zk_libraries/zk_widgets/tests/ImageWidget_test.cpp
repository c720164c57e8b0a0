/*
 * Exercises the image viewer and the canvas it derives from, both by direct calls and by key,
 * mouse and wheel events sent as a user would cause them. A point exists twice, as a record in a
 * list and as a marker item in the scene, and many checks compare the two. Positions are given in
 * scene coordinates, where one unit is one image pixel, and a helper maps them to the screen.
 * Further tests cover the second canvas used as zoom window, which shares the points, and image
 * loading, which lets events run while it waits. The tests build their own viewers, so they do not
 * depend on each other's order.
 */
#include "ImageWidget/ImageWidget.h"

#include <zk_utils/image_mask.hpp>

#include <QApplication>
#include <QBuffer>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QImageWriter>
#include <QPointer>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <thread>

namespace {

// A shown viewer on a small image, magnified so that one image pixel spans many screen pixels.
struct shown_viewer
{
    // The fit comes last because it depends on the size the viewport has once exposed. An image of
    // 20 by 16 in a window of 400 by 320 comes to nearly 20 screen pixels per image pixel, so
    // rounding a position to a whole screen pixel moves it by a few hundredths, within the
    // tolerance of 0.1 used by the tests.
    explicit shown_viewer(QSize imageSize = QSize(20, 16))
    {
        widget.resize(400, 320);
        QPixmap pixmap(imageSize);
        pixmap.fill(QColor(30, 90, 60));
        widget.setImage(pixmap, true);
        widget.show();
        widget.activateWindow();
        // EXPECT instead of ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
        widget.fitImageInView();
    }

    // A graphics view receives its mouse events through the viewport, and mapFromScene() gives
    // viewport coordinates, so mouse events go here while keys go to the widget itself.
    QWidget* area() { return widget.viewport(); }
    QPoint at(const QPointF& scenePos) const { return widget.mapFromScene(scenePos); }
    void key(Qt::Key k) { QTest::keyClick(&widget, k); }

    void drag(const QPointF& from, const QPointF& to, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mousePress(area(), Qt::LeftButton, modifiers, at(from));
        // Built by hand so that the event itself states what is held: button() is NoButton, as for
        // every move, while buttons() has the left one. sendEvent() delivers it at once, between
        // press and release.
        QMouseEvent move(QEvent::MouseMove, at(to), area()->mapToGlobal(at(to)), Qt::NoButton, Qt::LeftButton,
            modifiers);
        QApplication::sendEvent(area(), &move);
        QTest::mouseRelease(area(), Qt::LeftButton, modifiers, at(to));
    }

    ImageWidget widget { nullptr, QStringLiteral("imageTest") };
};

// A double-click as a mouse gives it: the second release follows.
void double_click(QWidget* area, const QPoint& pos)
{
    QTest::mouseDClick(area, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(area, Qt::LeftButton, Qt::NoModifier, pos);
}

// Keeps the order of the list, so comparisons check order as well as content: points added as 7,
// 0, 1 must come back that way, not sorted.
std::vector<unsigned> ids_of(const ImageCanvas& canvas)
{
    std::vector<unsigned> ids;
    for (const ImagePoint& p : canvas.getPointList())
        ids.push_back(p.id);
    return ids;
}

// Counts in the scene itself, without asking the point list, so a marker left behind or lost shows
// as a difference. The type check leaves out other items such as the pixmap.
int markers_in(const ImageWidget& widget)
{
    int n = 0;
    for (QGraphicsItem* item : widget.scene()->items())
        n += item->type() == IWNode::Type ? 1 : 0;
    return n;
}

QString write_png(const QTemporaryDir& dir, const QString& name, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(200, 10, 10));
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

} // namespace

TEST(ImageCanvas, NextFreeIdAndLabel)
{
    struct Case {
        std::vector<std::pair<unsigned, QString>> points;
        unsigned id;
        QString label;
    };
    // Ids count from 0 and labels from 1, and both fill the first gap: ids 0, 1, 3 give 2, and
    // labels 1, x, 2 give 3. Labels are compared as text, so "01" and " 1" do not occupy "1".
    const Case cases[] = {
        { {}, 0, "1" },
        { { { 0, "1" }, { 1, "x" }, { 3, "2" } }, 2, "3" },
        // The scan restarts after each hit, so the order of the list does not matter.
        { { { 2, "3" }, { 1, "2" }, { 0, "1" } }, 3, "4" },
        { { { 1, "2" } }, 0, "1" },
        { { { 0, "01" }, { 5, " 1" } }, 1, "1" },
    };
    for (const Case& c : cases) {
        // No image and no window are needed here: the free id and label depend on the points
        // alone.
        ImageWidget widget;
        for (const auto& [id, label] : c.points)
            widget.programmaticallyAddPoint(ImagePoint(QPointF(1, 1), label), id);
        EXPECT_EQ(widget.find_next_free_id(), c.id) << c.points.size();
        EXPECT_EQ(widget.find_next_free_label(), c.label) << c.points.size();
    }
}

TEST(ImageCanvas, AddedPointsAreMirroredByMarkersAndAnIdInUseIsNotGivenTwice)
{
    ImageWidget widget;
    QPixmap pixmap(50, 40);
    pixmap.fill(Qt::gray);
    widget.setImage(pixmap, false);
    QSignalSpy newPoint(&widget, &ImageCanvas::newPoint);
    QSignalSpy added(&widget, &ImageCanvas::itemAdded);
    QSignalSpy changed(&widget, &ImageCanvas::itemsChanged);

    widget.addPoint(ImagePoint(QPointF(3, 4), QString(), 7));
    ASSERT_EQ(newPoint.count(), 1);
    // The caller's record, with its empty label; the marker took the next free label.
    EXPECT_EQ(newPoint[0][0].value<ImagePoint>().label, QString());
    EXPECT_EQ(added[0][0].toUInt(), 7u);
    EXPECT_EQ(widget.findPoint(7u)->name(), QStringLiteral("1"));

    // Without signals; an id already taken gets the next free one.
    EXPECT_EQ(widget.programmaticallyAddPoint(ImagePoint(QPointF(5, 6), "b"), 7), 0u);
    // An id of unsigned(-1) is not stored as such but replaced by the smallest free one, which is
    // 1 because 0 and 7 are taken.
    EXPECT_EQ(widget.programmaticallyAddPoint(ImagePoint(QPointF(5, 6), "c"), unsigned(-1)), 1u);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(ids_of(widget), (std::vector<unsigned> { 7, 0, 1 }));

    // A point outside the image: the marker stays on the border, the list keeps the position.
    widget.programmaticallyAddPoint(ImagePoint(QPointF(80, -9), "far"), 9);
    // Whole numbers are pixel centres, so a 50 by 40 image reaches from -0.5 to 49.5 across and
    // from -0.5 to 39.5 down. Clamping (80, -9) to that gives (49.5, -0.5).
    EXPECT_EQ(widget.findPoint(9u)->pos(), QPointF(49.5, -0.5));
    EXPECT_EQ(widget.getPointList().back().position, QPointF(80, -9));

    QSignalSpy aboutToGo(&widget, &ImageCanvas::itemAboutToBeRemoved);
    QSignalSpy removed(&widget, &ImageCanvas::itemRemoved);
    changed.clear();
    widget.removePoint(widget.findPoint(0u));
    // A removal is announced before and after it happens. The second signal carries the whole
    // record, so a receiver can still read the label of a point that is gone.
    EXPECT_EQ(aboutToGo.count(), 1);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].value<ImagePoint>().label, QStringLiteral("b"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(ids_of(widget), (std::vector<unsigned> { 7, 1, 9 }));
    EXPECT_EQ(markers_in(widget), 3);

    // Id 0 went with the removal above; an id without a point gives false and changes nothing.
    EXPECT_FALSE(widget.programmaticallyRemovePoint(0));
    EXPECT_TRUE(widget.programmaticallyRemovePoint(9));
    EXPECT_EQ(ids_of(widget), (std::vector<unsigned> { 7, 1 }));
    EXPECT_EQ(markers_in(widget), 2);

    // A renamed marker renames its entry.
    widget.findPoint(1u)->setName(QStringLiteral("renamed"));
    EXPECT_EQ(widget.getPointList().back().label, QStringLiteral("renamed"));

    // Despite its name the call adds to the points present: 7 and 1 stay, two more come, which
    // makes 4.
    widget.setPointList({ ImagePoint(QPointF(1, 1), "p"), ImagePoint(QPointF(2, 2), "q") });
    EXPECT_EQ(widget.getNumPoints(), 4);
    changed.clear();
    widget.clearPoints();
    // Clearing four points raises itemsChanged once, not once per point.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(widget.getNumPoints(), 0);
    EXPECT_EQ(markers_in(widget), 0);
}

TEST(ImageCanvas, ReplacePointTakesTheSmallestFreeId)
{
    struct Case {
        std::vector<unsigned> present;
        unsigned replaced;
        unsigned expected;
    };
    // The replaced point's own id counts as free when the new one is chosen. With 0 to 5 present,
    // replacing 5 finds 5 again; with 1 to 5 present, 0 is free and smaller, so the point changes
    // its id.
    const Case cases[] = {
        { { 0, 1, 2, 3, 4, 5 }, 5, 5 },
        { { 1, 2, 3, 4, 5 }, 5, 0 },
        // No marker with that id: the point is added as a new one.
        { { 0, 1 }, 8, 2 },
    };
    for (const Case& c : cases) {
        ImageWidget widget;
        for (unsigned id : c.present)
            widget.programmaticallyAddPoint(ImagePoint(QPointF(id, id), QString()), id);
        QSignalSpy removed(&widget, &ImageCanvas::itemRemoved);
        IWNode* node = widget.replacePointR(ImagePoint(QPointF(9, 9), "new", c.replaced));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->getId(), c.expected);
        EXPECT_EQ(node->name(), QStringLiteral("new"));
        // Id 8 is the case without a marker to replace: nothing is removed and the count grows by
        // one. In the others one point goes and one comes, so the count stays.
        EXPECT_EQ(removed.count(), c.replaced == 8 ? 0 : 1);
        EXPECT_EQ(widget.getNumPoints(), int(c.present.size()) + (c.replaced == 8 ? 1 : 0));
        EXPECT_EQ(markers_in(widget), widget.getNumPoints());
    }
}

TEST(ImageWidget, RealMouseEventsAddDragSelectAndRemovePoints)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    w.setSelectionMode(ImageCanvas::PointSelection);
    QSignalSpy newPoint(&w, &ImageCanvas::newPoint);
    QSignalSpy added(&w, &ImageCanvas::itemAdded);
    QSignalSpy changed(&w, &ImageCanvas::itemChanged);
    QSignalSpy many(&w, &ImageCanvas::itemsChanged);

    double_click(v.area(), v.at(QPointF(5, 4)));
    ASSERT_EQ(newPoint.count(), 1);
    EXPECT_EQ(newPoint[0][0].value<ImagePoint>().label, QString());
    EXPECT_EQ(added[0][0].toUInt(), 0u);
    EXPECT_EQ(many.count(), 1);
    ASSERT_EQ(w.getNumPoints(), 1);
    EXPECT_EQ(w.getPointList()[0].label, QStringLiteral("1"));
    EXPECT_NEAR(w.getPointList()[0].position.x(), 5, 0.1);
    EXPECT_NEAR(w.getPointList()[0].position.y(), 4, 0.1);

    // Outside the image nothing is added: past the right edge and above the top.
    for (const QPointF& outside : { QPointF(19.8, 5), QPointF(5, -0.8), QPointF(-0.9, 3) }) {
        // The image covers -0.5 to 19.5 across and -0.5 to 15.5 down, so these positions miss it
        // by only 0.3 or 0.4 of a pixel.
        double_click(v.area(), v.at(outside));
        EXPECT_EQ(w.getNumPoints(), 1) << outside.x() << ", " << outside.y();
    }

    // A press on the marker selects it; a drag moves it, and the list follows to the last move.
    const QPointF start = w.findPoint(0u)->pos();
    changed.clear();
    v.drag(start, QPointF(12, 9));
    ASSERT_GE(changed.count(), 2);
    EXPECT_EQ(changed[0][0].toUInt(), 0u);
    EXPECT_NEAR(w.findPoint(0u)->pos().x(), 12, 0.1);
    // Compared without tolerance, unlike the mouse target above: the target is rounded to screen
    // pixels, but the list must hold exactly what the marker holds.
    EXPECT_EQ(w.getPointList()[0].position, w.findPoint(0u)->pos());

    // A right press removes it.
    QSignalSpy removed(&w, &ImageCanvas::itemRemoved);
    // No release is sent, so the removal has to happen on the press.
    QTest::mousePress(v.area(), Qt::RightButton, Qt::NoModifier, v.at(QPointF(12, 9)));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(w.getNumPoints(), 0);
    EXPECT_EQ(markers_in(w), 0);

    // Outside point mode a double-click adds nothing.
    w.setSelectionMode(ImageCanvas::NoSelection);
    double_click(v.area(), v.at(QPointF(5, 4)));
    EXPECT_EQ(w.getNumPoints(), 0);
}

TEST(ImageWidget, ModeKeysAndPanning)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    QSignalSpy modes(&w, &ImageCanvas::selectionModeChanged);
    // The order matters, because each key must name a mode other than the one before it; otherwise
    // no signal would come. M can be first because a new viewer is not in point mode.
    const std::pair<Qt::Key, ImageCanvas::SelectionMode> keys[] = {
        { Qt::Key_M, ImageCanvas::PointSelection },
        { Qt::Key_L, ImageCanvas::LineSelection },
        { Qt::Key_R, ImageCanvas::RectangleSelection },
        { Qt::Key_P, ImageCanvas::PolygonSelection },
        { Qt::Key_F, ImageCanvas::FreehandSelection },
        { Qt::Key_N, ImageCanvas::NoSelection },
    };
    for (const auto& [key, mode] : keys) {
        modes.clear();
        v.key(key);
        EXPECT_EQ(w.getSelectionMode(), mode);
        // The zoom window must follow, since points can be added by double-clicks there too.
        EXPECT_EQ(w.zoomView()->getSelectionMode(), mode);
        ASSERT_EQ(modes.count(), 1);
        EXPECT_EQ(modes[0][0].value<ImageCanvas::SelectionMode>(), mode);
        // The key of the current mode does nothing.
        v.key(key);
        EXPECT_EQ(modes.count(), 1);
    }

    struct Pan {
        Qt::Key modeKey;
        QGraphicsView::DragMode whileShift;
    };
    for (const Pan& p : { Pan { Qt::Key_N, QGraphicsView::ScrollHandDrag },
             Pan { Qt::Key_M, QGraphicsView::ScrollHandDrag }, Pan { Qt::Key_P, QGraphicsView::NoDrag } }) {
        v.key(p.modeKey);
        QTest::keyPress(&w, Qt::Key_Shift);
        // Holding Shift gives hand scrolling in the no-selection and point modes. In polygon mode
        // it must not, and the drag mode stays NoDrag; when a region is drawn, Shift asks for a
        // union instead.
        EXPECT_EQ(w.dragMode(), p.whileShift);
        QTest::keyRelease(&w, Qt::Key_Shift);
        EXPECT_EQ(w.dragMode(), QGraphicsView::NoDrag);
    }
}

TEST(ImageWidget, RectanglesReplaceUniteSubtractAndIntersectTheRegionCutToTheImage)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    v.key(Qt::Key_R);
    QSignalSpy region(&w, &ImageCanvas::regionChanged);

    v.drag(QPointF(2, 3), QPointF(4, 5));
    EXPECT_EQ(region.count(), 1);
    // The caller owns the mask that is returned, hence the unique_ptr here and the reset() further
    // down.
    std::unique_ptr<zk::utils::image_mask> mask(w.getImageMask());
    ASSERT_EQ(mask->width(), 20);
    ASSERT_EQ(mask->height(), 16);
    int set = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) {
            // Both corner pixels belong to the rectangle: a drag from 2 to 4 covers three columns,
            // one from 3 to 5 three rows, nine pixels in all. The mask is stored row by row, so
            // pixel (x, y) is at x + y * 20.
            const bool inside = x >= 2 && x <= 4 && y >= 3 && y <= 5;
            EXPECT_EQ(mask->data()[x + y * 20], inside ? 1 : 0) << x << ", " << y;
            set += mask->data()[x + y * 20];
        }
    EXPECT_EQ(set, 9);
    EXPECT_EQ(w.getRegionBoundingBox(), QRect(2, 3, 3, 3));

    // The modifiers choose how the new rectangle meets the region: none replaces it, Shift unites,
    // Alt subtracts, and both together intersect.
    struct Step {
        QPointF from, to;
        Qt::KeyboardModifiers modifiers;
        QRegion expected;
    };
    const QRegion first(QRect(2, 3, 3, 3));
    // Each step works on the region the one before it left, so the order cannot be changed. In
    // pixels: 9 at first; uniting 6 that share one makes 14; intersecting with columns and rows 3
    // to 6 leaves 11; subtracting (4, 4) and (4, 5) leaves 9. The last step has no modifier and
    // starts afresh.
    const Step steps[] = {
        // Drawn from the lower right corner to the upper left: the same rectangle.
        { { 4, 5 }, { 2, 3 }, Qt::NoModifier, first },
        { { 4, 5 }, { 6, 6 }, Qt::ShiftModifier, first.united(QRect(4, 5, 3, 2)) },
        { { 3, 3 }, { 6, 6 }, Qt::ShiftModifier | Qt::AltModifier,
            first.united(QRect(4, 5, 3, 2)).intersected(QRect(3, 3, 4, 4)) },
        { { 4, 4 }, { 4, 5 }, Qt::AltModifier,
            first.united(QRect(4, 5, 3, 2)).intersected(QRect(3, 3, 4, 4)).subtracted(QRect(4, 4, 1, 2)) },
        // Beyond the image: cut to its pixels.
        { { 15, 12 }, { 25, 30 }, Qt::NoModifier, QRegion(QRect(15, 12, 5, 4)) },
    };
    for (const Step& s : steps) {
        v.drag(s.from, s.to, s.modifiers);
        EXPECT_EQ(w.regionItem()->region, s.expected) << s.from.x() << ", " << s.from.y();
    }

    // The region mask paints the same pixels white.
    const QImage regionMask = w.getRegionMask();
    EXPECT_EQ(regionMask.size(), QSize(20, 16));
    // Column 15 is the first of the region and 14 the last before it, so the two pixels pin its
    // left edge.
    EXPECT_EQ(regionMask.pixel(15, 12), qRgb(255, 255, 255));
    EXPECT_EQ(regionMask.pixel(14, 12), qRgb(0, 0, 0));

    // The counter is emptied to show that clearRegion(), unlike drawing a region, raises no
    // regionChanged.
    region.clear();
    w.clearRegion();
    EXPECT_TRUE(w.regionItem()->region.isEmpty());
    EXPECT_EQ(region.count(), 0);
    mask.reset(w.getImageMask());
    EXPECT_TRUE(mask->is_zero());
}

TEST(ImageWidget, LinesPolygonsAndFreehandOutlines)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    // The held buttons are a parameter because the modes differ: a polygon's open edge follows the
    // mouse with no button down, while a freehand outline is drawn with the left one held.
    auto moveTo = [&](const QPointF& p, Qt::MouseButtons held) {
        QMouseEvent move(QEvent::MouseMove, v.at(p), v.area()->mapToGlobal(v.at(p)), Qt::NoButton, held,
            Qt::NoModifier);
        QApplication::sendEvent(v.area(), &move);
    };

    v.key(Qt::Key_L);
    QSignalSpy lines(&w, &ImageCanvas::newLine);
    v.drag(QPointF(1, 2), QPointF(9, 7));
    ASSERT_EQ(lines.count(), 1);
    EXPECT_EQ(lines[0][0].toPoint(), QPoint(1, 2));
    EXPECT_EQ(lines[0][1].toPoint(), QPoint(9, 7));
    EXPECT_FALSE(w.isRubberBanding());

    // A triangle: vertices on releases, closed by a double-click.
    v.key(Qt::Key_P);
    QTest::mousePress(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(2, 2)));
    QTest::mouseRelease(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(2, 2)));
    // Still on with the button up: a line ends with its release, but a polygon goes on until it is
    // closed or cancelled.
    EXPECT_TRUE(w.isRubberBanding());
    moveTo(QPointF(14, 2), Qt::NoButton);
    QTest::mouseClick(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(14, 2)));
    moveTo(QPointF(2, 14), Qt::NoButton);
    QTest::mouseClick(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(2, 14)));
    // Falls on the third corner again, so a vertex repeated by the double-click does not alter the
    // shape.
    double_click(v.area(), v.at(QPointF(2, 14)));
    EXPECT_FALSE(w.isRubberBanding());
    const QRegion triangle = w.regionItem()->region;
    // The long side joins (14, 2) and (2, 14), where x + y is 16. The sum is 8 for (4, 4), which
    // is inside, and 24 for (12, 12), which is outside.
    EXPECT_TRUE(triangle.contains(QPoint(4, 4)));
    EXPECT_FALSE(triangle.contains(QPoint(12, 12)));
    EXPECT_TRUE(QRect(2, 2, 13, 13).contains(triangle.boundingRect()));

    // Escape ends an unfinished polygon and leaves the region.
    QTest::mouseClick(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(3, 3)));
    EXPECT_TRUE(w.isRubberBanding());
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isRubberBanding());
    EXPECT_EQ(w.regionItem()->region, triangle);

    // A freehand square, added with Shift.
    v.key(Qt::Key_F);
    QTest::mousePress(v.area(), Qt::LeftButton, Qt::NoModifier, v.at(QPointF(15, 10)));
    for (const QPointF& p : { QPointF(19, 10), QPointF(19, 15), QPointF(15, 15) })
        moveTo(p, Qt::LeftButton);
    // Press and moves carried no modifier, so the choice to unite is read at the release. Three
    // sides were drawn; the fourth, back to (15, 10), comes from closing the outline.
    QTest::mouseRelease(v.area(), Qt::LeftButton, Qt::ShiftModifier, v.at(QPointF(15, 15)));
    const QRegion both = w.regionItem()->region;
    EXPECT_TRUE(both.contains(QPoint(17, 12)));
    EXPECT_TRUE(both.contains(QPoint(4, 4)));
}

TEST(ImageWidget, ZoomStepsStayWithinTheirLimits)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    // Fitting the image left a scale that depends on the window; from 1 the expected values below
    // are exact.
    w.resetTransform();
    QSignalSpy viewport(&w, &ImageCanvas::viewportChanged);
    QSignalSpy margins(&w, &ImageCanvas::rectMarginsChanged);

    // The argument is a power of two by which the present scale is multiplied: 1 doubles it.
    w.handleZoom(1);
    EXPECT_DOUBLE_EQ(w.transform().m11(), 2.0);
    ASSERT_EQ(viewport.count(), 1);
    ASSERT_EQ(margins.count(), 1);
    // At scale 2 the view shows half as many scene units as it has pixels. The tolerance leaves
    // room for the frame around the viewport.
    EXPECT_NEAR(viewport[0][0].toRectF().width(), w.width() / 2.0, 2.0);
    EXPECT_EQ(margins[0][0].toInt(), 0);

    // To the upper limit of 100 and the lower one of 0.02: beyond them nothing moves or signals.
    struct Case {
        double power;
        double scaleAfter;
    };
    w.resetTransform();
    // The cases form a chain, each starting at the scale the last one reached: 1 times 100 is 100,
    // a little more is refused, 100 / 5000 is 0.02, and a little less is refused.
    for (const Case& c : { Case { std::log2(100.0), 100.0 }, Case { 0.01, 100.0 }, Case { -std::log2(5000.0), 0.02 },
             Case { -0.01, 0.02 } }) {
        viewport.clear();
        // The two steps that change the scale have powers of about 6.6 and -12.3; those tried at a
        // limit are 0.01 in size, so a bound of 1 tells them apart.
        const bool moves = c.power > 1 || c.power < -1;
        w.handleZoom(c.power);
        EXPECT_NEAR(w.transform().m11(), c.scaleAfter, 1e-9) << c.power;
        // Scaling may scroll as well, which reports again.
        EXPECT_EQ(viewport.count() > 0, moves) << c.power;
    }
    // From 0.02 a factor of 50 leads back to scale 1, where the reported margin is 1; at scale 2
    // it was 0.
    w.handleZoom(std::log2(50.0));
    EXPECT_EQ(margins.last()[0].toInt(), 1);

    // A wheel notch is 2^(120/800); the plus and minus keys are 2^0.1 and 2^-0.1.
    w.resetTransform();
    QWheelEvent wheel(QPointF(100, 100), w.viewport()->mapToGlobal(QPoint(100, 100)), QPoint(), QPoint(0, 120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w.viewport(), &wheel);
    EXPECT_NEAR(w.transform().m11(), std::pow(2.0, 0.15), 1e-9);
    w.resetTransform();
    QTest::keyClick(&w, Qt::Key_Plus);
    EXPECT_NEAR(w.transform().m11(), std::pow(2.0, 0.1), 1e-9);
    // Powers add up, so 0.1 followed by -0.1 gives 2^0, the scale before both keys.
    QTest::keyClick(&w, Qt::Key_Minus);
    EXPECT_NEAR(w.transform().m11(), 1.0, 1e-9);

    // Alt and a right press set the scale back.
    w.handleZoom(2);
    QTest::mousePress(w.viewport(), Qt::RightButton, Qt::AltModifier, QPoint(50, 50));
    EXPECT_DOUBLE_EQ(w.transform().m11(), 1.0);
}

TEST(ImageWidget, TheZoomWindowSharesPointsAndMovesItsBox)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    ImageCanvas* zoom = w.zoomView();
    EXPECT_FALSE(zoom->isVisible());
    EXPECT_FALSE(w.zoomBox()->isVisible());

    v.key(Qt::Key_Z);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(zoom));
    EXPECT_TRUE(w.isZoomViewShown());
    EXPECT_TRUE(w.zoomBox()->isVisible());
    EXPECT_EQ(w.zoomBox()->pen().color(), QColor(Qt::yellow));
    EXPECT_EQ(zoom->pos(), w.mapToGlobal(QPoint(0, 0)));

    // Zooming the zoom window moves the box to what it shows.
    zoom->handleZoom(2);
    QPainterPath visible;
    // Four equal offsets move the rectangle by half a pixel up and left and keep its size. It is
    // mapped as a path because the rectangle overload of mapToScene() takes whole numbers only.
    visible.addRect(QRectF(zoom->rect()).adjusted(-0.5, -0.5, -0.5, -0.5));
    EXPECT_EQ(w.zoomBox()->rect(), zoom->mapToScene(visible).boundingRect());

    // A double-click in the zoom window adds a point known to both, raised on the widget.
    w.setSelectionMode(ImageCanvas::PointSelection);
    QSignalSpy newPoint(&w, &ImageCanvas::newPoint);
    QSignalSpy added(&w, &ImageCanvas::itemAdded);
    QSignalSpy many(&w, &ImageCanvas::itemsChanged);
    // Centring first brings the point into the magnified viewport; otherwise the click position
    // could lie outside it.
    zoom->centerOn(QPointF(10, 8));
    double_click(zoom->viewport(), zoom->mapFromScene(QPointF(10, 8)));
    // Two canvases show the new point, yet the widget must raise each signal once, not once per
    // canvas.
    EXPECT_EQ(newPoint.count(), 1);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(many.count(), 1);
    EXPECT_EQ(w.getNumPoints(), 1);
    EXPECT_EQ(zoom->getNumPoints(), 1);
    // The same pointer, not an equal copy: both views work on one marker, so a change made through
    // either is seen in both.
    EXPECT_EQ(zoom->findPoint(0u), w.findPoint(0u));

    // Outside the image the zoom window, a plain canvas, still adds the point: clamped to the border.
    zoom->centerOn(QPointF(19.5, 8));
    double_click(zoom->viewport(), zoom->mapFromScene(QPointF(21, 8)));
    ASSERT_EQ(w.getNumPoints(), 2);
    EXPECT_DOUBLE_EQ(w.findPoint(1u)->pos().x(), 19.5);

    // With Control the main view recentres the zoom window and reports no cursor position.
    QSignalSpy current(&w, &ImageCanvas::currentPoint);
    // Magnified further to leave room for scrolling; a view in which the whole scene fits does not
    // move when asked to centre on a point.
    zoom->handleZoom(3);
    QMouseEvent move(QEvent::MouseMove, v.at(QPointF(6, 4)), v.area()->mapToGlobal(v.at(QPointF(6, 4))),
        Qt::NoButton, Qt::NoButton, Qt::ControlModifier);
    QApplication::sendEvent(v.area(), &move);
    EXPECT_EQ(current.count(), 0);
    EXPECT_NEAR(zoom->mapToScene(zoom->viewport()->rect().center()).x(), 6, 0.5);
    // The same position without Control is reported, so the silence before was due to the modifier
    // alone.
    QMouseEvent plain(QEvent::MouseMove, v.at(QPointF(6, 4)), v.area()->mapToGlobal(v.at(QPointF(6, 4))),
        Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(v.area(), &plain);
    EXPECT_EQ(current.count(), 1);

    v.key(Qt::Key_Z);
    EXPECT_FALSE(zoom->isVisible());
    EXPECT_FALSE(w.zoomBox()->isVisible());

    // The margin becomes the pen width but never less than 1: 0 gives 1, and 4 gives 4.
    w.updateZoomBoxMargins(0);
    EXPECT_EQ(w.zoomBox()->pen().width(), 1);
    w.updateZoomBoxMargins(4);
    EXPECT_EQ(w.zoomBox()->pen().width(), 4);
}

TEST(ImageWidget, TheTooltipShowsTheCursorPosition)
{
    shown_viewer v;
    ImageWidget& w = v.widget;
    w.defaultTooltip(QPoint(), QPointF(12.5, 7));
    EXPECT_EQ(w.pixmapItem()->toolTip(), QStringLiteral("12.5000, 7.0000"));

    w.setTooltipDefaultHandler();
    QMouseEvent move(QEvent::MouseMove, v.at(QPointF(3, 2)), v.area()->mapToGlobal(v.at(QPointF(3, 2))),
        Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(v.area(), &move);
    const QStringList parts = w.pixmapItem()->toolTip().split(QStringLiteral(", "));
    ASSERT_EQ(parts.size(), 2);
    EXPECT_NEAR(parts[0].toDouble(), 3, 0.1);
    // The part after the dot has four digits even when they are zeros, so the text keeps its form
    // while the mouse moves.
    EXPECT_EQ(parts[0].section('.', 1).size(), 4);

    w.hideTooltip();
    // Sets a known text directly. The move that follows is at (3, 2) and would overwrite it if the
    // handler were still connected.
    w.defaultTooltip(QPoint(), QPointF(1, 1));
    QApplication::sendEvent(v.area(), &move);
    EXPECT_EQ(w.pixmapItem()->toolTip(), QStringLiteral("1.0000, 1.0000"));
}

TEST(ImageWidget, ImageFilesAreDecodedWithTheOverlayShown)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = write_png(dir, "good.png", QSize(30, 20));
    QFile damaged(dir.filePath("damaged.png"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // The file begins with the PNG signature, so it is recognised as PNG and fails later, in the
    // decoding of what follows.
    damaged.write("\x89PNG\r\n\x1a\n garbage");
    // Closing writes the buffered bytes to disk before the viewer reads the file.
    damaged.close();

    struct Case {
        QString path;
        QSize size;
    };
    // A damaged and a missing file give the same result, a null image and QSize(0, 0). That
    // differs from the invalid QSize(), which is (-1, -1) and is what a load returns when it was
    // overtaken or lost its widget.
    for (const Case& c : { Case { good, QSize(30, 20) }, Case { damaged.fileName(), QSize(0, 0) },
             Case { dir.filePath("missing.png"), QSize(0, 0) } }) {
        ImageWidget w;
        EXPECT_EQ(w.setImage(c.path, true), c.size) << c.path.toStdString();
        EXPECT_EQ(w.getImage().size(), c.size);
        EXPECT_EQ(w.getImage().isNull(), c.size.isEmpty());
        if (!c.size.isEmpty())
            EXPECT_EQ(w.scene()->sceneRect().size(), QSizeF(c.size));
        // The overlay has to go after a failed load as well as after a good one.
        EXPECT_FALSE(w.isLoadingMessageShown());
    }
}

namespace {

// A named pipe keeps the decoder waiting until the test writes the image into it.
struct blocking_image
{
    blocking_image(const QTemporaryDir& dir, int n)
        : path(dir.filePath(QStringLiteral("pipe%1.png").arg(n)))
    {
        // mkfifo() fails if the name exists, so n must differ between the pipes made in one
        // directory.
        EXPECT_EQ(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        QImage image(12, 9, QImage::Format_RGB32);
        image.fill(Qt::blue);
        // The PNG is encoded into memory beforehand, so release() has nothing left to do but pass
        // on the bytes.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    ~blocking_image()
    {
        // Destroying a thread that is still joinable ends the program. Joining here also keeps
        // path and bytes alive until the writer is done with them; if release() was never called
        // there is nothing to join.
        if (writer.joinable())
            writer.join();
    }

    void release()
    {
        // Opening a pipe for writing blocks until a reader has opened it, so this runs on its own
        // thread and not on the one that handles events. Call it at most once per object:
        // assigning to a running thread ends the program.
        writer = std::thread([this] {
            const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY);
            if (fd >= 0) {
                // The image is small enough to go out in one write; closing the descriptor
                // afterwards gives the reader its end of file.
                [[maybe_unused]] const auto n = ::write(fd, bytes.constData(), std::size_t(bytes.size()));
                ::close(fd);
            }
        });
    }

    QString path;
    QByteArray bytes;
    std::thread writer;
};

} // namespace

TEST(ImageWidget, TheOverlayShowsWhileDecodingAndALaterImageOrTheWidgetsEndIsSafe)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString later = write_png(dir, "later.png", QSize(7, 5));

    enum Action { Nothing, LoadAgain, Destroy };
    for (Action action : { Nothing, LoadAgain, Destroy }) {
        blocking_image pipe(dir, int(action));
        // On the heap because one of the actions deletes the viewer while its own setImage() is
        // still running.
        auto* w = new ImageWidget(nullptr, QStringLiteral("loader"));
        w->resize(300, 200);
        w->show();
        // Turns null when the viewer is deleted, which the plain pointer w cannot show.
        QPointer<ImageWidget> guard(w);
        bool shownWhileLoading = false;
        QString text;
        QSize nested;
        // The timer fires once setImage() lets events run while it waits for the decoder, so this
        // code executes inside that call. That is also why it may capture the locals by reference.
        QTimer::singleShot(0, w, [&] {
            shownWhileLoading = w->isLoadingMessageShown();
            for (QGraphicsItem* item : w->scene()->items())
                if (auto* t = dynamic_cast<QGraphicsTextItem*>(item))
                    text = t->toPlainText();
            if (action == LoadAgain)
                nested = w->setImage(later, false);
            // After the nested load, so that the first one finishes last, and before the deletion,
            // so that the decoder is not left waiting for input.
            pipe.release();
            if (action == Destroy)
                delete w;
        });
        // Has to return even if the viewer was deleted meanwhile, without using its members after
        // that.
        const QSize size = w->setImage(pipe.path, false);
        EXPECT_TRUE(shownWhileLoading) << action;
        EXPECT_EQ(text, QStringLiteral("Loading image...")) << action;
        switch (action) {
        case Nothing:
            EXPECT_EQ(size, QSize(12, 9));
            EXPECT_EQ(w->getImage().size(), QSize(12, 9));
            EXPECT_FALSE(w->isLoadingMessageShown());
            break;
        case LoadAgain:
            // The earlier load, finishing last, gives way to the later one.
            EXPECT_EQ(nested, QSize(7, 5));
            // The invalid size tells the caller that its image was not shown, although the file
            // itself could be read.
            EXPECT_EQ(size, QSize());
            EXPECT_EQ(w->getImage().size(), QSize(7, 5));
            EXPECT_FALSE(w->isLoadingMessageShown());
            break;
        case Destroy:
            EXPECT_TRUE(guard.isNull());
            EXPECT_EQ(size, QSize());
            break;
        }
        // Frees the viewer after the first two actions; after Destroy the guard is null, and
        // deleting null does nothing.
        delete guard.data();
    }
}

TEST(ImageWidget, TheZoomWindowGeometryIsStoredUnderTheObjectName)
{
    {
        // The inner scope ends the viewer's life before the settings are read, so that what it
        // stores on the way out is in place.
        ImageWidget w(nullptr, QStringLiteral("stored_viewer"));
        w.zoomView()->resize(211, 133);
    }
    // The stored bytes are in Qt's own geometry format, so they are applied to a plain widget and
    // judged by the size it takes.
    QWidget probe;
    ASSERT_TRUE(probe.restoreGeometry(QSettings().value(QStringLiteral("stored_viewer/geometry")).toByteArray()));
    EXPECT_EQ(probe.size(), QSize(211, 133));
}
