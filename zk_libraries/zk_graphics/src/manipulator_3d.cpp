/*
 * Takes the mouse, wheel and key events of a screen and hands them to the one interaction state
 * that is current. Mouse button and move events first read the 3D point under the cursor into
 * shared pixel members, which the click and double-click helpers then use. A style number indexes
 * the table of states; changing it leaves the old state, may clear the drawn selection and enters
 * the new one. Item lookups turn the point into global coordinates, go through the click query and
 * come out as signals.
 */
#include <zk_graphics/manipulator_3d.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/click_query.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/manipulator_states.hpp>
#include <zk_graphics/rendering_thread.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/Camera.h>
#include <W5Db/Items/EntityItems.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace zk::graphics {

// The state is a QObject child of the manipulator and is also owned by its m_states. That member
// is destroyed before the QObject base, so a state has left its parent's child list before the
// parent deletes its children.
manipulator_state::manipulator_state(manipulator_3d* manipulator)
    : QObject(manipulator)
    , m_manipulator(manipulator)
{ }

manipulator_state::~manipulator_state() = default;

manipulator_3d::manipulator_3d(interacting_screen* screen)
    : m_click_query(std::make_unique<click_query>(this))
    , m_scene(screen)
    , m_screen_selection(screen != nullptr ? screen->get_screen_selection() : nullptr)
{
    // Registration by name lets signals with these types pass through queued connections.
    qRegisterMetaType<item_3d_query_result>("zk::graphics::item_3d_query_result");
    qRegisterMetaType<point_readout>("zk::graphics::point_readout");
    qRegisterMetaType<QMouseEvent*>("QMouseEvent*");
    namespace g = zk::graphics;
    m_states.reserve(NUM_INTERACTION_STYLES);
    // The vector is indexed by style number, so the order of these lines must follow the
    // interaction_style enumerators. A state inserted at another place would make switch_style
    // enter the wrong one.
    m_states.emplace_back(std::make_unique<g::lumora_navigation>(this));
    m_states.emplace_back(std::make_unique<g::pivot_manipulator>(this));
    m_states.emplace_back(std::make_unique<g::walk_mode_navigation>(this));
    m_states.emplace_back(std::make_unique<g::bubble_view_navigation>(this));
    m_states.emplace_back(std::make_unique<g::trackball_navigation>(this));
    m_states.emplace_back(std::make_unique<g::map_mode_navigation>(this));
    m_states.emplace_back(std::make_unique<g::slice_view_navigation>(this));
    m_states.emplace_back(std::make_unique<g::pix_y7_navigation>(this));
    m_states.emplace_back(std::make_unique<g::pix_y7_bubble_navigation>(this));
    m_states.emplace_back(std::make_unique<g::pix_y7_map_navigation>(this));
    m_states.emplace_back(std::make_unique<g::zoom_tool>(this));
    m_states.emplace_back(std::make_unique<g::annotate_tool>(this));
    m_states.emplace_back(std::make_unique<g::distance_tool>(this));
    m_states.emplace_back(std::make_unique<g::angle_tool>(this));
    m_states.emplace_back(std::make_unique<g::move_to_viewport_tool>(this));
    m_states.emplace_back(std::make_unique<g::selection_rect>(this));
    m_states.emplace_back(std::make_unique<g::selection_poly>(this));
    m_states.emplace_back(std::make_unique<g::selection_lasso>(this));
    m_states.emplace_back(std::make_unique<g::selection_point>(this));
    m_states.emplace_back(std::make_unique<g::animator>(this));
    m_states.emplace_back(std::make_unique<manipulator_state>(this));
    // Set directly: the first state gets no enter_state call and no interaction_style_changed is
    // emitted.
    m_current_state = m_states[idle].get();
}

manipulator_3d::~manipulator_3d()
{
    // A running walk mode must not outlive its screen: its thread is stopped and waited for here,
    // not left to static destruction.
    if (m_current_style == walk_mode_navigation) {
        // Leaving the state is what stops the walk thread, so it has to come before the wait,
        // which could otherwise block.
        m_current_state->leave_state();
        rendering_thread::instance().wait();
    }
}

// A style that is not listed counts as other: switch_style then neither records it as last used
// nor clears the selection for it.
manipulator_3d::interaction_type manipulator_3d::type_of(int style)
{
    switch (style) {
    case lumora_navigation:
    case pivot_manipulator:
    case walk_mode_navigation:
    case bubble_view_navigation:
    case map_mode_navigation:
    case pix_y7_navigation:
    case pix_y7_bubble_navigation:
        return navigation;
    case zoom_tool:
    case annotate_tool:
    case distance_tool:
    case angle_tool:
    case move_to_viewport_tool:
        return measuring_tool;
    case selection_rect:
    case selection_poly:
    case selection_lasso:
        return selection;
    case animator:
        return animation;
    default:
        return other;
    }
}

// Out-of-range numbers such as -1 or NUM_INTERACTION_STYLES give null, which switch_style uses to
// reject them.
manipulator_state* manipulator_3d::state(int style) const
{
    return style >= 0 && style < NUM_INTERACTION_STYLES ? m_states[std::size_t(style)].get() : nullptr;
}

// After a false result the point and colour members may still hold an earlier read, so
// m_pixel_valid must be tested before they are used.
bool manipulator_3d::read_pixel_data(int x, int y)
{
    m_pixel_valid = m_scene != nullptr
        && m_scene->read_point_at_pixel(x, y, m_pixel_window_point, m_pixel_unprojected_point, m_pixel_colour);
    return m_pixel_valid;
}

void manipulator_3d::remember_camera_position() const
{
    if (m_scene != nullptr && m_scene->get_camera_manager() != nullptr)
        m_scene->get_camera_manager()->remember_current_camera_position();
}

void manipulator_3d::clear_screen_selection() const
{
    if (m_screen_selection != nullptr)
        m_screen_selection->clear_selection();
}

void manipulator_3d::mousePressEvent(QMouseEvent* e)
{
    e->accept();
    m_last_pos = e->pos();
    read_pixel_data(e->x(), e->y());
    // On a press buttons() includes the button that caused it, so pressing a second button while
    // the left one is held records the pressed point anew.
    if (e->buttons() & Qt::LeftButton) {
        m_pressed_point_valid = m_pixel_valid;
        m_pressed_point = m_pixel_unprojected_point;
    }
    m_current_state->mousePressEvent(e);
}

void manipulator_3d::mouseReleaseEvent(QMouseEvent* e)
{
    e->accept();
    remember_camera_position();
    read_pixel_data(e->x(), e->y());
    // On a release buttons() no longer holds the released button. The test means that the left
    // button is up now, so releasing the right one alone records a point too.
    if (!(e->buttons() & Qt::LeftButton)) {
        m_released_point_valid = m_pixel_valid;
        m_released_point = m_pixel_unprojected_point;
    }
    m_current_state->mouseReleaseEvent(e);
}

void manipulator_3d::mouseMoveEvent(QMouseEvent* e)
{
    e->accept();
    read_pixel_data(e->x(), e->y());
    point_readout readout;
    if (m_pixel_valid) {
        readout.window_point = m_pixel_window_point;
        readout.point = m_pixel_unprojected_point;
        readout.colour = { m_pixel_colour.x(), m_pixel_colour.y(), m_pixel_colour.z() };
        readout.x = e->x();
        readout.y = e->y();
        // No null check is needed for the scene: read_pixel_data cannot succeed without one.
        readout.depth = m_scene->get_camera_manager()->get_camera()->getDepthOf(m_pixel_unprojected_point);
        readout.valid = true;
    }
    // Emitted without a hit as well; the readout then has its default values.
    Q_EMIT current_coords(readout);
    m_current_state->mouseMoveEvent(e);
    // Updated after the state has run, so that during its move handler m_last_pos still holds the
    // previous position.
    m_last_pos = e->pos();
}

void manipulator_3d::mouseDoubleClickEvent(QMouseEvent* e)
{
    e->accept();
    read_pixel_data(e->x(), e->y());
    // A middle double click ends here and never reaches the current state.
    if (e->buttons() & Qt::MiddleButton) {
        Q_EMIT set_default_view();
        return;
    }
    m_current_state->mouseDoubleClickEvent(e);
}

void manipulator_3d::wheelEvent(QWheelEvent* e)
{
    e->accept();
    // No pixel is read for the wheel; the pixel members stay those of the last mouse event.
    m_current_state->wheelEvent(e);
}

void manipulator_3d::keyPressEvent(QKeyEvent* e)
{
    e->accept();
    remember_camera_position();
    if (e->key() != Qt::Key_Space) {
        m_current_state->keyPressEvent(e);
        return;
    }
    // Space only changes what the mouse does: a drawn selection stays, so that the user can look
    // around it and then edit or extend what it holds. While a shape is being drawn (the button
    // still down, a polygon open) it does nothing: the gesture belongs to the tool that began it.
    if (m_screen_selection != nullptr && m_screen_selection->rubber_banding())
        return;
    const interaction_type type = get_interaction_type();
    // Both switches pass true for remember and false for clear_by_type, so repeated presses go
    // back and forth between the last navigation and the last selection tool while the drawn shape
    // stays.
    if (type == navigation)
        switch_style(m_last_sampling_tool_used, true, false);
    else if (type == selection)
        switch_style(m_last_navigation_used, true, false);
    else
        return;
    Q_EMIT reset_manipulator();
}

void manipulator_3d::keyReleaseEvent(QKeyEvent* e)
{
    e->accept();
    m_current_state->keyReleaseEvent(e);
}

void manipulator_3d::set_interaction_style(interaction_style style, bool remember)
{
    switch_style(style, remember, true);
}

void manipulator_3d::switch_style(interaction_style style, bool remember, bool clear_by_type)
{
    // Choosing the current style again is no change: the state is not left and re-entered, and no
    // signal goes out.
    if (style == m_current_style || state(style) == nullptr)
        return;
    m_current_state->leave_state();
    // Must be taken before m_current_style is overwritten below.
    const bool fromSelection = type_of(m_current_style) == selection;
    m_current_style = style;
    // A selection survives a change between selection tools: from rectangle to lasso clear stays
    // false, while from navigation to rectangle, or from rectangle to the distance tool, it
    // becomes true.
    bool clear = false;
    switch (type_of(style)) {
    case navigation:
        clear = fromSelection;
        if (remember)
            m_last_navigation_used = style;
        break;
    case selection:
        clear = !fromSelection;
        if (remember)
            m_last_sampling_tool_used = style;
        break;
    case measuring_tool:
        clear = fromSelection;
        if (remember)
            m_last_custom_tool_used = style;
        break;
    default:
        break;
    }
    if (clear && clear_by_type)
        clear_screen_selection();
    // The pointer is set before enter_state and the signal comes last, so listeners find the new
    // state already entered.
    m_current_state = m_states[std::size_t(style)].get();
    m_current_state->enter_state();
    Q_EMIT interaction_style_changed(style);
}

// Points read from the screen are relative to the camera view's global reference. Attaching it
// here is what lets getGlobalCoordinates return global values.
zk::Point3D manipulator_3d::with_camera_reference(const Eigen::Vector3d& local) const
{
    if (m_scene == nullptr || m_scene->get_camera_manager() == nullptr)
        return zk::Point3D(local, OffsetReference());
    return zk::Point3D(local, m_scene->get_camera_manager()->get_camera()->getCameraView().getGlobalReference());
}

zk::Point3D manipulator_3d::snapped(const Eigen::Vector3d& local) const
{
    const item_3d_query_result r
        = item_3d_query(with_camera_reference(local).getGlobalCoordinates(), pick_purpose::measure);
    // The query answers in global coordinates, hence the default reference and not the camera's.
    return zk::Point3D(r.point, OffsetReference());
}

item_3d_query_result manipulator_3d::item_3d_query(const Eigen::Vector3d& global, pick_purpose purpose) const
{
    return m_click_query->item_3d_query(global, purpose);
}

item_3d_query_result manipulator_3d::blueprint_camera_query(const Eigen::Vector3d& global) const
{
    return m_click_query->blueprint_camera_query(global);
}

void manipulator_3d::emit_item3d_point_clicked(QMouseEvent* e)
{
    // The pixel point is used without a validity test, so the caller must have checked
    // m_pixel_valid.
    const item_3d_query_result r = item_3d_query(with_camera_reference(m_pixel_unprojected_point).getGlobalCoordinates());
    if (r.item != nullptr)
        Q_EMIT item3d_point_clicked(r, e);
}

void manipulator_3d::emit_item3d_point_double_clicked(QMouseEvent* e)
{
    const Eigen::Vector3d g = with_camera_reference(m_pixel_unprojected_point).getGlobalCoordinates();
    // With Shift held the click is meant for blueprint cameras alone: even without a hit it does
    // not fall back to the ordinary item query.
    if (m_blueprint_camera_navigation_enabled && (e->modifiers() & Qt::ShiftModifier)) {
        item_3d_query_result r = m_click_query->blueprint_camera_query(g);
        if (r.item != nullptr)
            Q_EMIT blueprint_camera_3d_point_double_clicked(r, e);
        return;
    }
    const item_3d_query_result r = item_3d_query(g);
    if (r.item == nullptr)
        return;
    point_readout readout;
    if (read_pixel_data(e->x(), e->y())) {
        readout.window_point = m_pixel_window_point;
        // The readout shows the point and attribute found by the query, not the raw pixel's point;
        // window position and colour come from the pixel.
        readout.point = r.point;
        readout.colour = { m_pixel_colour.x(), m_pixel_colour.y(), m_pixel_colour.z() };
        readout.x = e->x();
        readout.y = e->y();
        readout.attribute_value = r.attribute_value;
        readout.attribute_name = r.attribute_name;
        readout.depth = m_scene->get_camera_manager()->get_camera()->getDepthOf(r.point);
        readout.valid = true;
        Q_EMIT current_coords(readout);
    }
    Q_EMIT item3d_point_double_clicked(r, e);
}

void manipulator_3d::standard_double_click_handling(QMouseEvent* e)
{
    if (m_scene == nullptr)
        return;
    // Annotations are tested before the pixel, so that a label in front of empty background still
    // responds.
    if (TreeItem* item = m_scene->is_any_item_annotation_clicked(e->pos()); item != nullptr) {
        Q_EMIT item_annotation_double_clicked(item, e);
        return;
    }
    if (!m_pixel_valid)
        return;
    // Alt with the left button adds a point even when m_double_click_sensitive is off.
    if ((e->modifiers() & Qt::AltModifier) && (e->buttons() & Qt::LeftButton))
        Q_EMIT add_point(snapped(m_pixel_unprojected_point));
    else if (m_double_click_sensitive)
        emit_item3d_point_double_clicked(e);
    else
        return;
    m_scene->update_because_of_mouse_event();
}

void manipulator_3d::update()
{
    if (m_scene != nullptr)
        m_scene->update_because_of_mouse_event();
}

} // namespace zk::graphics
