// The Navigation menu: the 3D view's navigation styles and view tools as checkable commands.
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/SceneView.h>

#include "FunctionCommand.h"

#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Db/Command.h>
#include <W5Db/WorkspaceManager.h>

#include <QAction>
#include <QActionGroup>

#include <functional>

namespace {

using zk::graphics::manipulator_3d;

using view_command = w5mw::function_command;

// One row makes one checkable command: registerCommands builds the command from info and files its
// action under style. A new style or tool therefore needs only a new row, as long as its style
// value is not in use by another row here or in selection_rows.
struct style_row
{
    zk::ActionInfo info;
    // A manipulator_3d style constant, kept as int because showStyle looks actions up by that
    // type.
    int style;
};

// The texts name the mouse buttons and keys each style reacts to.
const style_row style_rows[] = {
    { { "lum.ui.actions.navigation.pivot", "Pivot",
          "Left drag turns about the point clicked, middle drag pans, right drag and the wheel zoom; Shift + "
          "middle drag zooms into a window; C copies the point under the cursor; Space switches to selecting",
          ":/lumora/toolbar/icons/nav_pivot.svg", "" },
        manipulator_3d::pivot_manipulator },
    { { "lum.ui.actions.navigation.lumora", "Pivot (left button)",
          "Left drag turns, Shift + left drag pans, Ctrl + left drag zooms; the wheel zooms towards the cursor; "
          "Ctrl + Shift + double-click sets the pivot",
          ":/lumora/toolbar/icons/nav_pivot_left.svg", "" },
        manipulator_3d::lumora_navigation },
    { { "lum.ui.actions.navigation.walk", "Walk",
          "Left drag looks around, middle drag slides, right drag walks; W and X walk forward and back, A and D "
          "sideways, Q and Z up and down, the arrows turn",
          ":/lumora/toolbar/icons/nav_walk.svg", "" },
        manipulator_3d::walk_mode_navigation },
    { { "lum.ui.actions.navigation.bubble", "Bubble view",
          "Left drag looks around from where the camera stands; the wheel widens or narrows the view",
          ":/lumora/toolbar/icons/nav_bubble.svg", "" },
        manipulator_3d::bubble_view_navigation },
    { { "lum.ui.actions.navigation.trackball", "Trackball",
          "Left drag turns about the pivot, middle drag pans, right drag zooms; the wheel widens or narrows the "
          "view",
          ":/lumora/toolbar/icons/nav_trackball.svg", "" },
        manipulator_3d::trackball_navigation },
    { { "lum.ui.actions.navigation.map", "Map",
          "Left drag turns the map, middle drag pans, right drag zooms; the wheel widens or narrows the view",
          ":/lumora/toolbar/icons/nav_map.svg",
          "" },
        manipulator_3d::map_mode_navigation },
    { { "lum.ui.actions.navigation.slice", "Slice view",
          "Left drag turns about the vertical, middle drag pans, right drag zooms; the wheel widens or narrows "
          "the view",
          ":/lumora/toolbar/icons/nav_slice.svg", "" },
        manipulator_3d::slice_view_navigation },
    { { "lum.ui.actions.navigation.pick.pivot", "Pivot with picking",
          "As Pivot; a right click picks the point under the cursor", ":/lumora/toolbar/icons/nav_pick.svg", "" },
        manipulator_3d::pix_y7_navigation },
    { { "lum.ui.actions.navigation.pick.bubble", "Bubble view with picking",
          "As Bubble view, the wheel changing the field of view; a right click picks the point under the cursor",
          ":/lumora/toolbar/icons/nav_pick_bubble.svg", "" },
        manipulator_3d::pix_y7_bubble_navigation },
    { { "lum.ui.actions.navigation.pick.map", "Map with picking",
          "As Map; a right click without moving picks the point under the cursor",
          ":/lumora/toolbar/icons/nav_pick_map.svg", "" },
        manipulator_3d::pix_y7_map_navigation },
    { { "lum.ui.actions.navigation.tool.zoom", "Zoom window",
          "Draw a rectangle to zoom into; Esc gives up", ":/lumora/toolbar/icons/zoom_window.svg", "" },
        manipulator_3d::zoom_tool },
    { { "lum.ui.actions.navigation.tool.move", "Move to viewport",
          "Draw a rectangle: the camera moves towards what it shows (perspective views); Esc gives up",
          ":/lumora/toolbar/icons/move_to_viewport.svg", "" },
        manipulator_3d::move_to_viewport_tool },
    { { "lum.ui.actions.navigation.tool.distance", "Distance",
          "Drag from one point to another to measure their distance; Esc gives up",
          ":/lumora/toolbar/icons/distance.svg", "" },
        manipulator_3d::distance_tool },
    { { "lum.ui.actions.navigation.tool.angle", "Angle",
          "Click three points, the corner second, to measure the angle; Esc gives up",
          ":/lumora/toolbar/icons/angle.svg", "" },
        manipulator_3d::angle_tool },
};

// The selection styles, registered with the selection commands, join the same group.
const std::pair<const char*, int> selection_rows[] = {
    { "lum.ui.actions.selection.rect", manipulator_3d::selection_rect },
    { "lum.ui.actions.selection.polyline", manipulator_3d::selection_poly },
    { "lum.ui.actions.selection.lasso", manipulator_3d::selection_lasso },
};

// Kept out of style_rows because it is a one-off action with no style to stay checked for.
const zk::ActionInfo reset_view_info { "lum.ui.actions.navigation.reset.view", "Reset view",
    "Frame everything the view shows (also: double-click with the middle button)",
    ":/lumora/toolbar/icons/reset_view.svg", "" };

} // namespace

// Runs its body once. The selection commands must be in the manager beforehand, since their
// actions are looked up here and a later call returns early.
void NavigationCommands::registerCommands(zk::WorkspaceManager* manager)
{
    auto* window = qobject_cast<HostMainWindow*>(m_controller->activeMainWindow());
    // Nothing has been changed at this point, so a call that comes too early, without a manager,
    // main window or scene, can be repeated later. Once the group exists, further calls do
    // nothing, which prevents duplicate commands and connections.
    if (!manager || !window || !window->glScene() || m_styleGroup)
        return;
    // Fetched once and captured by the lambda below, so the menu follows the manipulator of the
    // window active at registration, and that object has to stay valid while the actions can be
    // triggered.
    manipulator_3d* manipulator = window->glScene()->manipulator();
    m_styleGroup = new QActionGroup(this);
    // A tool without an action (annotation, animation) leaves every action unchecked.
    m_styleGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    // Puts an action under the group's exclusion and makes it findable by style. Inserting a
    // second action for the same style would replace the first in the map, and showStyle would no
    // longer check the first.
    const auto join = [this](QAction* action, int style) {
        action->setCheckable(true);
        m_styleGroup->addAction(action);
        m_styleActions.insert(style, action);
    };
    for (const style_row& row : style_rows) {
        // The style is copied into the lambda, which runs long after the loop variable is gone.
        auto* command = new view_command(row.info, [this, style = row.style] { setStyle(style); });
        manager->registerCommand(command);
        join(command->action(), row.style);
    }
    // An identifier the manager does not know is skipped, and its style then counts as one without
    // an action.
    for (const auto& [identifier, style] : selection_rows)
        if (zk::Command* command = manager->findCommand(QString::fromLatin1(identifier)))
            join(command->action(), style);
    manager->registerCommand(new view_command(reset_view_info, [this] { resetView(); }));
    // Catches style changes that did not start from one of these actions, so the check mark
    // follows the manipulator and not the last click.
    connect(manipulator, &manipulator_3d::interaction_style_changed, this, &NavigationCommands::showStyle);
    // A triggered action that was checked already unchecks itself while the style stays.
    connect(m_styleGroup, &QActionGroup::triggered, this,
        [this, manipulator] { showStyle(manipulator->get_interaction_style()); });
    // The signal reports only later changes, so the style already in force is shown by hand.
    showStyle(manipulator->get_interaction_style());
}

// Makes the check marks match the style. Going from walk to map finds the Map action, and checking
// it makes the group uncheck Walk; going from walk to an annotation tool finds none, so Walk is
// unchecked and nothing stays checked.
void NavigationCommands::showStyle(int style)
{
    if (QAction* action = m_styleActions.value(style)) {
        // setChecked emits toggled but not triggered, so calling this from the group's triggered
        // handler does not loop.
        action->setChecked(true);
        return;
    }
    // checkedAction is null when nothing is checked, and then there is nothing to clear.
    if (QAction* checked = m_styleGroup ? m_styleGroup->checkedAction() : nullptr)
        checked->setChecked(false);
}

void NavigationCommands::resetView()
{
    // Looks the window up on every call, so the reset goes to the window active now, even if
    // another was active at registration. Without a main window or scene view the command does
    // nothing.
    if (auto* window = qobject_cast<HostMainWindow*>(m_controller->activeMainWindow()); window && window->sceneView())
        window->sceneView()->resetView();
}
