"""The normals remedy of Send to Ambrel Desktop: a cloud without normals, taken into the panel from
the project tree, fails the normals check; "Preprocess Point Cloud..." opens the processing dialog on
that cloud with the normals step alone chosen, and a run of it leaves in the saved cloud an
"Inclination" layer whose normals are those of the tilted plane the points were drawn on (computed
here from the plane's equation), with the points, their statuses and the other layers untouched."""

import glob
import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e
from test_send_to_desktop import open_panel

# The plane z = A x + B y + C, sampled on a 31 x 31 grid of 0.5 m.
A, B, C = 0.2, -0.1, 1.5


def plane_points():
    g = np.linspace(-7.5, 7.5, 31)
    x, y = np.meshgrid(g, g)
    x, y = x.ravel(), y.ravel()
    points = np.column_stack([x, y, A * x + B * y + C])
    colours = np.column_stack([(x * 10 + 100) % 256, (y * 10 + 100) % 256, np.full(len(x), 90)]).astype(np.uint8)
    return points, colours


def dump(s, path):
    """The fixture's dump of a saved cloud: the prefix and the names of the layers it wrote."""
    prefix = os.path.join(s.work, "dump-" + os.path.basename(path) + f"-{len(glob.glob(s.work + '/dump-*'))}")
    r = subprocess.run([e2e.FIXTURE, "dump", path, prefix], env=s.env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure(f"reading {path} back failed: " + r.stderr + r.stdout)
    layers = sorted(os.path.basename(f)[len(os.path.basename(prefix)) + 1:-4] for f in glob.glob(prefix + ".*.f64"))
    return prefix, layers


def case():
    points, colours = plane_points()
    with e2e.Session("send_to_desktop_preprocess") as s:
        project = s.write_project("tilted", points, colours)
        cloud_file = os.path.join(os.path.dirname(project), "PointClouds", "tilted.rup")
        _, status_before, _ = s.read_cloud(cloud_file)
        _, layers_before = dump(s, cloud_file)
        if "Inclination" in layers_before:
            raise e2e.E2EFailure("the generated cloud has normals already")

        open_panel(s, project)
        s.select_in_tree(["tilted"])
        s.press("Use selection")
        e2e.poll(lambda: s.shown("list item", "tilted"), 15, what="the cloud in the panel's list")
        s.click_list_item("tilted")
        enabled = e2e._atspi(s.env).StateType.ENABLED
        button = e2e.poll(lambda: next((b for b in s.find_widgets("push button", "Preprocess Point Cloud...")
                                        if s.widget_rect(b)[2] > 0 and b.get_state_set().contains(enabled)), None),
                          15, what="the preprocess button to be enabled by the failed normals check")
        s.screenshot("normals-missing")
        x, y, w, h = s.widget_rect(button)
        s.click(x + w / 2, y + h / 2)

        # The processing dialog on the panel's cloud, with the normals step chosen.
        dialog = s.wait_widget("dialog", "Processing dialog", timeout=20)
        s.wait_widget("push button", "Start", timeout=20)
        if not s.find_widgets("table cell", "tilted", root=dialog):
            raise e2e.E2EFailure("the processing dialog is not on the panel's cloud")
        checked = e2e._atspi(s.env).StateType.CHECKED
        steps = {c.get_name(): c.get_state_set().contains(checked)
                 for c in s.find_widgets("table cell", None, root=dialog)
                 if c.get_name() in ("Range gate", "Mixed points", "Outlier removal", "Median", "Hole filling",
                                     "Normals", "Point radius")}
        print("steps:", steps)
        if steps.get("Normals") is not True or any(v for k, v in steps.items() if k != "Normals"):
            raise e2e.E2EFailure(f"the dialog's steps are {steps}: the normals step alone should be chosen")
        s.screenshot("dialog")
        before = os.stat(cloud_file).st_mtime_ns
        s.click_widget("push button", "Start")
        # The run writes the stored cloud at once, which it asks to confirm first.
        s.answer("writes its results into the stored files of the clouds at once", re.compile(r"^&?Yes$"))
        e2e.poll(lambda: s.check_running() and os.stat(cloud_file).st_mtime_ns != before, 120,
                 what="the processed cloud to be saved")
        s.wait_log(r"Job .*finished", 30)
        close = [b for b in s.find_widgets("push button", "Close", root=dialog) if s.widget_rect(b)[2] > 0]
        if len(close) != 1:
            raise e2e.E2EFailure(f"{len(close)} Close buttons in the processing dialog")
        x, y, w, h = s.widget_rect(close[0])
        s.click(x + w / 2, y + h / 2)
        s.wait_log(r"Cloud tilted read again after processing", 10)

        # The saved cloud: the same points and statuses, one new layer, the plane's normals in it.
        saved, status, _ = s.read_cloud(cloud_file)
        if len(saved) != len(points) or np.abs(saved - points).max() > 1e-4:
            raise e2e.E2EFailure("the processed cloud's points moved")
        if not np.array_equal(status, status_before):
            raise e2e.E2EFailure("another step than the normals changed the points' statuses")
        prefix, layers = dump(s, cloud_file)
        if sorted(set(layers) - set(layers_before)) != ["Inclination"]:
            raise e2e.E2EFailure(f"the layers before were {layers_before}, after {layers}")
        normals = np.fromfile(prefix + ".Inclination.f64", dtype="<f8").reshape(-1, 3)
        plane = np.array([-A, -B, 1.0]) / np.linalg.norm([-A, -B, 1.0])
        lengths = np.linalg.norm(normals, axis=1)
        along = np.abs(normals @ plane)
        if len(normals) != len(points) or np.abs(lengths - 1.0).max() > 1e-4 or along.min() < 1.0 - 1e-4:
            raise e2e.E2EFailure(f"the normals are not the plane's: lengths {lengths.min():.5f}..{lengths.max():.5f}, "
                                 f"smallest |cos| to the plane's normal {along.min():.6f}")
        print(f"{len(normals)} normals, all within {np.degrees(np.arccos(min(1.0, along.min()))):.4f} degrees "
              f"of the plane's")
        s.screenshot("done")


if __name__ == "__main__":
    e2e.run(case)
