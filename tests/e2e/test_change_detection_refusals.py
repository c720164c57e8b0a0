"""Change detection where nothing can be told, and a Cancel on a large cloud. The project holds four
grid clouds: "wall" (the wall of test_change_detection with its distance layer), "curved" (normals,
radii and "Curvature" only, as the project's normals with curvature leave a cloud), "flat" (the wall
with every radius 0) and "big" (a wall of 5 M points that the fixture generates).

- "wall" computes and its change image shows.
- "curved": the panel offers no layer, says "The cloud has no inspection layer." and Compute answers
  with the same message; nothing is "done" and the earlier image is gone.
- "flat": Compute says that no point has a usable radius, shows no image and says nothing is done.
- "big": Compute shows its first step within a few seconds (the cloud is read before the work
  starts, on the thread that draws the window); Cancel clicked while the neighbour search runs, and
  again while the supervoxel clustering runs, ends the computation within a second each time."""

import os
import subprocess
import time

import numpy as np

import lumora_e2e as e2e
from test_change_detection import H, NEGATIVE, PATCHES, POSITIVE, RADIUS, SPACING, W, button, colour_of, label_text, painted_box, press

BIG_W, BIG_H = 2500, 2000  # 5 M points
NO_LAYER = "The cloud has no inspection layer."
NO_RADIUS = 'No point of the cloud "flat" has a usable radius'
CANCEL_SECONDS = 1.0
RUNNING = "Preparing the cloud and its supervoxels"
# Well below the several seconds the work itself takes at 5 M points, on a loaded machine too.
SHOWN_SECONDS = 6.0


def write_project(s):
    """<work>/site/site.lum with the four grid clouds."""
    rows, cols = np.mgrid[0:H, 0:W]
    points = np.stack([(cols - W / 2) * SPACING, (H / 2 - rows) * SPACING, np.full((H, W), 3.0)], axis=-1)
    points[:, 0] = np.nan
    rng = np.random.default_rng(7)
    change = rng.uniform(-0.002, 0.002, (H, W)).astype(np.float32)
    for left, top, width, height, value in PATCHES:
        change[top:top + height, left:left + width] = value
    normals = np.zeros((H, W, 3), np.float32)
    normals[:, :, 2] = -1.0
    base = os.path.join(s.work, "wall")
    np.ascontiguousarray(points, "<f8").tofile(base + ".f64")
    normals.astype("<f4").tofile(base + ".normals.f32")
    np.full((H, W), RADIUS, "<f4").tofile(base + ".radius.f32")
    np.zeros((H, W), "<f4").tofile(base + ".zero.f32")
    change.astype("<f4").tofile(base + ".change.f32")
    rng.uniform(0, 0.3, (H, W)).astype("<f4").tofile(base + ".curvature.f32")
    common = f"Inclination:3:{base}.normals.f32"
    layers = {
        "wall": f"{common},Radius:1:{base}.radius.f32,Distance:1:{base}.change.f32:distance",
        "curved": f"{common},Radius:1:{base}.radius.f32,Curvature:1:{base}.curvature.f32",
        "flat": f"{common},Radius:1:{base}.zero.f32,Distance:1:{base}.change.f32:distance",
    }
    site = os.path.join(s.work, "site")
    args = [e2e.FIXTURE, "project", os.path.join(site, "site.lum"), "-", "-", "-"]
    for name, spec in layers.items():
        args += ["--grid", os.path.join(site, "PointClouds", name + ".rgp"), str(W), str(H), base + ".f64", spec]
    args += ["--wall-grid", os.path.join(site, "PointClouds", "big.rgp"), str(BIG_W), str(BIG_H)]
    r = subprocess.run(args, env=s.env, capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)
    return os.path.join(site, "site.lum")


def layer_choice(s):
    """The entries of the panel's layer choice: the shown combo box nearest to the panel's label
    "Inspection layer" (beside it, or below it in a narrow dock)."""
    def nearest():
        label = next(iter(s.find_widgets("label", "Inspection layer")), None)
        if label is None:
            return None
        lx, ly, lw, lh = s.widget_rect(label)
        combos = [c for c in s.find_widgets("combo box", None) if s.widget_rect(c)[2] > 0
                  and s.widget_rect(c)[1] + s.widget_rect(c)[3] > ly and s.widget_rect(c)[1] < ly + 4 * lh]
        return min(combos, key=lambda c: abs(s.widget_rect(c)[0] - lx) + abs(s.widget_rect(c)[1] - ly), default=None)
    combo = e2e.poll(nearest, 10, what="the layer choice")
    return [w.get_name() for w in s.find_widgets(None, None, root=combo, showing=False)
            if w.get_role_name() in ("list item", "menu item") and w.get_name()]


def take(s, name):
    """Selects the cloud in the project tree and presses "Use selection" in the panel."""
    s.select_in_tree([name])
    press(s, "Use selection")


def shows_image(s):
    return painted_box(s.screenshot("check"), POSITIVE + NEGATIVE) is not None


def expect_nothing_done(s, name, what):
    if label_text(s, f'Change detection of "{name}" done.'):
        raise e2e.E2EFailure(f"{what}: Compute reported a change detection as done")
    if shows_image(s):
        raise e2e.E2EFailure(f"{what}: the panel shows a change image")


def cancel_within_a_second(s, started, what, since):
    """Waits for the log line that says the step started, clicks Cancel and times the status."""
    found = s.wait_log(started, timeout=120, since=since)
    x, y, w, h = s.widget_rect(e2e.poll(lambda: button(s, "Cancel"), 10, what="the Cancel button"))
    clicked = time.monotonic()
    s.click(x + w / 2, y + h / 2)
    e2e.poll(lambda: label_text(s, "Change detection cancelled."), 60, interval=0.05, what=f"the cancel {what}")
    seconds = time.monotonic() - clicked
    print(f"cancel {what}: {seconds:.2f} s from the click to the status")
    log = s.program_log()
    if label_text(s, 'Change detection of "big" done.') or "Change detection of big done" in log[found.end():]:
        raise e2e.E2EFailure(f"the computation cancelled {what} went on to its end")
    if seconds > CANCEL_SECONDS:
        raise e2e.E2EFailure(f"the cancel {what} took {seconds:.2f} s, more than {CANCEL_SECONDS} s")
    return len(log)


def compute_shown_soon(s):
    """Presses Compute and times how long the window takes to show that the work started."""
    x, y, w, h = s.widget_rect(e2e.poll(lambda: button(s, "Compute"), 15, what="the Compute button"))
    clicked = time.monotonic()
    s.click(x + w / 2, y + h / 2)
    e2e.poll(lambda: label_text(s, RUNNING), 60, interval=0.05, what="the first step shown")
    seconds = time.monotonic() - clicked
    print(f"first step shown {seconds:.2f} s after the click")
    if seconds > SHOWN_SECONDS:
        raise e2e.E2EFailure(f"the window showed the first step {seconds:.2f} s after the click, "
                             f"more than {SHOWN_SECONDS} s")


def case():
    with e2e.Session("change_detection_refusals") as s:
        project = write_project(s)
        s.start_program([project])
        s.wait_main_window()
        s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
        s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
        # The 5 M-point cloud is still being loaded into the view, which keeps the program slow to
        # answer on a loaded machine.
        s.select_in_tree(["wall"], timeout=120)
        s.command("Change detection")
        e2e.poll(lambda: button(s, "Compute"), 15, what="the change-detection panel")
        press(s, "Use selection")
        e2e.poll(lambda: label_text(s, "Choose the inspection layer"), 15, what="the cloud taken by the panel")
        if layer_choice(s) != ["Distance"]:
            raise e2e.E2EFailure(f"the wall's layers offered are {layer_choice(s)}, not its distance layer alone")
        press(s, "Compute")
        e2e.poll(lambda: label_text(s, 'Change detection of "wall" done.'), 120, interval=0.5, what="the wall's result")
        s.wait_screen(lambda img: painted_box(img, [colour_of(p[4]) for p in PATCHES]), 15, label="wall",
                      what="the wall's change image")

        # Curvature measures no change: not offered, nothing chosen, Compute refused.
        take(s, "curved")
        e2e.poll(lambda: label_text(s, NO_LAYER), 15, what=f"the status {NO_LAYER!r}")
        offered = layer_choice(s)
        print("layers offered:", offered)
        if offered:
            raise e2e.E2EFailure(f"the panel offers {offered} as the inspection layer")
        press(s, "Compute")
        print("box:", s.answer(NO_LAYER, "OK"))
        e2e.poll(lambda: label_text(s, NO_LAYER), 10, what="the status after Compute")
        s.screenshot("curved")
        expect_nothing_done(s, "curved", "a cloud with only curvature")

        # Every radius 0: no point can vote, which Compute says instead of "done".
        take(s, "flat")
        e2e.poll(lambda: label_text(s, "Choose the inspection layer"), 15, what="the flat cloud taken")
        press(s, "Compute")
        print("box:", s.answer(NO_RADIUS, "OK"))
        e2e.poll(lambda: label_text(s, NO_RADIUS), 10, what="the status that no radius is usable")
        s.screenshot("flat")
        expect_nothing_done(s, "flat", "a cloud whose radii are all 0")

        # 5 M points: Cancel inside the neighbour search, then inside the clustering.
        take(s, "big")
        e2e.poll(lambda: label_text(s, "Choose the inspection layer"), 120, interval=0.5, what="the big cloud taken")
        since = len(s.program_log())
        compute_shown_soon(s)
        since = cancel_within_a_second(s, r"Supervoxel neighborhood size", "in the neighbour search", since)
        press(s, "Compute")
        cancel_within_a_second(s, r"Build point cloud supervoxel partition", "in the clustering", since)
        s.screenshot("cancelled")


if __name__ == "__main__":
    e2e.run(case)
