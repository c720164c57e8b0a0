/*
 * Drives screen_selection with the start, move and end calls of mouse gestures and checks the
 * masks, signals, dash phase and drawn outline that follow. A gesture is stored as a function
 * taking the selection, so one table of shapes can be run against one table of combine modes. The
 * selection is obtained from a screen, stubbed here with a fixed size and a repaint counter.
 * Expected masks come from QPainterPath containment of the gesture's corner points, worked out
 * apart from the selection. Only the last test needs an OpenGL context, because it reads pixels of
 * a rendered view.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <QCursor>
#include <QSignalSpy>

#include <cmath>
#include <functional>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// A screen of a given size that only counts its repaint requests.
class sized_screen : public interacting_screen
{
public:
    explicit sized_screen(QSize size)
        : m_size(size)
    { }
    void update_because_of_mouse_event() override { ++redraws; }
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    // The size is the one real answer the selection gets from this screen. Camera and renderer are
    // null, so gestures and masks have to work without them.
    camera_manager* get_camera_manager() const override { return nullptr; }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return m_size; }
    gl_renderer* renderer() const override { return nullptr; }
    int redraws = 0;

private:
    QSize m_size;
};

using gesture = std::function<void(screen_selection&)>;

QPolygon points_of(std::initializer_list<QPoint> points)
{
    return QPolygon(QVector<QPoint>(points));
}

// Drags from a to b in two moves, first along x and then along y, so the rectangle in between has
// no height and the final one must follow the last move. With a equal to b it is a click without a
// drag.
gesture rect_gesture(QPoint a, QPoint b)
{
    return [a, b](screen_selection& s) {
        s.start_rect(a);
        s.move_rect(QPoint(b.x(), a.y()));
        s.move_rect(b);
        s.end_rect();
    };
}

// The first point starts the lasso and the rest are moves, so the polygon must have at least one
// point. The last point is not joined to the first here; end_lasso has to leave a closed region.
gesture lasso_gesture(const QPolygon& points)
{
    return [points](screen_selection& s) {
        s.start_lasso(points.first());
        for (int i = 1; i < points.size(); ++i)
            s.move_lasso(points[i]);
        s.end_lasso();
    };
}

// Unlike the lasso, start_poly takes no point, so the first corner is added like the others. Each
// corner is sent twice, and the mask can match the plain polygon only if the repeats do not change
// the outline.
gesture polygon_gesture(const QPolygon& points)
{
    return [points](screen_selection& s) {
        s.start_poly();
        for (const QPoint& p : points) {
            s.add_to_poly(p);
            s.add_to_poly(p); // a repeated click
        }
        s.end_poly();
    };
}

// The reference for the masks. It tests the integer coordinates of a pixel, not its centre, and
// relies on QPainterPath treating an open outline as closed, so the corner lists need not repeat
// their first point.
bool inside(const QPolygon& polygon, int x, int y)
{
    QPainterPath path;
    path.addPolygon(QPolygonF(polygon));
    return path.contains(QPointF(x, y));
}

// Points on a shape's outline are inside or not by the rounding of the path's own arithmetic: the
// masks are compared where a third of a pixel around the point lies on one side.
bool clear_of_outline(const QPolygon& polygon, int x, int y)
{
    QPainterPath path;
    path.addPolygon(QPolygonF(polygon));
    const bool at = path.contains(QPointF(x, y));
    // A diagonal neighbour that disagrees with the point means an edge runs close by. For the
    // rectangle from 10,8 to 45,40, column 10 has neighbours at 9.66 (outside) and 10.34 (inside)
    // and is skipped, while column 11 is compared.
    for (const QPointF d : { QPointF(-0.34, -0.34), QPointF(0.34, -0.34), QPointF(-0.34, 0.34), QPointF(0.34, 0.34) })
        if (path.contains(QPointF(x, y) + d) != at)
            return false;
    return true;
}

} // namespace

TEST(ScreenSelection, GesturesCombineIntoMasksInTheFourModes)
{
    const QSize size(80, 60);
    const QPolygon first = points_of({ { 10, 8 }, { 45, 8 }, { 45, 40 }, { 10, 40 } });
    // The star is concave, so filling its hull or bounding box instead of its outline would give
    // wrong pixels.
    const QPolygon star = points_of({ { 40, 5 }, { 48, 25 }, { 70, 28 }, { 52, 38 }, { 58, 55 }, { 40, 44 }, { 22, 55 },
        { 28, 38 }, { 12, 30 }, { 33, 25 } });
    const QPolygon triangle = points_of({ { 30, 2 }, { 75, 50 }, { 5, 57 } });
    struct second_shape
    {
        const char* name;
        gesture draw;
        QPolygon shape;
    };
    const second_shape shapes[] = {
        { "rectangle", rect_gesture({ 30, 20 }, { 70, 52 }), points_of({ { 30, 20 }, { 70, 20 }, { 70, 52 }, { 30, 52 } }) },
        { "lasso", lasso_gesture(star), star },
        { "polygon", polygon_gesture(triangle), triangle },
    };
    struct mode_case
    {
        screen_selection::combine_mode mode;
        // Called with membership in the first rectangle, then in the second shape. The order
        // matters for replace and subtract.
        std::function<bool(bool, bool)> expected;
    };
    const mode_case modes[] = {
        { screen_selection::replace, [](bool, bool b) { return b; } },
        { screen_selection::intersect, [](bool a, bool b) { return a && b; } },
        { screen_selection::unite, [](bool a, bool b) { return a || b; } },
        { screen_selection::subtract, [](bool a, bool b) { return a && !b; } },
    };
    for (const second_shape& shape : shapes) {
        for (const mode_case& m : modes) {
            SCOPED_TRACE(std::string(shape.name) + " mode " + std::to_string(int(m.mode)));
            sized_screen screen(size);
            screen_selection& s = *screen.get_screen_selection();
            QSignalSpy completed(&s, &screen_selection::selection_completed);
            // The first rectangle has to be there before the mode is set: drawn on an empty
            // selection with intersect or subtract, it would leave nothing to combine with. The
            // spy is already connected, so two completions are expected below.
            rect_gesture(QPoint(10, 8), QPoint(45, 40))(s);
            s.set_combine_mode(m.mode);
            shape.draw(s);
            EXPECT_EQ(completed.count(), 2);
            EXPECT_FALSE(s.rubber_banding());
            const auto mask = s.get_selection_mask();
            const auto flipped = s.get_selection_mask_flipped();
            ASSERT_EQ(mask->width(), size.width());
            ASSERT_EQ(mask->height(), size.height());
            int wrong = 0, set = 0, compared = 0;
            for (int y = 0; y < size.height(); ++y) {
                for (int x = 0; x < size.width(); ++x) {
                    const bool want = m.expected(inside(first, x, y), inside(shape.shape, x, y));
                    // Mask rows run from the top without padding: pixel 5,2 in the 80 wide mask is
                    // byte 5 + 2 * 80 = 165.
                    const std::uint8_t got = mask->data()[x + y * size.width()];
                    if (clear_of_outline(first, x, y) && clear_of_outline(shape.shape, x, y)) {
                        // Mismatches are added up so that a broken mode gives one failure with a
                        // number, not thousands. A pixel can add up to four, one for each check,
                        // so this is no pixel count.
                        wrong += (got != 0) != want;
                        ++compared;
                    }
                    // The mask is the selection's own containment, outline pixels included.
                    wrong += (got != 0) != s.painter_path().contains(QPointF(x, y));
                    // The flipped mask holds the same rows in reverse: with height 60, row 0 from
                    // the top is row 59 here.
                    wrong += flipped->data()[x + (size.height() - 1 - y) * size.width()] != got;
                    wrong += s.is_pixel_selected(x, y) != (got != 0);
                    set += got;
                }
            }
            EXPECT_EQ(wrong, 0) << set;
            // Guards the comparison itself, which would pass with hardly anything checked if
            // clear_of_outline refused too much. Of 80 * 60 = 4800 pixels, more than 4320 must
            // have been compared.
            EXPECT_GT(compared, size.width() * size.height() * 9 / 10);
            EXPECT_EQ(s.selection_present(), set > 0);
        }
    }
}

TEST(ScreenSelection, EdgeCasesOfGesturesAndTheDashPhase)
{
    // Flipped rows: a 4 x 3 screen with only the top row selected has bytes 8..11 set.
    {
        sized_screen screen(QSize(4, 3));
        screen_selection& s = *screen.get_screen_selection();
        // Ending at y = 1 selects row 0 alone, so the end row is not part of the selection.
        rect_gesture({ 0, 0 }, { 4, 1 })(s);
        const auto flipped = s.get_selection_mask_flipped();
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(flipped->data()[i], i >= 8 ? 1 : 0) << i;
    }
    // A rectangle without movement selects nothing but still completes; intersect or subtract
    // with nothing stays nothing; unite with nothing is the shape.
    {
        sized_screen screen(QSize(40, 30));
        screen_selection& s = *screen.get_screen_selection();
        QSignalSpy completed(&s, &screen_selection::selection_completed);
        rect_gesture({ 10, 10 }, { 10, 10 })(s);
        EXPECT_EQ(completed.count(), 1);
        EXPECT_TRUE(s.get_selection_mask()->is_zero());
        for (const auto mode : { screen_selection::intersect, screen_selection::subtract }) {
            // Both modes have to start from nothing, whatever the pass before left behind.
            s.clear_selection();
            s.set_combine_mode(mode);
            rect_gesture({ 5, 5 }, { 20, 20 })(s);
            EXPECT_FALSE(s.selection_present()) << int(mode);
        }
        // The subtract pass left the selection empty, so unite must give just the new rectangle:
        // 10,10 lies between 5 and 20, and 25,10 does not.
        s.set_combine_mode(screen_selection::unite);
        rect_gesture({ 5, 5 }, { 20, 20 })(s);
        EXPECT_TRUE(s.is_pixel_selected(10, 10));
        EXPECT_FALSE(s.is_pixel_selected(25, 10));
    }
    // Repeated clicks leave one point of each run after the polygon ends.
    {
        sized_screen screen(QSize(40, 30));
        screen_selection& s = *screen.get_screen_selection();
        polygon_gesture(points_of({ { 2, 2 }, { 30, 4 }, { 20, 25 } }))(s);
        // Six clicks were sent and three points remain. Index 1 is the second corner, not the
        // repeat of the first.
        EXPECT_EQ(s.polygon_size(), 3);
        EXPECT_EQ(s.polygon_point(1), QPoint(30, 4));
    }
    // The dash phase runs 0..63 while no gesture runs and the animation is on.
    {
        sized_screen screen(QSize(40, 30));
        screen_selection& s = *screen.get_screen_selection();
        rect_gesture({ 5, 5 }, { 20, 20 })(s);
        // The phase is 0 after the gesture, so 63 ticks reach the last value and one more wraps it
        // to 0.
        for (int i = 0; i < 63; ++i)
            s.tick_selection_animation();
        EXPECT_EQ(s.task(), screen_selection::selection_outline);
        EXPECT_EQ(s.brush_origin(), 63u);
        s.tick_selection_animation();
        EXPECT_EQ(s.brush_origin(), 0u);
        s.start_rect({ 1, 1 });
        s.tick_selection_animation(); // a gesture is on: no tick
        EXPECT_EQ(s.brush_origin(), 0u);
        EXPECT_EQ(s.task(), screen_selection::rubber_band);
        // Resetting in the middle of a gesture also leaves no finished region, so the tick after
        // it has nothing to animate.
        s.reset();
        s.tick_selection_animation(); // animation off
        EXPECT_EQ(s.brush_origin(), 0u);
        EXPECT_FALSE(s.selection_present());
    }
}

// The ants move, and the view is redrawn for them, only while a finished region is there: gestures
// that leave the region empty ask for no frame at all once they ended, however long the view idles.
TEST(ScreenSelection, TheAntsRedrawTheViewOnlyWhileARegionIsSelected)
{
    const struct
    {
        const char* what;
        gesture leave;
        bool region;
    } cases[] = {
        { "a dragged rectangle", rect_gesture({ 5, 5 }, { 20, 20 }), true },
        { "a click of the rectangle tool", rect_gesture({ 9, 9 }, { 9, 9 }), false },
        { "a rectangle subtracted from itself",
            [](screen_selection& s) {
                // The second rectangle reaches beyond the first on all four sides, so no pixel
                // along the edge can survive the subtraction.
                rect_gesture({ 5, 5 }, { 20, 20 })(s);
                s.set_combine_mode(screen_selection::subtract);
                rect_gesture({ 2, 2 }, { 30, 25 })(s);
            },
            false },
        { "a distance line",
            [](screen_selection& s) {
                s.start_line({ 3, 3 });
                s.move_line({ 30, 20 });
                s.end_line();
            },
            false },
        { "an angle",
            [](screen_selection& s) {
                s.start_angle();
                s.add_to_angle({ 3, 3 });
                s.add_to_angle({ 30, 3 });
                s.move_angle({ 30, 20 });
                s.end_angle();
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sized_screen screen(QSize(40, 30));
        screen_selection& s = *screen.get_screen_selection();
        c.leave(s);
        ASSERT_EQ(s.selection_present(), c.region);
        // Repaints asked for by the gesture itself are left out; the difference taken later is due
        // to the ticks alone.
        const int before = screen.redraws;
        for (int i = 0; i < 10; ++i)
            s.tick_selection_animation();
        EXPECT_EQ(screen.redraws - before, c.region ? 10 : 0);
        EXPECT_EQ(s.brush_origin(), c.region ? 10u : 0u);
    }
}

class ScreenSelectionOutline : public gl_fixture
{ };

TEST_F(ScreenSelectionOutline, TheRubberBandInvertsAndTheFinishedSelectionShowsDashes)
{
    render_view view(f(), true);
    sized_screen screen(QSize(kViewWidth, kViewHeight));
    screen_selection& s = *screen.get_screen_selection();
    view.renderer->set_screen_selection(&s);
    // In progress: the outline inverts the grey background (0x33 becomes 0xcc).
    s.start_rect({ 10, 10 });
    s.move_rect({ 40, 30 });
    QImage image = view.draw();
    // Rebuilding the colour with qRgb sets alpha to 255, so the alpha stored in the image does not
    // matter.
    EXPECT_EQ(qRgb(qRed(image.pixel(25, 10)), qGreen(image.pixel(25, 10)), qBlue(image.pixel(25, 10))), qRgb(0xcc, 0xcc, 0xcc));
    EXPECT_EQ(image.pixelColor(25, 20), QColor(0x33, 0x33, 0x33)); // inside, not on the outline
    // Finished: black and white dashes along the outline.
    s.end_rect();
    s.tick_selection_animation();
    image = view.draw();
    int white = 0, black = 0;
    // Columns 11 to 39 leave out both corners and give 29 pixels. More than 8 of each colour
    // proves that there are dashes without fixing where the pattern starts.
    for (int x = 11; x < 40; ++x) {
        const QRgb c = image.pixel(x, 10) | 0xff000000u;
        white += c == qRgb(255, 255, 255);
        black += c == qRgb(0, 0, 0);
    }
    EXPECT_GT(white, 8);
    EXPECT_GT(black, 8);
    // The screen is declared after the view and is destroyed before it, so the renderer must let
    // go of the selection first or it would be left with a dangling pointer.
    view.renderer->set_screen_selection(nullptr);
    s.clear_selection();
}
