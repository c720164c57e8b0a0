"""The plan navigator on an imported survey: the import of a generated desktop workspace makes the
survey's blueprint, the set-up adds single-shot cameras to one of its walks, and the navigator opened
from the tool bar shows the blueprint, the walks and the cameras. A double click on a camera circle
moves the 3D view onto the camera (checked against the saved view camera); the camera steps, playback
to the end, a double click on a walk, the view marker and the camera time-shift calibration (spin box,
slider, Reset, Apply) follow."""

import os
import re
import subprocess
import time

import numpy as np

import lumora_e2e as e2e
from test_import_ambrel import open_import_of_go, project_inside, write_workspace

POINTS = 20000
# Seconds after the start of "walk A" (10 s long) of the single-shot cameras the set-up adds.
SHOTS = (2.0, 5.0, 8.0)


def import_survey(s, project):
    """File → Import → Import Ambrel of the export "go", with the blueprint made by the import."""
    open_import_of_go(s)
    box = s.wait_widget("check box", "Automatically generate blueprint", timeout=30)
    atspi = e2e._atspi(s.env)
    if not box.get_state_set().contains(atspi.StateType.CHECKED):
        s.click_widget("check box", "Automatically generate blueprint")
    s.click_widget("push button", "Import")
    e2e.poll(lambda: 'Import Ambrel survey "go" has been completed.' in s.program_log(), 120, interval=0.2,
             what="the import to complete")
    s.wait_log(r"Blueprint \d+ of", timeout=60)
    return s.save_project(project)


def add_cameras(s, project):
    r = subprocess.run([e2e.FIXTURE, "cameras", project, "walk A", *map(str, SHOTS)], env=s.env,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("adding the cameras failed: " + r.stderr + r.stdout)
    lines = r.stdout.split("\n")
    cameras = []
    for i, line in enumerate(lines):
        if line.startswith("camera "):
            _, cid, name1, name2, t = line.split()
            pose = np.array([[float(v) for v in lines[i + 1 + k].split()] for k in range(4)])
            cameras.append({"id": int(cid), "name": f"{name1} {name2}", "time": float(t), "pose": pose})
    if len(cameras) != len(SHOTS):
        raise e2e.E2EFailure("the fixture made the cameras:\n" + r.stdout)
    return cameras


def blobs(img, rect, rgb, tolerance=40, minimum=20):
    """Centres (screen x, y) of the connected pixel groups of a colour inside rect, largest first."""
    x0, y0, w, h = rect
    region = img[y0:y0 + h, x0:x0 + w].astype(int)
    mask = (np.abs(region - np.array(rgb)).max(axis=2) <= tolerance)
    seen = np.zeros_like(mask)
    found = []
    for y, x in zip(*np.nonzero(mask)):
        if seen[y, x]:
            continue
        stack, pixels = [(y, x)], []
        seen[y, x] = True
        while stack:
            cy, cx = stack.pop()
            pixels.append((cy, cx))
            for ny, nx in ((cy + 1, cx), (cy - 1, cx), (cy, cx + 1), (cy, cx - 1)):
                if 0 <= ny < h and 0 <= nx < w and mask[ny, nx] and not seen[ny, nx]:
                    seen[ny, nx] = True
                    stack.append((ny, nx))
        if len(pixels) >= minimum:
            p = np.array(pixels)
            found.append((len(pixels), x0 + p[:, 1].mean(), y0 + p[:, 0].mean()))
    found.sort(reverse=True)
    return [(x, y) for _, x, y in found]


def camera_circles(img, rect):
    """Centres of the blue camera circles, purple under the view marker's red cone (the one under
    its opaque centre stays hidden)."""
    x0, y0, w, h = rect
    region = img[y0:y0 + h, x0:x0 + w].astype(int)
    r, g, b = region[:, :, 0], region[:, :, 1], region[:, :, 2]
    mask = (b > 80) & (g < 40)
    # Thin lines of the walks drawn in a blue go; the discs keep their cores.
    core = mask.copy()
    for dy, dx in ((3, 0), (-3, 0), (0, 3), (0, -3)):
        core &= np.roll(np.roll(mask, dy, axis=0), dx, axis=1)
    return blobs_of_mask(core, x0, y0, minimum=30)


def blobs_of_mask(mask, x0, y0, minimum):
    h, w = mask.shape
    seen = np.zeros_like(mask)
    found = []
    for y, x in zip(*np.nonzero(mask)):
        if seen[y, x]:
            continue
        stack, pixels = [(y, x)], []
        seen[y, x] = True
        while stack:
            cy, cx = stack.pop()
            pixels.append((cy, cx))
            for ny, nx in ((cy + 1, cx), (cy - 1, cx), (cy, cx + 1), (cy, cx - 1)):
                if 0 <= ny < h and 0 <= nx < w and mask[ny, nx] and not seen[ny, nx]:
                    seen[ny, nx] = True
                    stack.append((ny, nx))
        if len(pixels) >= minimum:
            p = np.array(pixels)
            found.append((x0 + p[:, 1].mean(), y0 + p[:, 0].mean()))
    return found


def raise_navigator(s):
    """Saving raises the main window; the navigator window is brought back on top."""
    s.xdotool("search", "--name", "^Blueprint Navigator$", "windowactivate", "--sync")


def case():
    with e2e.Session("blueprint_navigator") as s:
        workspace = write_workspace(s, POINTS)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        import_survey(s, project)
        s.program.terminate()
        e2e.poll(lambda: s.program.poll() is not None, 30, what="the program to end")
        cameras = add_cameras(s, project)

        s.start_program([project])
        s.wait_main_window()
        # The survey selected in the project tree, then the command from the backpack's tool bar.
        tree_items = [w for w in s.find_widgets(None, "go") if s.widget_rect(w)[2] > 0]
        if not tree_items:
            raise e2e.E2EFailure("the survey \"go\" is not in the project tree")
        x, y, w, h = s.widget_rect(tree_items[0])
        s.click(x + w / 2, y + h / 2)
        button = re.compile(r"Blueprint\s*Navigator")
        shown = [b for b in s.find_widgets("push button", button) if s.widget_rect(b)[2] > 0]
        if shown:
            x, y, w, h = s.widget_rect(shown[0])
            s.click(x + w / 2, y + h / 2)
        else:
            s.command(button)
        # The blueprint the import made is up to date after the restart too: the navigator shows it
        # without asking to snap it again.
        question = re.compile(r"Blueprint .* is not up to date", re.S)
        seen = e2e.poll(lambda: "question" if s.find_widgets(None, question) else
                        "navigator" if s.shown("push button", "Play/Pause Trajectory") else None, 30,
                        what="the navigator or a question")
        if seen == "question":
            s.screenshot("snap-question")
            raise e2e.E2EFailure("after a restart the navigator asks to snap the blueprint the import made")
        panel = s.wait_widget(None, "Blueprint Navigator", timeout=30)
        print("navigator window:", panel.get_role_name(), s.widget_rect(panel))

        # A click in the main window leaves the navigator above it: it is a tool window of the main
        # window, as the floating dialogs are.
        navigator_window = e2e.poll(lambda: s._run(["xdotool", "search", "--onlyvisible", "--name",
                                                    "^Blueprint Navigator$"], check=False).split(), 15,
                                    what="the navigator's window")[-1]
        nx, ny, nw, nh = s.widget_rect(panel)
        mx, my, mw, mh = s.widget_rect(s.main_frame())
        spots = [(x + w / 2, y + h / 2) for x, y, w, h in [s.widget_rect(t) for t in tree_items]]
        spots += [(mx + mw * fx, my + mh * fy) for fx in (0.1, 0.5, 0.9) for fy in (0.3, 0.6, 0.9)]
        spot = next(((x, y) for x, y in spots if not (nx - 5 <= x <= nx + nw + 5 and ny - 5 <= y <= ny + nh + 5)),
                    None)
        if spot is None:
            raise e2e.E2EFailure("the navigator covers the whole main window")
        s.click(*spot)

        def stacking():
            out = s._run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], check=False)
            return [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", out)]

        def above():
            order = stacking()
            frames = [w for w in order if w in (int(navigator_window), int(s.window_id))]
            return frames if len(frames) == 2 else None
        # The window manager lists client windows, bottom first; the main window's id may be its
        # frame's client: both are looked up among them.
        order = e2e.poll(above, 10, what="both windows in the window manager's stacking list")
        if order[-1] != int(navigator_window):
            s.screenshot("navigator-behind")
            raise e2e.E2EFailure(f"after a click in the main window at {spot} the navigator is below it: "
                                 f"stacking {order}, navigator {int(navigator_window)}")
        print(f"after a click in the main window at ({spot[0]:.0f}, {spot[1]:.0f}) the navigator stays above it")

        # The plan: the window above its tool bar.
        px, py, pw, ph = s.widget_rect(panel)
        plan = (px + 2, py + 2, pw - 4, ph - 60)
        img = s.screenshot("navigator")
        # The view marker (red) is drawn on the plan.
        red = (img[..., 0].astype(int) > 200) & (img[..., 1] < 60) & (img[..., 2] < 60)
        if red[plan[1]:plan[1] + plan[3], plan[0]:plan[0] + plan[2]].sum() < 30:
            raise e2e.E2EFailure("no red view marker on the plan")

        # Double clicks on the camera circles, one at a time (the view marker hides the circle of the
        # camera it stands on): each moves the view onto a camera.
        reached, clicked = {}, []
        at_time = SHOTS[0]  # the navigator starts on the first camera
        for _ in range(2 * len(SHOTS)):
            raise_navigator(s)
            circles = e2e.poll(lambda: camera_circles(s.screenshot("circles"), plan) or None, 15,
                               what="the camera circles on the plan")
            fresh = [c for c in circles if all(np.hypot(c[0] - x, c[1] - y) > 6 for x, y in clicked)]
            if not fresh or len(reached) == len(SHOTS):
                break
            cx, cy = fresh[0]
            clicked.append((cx, cy))
            s.double_click(int(round(cx)), int(round(cy)))
            tree = s.save_project(project)
            view = e2e.ViewCamera.from_project(tree)
            eye = view.eye()
            nearest = min(cameras, key=lambda c: np.linalg.norm(c["pose"][:3, 3] - eye))
            gap = np.linalg.norm(nearest["pose"][:3, 3] - eye)
            if gap > 1e-6:
                raise e2e.E2EFailure(f"after a click on the circle at ({cx:.0f}, {cy:.0f}) the view's eye {eye} is "
                                     f"{gap} m from the nearest camera")
            # Going forward along the walk the view looks along the camera's axis (the view keeps itself
            # level, so a camera's roll is not taken); going back it is turned round.
            forward = -view.local[:3, 2]
            want = -nearest["pose"][:3, 2]
            later = nearest["time"] - cameras[0]["time"] + SHOTS[0] > at_time
            if later and np.linalg.norm(forward - want) > 1e-9:
                raise e2e.E2EFailure(f"the view looks along {forward}, the camera {nearest['name']} along {want}")
            if not later and np.dot(forward, want) > 0.5:
                raise e2e.E2EFailure(f"going back to {nearest['name']} the view was not turned round")
            at_time = nearest["time"] - cameras[0]["time"] + SHOTS[0]
            full = np.abs(view.local[:3, :3] - nearest["pose"][:3, :3]).max()
            print(f"circle ({cx:.0f}, {cy:.0f}) -> {nearest['name']}: eye within {gap:.2e} m, "
                  f"rotation within {full:.2e}")
            reached[nearest["id"]] = (cx, cy)
        s.screenshot("cameras-clicked")
        if len(reached) != len(SHOTS):
            raise e2e.E2EFailure(f"the circles clicked reached {len(reached)} of the {len(SHOTS)} cameras")

        def stamp():
            found = [b for b in s.find_widgets("push button", re.compile(r"\d\d:\d\d:\d\d\.\d\d\d"), root=panel)]
            return found[0].get_name() if found else None

        raise_navigator(s)
        # Next and previous camera walk the cameras' times, from the first camera.
        stamps = [f"00:00:{int(t):02d}.000" for t in SHOTS]
        if stamp() != stamps[0]:
            cx, cy = reached[cameras[0]["id"]]
            s.double_click(int(round(cx)), int(round(cy)))
        e2e.poll(lambda: stamp() == stamps[0], 5, what="the first camera's time")
        s.click_widget("push button", "Next Camera")
        e2e.poll(lambda: stamp() == stamps[1], 5, what="the next camera's time")
        s.click_widget("push button", "Previous Camera")
        e2e.poll(lambda: stamp() == stamps[0], 5, what="the previous camera's time")
        print(f"camera steps: {stamps[0]} -> {stamps[1]} -> {stamps[0]}")

        # Playback from the first camera runs to the last one and stops there.
        s.click_widget("push button", "Play/Pause Trajectory")
        s.wait_log("Playing trajectory", timeout=10)
        last = f"00:00:{int(SHOTS[-1]):02d}.000"
        e2e.poll(lambda: stamp() == last, 15, what=f"playback to reach the last camera ({last})")
        s.screenshot("played")
        # It stays there: the timer stopped at the end instead of wrapping round.
        time.sleep(2.5)
        if stamp() != last:
            raise e2e.E2EFailure(f"playback went on past the last camera to {stamp()}")
        tree = s.save_project(project)
        eye = e2e.ViewCamera.from_project(tree).eye()
        if np.linalg.norm(eye - cameras[-1]["pose"][:3, 3]) > 1e-6:
            raise e2e.E2EFailure(f"after playback the view is at {eye}, not at the last camera")

        # A double click on the walk half-way between the first two cameras goes to that time of the
        # walk. The walks are straight and the two walks of the survey lie on the same line, 10 s each,
        # so whichever is on top the time is 3.5 s into it and the view stands on the line there.
        raise_navigator(s)
        s.screenshot("walk")
        (ax, ay), (bx, by) = reached[cameras[0]["id"]], reached[cameras[1]["id"]]
        before = stamp()
        s.double_click(int(round((ax + bx) / 2)), int(round((ay + by) / 2)))
        e2e.poll(lambda: stamp() != before, 5, what="a double click on the walk to move the view")
        moved = stamp()
        seconds = float(moved.split(":")[-1]) + 60 * int(moved.split(":")[-2])
        if abs(seconds - 3.5) > 0.5:
            raise e2e.E2EFailure(f"the walk's double click half-way between 2 s and 5 s went to {moved}")
        tree = s.save_project(project)
        eye = e2e.ViewCamera.from_project(tree).eye()
        on_line = np.array([seconds, 0.5 * seconds, 1.5])
        if np.linalg.norm(eye - on_line) > 2e-3:
            raise e2e.E2EFailure(f"at {moved} of the walk the view is at {eye}, not at {on_line}")
        print(f"walk clicked: {before} -> {moved}")

        # The walk on top may be the other one, whose group has no cameras: its circles are gone then,
        # and the previous trajectory is the walk with the cameras again.
        raise_navigator(s)
        if not camera_circles(s.screenshot("walk-clicked"), plan):
            s.click_widget("push button", "Previous Trajectory")
            e2e.poll(lambda: camera_circles(s.screenshot("previous-trajectory"), plan) or None, 10,
                     what="Previous Trajectory to bring back the walk with the cameras")
            print("previous trajectory: back on the walk with the cameras")

        # Time-shift calibration: back on the first camera of the walk with cameras, one step on,
        # Ctrl+Shift+T opens it on the camera nearest the current time.
        cx, cy = reached[cameras[0]["id"]]
        s.double_click(int(round(cx)), int(round(cy)))
        e2e.poll(lambda: stamp() == stamps[0], 5, what="the first camera's time again")
        s.click_widget("push button", "Next Camera")
        e2e.poll(lambda: stamp() == stamps[1], 5, what="the second camera's time")
        s.key("ctrl+shift+t")
        s.wait_widget("label", "Camera time offset", timeout=10)
        s.screenshot("calibration")
        spin = s.wait_widget("spin button", None, timeout=10)
        x, y, w, h = s.widget_rect(spin)
        at_before = stamp()
        s.click(x + w / 2, y + h / 2)
        s.key("ctrl+a")
        s.type_text("0.5")
        s.key("Return")
        e2e.poll(lambda: stamp() != at_before, 5, what="the spin box's offset to move the camera")
        shifted = stamp()
        s.click_widget("push button", "Reset")
        e2e.poll(lambda: stamp() == at_before, 5, what="Reset to restore the camera's time")
        # The slider: a click on its groove right of the handle pages the offset up and moves the
        # camera again (the arrow keys belong to the camera steps' shortcuts).
        # The calibration bar's slider is the widest one, above the navigator's tool bar.
        slider = max(s.find_widgets("slider", None), key=lambda w: s.widget_rect(w)[2])
        x, y, w, h = s.widget_rect(slider)
        s.click(x + w * 0.85, y + h * 0.3)  # the groove, above the tick marks
        e2e.poll(lambda: stamp() != at_before, 5, what="the slider's offset to move the camera")
        slid = stamp()
        s.click_widget("push button", "Apply")
        e2e.poll(lambda: not s.find_widgets("label", "Camera time offset"), 5, what="the calibration bar to close")
        print(f"calibration: {at_before} -> spin box {shifted}, Reset, slider {slid}, Apply")
        title = s.main_frame().get_name()
        if "*" not in title:
            raise e2e.E2EFailure(f"the project is not marked modified after Apply: {title!r}")
        tree = s.save_project(project)
        offsets = {}
        for el in tree.getroot().iter("Item"):
            if el.get("class") == "BlueprintCameraItem":
                for node in el.iter():
                    if node.get("timeOffset") is not None:
                        offsets[el.get("name")] = float(node.get("timeOffset"))
        changed = {n: o for n, o in offsets.items() if o != 0.0}
        if len(changed) != 1:
            raise e2e.E2EFailure(f"the saved cameras' offsets are {offsets}")
        print("saved offsets:", offsets)


if __name__ == "__main__":
    e2e.run(case)
