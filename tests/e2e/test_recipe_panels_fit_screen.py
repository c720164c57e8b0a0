"""The recipe panels (the backpack's survey editor, send to desktop and reference map, the change
detection and the UCS editor) opened one after the other in the program on a 1920 x 1080 screen, the window where it opens
(test_recipe_panels_fit_small_screen.py does the same on a 1366 x 768 screen): the main window's frame
(title bar and borders too) stays within the screen with each panel shown, and each panel's lowest button
is on the screen and within the window, where a click reaches it (after turning the wheel over the panel
where the screen is too low for it)."""

import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e

SCREEN = (1920, 1080)
# Each panel: how to open it, and its lowest button (the one a small screen pushes out first).
PANELS = [
    ("survey editor", lambda s: s.command(re.compile(r"Create/Edit\s*Ambrel Survey")), "Help"),
    ("send to desktop", lambda s: s.command(re.compile(r"Send to\s+Ambrel Desktop")), "Send to Ambrel Desktop"),
    ("reference map", lambda s: s.tool_bar_command(re.compile(r"Prepare\s+reference map$")),
     "Export Map to Ambrel Desktop"),
    ("change detection", lambda s: s.command("Change detection"), "Compute"),
    ("UCS editor", lambda s: s.command(re.compile(r"UCS editor")), "Apply"),
]


def inside(rect, outer):
    x, y, w, h = rect
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def on_screen(screen_size):
    with e2e.Session(f"recipe_panels_fit_screen_{screen_size[1]}", screen=screen_size) as s:
        # A project with one small cloud to open the program on.
        g = np.linspace(-5.0, 5.0, 11)
        x, y = np.meshgrid(g, g)
        points = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])
        src = os.path.join(s.work, "grid")
        np.ascontiguousarray(points, dtype="<f8").tofile(src + ".f64")
        np.full((len(points), 3), 128, dtype=np.uint8).tofile(src + ".u8")
        project = os.path.join(s.work, "site", "site.lum")
        cloud = os.path.join(s.work, "site", "PointClouds", "grid.rup")
        r = subprocess.run([e2e.FIXTURE, "project", project, cloud, src + ".f64", src + ".u8"], env=s.env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)
        s.start_program([project])
        s.wait_main_window()
        screen = (0, 0, *screen_size)
        failures = []
        for name, open_panel, button in PANELS:
            open_panel(s)
            widget = e2e.poll(lambda: s.shown("push button", button), 20, interval=0.2, what=f"the {name} panel")
            # The window settles after the panel's dock has grown (or not): the same frame twice running.
            last = [None]

            def steady():
                g = s.frame_geometry()
                same = g is not None and g == last[0]
                last[0] = g
                return g if same else None

            window = e2e.poll(steady, 10, interval=0.4, what="the main window at rest")
            s.screenshot(name.replace(" ", "-"))
            rect = s.widget_rect(widget)
            print(f"{name}: window {window}, {button!r} at {rect}")
            # A button the dock's height hides is reached by turning the wheel over the panel's margin.
            if s.clipping_ancestor(widget) is not None:
                rect = s.reveal(widget)
                s.screenshot(name.replace(" ", "-") + "-scrolled")
                print(f"{name}: {button!r} scrolled to {rect}")
            if not inside(window, screen):
                failures.append(f"with the {name} panel the main window is at {window}, beyond the screen {screen_size}")
            if not inside(rect, window) or not inside(rect, screen):
                failures.append(f"the {name} panel's {button!r} at {rect} is outside the window {window}")
        if failures:
            raise e2e.E2EFailure("; ".join(failures))


if __name__ == "__main__":
    e2e.run(lambda: on_screen(SCREEN))
