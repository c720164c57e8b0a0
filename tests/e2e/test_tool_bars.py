"""Every tool can be reached on a 1920-pixel screen: the main window maximised, quit and started
again (its layout restored), every button of the viewer's tool bar is shown on the bar inside the
screen (a 1280-pixel screen, test_tool_bars_1280, may keep some in the pop-up of the bar's "››"
button); the Rectangle tool chosen there switches the view to the rectangle selection. Un-maximised, the window fits the screen. Submenus open as Qt's
do: Data Management -> Cloud processing on hover, Outputs -> Elevation & Plan on a click."""

import re

import numpy as np

import lumora_e2e as e2e

VIEWER_TOOLS = ["Pivot", "Zoom window", "Move to viewport", "Distance", "Angle", "Reset view", "Go to",
                "Rectangle", "Delete selected points", "Hide selected points"]


def toggle_maximised(s, on):
    screen = s.screen
    """The window manager's maximise button in the title bar, as a user clicks it."""
    def done():
        g = s.window_geometry()
        return g if g and (g[3] >= screen[1] - 60) == on else None
    x, y, w, h = s.window_geometry()
    # The title bar lies above the reported client area, at a height the decoration decides.
    for above in (31, 20, 12, 40):
        s.click(x + w - 27, max(3, y - above))
        try:
            return e2e.poll(done, 3, what="")
        except e2e.E2EFailure:
            continue
    return e2e.poll(done, 5, what=f"the window to be {'maximised' if on else 'restored'}")


def viewer_bar(s):
    bars = [b for b in s.find_widgets("tool bar", None) if s.widget_rect(b)[2] > 0]
    for bar in bars:
        if s.find_widgets(None, "Zoom window", root=bar, showing=False):
            return bar
    raise e2e.E2EFailure(f"no tool bar holds the viewer's tools; bars: {[b.get_name() for b in bars]}")


def shown_in(s, root, name):
    for w in s.find_widgets(None, name, root=root):
        x, y, width, height = s.widget_rect(w)
        if width > 0 and height > 0 and 0 <= x and x + width <= s.screen[0] and 0 <= y and y + height <= s.screen[1]:
            return w
    return None


def reachable(s):
    """The viewer's tools the bar shows, and those its "››" pop-up shows once opened."""
    bar = viewer_bar(s)
    shown = [t for t in VIEWER_TOOLS if shown_in(s, bar, t)]
    hidden = [t for t in VIEWER_TOOLS if t not in shown]
    print(f"viewer bar at {s.widget_rect(bar)}: shows {shown}; hidden {hidden}")
    if not hidden:
        return shown, []
    extension = [b for b in s.find_widgets(None, None, root=bar) if b.get_role_name() == "check box"
                 and not (b.get_name() or "").strip()]
    x, y, w, h = s.widget_rect(extension[-1]) if extension else s.widget_rect(bar)
    s.click(x + w / 2, y + h / 2)
    s.screenshot("overflow")
    # The bar expands over the window: its hidden buttons show in it.
    bar = viewer_bar(s)
    in_popup = [t for t in hidden if shown_in(s, bar, t)]
    print(f"after a click on its \u00bb\u00bb button the bar at {s.widget_rect(bar)} shows {in_popup} of them")
    return shown, in_popup


def case(name="tool_bars", screen=(1920, 1200), all_on_bar=True):
    """all_on_bar: every tool on the bar itself; otherwise on the bar or in its expanded pop-up."""
    SCREEN = screen
    with e2e.Session(name, screen=screen) as s:
        project = s.write_project("empty")
        s.start_program([project])
        s.wait_main_window()
        # Submenus: hover opens Cloud processing, a click opens Elevation & Plan.
        s.click_widget("menu item", "Data Management")
        item = s.wait_widget("menu item", "Cloud processing")
        x, y, w, h = s.widget_rect(item)
        s.move(x + 10, y + h / 2)
        s.move(x + w / 2, y + h / 2)
        e2e.poll(lambda: s.shown("menu item", re.compile(r"Process clouds")), 5,
                 what="Cloud processing's submenu to open on hover")
        s.key("Escape")
        s.key("Escape")
        s.click_widget("menu item", "Outputs")
        item = s.wait_widget("menu item", "Elevation & Plan")
        x, y, w, h = s.widget_rect(item)
        s.click(x + w / 2, y + h / 2)
        e2e.poll(lambda: s.shown("menu item", re.compile(r".*orthophoto", re.I)), 5,
                 what="Elevation & Plan's submenu to open on a click")
        s.key("Escape")
        s.key("Escape")
        toggle_maximised(s, True)
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 30, what="the program to quit")

        s.start_program([project])
        s.wait_main_window()
        e2e.poll(lambda: s.window_geometry()[3] >= SCREEN[1] - 60, 10, what="the window to start maximised")
        shown, in_popup = reachable(s)
        missing = [t for t in VIEWER_TOOLS if t not in shown and (all_on_bar or t not in in_popup)]
        if missing:
            raise e2e.E2EFailure(f"maximised on a {SCREEN[0]}-pixel screen after a restart, the viewer's tools "
                                 f"{missing} are not on the bar{'' if all_on_bar else ' nor in its pop-up'} (the pop-up shows {in_popup})")
        x, y, w, h = s.widget_rect(shown_in(s, viewer_bar(s), "Rectangle"))
        s.screenshot("rectangle-shown")
        s.click(x + w / 2 - 8, y + h / 2)
        s.wait_log(r"Selection tool with rectangle shape is ON")

        # Un-maximised: inside the screen.
        geometry = toggle_maximised(s, False)
        print(f"un-maximised geometry {geometry}")
        if geometry[0] < 0 or geometry[1] < 0 or geometry[0] + geometry[2] > SCREEN[0] \
                or geometry[1] + geometry[3] > SCREEN[1]:
            raise e2e.E2EFailure(f"the un-maximised window {geometry} does not fit the {SCREEN} screen")


if __name__ == "__main__":
    e2e.run(case)
