"""Colorize Survey on an imported survey: the import of a generated desktop workspace makes the survey,
the set-up gives both walks single-shot cameras whose panoramas have one colour above and another
below the camera's horizon, and the reopened program colours the survey from the tool bar through the
options dialog (layer name typed, method clicked) with its progress. The view then draws the points in
their new colours at the pixels the saved view camera puts them, and the saved clouds' new layer holds,
point by point, the colours an independent numpy reckoning of the time windows and camera poses gives."""

import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e
from test_blueprint_navigator import import_survey
from test_import_ambrel import project_inside, write_workspace

EPOCH = 1420066800.0
# Few points, so that the view shows most of them unhidden by others.
POINTS = 3000
LAYER = "walk colours"
# Per walk: seconds after its start of its cameras, and each camera's colours above and below its
# horizon. Every colour has a channel at 0 or 128, which the generated clouds' own colours (each
# channel from 30 to 254, drawn at random) are not near everywhere.
SHOTS = {
    "walk A": ((2.0, (255, 0, 0), (0, 200, 0)), (5.0, (0, 0, 255), (255, 255, 0)), (8.0, (255, 0, 255), (0, 255, 255))),
    "walk B": ((1.5, (128, 0, 0), (0, 128, 255)), (4.0, (255, 128, 0), (128, 0, 255)), (7.5, (0, 128, 0), (255, 0, 128))),
}


def add_cameras(s, project, walk, shots):
    colours = [str(v) for _, up, down in shots for v in (*up, *down)]
    r = subprocess.run([e2e.FIXTURE, "cameras", project, walk, *(str(t) for t, _, _ in shots), "--images",
                        os.path.join(s.work, "images", walk), *colours], env=s.env, capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("adding the cameras failed: " + r.stderr + r.stdout)
    lines = r.stdout.split("\n")
    cameras = []
    for i, line in enumerate(lines):
        if line.startswith("camera "):
            t = float(line.split()[-1])
            pose = np.array([[float(v) for v in lines[i + 1 + k].split()] for k in range(4)])
            cameras.append({"time": t, "pose": pose})
    if len(cameras) != len(shots):
        raise e2e.E2EFailure("the fixture made the cameras:\n" + r.stdout)
    for camera, (_, up, down) in zip(cameras, shots):
        camera["up"], camera["down"] = up, down
    return cameras


def expected_colours(points, times, cameras):
    """(colours n x 3, doubtful n booleans) by the cameras' time windows: each camera owns the points
    from half way after the previous camera to half way before the next, [from, to); the first window
    opens and the last closes (closed) half the mean spacing from their camera. A point takes the
    colour of its camera's panorama above or below the camera's horizon, black outside every window.
    Points on a window's edge or the horizon are doubtful."""
    device = np.array([round((c["time"] - EPOCH) * 1e6) / 1e6 for c in cameras])
    spacing = np.diff(device).mean()
    edges = np.concatenate([[device[0] - spacing / 2], (device[1:] + device[:-1]) / 2, [device[-1] + spacing / 2]])
    colours = np.zeros((len(points), 3), dtype=np.uint8)
    doubtful = np.zeros(len(points), dtype=bool)
    for k, camera in enumerate(cameras):
        last = k + 1 == len(cameras)
        mine = (times >= edges[k]) & ((times <= edges[k + 1]) if last else (times < edges[k + 1]))
        local = (np.c_[points, np.ones(len(points))] @ np.linalg.inv(camera["pose"]).T)[:, :3]
        above = local[:, 1] > 0
        colours[mine & above] = camera["up"]
        colours[mine & ~above] = camera["down"]
        doubtful |= np.abs(local[:, 1]) < 1e-4 * np.linalg.norm(local, axis=1)
    for e in edges:
        doubtful |= np.abs(times - e) < 1e-5
    return colours, doubtful


def select_survey(s):
    items = [w for w in s.find_widgets(None, "go") if s.widget_rect(w)[2] > 0]
    if not items:
        raise e2e.E2EFailure("the survey \"go\" is not in the project tree")
    x, y, w, h = s.widget_rect(items[0])
    s.click(x + w / 2, y + h / 2)


def run_command(s):
    """The command's button on the backpack's tool bar. A bar too long for the window keeps its last
    buttons behind the extension button at its right end: that one opens first."""
    def shown():
        return [b for b in s.find_widgets("push button", "Colorize Survey") if s.widget_rect(b)[2] > 0]
    if not shown():
        bx, by, bw, bh = s.widget_rect(s.wait_widget("push button", "Import Ambrel", timeout=15))
        # The extension button: a checkable button without a name, as tall as the bar.
        beside = [b for b in s.find_widgets("check box", None) if not b.get_name() and s.widget_rect(b)[2] > 0
                  and s.widget_rect(b)[0] >= bx + bw and abs(s.widget_rect(b)[1] + s.widget_rect(b)[3] / 2 - by - bh / 2) < bh]
        if beside:
            x, y, w, h = s.widget_rect(max(beside, key=lambda b: s.widget_rect(b)[0]))
            s.click(x + w / 2, y + h / 2)
    x, y, w, h = s.widget_rect(e2e.poll(lambda: (shown() or [None])[0], 15, interval=0.2,
                                        what="the tool bar button \"Colorize Survey\""))
    s.click(x + w / 2, y + h / 2)


def fill_options(s, layer):
    """The options dialog: the layer name typed over the default, proximity and then timestamps
    clicked (the table of clouds is refilled for each), accepted with OK."""
    dialog = s.wait_widget("dialog", "Ambrel Survey Color", timeout=30)
    s.screenshot("options")
    fields = [w for w in s.find_widgets("text", None, root=dialog) if s.widget_rect(w)[2] > 0]
    if not fields:
        raise e2e.E2EFailure("the options dialog shows no text field")
    x, y, w, h = s.widget_rect(min(fields, key=lambda f: s.widget_rect(f)[1]))
    s.click(x + w / 2, y + h / 2)
    s.key("ctrl+a")
    s.type_text(layer)
    s.click_widget("radio button", "Proximity")
    s.click_widget("radio button", "Timestamps")
    s.screenshot("options-filled")
    s.click_widget("push button", "OK")


def imported_survey_with_cameras(s, points, scene=None):
    """The survey imported from a generated workspace with walks of that many points, its cameras
    added with the program closed, and the program started again on the project. scene(workspace),
    when given, changes the generated workspace before the import."""
    workspace = write_workspace(s, points)
    if scene:
        scene(workspace)
    project = project_inside(s, workspace)
    s.start_program([project])
    s.wait_main_window()
    import_survey(s, project)
    s.program.terminate()
    e2e.poll(lambda: s.program.poll() is not None, 30, what="the program to end")
    cameras = {walk: add_cameras(s, project, walk, shots) for walk, shots in SHOTS.items()}
    s.start_program([project])
    s.wait_main_window()
    return project, cameras


def coloured_case():
    with e2e.Session("colorize_survey") as s:
        project, cameras = imported_survey_with_cameras(s, POINTS)
        view = s.view_rect()
        select_survey(s)
        run_command(s)
        fill_options(s, LAYER)

        # Progress, then one "done" for each walk's cloud (the moving cloud has no trajectory).
        seen = {"progress": False}

        def done():
            if not seen["progress"]:
                for d in s.find_widgets("dialog", None):
                    if s.find_widgets("progress bar", None, root=d):
                        seen["progress"] = True
                        s.screenshot("progress")
            return len(re.findall(r"Colorization done in", s.program_log())) >= 2
        e2e.poll(done, 120, interval=0.05, what="both walks to be coloured")
        print("progress dialog seen:", seen["progress"])
        log = s.program_log()
        if "Skipped colorization for cloud walk B_moving without trajectory." not in log:
            raise e2e.E2EFailure("the log does not say that the moving cloud is skipped")

        tree = s.save_project(project)
        rows = {int(el.get("id")): el for el in tree.getroot().iter("Item")}
        clouds = {el.get("name"): el for el in rows.values() if el.get("class") == "UnstructuredPointCloudItem"}
        camera = e2e.ViewCamera.from_project(tree)
        img = s.screenshot("coloured")

        for walk in SHOTS:
            path = os.path.join(os.path.dirname(project), clouds[walk].find("Model").get("file"))
            prefix = os.path.join(s.work, "dump-" + walk.replace(" ", "_"))
            r = subprocess.run([e2e.FIXTURE, "dump", path, prefix, "--layer", LAYER], env=s.env, capture_output=True,
                               text=True, timeout=60)
            if r.returncode != 0:
                raise e2e.E2EFailure(f"the cloud {walk!r} has no layer {LAYER!r}: " + r.stderr + r.stdout)
            points = np.fromfile(prefix + ".f64", dtype="<f8").reshape(-1, 3)
            got = np.fromfile(prefix + ".u8", dtype=np.uint8).reshape(-1, 3)
            times = np.fromfile(prefix + ".Timestamps.f64", dtype="<f8")
            want, doubtful = expected_colours(points, times, cameras[walk])
            sure = ~doubtful
            wrong = np.flatnonzero(sure & (got != want).any(axis=1))
            print(f"{walk}: {len(points)} points, {doubtful.sum()} doubtful, {len(wrong)} in another colour than "
                  f"expected; black (outside every window): {(want == 0).all(axis=1).sum()}")
            if len(wrong):
                i = wrong[0]
                raise e2e.E2EFailure(f"{walk}: {len(wrong)} points have colours other than expected, e.g. point {i} "
                                     f"at time {times[i]:.6f}: {got[i].tolist()} instead of {want[i].tolist()}")
            for _, up, down in SHOTS[walk]:
                for c in (up, down):
                    if not (want == c).all(axis=1).any():
                        raise e2e.E2EFailure(f"{walk}: no point expects the colour {c}: the set-up shows nothing")

            # Drawn: the coloured points at their pixels in the view (black ones left out: the
            # background is dark).
            lit = sure & ~(want == 0).all(axis=1)
            hit, inside = e2e.points_in_colour(img, view, camera, points[lit], want[lit], tolerance=24, radius=1)
            share = hit[inside].mean() if inside.any() else 0.0
            print(f"{walk}: {inside.sum()} of {lit.sum()} coloured points in the view, {share:.1%} of them drawn "
                  f"in their new colour")
            if inside.sum() < 0.5 * lit.sum() or share < 0.8:
                raise e2e.E2EFailure(f"{walk}: only {share:.1%} of the {inside.sum()} coloured points in the view show "
                                     f"their new colour: "
                                     + e2e.describe_misses(img, view, camera, points[lit], hit, inside))


def case():
    coloured_case()


if __name__ == "__main__":
    e2e.run(case)
