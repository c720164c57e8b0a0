/*
 * Turns mouse, wheel and key events into camera changes, with a state class for each navigation
 * style. Handlers reach the camera through m_manipulator and its scene, and share the helpers at
 * the top, which work on the pixel movement since last_pos() and a translation scale. Camera edits
 * come first, then the model-view matrix is recomputed where the eye offset changed, then update()
 * asks for a redraw. Walk mode differs: it runs the rendering thread from enter_state to
 * leave_state and flags pending changes to it. Picks and pivot moves go ahead only when
 * pixel_valid() holds.
 */
#include <zk_graphics/manipulator_states.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/rendering_thread.hpp>
#include <zk_graphics/screen_selection.hpp>

#include "graphics_log.hpp"

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>

namespace zk::graphics {

namespace {

using style = manipulator_3d::interaction_style;

// Needs a scene that has a camera manager, as both pointers are dereferenced here. A const
// manipulator still yields a camera that can be changed.
camera_manager& camera_of(const manipulator_3d* m)
{
    return *m->scene()->get_camera_manager();
}

void announce(const QString& text)
{
    ZK_GFX_LOG_USER(log_info, "{}", text.toStdString());
}

// Mouse-move handlers call this first, so that a drag is applied with pending_angles at zero.
void clear_increments(camera_manager& c)
{
    c.pending_angles.setZero();
}

// Drag rules shared by the navigations; dx, dy in screen pixels (y down).
void rotate(camera_manager& c, double h, double v)
{
    // The lock leaves one axis: 1 is pan, 2 is tilt, any other non-zero value is roll. Pan and
    // roll read the horizontal movement and tilt the vertical one, so with lock 2 a drag of (30,
    // 5) tilts by 5 and drops the 30.
    const int constraint = c.get_draw_options().rotation_lock;
    if (constraint == 0) {
        c.camera_pan_tilt(h, v);
        return;
    }
    // The free rotation above leaves the pivot alone; a locked one resets it before turning.
    c.reset_pivot();
    if (constraint == 1)
        c.camera_pan(h);
    else if (constraint == 2)
        c.camera_tilt(v);
    else
        c.camera_roll(h);
}

// The eye moves against the drag, so the scene follows the cursor: 10 pixels to the right at scale
// 0.5 lower the x offset by 5. Screen y grows downwards, hence the opposite sign there. The matrix
// comes last because it has to take in the new offset.
void pan(camera_manager& c, int dx, int dy, double s)
{
    c.get_draw_options().eye_offset.x() -= dx * s;
    c.get_draw_options().eye_offset.y() += dy * s;
    c.calculate_model_view_matrix();
}

// The camera looks along -z, so dragging down, which raises z, backs the eye away, and dragging up
// brings it closer.
void dolly(camera_manager& c, int dy, double s)
{
    c.get_draw_options().eye_offset.z() += dy * s;
    c.calculate_model_view_matrix();
}

double fixed_scale(const camera_manager& c)
{
    return c.get_draw_options().move_step;
}

// Makes a pixel worth more the farther the eye is from the pivot: with an offset of length 10 and
// a move_step of 1 it is worth 0.02. Lengths below 0.5 count as 0.5, which keeps pans and dollies
// from stalling when the eye reaches the pivot.
double pivot_scale(const camera_manager& c)
{
    return std::max(c.get_draw_options().eye_offset.norm(), 0.5) * c.get_draw_options().move_step * 0.002;
}

// In an orthographic view a pixel is worth 1/500 of the view height, so drags keep pace with the
// zoom: height 500 gives 1, height 50 gives 0.1. Other projections fall back to move_step.
double map_scale(const camera_manager& c)
{
    if (c.get_projection_type() == Camera::Orthographic)
        if (const auto* ortho = dynamic_cast<const OrthoProjection*>(c.get_camera()->getProjection()))
            return ortho->getHeight() * 0.002;
    return fixed_scale(c);
}

// Left turns (Shift + left rolls), middle pans, right dollies, at the given translation scale; false
// when no button is held.
bool three_button_drag(camera_manager& c, const QMouseEvent* e, const QPoint& d, double scale)
{
    // With several buttons held, left wins over middle and middle over right.
    if (e->buttons() & Qt::LeftButton) {
        if (e->modifiers() & Qt::ShiftModifier)
            c.camera_roll(d.x());
        else
            rotate(c, d.x(), d.y());
    } else if (e->buttons() & Qt::MiddleButton)
        pan(c, d.x(), d.y(), scale);
    else if (e->buttons() & Qt::RightButton)
        dolly(c, d.y(), scale);
    else
        return false;
    return true;
}

// Relies on last_pos() still holding the previous position while a handler runs; nothing here
// updates it.
QPoint delta(const manipulator_3d* m, const QMouseEvent* e)
{
    return e->pos() - m->last_pos();
}

// The sign is flipped, so a positive wheel angle asks for a smaller view size: an angle of 120
// with a step of 0.05 emits -6.
void view_size(manipulator_3d* m, const QWheelEvent* e)
{
    m->emit_change_view_size(-e->angleDelta().y() * camera_of(m).get_draw_options().view_size_step);
}

// Moves the camera c units towards the point under the cursor (straight ahead without one).
void dolly_to_cursor(manipulator_3d* m, double c)
{
    camera_manager& cam = camera_of(m);
    Eigen::Vector3d u(0, 0, -1);
    if (m->pixel_valid()) {
        // In eye coordinates the eye is the origin, so the transformed point is itself the
        // direction to travel. A point exactly at the eye gives a zero vector, and the offset then
        // stays as it is. A negative c backs away from the point.
        u = cam.get_camera()->getCameraView().getLocalViewMatrix() * m->pixel_unprojected_point();
        if (!u.isZero(0.0))
            u.normalize();
    }
    cam.get_draw_options().eye_offset += c * u;
    cam.calculate_model_view_matrix();
}

bool is_copy_key(const QKeyEvent* e)
{
    return e->key() == Qt::Key_C;
}

// Callers must have tested pixel_valid() before, since the unprojected point becomes the new
// centre without a further check.
void pivot_on_cursor(manipulator_3d* m)
{
    camera_manager& c = camera_of(m);
    c.change_model_view_centre(m->pixel_unprojected_point());
    c.calculate_model_view_matrix();
    m->update();
}

void pick_double_click(manipulator_3d* m, QMouseEvent* e)
{
    if ((e->buttons() & Qt::LeftButton) && m->pixel_valid()) {
        m->emit_item3d_point_double_clicked(e);
        m->update();
    }
}

// Leaves the choice of button to the caller, whereas pick_double_click insists on the left one.
void pick_click(manipulator_3d* m, QMouseEvent* e)
{
    if (m->pixel_valid()) {
        m->emit_item3d_point_clicked(e);
        m->update();
    }
}

// The distance a notch of the pivot navigations takes its share of. The camera moves towards the
// point under the cursor, by the same share of its distance to that point whatever the session
// left the pivot at: beside the point after a framing, at the eye after a project was reopened,
// after walking, a bubble view or a move to a viewport (which would give a step of a fraction of a
// millimetre). Without a point under the cursor, the pivot in front of the eye, else the middle of
// what the view shows, stands in.
double wheel_distance(const manipulator_3d* m)
{
    const camera_manager& c = camera_of(m);
    const Camera* camera = c.get_camera();
    // A z offset above 0.01 is the test for a pivot in front of the eye. The scene box counts only
    // if it is non-empty with a finite centre; when no case applies, r stays 0 and ends at the
    // floor below.
    double r = 0.0;
    if (m->pixel_valid())
        r = (camera->getCameraView().getLocalViewMatrix() * m->pixel_unprojected_point()).norm();
    else if (c.get_draw_options().eye_offset.z() > 0.01)
        r = c.get_draw_options().eye_offset.norm();
    else if (const Eigen::AlignedBox3d& scene = c.scene_bounds(); !scene.isEmpty() && scene.center().allFinite())
        r = (camera->getGlobalReference().getLocalCoordinates(scene.center()) - camera->getCameraView().getLocalOrigin())
                .norm();
    // Tiny, infinite and NaN distances become 0.01, so a notch still makes a small step and no NaN
    // gets into the eye offset.
    return std::isfinite(r) && r > 0.01 ? r : 0.01;
}

} // namespace

// lumora_navigation

void lumora_navigation::enter_state()
{
    announce(tr("Pivot mode ON with \"old lumora\" controls."));
}

void lumora_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    // The re-pivot below comes on top of the standard handling, and needs Ctrl and Shift together.
    m_manipulator->standard_double_click_handling(e);
    const auto mods = e->modifiers();
    if (m_manipulator->pixel_valid() && (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier)
        && (e->buttons() & Qt::LeftButton))
        pivot_on_cursor(m_manipulator);
}

void lumora_navigation::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    if (!(e->buttons() & Qt::LeftButton))
        return;
    const QPoint d = delta(m_manipulator, e);
    // A rotation lock overrides the modifiers, so Ctrl and Shift drags turn the camera too while
    // one is set. Otherwise Ctrl is tested first, and both keys together dolly.
    if (c.get_draw_options().rotation_lock != 0)
        rotate(c, d.x(), d.y());
    else if (e->modifiers() & Qt::ControlModifier)
        dolly(c, d.y(), fixed_scale(c));
    else if (e->modifiers() & Qt::ShiftModifier)
        pan(c, d.x(), d.y(), fixed_scale(c));
    else
        c.camera_pan_tilt(d.x(), d.y());
    m_manipulator->update();
}

void lumora_navigation::wheelEvent(QWheelEvent* e)
{
    camera_manager& c = camera_of(m_manipulator);
    if (!c.is_perspective_projection() || (e->modifiers() & Qt::ShiftModifier)) {
        view_size(m_manipulator, e);
        return;
    }
    // The step does not depend on how far the point is: an angle of 120 with a move_step of 1
    // travels 12 units towards it. Compare pivot_manipulator, which takes a share of the distance.
    dolly_to_cursor(m_manipulator, e->angleDelta().y() * c.get_draw_options().move_step / 10.0);
    m_manipulator->update();
}

namespace {

void cursor_from_modifiers(manipulator_3d* m, Qt::KeyboardModifiers mods)
{
    // Ctrl is tested before Shift, in the same order as in mouseMoveEvent. The arrow lasts only
    // until the next mouse move, which sets the cross again.
    if (mods & Qt::ControlModifier)
        m->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    else if (mods & Qt::ShiftModifier)
        m->scene()->set_screen_cursor(QCursor(Qt::SizeAllCursor));
    else
        m->scene()->set_screen_cursor(QCursor(Qt::ArrowCursor));
}

} // namespace

void lumora_navigation::keyPressEvent(QKeyEvent* e)
{
    if (e->modifiers() & Qt::AltModifier)
        return;
    cursor_from_modifiers(m_manipulator, e->modifiers());
}

void lumora_navigation::keyReleaseEvent(QKeyEvent* e)
{
    cursor_from_modifiers(m_manipulator, e->modifiers());
}

// pivot_manipulator

void pivot_manipulator::enter_state()
{
    announce(pivot_manipulator::tr("Pivot mode ON, with three-button mouse controls."));
}

void pivot_manipulator::mousePressEvent(QMouseEvent* e)
{
    if (e->buttons() & Qt::MiddleButton) {
        // A plain middle press is left to mouseMoveEvent, which pans.
        if (!(e->modifiers() & Qt::ShiftModifier))
            return;
        const bool perspective = camera_of(m_manipulator).is_perspective_projection();
        m_manipulator->set_interaction_style(perspective ? style::move_to_viewport_tool : style::zoom_tool, true);
        // The rectangle starts at this very press, so the user can drag it out without a second
        // click. The earlier selection is cleared first.
        if (screen_selection* s = m_manipulator->screen_selection()) {
            s->clear_selection();
            s->start_rect(e->pos());
        }
        return;
    }
    // The pivot moves before the drag that follows, so the scene turns around the grabbed point.
    // Where the pixel has no point, the old pivot stays.
    if ((e->buttons() & Qt::LeftButton) && m_manipulator->pixel_valid())
        pivot_on_cursor(m_manipulator);
}

void pivot_manipulator::mouseDoubleClickEvent(QMouseEvent* e)
{
    m_manipulator->standard_double_click_handling(e);
}

void pivot_manipulator::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    if (three_button_drag(c, e, delta(m_manipulator, e), pivot_scale(c)))
        m_manipulator->update();
}

void pivot_manipulator::wheelEvent(QWheelEvent* e)
{
    camera_manager& c = camera_of(m_manipulator);
    if (!c.is_perspective_projection() || (e->modifiers() & Qt::ShiftModifier)) {
        view_size(m_manipulator, e);
        return;
    }
    // An angle of 120 times 0.002 times 0.2 is 0.048, so at a move_step of 1 a notch covers 4.8 %
    // of the distance: 0.48 units from 10 away. The steps shrink as the eye gets closer.
    dolly_to_cursor(m_manipulator, e->angleDelta().y() * c.get_draw_options().move_step * wheel_distance(m_manipulator) * 0.002 * 0.2);
    m_manipulator->update();
}

void pivot_manipulator::keyPressEvent(QKeyEvent* e)
{
    if (is_copy_key(e))
        m_manipulator->emit_point_copy_requested();
}

// walk_mode_navigation

void walk_mode_navigation::enter_state()
{
    // The pivot and the matrix are settled before the thread starts, so that it begins with the
    // walking camera.
    camera_manager& c = camera_of(m_manipulator);
    c.reset_pivot();
    c.calculate_model_view_matrix();
    announce(tr("Walk mode is ON"));
    rendering_thread::instance().start(QThread::InheritPriority);
}

void walk_mode_navigation::leave_state()
{
    // Pairs with the start in enter_state; without it the thread would go on running after the
    // mode is left.
    rendering_thread::instance().safe_stop();
    announce(tr("Walk mode is OFF"));
}

void walk_mode_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    m_manipulator->standard_double_click_handling(e);
}

void walk_mode_navigation::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    const QPoint d = delta(m_manipulator, e);
    if (e->buttons() & Qt::LeftButton) {
        if (e->modifiers() & Qt::ShiftModifier)
            c.camera_roll(d.x());
        else
            rotate(c, d.x(), d.y());
    } else if (e->buttons() & Qt::MiddleButton)
        c.move_right_up(d.x() * 0.1, -d.y() * 0.1);
    else if (e->buttons() & Qt::RightButton)
        c.move_forward(-d.y() * 0.1);
    else
        return;
    // A hover without buttons has returned above, so it does not flag a change.
    rendering_thread::instance().set_changes_pending(true);
}

void walk_mode_navigation::wheelEvent(QWheelEvent* e)
{
    camera_manager& c = camera_of(m_manipulator);
    if (!c.is_perspective_projection() || (e->modifiers() & Qt::ShiftModifier)) {
        view_size(m_manipulator, e);
        return;
    }
    dolly_to_cursor(m_manipulator, e->angleDelta().y() * c.get_draw_options().move_step / 10.0);
    // Comes after the dolly, which has just changed the eye offset; the other way round, that
    // change would be left standing in the offset.
    c.reset_pivot();
    rendering_thread::instance().set_changes_pending(true);
}

void walk_mode_navigation::keyPressEvent(QKeyEvent* e)
{
    // The walk keys are plain keys: Ctrl + Z (undo elsewhere), Ctrl + A or Alt + D are no step.
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return;
    camera_manager& c = camera_of(m_manipulator);
    // Shift is let through, as many keyboard layouts need it to type a plus.
    switch (e->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Q:
        c.move_up(3);
        break;
    case Qt::Key_Minus:
    case Qt::Key_Z:
        c.move_up(-3);
        break;
    case Qt::Key_A:
        c.move_right(-3);
        break;
    case Qt::Key_D:
        c.move_right(3);
        break;
    case Qt::Key_W:
        c.move_forward(3);
        break;
    case Qt::Key_X:
        c.move_forward(-3);
        break;
    case Qt::Key_Left:
        c.camera_pan(-3);
        break;
    case Qt::Key_Right:
        c.camera_pan(3);
        break;
    case Qt::Key_Up:
        c.camera_tilt(-3);
        break;
    case Qt::Key_Down:
        c.camera_tilt(3);
        break;
    // Copying a point leaves the camera where it is, so this returns before the flag is set.
    case Qt::Key_C:
        m_manipulator->emit_point_copy_requested();
        return;
    default:
        return;
    }
    rendering_thread::instance().set_changes_pending(true);
}

// bubble_view_navigation

void bubble_view_navigation::enter_state()
{
    announce(bubble_view_navigation::tr("Bubble view navigation is ON."));
}

void bubble_view_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    m_manipulator->standard_double_click_handling(e);
}

void bubble_view_navigation::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    // Stands before the button test, so a mere hover resets the pivot too.
    c.reset_pivot();
    if (!(e->buttons() & Qt::LeftButton))
        return;
    const QPoint d = delta(m_manipulator, e);
    // A free drag passes both movements negated, the reverse of the pivot and trackball turns: 10
    // pixels to the right give a pan of -10. Shift rolls only while no lock is set.
    const bool free = c.get_draw_options().rotation_lock == 0;
    if (free && (e->modifiers() & Qt::ShiftModifier))
        c.camera_roll(d.x());
    else if (free)
        c.camera_pan_tilt(-d.x(), -d.y());
    else
        rotate(c, d.x(), d.y());
    m_manipulator->update();
}

void bubble_view_navigation::wheelEvent(QWheelEvent* e)
{
    // The wheel changes the view size alone, so the eye keeps its place.
    view_size(m_manipulator, e);
}

void bubble_view_navigation::keyPressEvent(QKeyEvent* e)
{
    if (is_copy_key(e))
        m_manipulator->emit_point_copy_requested();
}

// trackball_navigation

void trackball_navigation::enter_state()
{
    announce(tr("Trackball navigation is ON."));
}

void trackball_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    m_manipulator->standard_double_click_handling(e);
}

void trackball_navigation::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    // With the fixed scale a pixel is worth move_step at any distance from the pivot.
    if (three_button_drag(c, e, delta(m_manipulator, e), fixed_scale(c)))
        m_manipulator->update();
}

void trackball_navigation::wheelEvent(QWheelEvent* e)
{
    view_size(m_manipulator, e);
}

void trackball_navigation::keyPressEvent(QKeyEvent* e)
{
    if (is_copy_key(e))
        m_manipulator->emit_point_copy_requested();
}

// map_mode_navigation and slice_view_navigation

void map_mode_navigation::enter_state()
{
    announce(map_mode_navigation::tr("Map mode navigation is ON."));
}

// Uses the horizontal movement only. It asks for the redraw itself, because mouseMoveEvent returns
// right after calling it.
void map_mode_navigation::step_rotate(int dx, int)
{
    camera_of(m_manipulator).camera_roll(dx);
    m_manipulator->update();
}

void map_mode_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    m_manipulator->standard_double_click_handling(e);
}

void map_mode_navigation::mouseMoveEvent(QMouseEvent* e)
{
    m_manipulator->scene()->set_screen_cursor(QCursor(Qt::CrossCursor));
    camera_manager& c = camera_of(m_manipulator);
    clear_increments(c);
    const QPoint d = delta(m_manipulator, e);
    if (e->buttons() & Qt::LeftButton) {
        step_rotate(d.x(), d.y());
        return;
    }
    if (e->buttons() & Qt::MiddleButton)
        pan(c, d.x(), d.y(), map_scale(c));
    else if (e->buttons() & Qt::RightButton)
        dolly(c, d.y(), map_scale(c));
    else
        return;
    m_manipulator->update();
}

void map_mode_navigation::wheelEvent(QWheelEvent* e)
{
    view_size(m_manipulator, e);
}

void map_mode_navigation::keyPressEvent(QKeyEvent* e)
{
    if (is_copy_key(e))
        m_manipulator->emit_point_copy_requested();
}

void slice_view_navigation::enter_state()
{
    announce(tr("Slice view navigation is ON."));
}

// Pans by the horizontal movement where the map version rolls, and likewise asks for its own
// redraw.
void slice_view_navigation::step_rotate(int dx, int)
{
    camera_of(m_manipulator).camera_pan(dx);
    m_manipulator->update();
}

// The pick variants of the model viewer.

void pix_y7_navigation::mousePressEvent(QMouseEvent* e)
{
    // button() is the button that caused this event, so a right press picks even while another one
    // is held.
    if (e->button() == Qt::RightButton) {
        pick_click(m_manipulator, e);
        return;
    }
    pivot_manipulator::mousePressEvent(e);
}

void pix_y7_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Takes the place of standard_double_click_handling, which the pivot navigation calls here.
    pick_double_click(m_manipulator, e);
}

void pix_y7_bubble_navigation::mousePressEvent(QMouseEvent* e)
{
    // Presses of other buttons have no effect of their own here; in particular they do not move
    // the pivot.
    if (e->button() == Qt::RightButton)
        pick_click(m_manipulator, e);
}

void pix_y7_bubble_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    pick_double_click(m_manipulator, e);
}

void pix_y7_bubble_navigation::wheelEvent(QWheelEvent* e)
{
    Camera* camera = camera_of(m_manipulator).get_camera();
    if (camera->getProjectionType() != Camera::Perspective)
        return;
    auto* projection = dynamic_cast<PerspectiveProjection*>(camera->getProjection());
    if (projection == nullptr)
        return;
    draw_options& options = camera_of(m_manipulator).get_draw_options();
    // Zooms by the field of view. A result outside 0 to 95 is dropped, not clamped: at 94 a change
    // of +3 would give 97, so the view stays at 94.
    const double f = projection->getFOVY() - e->angleDelta().y() * options.view_size_step;
    if (f > 95.0 || f < 0.0)
        return;
    // The angle is held both in the camera's projection and in the draw options; setting one alone
    // would let them drift apart.
    projection->setFOVY(f);
    options.perspective_projection.setFOVY(f);
    m_manipulator->update();
}

void pix_y7_map_navigation::mousePressEvent(QMouseEvent* e)
{
    // Only remembers the place, since a right drag is a dolly in map mode and the release has to
    // tell a click from a drag.
    if (e->button() == Qt::RightButton)
        right_press_position = e->pos();
}

void pix_y7_map_navigation::mouseReleaseEvent(QMouseEvent* e)
{
    // The match is exact: pressed at (40, 40) and released at (41, 40) is a drag and picks
    // nothing.
    if (e->button() != Qt::RightButton || e->pos() != right_press_position)
        return;
    // Forgets the press, so that it cannot count for a second click.
    right_press_position = QPoint(-1, -1);
    pick_click(m_manipulator, e);
}

void pix_y7_map_navigation::mouseDoubleClickEvent(QMouseEvent* e)
{
    pick_double_click(m_manipulator, e);
}

// animator

void animator::enter_state()
{
    announce(tr("Animation mode is ON."));
}

void animator::keyPressEvent(QKeyEvent* e)
{
    // Only asks for the stop through the manipulator; the state itself does not end the animation.
    if (e->key() == Qt::Key_Escape)
        m_manipulator->emit_stop_animation();
}

} // namespace zk::graphics
