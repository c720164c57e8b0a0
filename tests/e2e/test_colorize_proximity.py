"""Colorize Survey by proximity with the occlusion filter: walk A's cloud is a scene of a dense wall just in
front of its first camera and, behind the wall, targets whose nearest camera is that first one. The filter
gives them the colour of the next nearest camera, which sees them; points that the first camera sees take
its colour. The expected owner of each point is reckoned independently from the dumped points and the
cameras' poses."""

import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e
from test_colorize_survey import SHOTS, imported_survey_with_cameras, run_command, select_survey

LAYER = "proximity colours"


def grid(xs, ys, zs):
    return np.stack([a.ravel() for a in np.meshgrid(xs, ys, zs, indexing="ij")], axis=1)


# In the walk's own frame, where its cameras stand at (t, t / 2, 1.5) for t = 2, 5, 8 seconds: a wall of
# points 2 cm apart half a metre in front of the first camera, targets behind it (hidden from the first
# camera, seen by the second) and targets that the first camera sees, all well below the cameras' horizon.
WALL = grid(np.arange(1.5, 2.5001, 0.02), [0.5], np.arange(0.6, 1.3001, 0.02))
HIDDEN = grid([1.7, 2.0, 2.3], [-2.0], [-1.3, -1.0, -0.7])
SEEN = grid([-1.0], [0.7, 1.0, 1.3], [-1.3, -1.0, -0.7])
CAMERAS = np.array([[2.0, 1.0, 1.5], [5.0, 2.5, 1.5], [8.0, 4.0, 1.5]])


def write_scene(workspace):
    """Walk A's cloud (trajectory 10 of the "go" export) replaced by the scene, in the generator's format."""
    points = np.concatenate([WALL, HIDDEN, SEEN])
    # Normals towards the first two cameras, so that both face every point.
    towards = (CAMERAS[0] - points) / np.linalg.norm(CAMERAS[0] - points, axis=1, keepdims=True) \
        + (CAMERAS[1] - points) / np.linalg.norm(CAMERAS[1] - points, axis=1, keepdims=True)
    normals = towards / np.linalg.norm(towards, axis=1, keepdims=True)
    record = np.dtype([("xyz", "<f4", 3), ("n", "<f4", 3), ("rgb", "u1", 3), ("t", "<f8")])
    records = np.zeros(len(points), dtype=record)
    records["xyz"], records["n"], records["rgb"] = points, normals, (90, 90, 90)
    records["t"] = 10.0 * (np.arange(len(points)) + 0.5) / len(points)
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(points)}\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\n"
              "property double timestamp\nend_header\n").encode("ascii")
    with open(os.path.join(workspace, "exports", "lumora", "go", "10.ply"), "wb") as f:
        f.write(header + records.tobytes())


def crosses_wall(a, b, wall):
    """Whether the segment a-b passes through the wall's rectangle (its points' box, one y)."""
    y = wall[0, 1]
    if (a[1] - y) * (b[1] - y) >= 0:
        return False
    p = a + (b - a) * (y - a[1]) / (b[1] - a[1])
    lo, hi = wall.min(axis=0), wall.max(axis=0)
    return lo[0] <= p[0] <= hi[0] and lo[2] <= p[2] <= hi[2]


def camera_colour(camera, point):
    local = np.linalg.inv(camera["pose"]) @ np.append(point, 1.0)
    return camera["up"] if local[1] > 0 else camera["down"]


def colorize_by_proximity(s, layer):
    """Runs Colorize Survey on the selected survey into the layer named layer, by proximity with the
    occlusion filter, and confirms the options."""
    select_survey(s)
    run_command(s)
    dialog = s.wait_widget("dialog", "Ambrel Survey Color", timeout=30)
    fields = [w for w in s.find_widgets("text", None, root=dialog) if s.widget_rect(w)[2] > 0]
    x, y, w, h = s.widget_rect(min(fields, key=lambda f: s.widget_rect(f)[1]))
    s.click(x + w / 2, y + h / 2)
    s.key("ctrl+a")
    s.type_text(layer)
    s.click_widget("radio button", "Proximity")
    # The group box's own check box sits at the left of its title.
    gx, gy, _, _ = s.widget_rect(s.wait_widget(None, "Filter occlusions"))
    s.click(gx + 9, gy + 8)
    s.screenshot("options")
    s.click_widget("push button", "OK")


def case():
    with e2e.Session("colorize_proximity") as s:
        project, cameras = imported_survey_with_cameras(s, 200, scene=write_scene)
        cameras = cameras["walk A"]
        colorize_by_proximity(s, LAYER)
        e2e.poll(lambda: len(re.findall(r"Colorization done in", s.program_log())) >= 2, 120, interval=0.2,
                 what="both walks to be coloured")

        tree = s.save_project(project)
        cloud = next(el for el in tree.getroot().iter("Item")
                     if el.get("class") == "UnstructuredPointCloudItem" and el.get("name") == "walk A")
        path = os.path.join(os.path.dirname(project), cloud.find("Model").get("file"))
        prefix = os.path.join(s.work, "dump-walk_A")
        r = subprocess.run([e2e.FIXTURE, "dump", path, prefix, "--layer", LAYER], env=s.env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            raise e2e.E2EFailure(f"walk A has no layer {LAYER!r}: " + r.stderr + r.stdout)
        points = np.fromfile(prefix + ".f64", dtype="<f8").reshape(-1, 3)
        got = np.fromfile(prefix + ".u8", dtype=np.uint8).reshape(-1, 3)
        if len(points) != len(WALL) + len(HIDDEN) + len(SEEN):
            raise e2e.E2EFailure(f"walk A holds {len(points)} points, not the scene's")
        wall = points[:len(WALL)]
        positions = np.array([c["pose"][:3, 3] for c in cameras])
        for name, first, rows in (("hidden", len(WALL), len(HIDDEN)), ("seen", len(WALL) + len(HIDDEN), len(SEEN))):
            for i in range(first, first + rows):
                p = points[i]
                order = np.argsort(np.linalg.norm(positions - p, axis=1))
                # The scene as designed: the nearest camera is the first one; the wall hides the hidden
                # targets from it alone.
                blocked = [crosses_wall(positions[k], p, wall) for k in order]
                if order[0] != 0 or blocked[0] != (name == "hidden") or blocked[1]:
                    raise e2e.E2EFailure(f"the scene is not as designed at {name} point {p.round(3).tolist()}: "
                                         f"cameras by distance {order.tolist()}, behind the wall {blocked}")
                owner = next(k for k, b in zip(order, blocked) if not b)
                want = camera_colour(cameras[owner], p)
                print(f"{name} point {p.round(2).tolist()}: colour {got[i].tolist()}, camera {owner + 1}'s "
                      f"{list(want)}")
                if tuple(got[i]) != tuple(want):
                    nearest = camera_colour(cameras[order[0]], p)
                    raise e2e.E2EFailure(f"the {name} point {p.round(3).tolist()} has the colour {got[i].tolist()}, "
                                         f"not camera {owner + 1}'s {list(want)} (the nearest camera's is "
                                         f"{list(nearest)})")
        s.screenshot("coloured")


if __name__ == "__main__":
    e2e.run(case)
