/*
 * Turns mouse and key events into the on-screen drawing tools: zooming and moving to a rectangle,
 * annotating, measuring distances and angles, and selecting by shape. The tool_manipulator
 * handlers filter raw events by the shared rubber-band state of the screen selection, then forward
 * them to the active tool's press, drag, release and double-click methods. A tool starts a figure
 * on a press, stretches it on moves and closes it on a release or double click. The zoom, move,
 * distance and angle tools then hand control back to the last navigation style, while the
 * selection tools stay active so that further figures can be combined.
 */
#include <zk_graphics/manipulator_states.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include "graphics_log.hpp"
#include <zk_math/constants.hpp>

#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <Eigen/Geometry>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zk::graphics {

namespace {

void announce(const QString& text)
{
    // The text goes in as an argument and not as the format string, so braces in a translation are
    // printed as they are.
    ZK_GFX_LOG_USER(log_info, "{}", text.toStdString());
}

// Tests the buttons held during the event. Qt leaves the button just let go out of buttons() on a
// release, so this helper suits presses and moves; the release handlers don't call it.
bool left(const QMouseEvent* e)
{
    return (e->buttons() & Qt::LeftButton) != 0;
}

// The rectangle's height fitted to the screen's aspect, halves rounded away from zero.
int fitted_height(int w, int h, int width, int height)
{
    // A rectangle flatter than the screen grows in height until it has the screen's aspect; a
    // taller one keeps its height. On an 800x600 screen, 200x100 gives 150 because 0.75 > 0.5,
    // while 100x200 stays 200. A zero width never reaches the rounding: the quotient is infinite
    // or not a number, the comparison fails and h is returned.
    if (double(height) / width > double(h) / w)
        return int(std::lround(double(w) * height / width));
    return h;
}

// Pixels between the ends of the shortest distance the tool measures.
constexpr int kSmallestSegment = 3;

void warn(const QString& title, const QString& text)
{
    ThreadSafeMsgBox::warning(QApplication::activeWindow(), title, text, QMessageBox::Ok);
}

} // namespace

// Maps the modifier keys to a combine mode, returned as an int that callers cast back to the enum.
// The selection tools read the keys when the figure is closed, so what counts is what is held
// then, not at the first press.
int combine_mode_from(Qt::KeyboardModifiers modifiers)
{
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool alt = modifiers & Qt::AltModifier;
    // The pair has to be tested first, since either single test below would also match when both
    // keys are down.
    if (shift && alt)
        return screen_selection::intersect;
    if (shift)
        return screen_selection::unite;
    if (alt)
        return screen_selection::subtract;
    return screen_selection::replace;
}

// Aims the camera at the centre of the rectangle and returns how much the view size must change
// for the rectangle to fill the screen: degrees of vertical field of view in perspective, height
// units in orthographic, negative when zooming in. The size itself isn't applied here; the caller
// has to pass the change on. Any other projection returns 0 and is not re-aimed.
double zoom_to_rectangle(camera_manager& camera, const QPoint& first, const QPoint& second, int width, int height)
{
    const int cx = (first.x() + second.x()) / 2;
    const int cy = (first.y() + second.y()) / 2;
    const int w = std::abs(first.x() - second.x());
    const int h = fitted_height(w, std::abs(first.y() - second.y()), width, height);
    draw_options& options = camera.get_draw_options();
    // A tolerance of 0.0 makes this an exact test, so even a tiny offset resets the pivot before
    // the view is re-aimed.
    if (!options.eye_offset.isZero(0.0))
        camera.reset_pivot();
    const Projection* projection = camera.get_camera()->getProjection();
    if (dynamic_cast<const PerspectiveProjection*>(projection) != nullptr) {
        const double f = options.perspective_projection.getFOVY();
        // Tangent of half the field of view: pi / 360 halves the angle and converts degrees to
        // radians in one step.
        const double t = std::tan(f * std::numbers::pi / 360.0);
        // Pixel offsets from the screen centre become angles through the tangent. Screen y grows
        // downwards, hence height / 2 - cy for the upward offset. Both axes divide by height
        // because t belongs to the vertical field of view. With 800x600, 60 degrees and cx = 700,
        // the horizontal tangent is 300 * 2 * 0.577 / 600 = 0.577, a turn of 30 degrees.
        camera.pending_angles.x() = -std::atan((height / 2 - cy) * 2.0 * t / height);
        camera.pending_angles.y() = std::atan((cx - width / 2) * 2.0 * t / height);
        camera.pending_angles.z() = 0.0;
        camera.calculate_model_view_matrix();
        // The field of view that h pixels cover when centred. It isn't proportional to h: half the
        // height at 60 degrees gives about 32.2, not 30, so the change is about -27.8. The result
        // is held at 1 degree or more.
        const double g = 2.0 * std::atan(h * t / height) * 180.0 / std::numbers::pi;
        return std::max(1.0, g) - f;
    }
    if (dynamic_cast<const OrthoProjection*>(projection) != nullptr) {
        const double s = options.ortho_projection.getHeight();
        // Here a pixel has a fixed size, s / height. With s = 100 on 800x600, cx = 700 moves the
        // centre by 50 units, and h = 150 gives a new height of 25, returned as -75.
        const double e = (cx - width / 2) * s / height;
        const double d = (height / 2 - cy) * s / height;
        // The inverse rotation takes camera axes back to model axes, so columns 0 and 1 are the
        // screen's right and up directions along which the centre is shifted.
        const Eigen::Matrix3d r = camera.get_current_camera_rotation().inverse().linear();
        options.model_view_centre += e * r.col(0) + d * r.col(1);
        camera.calculate_model_view_matrix();
        return std::max(1.0, h * s / height) - s;
    }
    return 0.0;
}

// tool_manipulator

void tool_manipulator::mousePressEvent(QMouseEvent* e)
{
    // A press counts only while no figure is open. For figures built from several clicks, the
    // later presses stop here and the points are added by the releases.
    if (!m_manipulator->screen_selection()->rubber_banding())
        tool_press(e);
}

void tool_manipulator::mouseReleaseEvent(QMouseEvent* e)
{
    if (m_manipulator->screen_selection()->rubber_banding())
        tool_release(e);
}

void tool_manipulator::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Not filtered by the rubber band, because one tool uses the double click to close an open
    // figure and another uses it with none open.
    tool_double_click(e);
}

void tool_manipulator::mouseMoveEvent(QMouseEvent* e)
{
    if (m_manipulator->screen_selection()->rubber_banding())
        tool_drag(e);
}

void tool_manipulator::wheelEvent(QWheelEvent*) { }

void tool_manipulator::keyPressEvent(QKeyEvent*)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
}

void tool_manipulator::keyReleaseEvent(QKeyEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    if (e->key() == Qt::Key_Escape) {
        // Escape drops the open figure without closing it, so moves and releases are ignored until
        // a new press starts another.
        m_manipulator->screen_selection()->set_rubber_banding(false);
        m_manipulator->update();
    }
}

// Common exit for a tool that is done or gives up: restores the last navigation style, clears the
// selection and then signals the reset.
void tool_manipulator::back_to_navigation()
{
    m_manipulator->set_interaction_style(m_manipulator->get_last_navigation_used(), true);
    m_manipulator->screen_selection()->clear_selection();
    m_manipulator->emit_reset_manipulator();
}

// zoom_tool

void zoom_tool::enter_state()
{
    announce(tr("Zoom tool ON. Draw a rectangle to zoom into."));
}

void zoom_tool::tool_press(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->start_rect(e->pos());
}

void zoom_tool::tool_drag(QMouseEvent* e)
{
    if (left(e) || ((e->buttons() & Qt::MiddleButton) && (e->modifiers() & Qt::ShiftModifier)))
        m_manipulator->screen_selection()->move_rect(e->pos());
}

void zoom_tool::tool_release(QMouseEvent*)
{
    screen_selection* s = m_manipulator->screen_selection();
    const QSize size = m_manipulator->scene()->screen_size();
    // The corners are read while the rectangle is still open, and the camera is aimed before it is
    // closed. The size change is signalled last, once navigation is active again.
    const double change = zoom_to_rectangle(
        *m_manipulator->scene()->get_camera_manager(), s->first_point(), s->second_point(), size.width(), size.height());
    s->set_combine_mode(screen_selection::replace);
    s->end_rect();
    m_manipulator->set_interaction_style(m_manipulator->get_last_navigation_used(), true);
    s->clear_selection();
    m_manipulator->emit_reset_manipulator();
    m_manipulator->emit_change_view_size(change);
}

// move_to_viewport_tool

void move_to_viewport_tool::enter_state()
{
    announce(tr("Move to viewport tool ON. Draw a rectangle to define the viewport to move to."));
}

void move_to_viewport_tool::tool_press(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->start_rect(e->pos());
}

void move_to_viewport_tool::tool_drag(QMouseEvent* e)
{
    if (left(e) || ((e->buttons() & Qt::MiddleButton) && (e->modifiers() & Qt::ShiftModifier)))
        m_manipulator->screen_selection()->move_rect(e->pos());
}

void move_to_viewport_tool::tool_release(QMouseEvent*)
{
    screen_selection* s = m_manipulator->screen_selection();
    interacting_screen* screen = m_manipulator->scene();
    camera_manager& camera = *screen->get_camera_manager();
    // Both corners are copied before the rectangle is closed, as the height is needed further
    // down. Closing comes ahead of the projection check so that the early return doesn't leave a
    // figure open.
    const QPoint first = s->first_point();
    const QPoint second = s->second_point();
    s->set_combine_mode(screen_selection::replace);
    s->end_rect();
    if (dynamic_cast<const OrthoProjection*>(camera.get_camera()->getProjection()) != nullptr) {
        warn(tr("Switch to perspective view first"),
            tr("\"Move to viewport\" tool is available only in perspective mode. Please switch to perspective mode "
               "and try again."));
        back_to_navigation();
        return;
    }
    const QSize size = screen->screen_size();
    const int w = std::abs(first.x() - second.x());
    const int h = fitted_height(w, std::abs(first.y() - second.y()), size.width(), size.height());

    draw_options& options = camera.get_draw_options();
    if (!options.eye_offset.isZero(0.0))
        camera.reset_pivot();
    // Read after the possible pivot reset, so that the distances below start from the centre the
    // camera really has.
    const Eigen::Vector3d c = options.model_view_centre;

    // What the view shows inside the rectangle, scanned from the camera.
    auto grid = screen->get_video_selector()->get_selected_grid_point_cloud_vs();
    // No grid yields a default box, which Eigen makes empty, so it takes the same exit as a grid
    // without points. That exit is also what allows the grid to be dereferenced below.
    const Eigen::AlignedBox3d box = grid ? (*grid)->getLocalBoundingBox() : Eigen::AlignedBox3d();
    if (box.isEmpty() || box.diagonal().norm() < zk::math::constants<double>::ZERO_TOLERANCE) {
        warn(tr("No 3D model in the viewport"),
            tr("The viewport you selected doesn't contain any model to move to. Retry making sure you include the "
               "portion of model you want to move to."));
        back_to_navigation();
        return;
    }
    // The corners in the camera's local coordinates.
    const Eigen::Affine3d toGlobal = (*grid)->safeGetGlobalModelViewMatrix();
    // Subtracting the camera's offset puts the corners in the same frame as c.
    const Eigen::Vector3d offset = camera.get_camera()->getModelView().getGlobalReference().getOffset();
    const Eigen::Vector3d p1 = toGlobal * box.min() - offset;
    const Eigen::Vector3d p2 = toGlobal * box.max() - offset;
    const Eigen::Vector3d d1 = p1 - c;
    const Eigen::Vector3d d2 = p2 - c;
    // The nearer of the two corners sets how far the camera may advance.
    const Eigen::Vector3d l = d1.norm() <= d2.norm() ? d1 : d2;
    // Direction from the camera to the middle of the box. If the two coincide the vector stays
    // zero, as normalizing it would be meaningless; sn and the depth are then zero and the camera
    // stays where it is.
    Eigen::Vector3d n = (p1 + p2) / 2.0 - c;
    if (!n.isZero(0.0))
        n.normalize();
    const double sn = n.dot(l);
    // The point on the line towards the box centre that is level with the nearer corner, found by
    // projecting l on n.
    const Eigen::Vector3d q = c + sn * n;
    const Eigen::Matrix3d rot = camera.get_camera()->getCameraView().getLocalViewMatrix().linear();
    // The camera's z axis in model coordinates. It points back towards the viewer, which is why
    // the depth of a point in front takes a minus sign.
    const Eigen::Vector3d v = rot.inverse().col(2).normalized();
    const double depth = -v.dot(sn * n);
    // Distance to keep from q so that the rectangle fills the view height at that depth with the
    // field of view unchanged. With depth 10 and h = 300 of 600 pixels, the camera stops 5 units
    // short of q, where the full view spans what the rectangle spanned before.
    const double dd = h * depth / size.height();
    options.model_view_centre = q + dd * v;
    camera.calculate_model_view_matrix();
    back_to_navigation();
}

// annotate_tool

void annotate_tool::enter_state()
{
    announce(tr("Annotation tool is ON. Double-click on a point to annotate it."));
}

void annotate_tool::leave_state()
{
    announce(tr("Annotation tool is OFF."));
}

void annotate_tool::tool_double_click(QMouseEvent*)
{
    if (!m_manipulator->pixel_valid())
        return;
    // The point carries the camera's global reference, so the query can be made in global
    // coordinates. A hit on an existing item reports that item; otherwise a new annotation is
    // requested at the point.
    const zk::Point3D p(m_manipulator->pixel_unprojected_point(),
        m_manipulator->scene()->get_camera_manager()->get_camera()->getCameraView().getGlobalReference());
    const item_3d_query_result r = m_manipulator->item_3d_query(p.getGlobalCoordinates());
    if (r.item != nullptr)
        m_manipulator->emit_fat_annotation(r);
    else
        m_manipulator->emit_new_annotation(p);
}

// distance_tool

void distance_tool::enter_state()
{
    announce(tr("Distance tool is ON. Draw a segment to measure a distance."));
}

void distance_tool::tool_press(QMouseEvent* e)
{
    // A segment can start only where the pixel has a valid 3D point under it.
    if (left(e) && m_manipulator->pixel_valid())
        m_manipulator->screen_selection()->start_line(e->pos());
}

void distance_tool::tool_drag(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->move_line(e->pos());
}

// The line is closed before the checks, so a rejected attempt leaves no open figure and the tool
// stays on for another try. The length test adds the x and y distances in pixels: a move of (2, 0)
// counts as a click, while (1, 2) adds up to 3 and is measured.
void distance_tool::tool_release(QMouseEvent* e)
{
    screen_selection* s = m_manipulator->screen_selection();
    s->end_line();
    if (!m_manipulator->pressed_point_valid() || !m_manipulator->released_point_valid())
        return;
    // A click is no segment: it measures nothing and the tool waits for a drag, so that the click
    // neither reports a zero distance nor leaves the next drag to the navigation.
    if ((e->pos() - s->first_point()).manhattanLength() < kSmallestSegment)
        return;
    m_manipulator->emit_distance_annotation(
        m_manipulator->unprojected_point_lb_down(), m_manipulator->unprojected_point_lb_up());
    m_manipulator->set_interaction_style(m_manipulator->get_last_navigation_used(), true);
    m_manipulator->emit_reset_manipulator();
}

// angle_tool

void angle_tool::enter_state()
{
    announce(tr("Angle tool is ON. Draw an angle to be measured."));
}

void angle_tool::tool_press(QMouseEvent* e)
{
    if (!left(e))
        return;
    m_manipulator->screen_selection()->start_angle();
    // Reached only for the first press of an angle, since later ones are held back while the
    // figure is open. It also discards points left from an angle given up with Escape.
    points.clear();
}

void angle_tool::tool_drag(QMouseEvent* e)
{
    // No button test: the points are set by separate clicks, so the open side has to follow the
    // mouse between them with nothing held.
    m_manipulator->screen_selection()->move_angle(e->pos());
}

// Each release over a valid point adds one; a release elsewhere is ignored and the figure stays
// open. The first two extend the drawn angle, and the third closes it and reports the points in
// the order they were clicked.
void angle_tool::tool_release(QMouseEvent* e)
{
    if (!m_manipulator->released_point_valid())
        return;
    points.push_back(m_manipulator->unprojected_point_lb_up());
    screen_selection* s = m_manipulator->screen_selection();
    if (points.size() == 3) {
        s->set_combine_mode(screen_selection::replace);
        s->end_angle();
        m_manipulator->emit_angle_annotation(points[0], points[1], points[2]);
        m_manipulator->set_interaction_style(m_manipulator->get_last_navigation_used(), true);
        m_manipulator->emit_reset_manipulator();
        return;
    }
    s->add_to_angle(e->pos());
}

// Selection tools

void selection_rect::enter_state()
{
    announce(tr("Selection tool with rectangle shape is ON."));
}

void selection_rect::tool_press(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->start_rect(e->pos());
}

void selection_rect::tool_drag(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->move_rect(e->pos());
}

void selection_rect::tool_release(QMouseEvent* e)
{
    screen_selection* s = m_manipulator->screen_selection();
    // The mode is set before the figure is closed, so that it is in place when the rectangle ends.
    // The polygon and lasso keep the same order.
    s->set_combine_mode(screen_selection::combine_mode(combine_mode_from(e->modifiers())));
    s->end_rect();
}

void selection_poly::enter_state()
{
    announce(tr("Selection tool with polygon is ON."));
}

void selection_poly::tool_press(QMouseEvent* e)
{
    // Takes no position: the first corner comes from the release of this same click, through
    // add_to_poly.
    if (left(e))
        m_manipulator->screen_selection()->start_poly();
}

void selection_poly::tool_release(QMouseEvent* e)
{
    m_manipulator->screen_selection()->add_to_poly(e->pos());
}

void selection_poly::tool_drag(QMouseEvent* e)
{
    m_manipulator->screen_selection()->move_poly(e->pos());
}

// Qt sends a press and a release ahead of the double click, so the corner under the cursor has
// already been added when the polygon is closed here.
void selection_poly::tool_double_click(QMouseEvent* e)
{
    screen_selection* s = m_manipulator->screen_selection();
    s->set_combine_mode(screen_selection::combine_mode(combine_mode_from(e->modifiers())));
    s->end_poly();
}

void selection_lasso::enter_state()
{
    announce(tr("Selection tool with free-hand lasso is ON."));
}

void selection_lasso::tool_press(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->start_lasso(e->pos());
}

void selection_lasso::tool_drag(QMouseEvent* e)
{
    if (left(e))
        m_manipulator->screen_selection()->move_lasso(e->pos());
}

void selection_lasso::tool_release(QMouseEvent* e)
{
    screen_selection* s = m_manipulator->screen_selection();
    s->set_combine_mode(screen_selection::combine_mode(combine_mode_from(e->modifiers())));
    s->end_lasso();
}

void selection_point::enter_state()
{
    announce(tr("Selection Point tool is ON."));
}

void selection_point::tool_press(QMouseEvent* e)
{
    // Works on the press alone: it places the picking box and leaves nothing to be done on a drag
    // or release.
    if (left(e))
        m_manipulator->screen_selection()->set_picking_box_at(e->pos());
}

} // namespace zk::graphics
