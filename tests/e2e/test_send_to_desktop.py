"""Send to Ambrel Desktop on a generated desktop workspace (version 2.5) beside a project with two static
clouds: the panel takes both clouds selected in the project tree with "Use selection", splits one into a
2 x 2 grid with overlap in its split editor, extracts a subset of one slice with a lasso drawn in the 3D
view, moves another slice's origin to a ground level and sends the six clouds; then "ws_info.json" parses
with jq and holds the new elements and "lastId", each "pointCloud.pc" decodes with numpy to exactly the
points of its cloud (the subset to those of its slice inside the lasso), the saved project carries the
"AMBREL://ws/<id>" links, and a sent slice taken again asks to unlink."""

import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "Plugins", "AmbrelPlugin", "tests", "scripts", "ambrel_workspace.py")
MAGIC = b"KWB-OWQ-DAMIK-POINTCLOUD-1.0\n"
# The split: 10 m blocks with 1 m overlap, a slice centred at (5, 5): over [-10, 10]^2 two columns
# [-10, 0.5] and [-0.5, 10], and two such rows.
BLOCK, OVERLAP, OFFSET = 10.0, 1.0, 5.0
COLUMNS = [(-10.0, 0.5), (-0.5, 10.0)]
# Looking straight down on both clouds.
EYE = (10.0, 0.0, 60.0)
# The lasso: a circle of this radius around the middle of the first slice, in metres on the ground.
LASSO_CENTRE, LASSO_RADIUS = np.array([-4.75, -4.75, 0.0]), 3.0


def cloud_points():
    """A 41 x 41 grid over [-10, 10]^2 with a gentle z, plus points on the band edges, and colours."""
    g = np.linspace(-10.0, 10.0, 41)
    x, y = np.meshgrid(g, g)
    points = np.column_stack([x.ravel(), y.ravel(), 0.1 * np.sin(x.ravel()) + 0.05 * y.ravel()])
    edges = np.array([[0.5, 3.25, 0.0], [-0.5, -7.0, 0.0], [2.0, 0.5, 0.0], [0.5, -0.5, 0.0]])
    points = np.vstack([points, edges])
    colours = np.column_stack([(points[:, 0] * 10 + 100) % 256, (points[:, 1] * 10 + 100) % 256,
                               np.full(len(points), 77)]).astype(np.uint8)
    return points, colours


def wall_points():
    """The second cloud: a 21 x 21 grid over [20, 30] x [-5, 5] on a slope, and colours."""
    g = np.linspace(0.0, 10.0, 21)
    x, y = np.meshgrid(g + 20.0, g - 5.0)
    points = np.column_stack([x.ravel(), y.ravel(), 1.0 + 0.1 * x.ravel()])
    colours = np.column_stack([np.full(len(points), 200), (points[:, 1] * 10 + 100) % 256,
                               (points[:, 0] * 5) % 256]).astype(np.uint8)
    return points, colours


def decode(path):
    """(source path, points n x 3, normals n x 3, colours n x 3) of one pointCloud.pc, by the layout."""
    data = open(path, "rb").read()
    if data[:29] != MAGIC:
        raise e2e.E2EFailure(f"{path} does not start with the magic line")
    length = int(np.frombuffer(data, "<i4", 1, 29)[0])
    source = data[33:33 + length].decode("utf-8")
    at = 33 + length
    n = int(np.frombuffer(data, "<i4", 1, at)[0])
    if data[at + 4:at + 6] != b"\x01\x00":
        raise e2e.E2EFailure(f"{path}: flag bytes {data[at + 4:at + 6]!r}")
    at += 6
    if len(data) != at + 51 * n:
        raise e2e.E2EFailure(f"{path}: {len(data)} bytes for {n} points")
    points = np.frombuffer(data, "<f8", 3 * n, at).reshape(-1, 3)
    normals = np.frombuffer(data, "<f8", 3 * n, at + 24 * n).reshape(-1, 3)
    colours = np.frombuffer(data, np.uint8, 3 * n, at + 48 * n).reshape(-1, 3)
    return source, points, normals, colours


def jq(filter_, path):
    r = subprocess.run(["jq", "-c", filter_, path], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise e2e.E2EFailure(f"jq {filter_} {path} failed: {r.stderr}")
    return r.stdout.strip()


def type_length(s, label, value):
    edit = e2e.poll(lambda: s.shown("text", label), 10, what=f"the field {label!r}")
    x, y, w, h = s.widget_rect(edit)
    s.click(x + w / 2, y + h / 2)
    s.key("ctrl+a")
    s.type_text(value)
    s.key("Return")


def open_panel(s, project):
    """The program on the project, its window filling the screen, and the send-to-desktop panel open."""
    s.start_program([project])
    s.wait_main_window()
    s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
    # The window with its frame on the screen, so that the panel's lowest button can be clicked.
    s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H - 60)
    s.command(re.compile(r"Send to\s+Ambrel Desktop"))
    e2e.poll(lambda: s.shown("push button", "Send to Ambrel Desktop"), 20, what="the send-to-desktop panel")
    s.screenshot("panel")


def split_menu(s, downs):
    """The split button's menu: it opens below the button (a pop-up the accessibility bridge does not
    list), and its entry downs steps down is taken with the keyboard."""
    button = e2e.poll(lambda: s.shown("push button", "Split Point Cloud..."), 15, what="the split button")
    bx, by, bw, bh = s.widget_rect(button)
    below = lambda img: img[by + bh + 2:by + bh + 40, bx:bx + bw].astype(int)
    closed = below(s.screenshot("split-button"))
    s.click(bx + bw / 2, by + bh / 2)
    s.wait_screen(lambda img: np.abs(below(img) - closed).max() > 60, 10, label="split-menu",
                  what="the split button's menu")
    for _ in range(downs):
        s.key("Down")
    s.key("Return")


def case():
    with e2e.Session("send_to_desktop") as s:
        workspace = os.path.join(s.work, "ws")
        r = subprocess.run([sys.executable, GENERATOR, "write", workspace, "50"], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise e2e.E2EFailure("the workspace generator failed: " + r.stderr + r.stdout)
        before = json.load(open(os.path.join(workspace, "ws_info.json")))
        points, colours = cloud_points()
        wall, wall_colours = wall_points()
        src = os.path.join(s.work, "scan-input")
        np.ascontiguousarray(points, dtype="<f8").tofile(src + ".f64")
        colours.tofile(src + ".u8")
        wall_src = os.path.join(s.work, "wall-input")
        np.ascontiguousarray(wall, dtype="<f8").tofile(wall_src + ".f64")
        wall_colours.tofile(wall_src + ".u8")
        project = os.path.join(workspace, "project", "site.lum")
        cloud = os.path.join(workspace, "project", "PointClouds", "scan.rup")
        wall_cloud = os.path.join(workspace, "project", "PointClouds", "wall.rup")
        camera_args = [*EYE, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0, 1.0, 500.0, 45.0]
        r = subprocess.run([e2e.FIXTURE, "project", project, cloud, src + ".f64", src + ".u8", "--cloud", wall_cloud,
                            wall_src + ".f64", wall_src + ".u8", "--camera", *map(repr, camera_args)], env=s.env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)

        open_panel(s, project)

        # Both clouds selected in the project tree come into the panel's list.
        row = s.wait_widget("table cell", "scan", timeout=30)
        x, y, w, h = s.widget_rect(row)
        s.click(x + min(w / 2, 40), y + h / 2)
        row = s.wait_widget("table cell", "wall", timeout=30)
        x, y, w, h = s.widget_rect(row)
        s.xdotool("keydown", "ctrl")
        s.click(x + min(w / 2, 40), y + h / 2)
        s.xdotool("keyup", "ctrl")
        s.press("Use selection")
        e2e.poll(lambda: s.shown("list item", "scan") and s.shown("list item", "wall"), 15,
                 what="both clouds in the panel's list")
        s.click_list_item("scan")
        s.screenshot("listed")

        # The split editor from the split button's menu, 2 x 2 with overlap.
        split_menu(s, 1)
        e2e.poll(lambda: s.shown("push button", "Split"), 20, what="the split editor")
        for label, value in (("Split Block Size:", BLOCK), ("Block Overlap:", OVERLAP), ("Offset X:", OFFSET),
                             ("Offset Y:", OFFSET)):
            type_length(s, label, f"{value:g}")
        s.screenshot("split-editor")
        s.press("Split")
        text = s.answer("Do you want to split the cloud", "Split")
        if "up to 9 separate point clouds" not in text:
            raise e2e.E2EFailure(f"the split question says: {text}")
        slices = [f"scan - split {x}_{y}" for y in (1, 2) for x in (1, 2)]
        e2e.poll(lambda: all(s.shown("list item", n) for n in slices), 60, what="the four slices in the list")
        s.screenshot("split-done")

        def choose(entry_name):
            s.click_list_item(entry_name)

        # A subset of the first slice drawn with the lasso: a circle around the slice's middle.
        choose(slices[0])
        split_menu(s, 2)
        extract = e2e.poll(lambda: s.shown("push button", "Extract"), 20, what="the subset extractor")
        ey = s.widget_rect(extract)[1]
        # The extractor's own mode button (the view's tool bar names its style the same way).
        lassos = [w for w in s.find_widgets(None, "Lasso") if s.widget_rect(w)[2] > 0 and s.widget_rect(w)[1] < ey
                  and abs(s.widget_rect(w)[1] - ey) < 120]
        if not lassos:
            raise e2e.E2EFailure("no Lasso button above Extract")
        x, y, w, h = s.widget_rect(max(lassos, key=lambda w: s.widget_rect(w)[1]))
        s.click(x + w / 2, y + h / 2)
        s.wait_log(r"Selection tool with free-hand lasso is ON", timeout=10)
        view = s.view_rect()
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        uv, inside = camera.project(LASSO_CENTRE.reshape(1, 3), view[2:])
        if not inside[0]:
            raise e2e.E2EFailure("the first slice's middle is outside the saved camera's view")
        centre_xy = (view[0] + uv[0, 0], view[1] + uv[0, 1])
        pixel_radius = LASSO_RADIUS * camera.pixels_per_unit_at(LASSO_CENTRE, view[3])
        path = [(centre_xy[0] + pixel_radius * np.cos(t), centre_xy[1] + pixel_radius * np.sin(t))
                for t in np.linspace(0.0, 2.0 * np.pi, 40)]
        s.move(*path[0])
        s.xdotool("mousedown", 1)
        for x, y in path[1:]:
            s.move(x, y)
            time.sleep(0.02)  # each corner its own motion event
        s.xdotool("mouseup", 1)
        enabled = e2e._atspi(s.env).StateType.ENABLED
        e2e.poll(lambda: s.shown("push button", "Extract").get_state_set().contains(enabled), 15,
                 what="Extract to be enabled by the drawn selection")
        s.screenshot("subset-selected")
        s.press("Extract")
        subset = f"{slices[0]} - split"
        e2e.poll(lambda: s.shown("list item", subset), 30, what="the extracted subset in the list")
        # The extractor's own "Close", on the row of "Extract" (the recipe window and the panel have theirs).
        ey = s.widget_rect(s.shown("push button", "Extract"))[1]
        close = [w for w in s.find_widgets("push button", "Close") if abs(s.widget_rect(w)[1] - ey) < 5]
        if not close:
            raise e2e.E2EFailure("no Close button beside Extract")
        x, y, w, h = s.widget_rect(close[0])
        s.click(x + w / 2, y + h / 2)
        e2e.poll(lambda: s.shown("push button", "Send to Ambrel Desktop"), 20, what="the main page again")
        s.screenshot("subset-done")

        # The ground level of the last slice: its origin half a metre above its own ground.
        choose(slices[3])
        s.press("Recompute Point Cloud Origin...")
        e2e.poll(lambda: s.shown("push button", "Recompute Origin"), 20, what="the ground-level selector")
        type_length(s, "Z Offset:", "0.5")
        s.screenshot("ground-level")
        s.press("Recompute Origin")
        s.answer("Do you want to recompute the origin", "Recompute")
        e2e.poll(lambda: s.shown("push button", "Send to Ambrel Desktop"), 20, what="the main page again")

        # Send: the clouds have no normals, which the user ignores.
        s.press("Send to Ambrel Desktop")
        s.answer("problems were detected", "Ignore and Export")
        done = s.answer("static clouds were successfully exported", "OK")
        if "6 static clouds were successfully exported to Ambrel Desktop." not in done:
            raise e2e.E2EFailure(f"the export reports: {done}")
        s.screenshot("sent")

        info = os.path.join(workspace, "ws_info.json")
        jq(".", info)
        if jq(".WorkspaceManager.lastId", info) != '"56"':
            raise e2e.E2EFailure("lastId is " + jq(".WorkspaceManager.lastId", info))
        if not os.path.exists(os.path.join(workspace, "~ws_info.json")):
            raise e2e.E2EFailure("no backup of the previous document")
        elements = json.loads(jq("[.WorkspaceManager.pointClouds.entities.array[].pointCloud]", info))
        kept = before["WorkspaceManager"].get("pointClouds", {}).get("entities", {}).get("array", [])
        added = elements[len(kept):]
        if sorted(e["label"] for e in added) != sorted(slices + [subset, "wall"]) or sorted(
                e["guid"] for e in added) != ["51", "52", "53", "54", "55", "56"]:
            raise e2e.E2EFailure(f"the new elements are {added}")
        zero = "0.00000000000000000000"
        for e in added:
            if e["gravityR"] != f"[{zero};{zero};{zero};{zero};{zero};{zero}]":
                raise e2e.E2EFailure(f"the rotation of {e['label']} is not the global frame's: {e}")
        poses = {e["label"]: np.array([float(v) for v in e["initialPose"][1:-1].split(";")]) for e in added}
        for name, pose in poses.items():
            if name != slices[3] and np.any(pose != 0.0):
                raise e2e.E2EFailure(f"{name} moved: {pose}")
        lifted = poses[slices[3]]
        if np.any(lifted[[0, 1, 3, 4, 5]] != 0.0) or not 0.5 <= lifted[2] <= 0.5 + 1.2:
            raise e2e.E2EFailure(f"the new origin of {slices[3]} is {lifted}")

        # Every slice holds exactly the points its closed intervals hold (as the cloud stores them,
        # single precision), in storage order, with their colours.
        local = points.astype(np.float32).astype(np.float64)
        cover = np.zeros(len(local), dtype=int)
        subset_points = None
        slice_points = {}
        for e in added:
            name = e["label"]
            if name == subset:
                _, subset_points, _, subset_colours = decode(
                    os.path.join(workspace, "pointClouds", f"{int(e['guid']):05d}", "pointCloud.pc"))
                continue
            if name == "wall":
                source, got, normals, got_colours = decode(
                    os.path.join(workspace, "pointClouds", f"{int(e['guid']):05d}", "pointCloud.pc"))
                want = wall.astype(np.float32).astype(np.float64)
                if got.shape != want.shape or np.abs(got + poses[name][:3] - want).max() > 1e-6:
                    raise e2e.E2EFailure(f"wall: {len(got)} points, {len(want)} expected, or other coordinates")
                if not np.array_equal(got_colours, wall_colours) or np.any(normals != 0.0):
                    raise e2e.E2EFailure("wall: the colours are not the cloud's, or the normals are not zero")
                if source != e["originalFile"] or not os.path.exists(source):
                    raise e2e.E2EFailure(f"wall: source path {source!r}, element {e['originalFile']!r}")
                print(f"wall: all its {len(got)} points")
                continue
            xi, yi = (int(v) - 1 for v in name.rsplit(" ", 1)[1].split("_"))
            source, got, normals, got_colours = decode(
                os.path.join(workspace, "pointClouds", f"{int(e['guid']):05d}", "pointCloud.pc"))
            (x0, x1), (y0, y1) = COLUMNS[xi], COLUMNS[yi]
            inside = (local[:, 0] >= x0) & (local[:, 0] <= x1) & (local[:, 1] >= y0) & (local[:, 1] <= y1)
            want = local[inside]
            # Written in the cloud's own coordinates: the moved origin is carried by the pose.
            got = got + poses[name][:3]
            slice_points[name] = got
            if got.shape != want.shape or np.abs(got - want).max() > 1e-6:
                raise e2e.E2EFailure(f"{name}: {len(got)} points, {len(want)} expected, or other coordinates")
            if not np.array_equal(got_colours, colours[inside]):
                raise e2e.E2EFailure(f"{name}: the colours are not the cloud's")
            if np.any(normals != 0.0):
                raise e2e.E2EFailure(f"{name}: a cloud without normals wrote non-zero normals")
            if source != e["originalFile"] or not os.path.exists(source):
                raise e2e.E2EFailure(f"{name}: source path {source!r}, element {e['originalFile']!r}")
            cover += inside
            print(f"{name}: {len(got)} points, as the grid says")
        # The subset holds points of its slice only, none twice: all those the lasso encloses on the
        # screen and none outside it (a few pixels either side of its outline are left open).
        first = slice_points[slices[0]]
        if subset_points is None or len(subset_points) == 0 or len(subset_points) > len(first):
            raise e2e.E2EFailure(f"the subset has {0 if subset_points is None else len(subset_points)} points")
        nearest = [int(np.abs(first - p).max(axis=1).argmin()) for p in subset_points]
        if len(set(nearest)) != len(nearest) or any(
                np.abs(first[k] - p).max() > 1e-6 for k, p in zip(nearest, subset_points)):
            raise e2e.E2EFailure(f"the subset is not a part of {slices[0]}")
        first_colours = colours[(local[:, 0] <= COLUMNS[0][1]) & (local[:, 1] <= COLUMNS[0][1])]
        if not np.array_equal(subset_colours, first_colours[nearest]):
            raise e2e.E2EFailure("the subset's colours are not its points'")
        screen, _ = camera.project(first, view[2:])
        distance = np.hypot(*(screen - uv[0]).T)
        taken = np.zeros(len(first), dtype=bool)
        taken[nearest] = True
        missed = (distance < pixel_radius - 3) & ~taken
        stray = (distance > pixel_radius + 3) & taken
        if missed.any() or stray.any():
            raise e2e.E2EFailure(f"the subset leaves out {missed.sum()} points inside the lasso and takes "
                                 f"{stray.sum()} outside it: {first[missed].round(3).tolist()} at "
                                 f"{distance[missed].round(1).tolist()} px of {pixel_radius:.1f} px from "
                                 f"{uv[0].round(1).tolist()}")
        print(f"{subset}: {len(subset_points)} of the slice's {len(first)} points, "
              f"{(distance < pixel_radius - 3).sum()} well inside the lasso")
        # Each point is in one slice, two in a band, four where the bands cross: none is lost.
        bands = (np.abs(local[:, 0]) <= 0.5).astype(int) + (np.abs(local[:, 1]) <= 0.5).astype(int)
        if not np.array_equal(cover, 2 ** bands):
            raise e2e.E2EFailure("the slices do not partition the points as the overlap allows")

        # The saved project links each slice to its element.
        tree = s.save_project(project)
        links = sorted(v for el in tree.iter() for v in el.attrib.values() if v.startswith("AMBREL://"))
        links += sorted(el.text for el in tree.iter() if (el.text or "").startswith("AMBREL://"))
        if sorted(links) != [f"AMBREL://ws/{i}" for i in range(51, 57)]:
            raise e2e.E2EFailure(f"the project's links are {links}")

        # A sent slice taken again asks to unlink it; Skip leaves it out.
        # The list is in the order of the panel's set of clouds, which differs from run to run: the
        # slice may sit half under the list's lower edge.
        s.click_list_item(slices[0])
        enabled = e2e._atspi(s.env).StateType.ENABLED
        remove = e2e.poll(lambda: next((w for w in s.find_widgets("push button", "Remove Cloud")
                                        if s.widget_rect(w)[2] > 0 and w.get_state_set().contains(enabled)), None),
                          10, what="the remove button to be enabled by the chosen slice")
        x, y, w, h = s.widget_rect(remove)
        s.click(x + w / 2, y + h / 2)
        e2e.poll(lambda: s.shown("list item", slices[0]) is None, 10, what="the slice to leave the list")
        # The slices sit in the new group "scan splits" of the project tree, opened with the keyboard.
        group = s.wait_widget("table cell", "scan splits", timeout=30)
        x, y, w, h = s.widget_rect(group)
        s.click(x + min(w / 2, 40), y + h / 2)
        s.key("Right")
        row = s.wait_widget("table cell", slices[0], timeout=30)
        x, y, w, h = s.widget_rect(row)
        s.click(x + min(w / 2, 40), y + h / 2)
        s.press("Use selection")
        asked = s.answer("has already been exported to Ambrel Desktop", "Skip")
        if "Unlink Previous Export" not in [w.get_name() for w in s.find_widgets("push button", None)] and \
                "unlink it from the previous export" not in asked:
            raise e2e.E2EFailure(f"the question was: {asked}")
        s.screenshot("asked-again")
        if s.shown("list item", slices[0]) is not None:
            raise e2e.E2EFailure("a skipped slice came into the list")


if __name__ == "__main__":
    e2e.run(case)
