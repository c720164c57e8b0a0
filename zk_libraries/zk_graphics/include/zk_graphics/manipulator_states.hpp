/*
 * Declares the interaction states of a 3D view: Qt mouse, wheel and key events reach a state
 * through virtual handlers inherited from manipulator_state, and enter_state and leave_state
 * bracket the time it is in charge. Navigation states override the Qt handlers directly, and
 * variants derive from another navigation state to replace just some of its handlers. Tools
 * instead share the Qt handlers of tool_manipulator and fill in its tool_ hooks. Two free
 * functions at the end turn a gesture's modifiers or rectangle into a combine mode or a view-size
 * change.
 */
#pragma once
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Offset.h>

#include <QPoint>

#include <vector>

namespace zk::graphics {

// Navigation states: camera moves of the screen's camera manager from drags, wheel and keys.

class ZK_GRAPHICS_EXPORT lumora_navigation : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    // Among the navigation states, only this one overrides key release, so it can react to a key
    // being let go as well as to its press.
    void keyReleaseEvent(QKeyEvent* e) override;
    void enter_state() override;
};

// Also the base of pix_y7_navigation, which replaces just the press and double-click handlers; a
// change to moving, wheel, keys or enter_state here changes that state too.
class ZK_GRAPHICS_EXPORT pivot_manipulator : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT walk_mode_navigation : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;
    // The other navigation states declare no leave_state of their own. Keep this in step with
    // enter_state when either changes.
    void leave_state() override;
};

class ZK_GRAPHICS_EXPORT bubble_view_navigation : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT trackball_navigation : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;
};

// Base of slice_view_navigation and pix_y7_map_navigation, which inherit every handler they do not
// override, so check both when changing one here.
class ZK_GRAPHICS_EXPORT map_mode_navigation : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;

protected:
    // Virtual so that a derived state can change what a rotation step does while keeping the
    // mouse, wheel and key handling of this class.
    virtual void step_rotate(int dx, int dy);
};

// Differs from map_mode_navigation in its entry and its rotation step alone; the event handlers
// are the inherited ones.
class ZK_GRAPHICS_EXPORT slice_view_navigation : public map_mode_navigation
{
    Q_OBJECT
public:
    using map_mode_navigation::map_mode_navigation;
    void enter_state() override;

protected:
    void step_rotate(int dx, int dy) override;
};

// Moving, wheel, keys and enter_state come unchanged from pivot_manipulator, so the press handler
// here has to leave things as the inherited move handler expects them.
class ZK_GRAPHICS_EXPORT pix_y7_navigation : public pivot_manipulator
{
    Q_OBJECT
public:
    using pivot_manipulator::pivot_manipulator;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
};

class ZK_GRAPHICS_EXPORT pix_y7_bubble_navigation : public bubble_view_navigation
{
    Q_OBJECT
public:
    using bubble_view_navigation::bubble_view_navigation;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    // Replaces the wheel handling of bubble_view_navigation, whose move and key handlers and
    // enter_state remain in use.
    void wheelEvent(QWheelEvent* e) override;
};

class ZK_GRAPHICS_EXPORT pix_y7_map_navigation : public map_mode_navigation
{
    Q_OBJECT
public:
    using map_mode_navigation::map_mode_navigation;
    void mousePressEvent(QMouseEvent* e) override;
    // The only navigation state here that overrides release, which lets it compare where a button
    // went down with where it came up.
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

    // Kept as a member because press and release arrive as separate events. The initial (0, 0) is
    // also a valid position, the top-left corner, so it cannot serve as a sign that no press has
    // happened.
    QPoint right_press_position { 0, 0 };
};

// Overrides neither mouse nor wheel handlers, so those events get whatever manipulator_state does
// with them.
class ZK_GRAPHICS_EXPORT animator : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void keyPressEvent(QKeyEvent* e) override;
    void enter_state() override;
};

// Tool states: a gesture runs while the screen selection is rubber-banding.

class ZK_GRAPHICS_EXPORT tool_manipulator : public manipulator_state
{
    Q_OBJECT
public:
    using manipulator_state::manipulator_state;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    // Qt delivers a double click as press, release, double click, release: the second press
    // arrives here and not in mousePressEvent, while the first click has already been handled as
    // an ordinary one.
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

    // The four hooks do nothing by default, so a tool overrides just the gestures it uses. The
    // tools below override these and not the Qt handlers; one that overrode a Qt handler would
    // bypass the shared handling unless it called the base version.
    virtual void tool_press(QMouseEvent*) { }
    virtual void tool_release(QMouseEvent*) { }
    virtual void tool_double_click(QMouseEvent*) { }
    virtual void tool_drag(QMouseEvent*) { }

protected:
    // Protected and not virtual: derived tools can call it, but all share the same way back.
    void back_to_navigation();
};

class ZK_GRAPHICS_EXPORT zoom_tool : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT annotate_tool : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_double_click(QMouseEvent* e) override;
    void enter_state() override;
    // The only tool that overrides leave_state, pairing it with its enter_state; the other tools
    // use the inherited one.
    void leave_state() override;
};

class ZK_GRAPHICS_EXPORT distance_tool : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT angle_tool : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;

    // Lives in the tool object, so its contents last from one event to the next until code changes
    // them. It starts empty and its size is not fixed, so check the size before indexing.
    std::vector<zk::Point3D> points;
};

class ZK_GRAPHICS_EXPORT move_to_viewport_tool : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT selection_rect : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT selection_poly : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    // The only selection tool with a double-click hook. By Qt's event order a press and a release
    // come before the double click and another release after it, so the press and release hooks
    // must cope with that sequence.
    void tool_double_click(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT selection_lasso : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    void tool_press(QMouseEvent* e) override;
    void tool_release(QMouseEvent* e) override;
    void tool_drag(QMouseEvent* e) override;
    void enter_state() override;
};

class ZK_GRAPHICS_EXPORT selection_point : public tool_manipulator
{
    Q_OBJECT
public:
    using tool_manipulator::tool_manipulator;
    // The only gesture hook overridden here: release, drag and double click keep the empty
    // defaults, so a selection has to be complete on the press.
    void tool_press(QMouseEvent* e) override;
    void enter_state() override;
};

// The screen selection's combine mode for the modifiers of the event that finishes a shape:
// Shift and Alt intersect (1), Shift unites (2), Alt subtracts (3), none replaces (0).
ZK_GRAPHICS_EXPORT int combine_mode_from(Qt::KeyboardModifiers modifiers);

// The view-size change the zoom window asks for, turning or moving the camera to the rectangle's
// centre (see zoom_tool).
ZK_GRAPHICS_EXPORT double zoom_to_rectangle(
    class camera_manager& camera, const QPoint& first, const QPoint& second, int width, int height);

} // namespace zk::graphics
