"""Send to Ambrel Desktop in a UCS of the user's: from the panel's UCS menu the UCS creator/editor makes
a new UCS whose origin and rotations are typed in; the panel shows it as its current UCS, takes two clouds
selected in the project tree (far from the global origin, near the new UCS) and sends them. Each new
element's pose, applied to the points its "pointCloud.pc" holds (decoded with numpy by the file's
layout), gives the clouds' points in the typed UCS, computed here from the typed numbers, within 1e-6 m;
the normals and colours are the clouds' own. Then the UCS is moved beyond the panel's limit in the editor;
the panel follows it, and a third cloud sent with "Ignore and Export" is written in its own coordinates
(the identity pose). Before that, in the rotated UCS, the split editor shows the cloud's box along the
UCS's axes and splits it along a grid of those axes: the box's extents and every saved slice's points
are checked against the points turned into the UCS's axes here with numpy."""

import json
import os
import re
import subprocess
import sys

import numpy as np

import lumora_e2e as e2e
from test_send_to_desktop import GENERATOR, decode, jq, open_panel, split_menu, type_length

# Both clouds are stored relative to this global point (their origin).
OFFSET = np.array([1000.0, 2000.0, 50.0])
# The UCS typed into the editor: its origin (global) and its rotations about X, Y and Z in degrees,
# applied about Z last.
UCS_NAME = "site frame"
UCS_ORIGIN = np.array([1003.5, 1998.25, 49.5])
UCS_ANGLES = (10.0, -5.0, 30.0)
FAR_NAME = "far frame"
EYE = (1000.0, 2000.0, 80.0)


def rotation(x, y, z):
    """Rz(z) Ry(y) Rx(x), angles in radians."""
    cx, sx, cy, sy, cz, sz = np.cos(x), np.sin(x), np.cos(y), np.sin(y), np.cos(z), np.sin(z)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def clouds():
    """Three clouds around the offset: (name, global points, colours, normals)."""
    rng = np.random.default_rng(119)
    out = []
    for name, count, centre in (("scan", 900, (0.0, 0.0, 0.0)), ("wall", 600, (2.5, 2.0, 0.0)),
                                ("kerb", 300, (-1.0, 1.5, 0.0))):
        local = rng.uniform(-4.0, 4.0, size=(count, 3)) * [1.0, 1.0, 0.25] + centre
        colours = rng.integers(0, 256, size=(count, 3), dtype=np.uint8)
        normals = rng.normal(size=(count, 3))
        normals = (normals / np.linalg.norm(normals, axis=1)[:, None]).astype(np.float32)
        out.append((name, local + OFFSET, colours, normals))
    return out


def pose_matrix(text):
    """The 4 x 4 pose of a "[x;y;z;yaw;pitch;roll]" text (translation, then the angles of
    R = Rz(yaw) Ry(pitch) Rx(roll))."""
    v = [float(x) for x in text.strip("[]").split(";")]
    m = np.eye(4)
    m[:3, :3] = rotation(v[5], v[4], v[3])
    m[:3, 3] = v[:3]
    return m, v


def open_ucs_menu_entry(s, keys):
    """The panel's UCS menu (the button beside the current UCS's name), an entry chosen with those
    keys and Return (the pop-up is not on the accessibility bus)."""
    group = s.wait_widget("panel", "Current UCS")
    gx, gy, gw, gh = s.widget_rect(group)
    buttons = [b for b in s.find_widgets("push button", None, root=group) if s.widget_rect(b)[2] > 0]
    if not buttons:
        raise e2e.E2EFailure("the group \"Current UCS\" has no button")
    bx, by, bw, bh = s.widget_rect(max(buttons, key=lambda b: s.widget_rect(b)[0]))
    below = lambda img: img[by + bh + 2:by + bh + 60, max(0, bx - 200):bx + bw].astype(int)
    closed = below(s.screenshot("ucs-button"))
    s.click(bx + bw / 2, by + bh / 2)
    s.wait_screen(lambda img: np.abs(below(img) - closed).max() > 60, 10, label="ucs-menu",
                  what="the UCS menu")
    for key in keys:
        s.key(key)
    s.key("Return")


# The split in the rotated UCS: 4 m blocks with 0.5 m overlap, a slice centred on the UCS's origin.
BLOCK, OVERLAP = 4.0, 0.5


def grid_axis(lo, hi, offset, size, overlap):
    """The closed intervals of one axis of the split grid over [lo, hi]."""
    h, w = (size - overlap) / 2.0, (size + overlap) / 2.0
    c = offset
    while c - h > lo:
        c -= size
    while lo > c + h:
        c += size
    out = []
    while hi > c - h:
        out.append((max(lo, c - w), min(hi, c + w)))
        c += size
    return out


def split_in_ucs(s, name, stored, ucs):
    """The split editor on the listed cloud name, in the current (rotated) UCS: its box and its slices
    against the cloud's points along the UCS's axes about the cloud's own origin, u = R^T (g - OFFSET)
    (the grid is laid along the UCS's axes; its offsets count from the cloud's origin). Returns the
    names of the slices."""
    u = (stored - OFFSET) @ ucs
    lo, hi = u.min(axis=0), u.max(axis=0)
    s.click_list_item(name)
    split_menu(s, 1)
    e2e.poll(lambda: s.shown("push button", "Split"), 20, what="the split editor")
    size_text = e2e.poll(lambda: next((l.get_name() for l in s.find_widgets("label", re.compile(r"\[")) if
                                       s.widget_rect(l)[2] > 0), None), 10, what="the cloud's size in the editor")
    shown = np.array([float(v.replace(",", "")) for v in re.findall(r"-?[\d.,]+", size_text)[:3]])
    if np.abs(shown - (hi - lo)).max() > 2e-3:
        raise e2e.E2EFailure(f"the editor shows the size {size_text!r}; along the UCS's axes the cloud measures "
                             f"{(hi - lo).round(4).tolist()}")
    for label, value in (("Split Block Size:", BLOCK), ("Block Overlap:", OVERLAP), ("Offset X:", 0.0),
                         ("Offset Y:", 0.0)):
        type_length(s, label, f"{value:g}")
    s.screenshot("split-editor")
    since = len(s.program_log())
    s.press("Split")
    s.answer("Do you want to split the cloud", "Split")
    columns = grid_axis(lo[0], hi[0], 0.0, BLOCK, OVERLAP)
    rows = grid_axis(lo[1], hi[1], 0.0, BLOCK, OVERLAP)
    s.wait_log(rf'Splitting point cloud "{re.escape(name)}" into {len(columns)} x {len(rows)} slices', 30, since)
    # Each saved slice: its name, then its path, in the log.
    def slices_logged():
        log = s.program_log()[since:]
        names = re.findall(r'Saving point cloud "([^"]+)"\.', log)
        paths = re.findall(r'The point cloud "([^"]+)" has been added to the project\.', log)
        return dict(zip(names, paths)) if len(paths) == len(names) and names else None
    expected = {}
    for yi, (y0, y1) in enumerate(rows):
        for xi, (x0, x1) in enumerate(columns):
            inside = (u[:, 0] >= x0) & (u[:, 0] <= x1) & (u[:, 1] >= y0) & (u[:, 1] <= y1)
            # Within a micrometre of an edge either side is right (the program's frame is its own product).
            near = np.minimum.reduce([np.abs(u[:, 0] - x0), np.abs(u[:, 0] - x1), np.abs(u[:, 1] - y0),
                                      np.abs(u[:, 1] - y1)]) < 1e-6
            if inside.any():
                expected[f"{name} - split {xi + 1}_{yi + 1}"] = (inside, near)
    # The list may scroll: entries out of its view count too.
    e2e.poll(lambda: all(s.find_widgets("list item", n, showing=False) for n in expected), 60,
             what="the slices in the list")
    made = e2e.poll(lambda: (lambda m: m if m and len(m) == len(expected) else None)(slices_logged()), 20,
                    what="every slice to be saved")
    if sorted(made) != sorted(expected):
        raise e2e.E2EFailure(f"the slices made are {sorted(made)}; the grid in the UCS gives {sorted(expected)}")
    for slice_name, (inside, near) in expected.items():
        got, _, _ = s.read_cloud(made[slice_name])
        # Storage order is kept: the slice's points are the source's in order, those near an edge
        # allowed either way.
        sure = stored[inside & ~near]
        maybe = stored[near]
        matched = [p for p in got if np.abs(maybe - p).max(axis=1).min(initial=np.inf) > 1e-9]
        if len(matched) != len(sure) or (len(sure) and np.abs(np.array(matched) - sure).max() > 1e-9):
            raise e2e.E2EFailure(f"{slice_name}: {len(got)} points; the UCS grid puts {len(sure)} points "
                                 f"in it (and {near.sum()} on an edge)")
        print(f"{slice_name}: {len(got)} points, as the grid along the UCS's axes says")
    s.screenshot("split-done")
    return list(expected)


def case():
    with e2e.Session("send_to_desktop_ucs") as s:
        workspace = os.path.join(s.work, "ws")
        r = subprocess.run([sys.executable, GENERATOR, "write", workspace, "50"], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise e2e.E2EFailure("the workspace generator failed: " + r.stderr + r.stdout)
        before = json.load(open(os.path.join(workspace, "ws_info.json")))
        kept = before["WorkspaceManager"].get("pointClouds", {}).get("entities", {}).get("array", [])
        last_before = int(before["WorkspaceManager"]["lastId"])

        project = os.path.join(workspace, "project", "site.lum")
        args = [e2e.FIXTURE, "project", project]
        data = clouds()
        for k, (name, points, colours, normals) in enumerate(data):
            src = os.path.join(s.work, name + "-input")
            np.ascontiguousarray(points, dtype="<f8").tofile(src + ".f64")
            colours.tofile(src + ".u8")
            normals.astype("<f4").tofile(src + ".normals.f32")
            cloud = os.path.join(workspace, "project", "PointClouds", name + ".rup")
            args += ([] if k == 0 else ["--cloud"]) + [cloud, src + ".f64", src + ".u8"]
            args += ["--layer", cloud, "Inclination", "3f", src + ".normals.f32"]
        args += ["--offset", *map(repr, OFFSET.tolist()),
                 "--camera", *map(repr, [*EYE, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0, 1.0, 500.0, 45.0])]
        r = subprocess.run(args, env=s.env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)

        open_panel(s, project)

        # A new UCS from the panel's menu: "Open UCS Creator/Editor", then typed in and applied.
        # Its last entry (the first, "Automatically Generate UCS", waits for a chosen cloud).
        open_ucs_menu_entry(s, ["Up"])
        s.press("New UCS", timeout=20)
        name_field = s.field_beside("Name")
        e2e.poll(lambda: s.text_of(name_field) != "Global coordinate system", 10, what="the new UCS in the editor")
        s.type_into("Name", UCS_NAME)
        for axis, value in zip("XYZ", UCS_ORIGIN):
            s.type_into(re.compile(rf"\s*{axis}$"), repr(float(value)))
        for axis, value in zip("XYZ", UCS_ANGLES):
            s.type_into(f"Rotation about {axis}", f"{value:g}")
        s.screenshot("ucs-typed")
        since = len(s.program_log())
        s.press("Apply")
        at = s.wait_log(r"UCS (.+) now at \(([^,]+), ([^,]+), ([^)]+)\)", timeout=15, since=since)
        applied = np.array([float(at.group(k)) for k in (2, 3, 4)])
        if at.group(1) != UCS_NAME or np.abs(applied - UCS_ORIGIN).max() > 1e-9:
            raise e2e.E2EFailure(f"the editor applied {at.group(0)}")

        # Back in the panel, which shows the new UCS, both clouds are sent.
        s.command(re.compile(r"Send to\s+Ambrel Desktop"))
        e2e.poll(lambda: s.shown("push button", "Send to Ambrel Desktop"), 20, what="the send-to-desktop panel")
        e2e.poll(lambda: s.shown("label", UCS_NAME), 15, what=f"the panel to show the UCS {UCS_NAME!r}")
        s.select_in_tree(["scan", "wall"])
        s.press("Use selection")
        e2e.poll(lambda: s.shown("list item", "scan") and s.shown("list item", "wall"), 15,
                 what="both clouds in the panel's list")
        s.screenshot("listed")
        s.press("Send to Ambrel Desktop")
        done = s.answer("static clouds were successfully exported", "OK", timeout=60)
        if "2 static clouds were successfully exported to Ambrel Desktop." not in done:
            raise e2e.E2EFailure(f"the export reports: {done}")
        s.screenshot("sent")

        info = os.path.join(workspace, "ws_info.json")
        jq(".", info)
        if jq(".WorkspaceManager.lastId", info) != f'"{last_before + 2}"':
            raise e2e.E2EFailure("lastId is " + jq(".WorkspaceManager.lastId", info))
        elements = json.loads(jq("[.WorkspaceManager.pointClouds.entities.array[].pointCloud]", info))[len(kept):]
        if sorted(e["label"] for e in elements) != ["scan", "wall"]:
            raise e2e.E2EFailure(f"the new elements are {elements}")

        # Into the typed UCS: u = R^T (g - origin), R from the typed angles.
        ucs = rotation(*np.radians(UCS_ANGLES))
        for e in elements:
            name, points, colours, normals = next(d for d in data if d[0] == e["label"])
            stored = OFFSET + (points - OFFSET).astype(np.float32).astype(float)
            want = (stored - UCS_ORIGIN) @ ucs
            pose, values = pose_matrix(e["initialPose"])
            _, gravity = pose_matrix(e["gravityR"])
            if gravity[:3] != [0.0, 0.0, 0.0] or np.abs(np.array(gravity[3:]) - values[3:]).max() > 1e-12:
                raise e2e.E2EFailure(f"{name}: gravityR {e['gravityR']} is not the rotation of {e['initialPose']}")
            source, got, got_normals, got_colours = decode(
                os.path.join(workspace, "pointClouds", f"{int(e['guid']):05d}", "pointCloud.pc"))
            placed = got @ pose[:3, :3].T + pose[:3, 3]
            if placed.shape != want.shape or np.abs(placed - want).max() > 1e-6:
                error = np.abs(placed - want).max() if placed.shape == want.shape else None
                raise e2e.E2EFailure(f"{name}: {len(got)} points ({len(want)} sent) placed by the pose "
                                     f"{e['initialPose']} are {error} m from the points in the UCS")
            if not np.array_equal(got_colours, colours) or np.abs(got_normals - normals).max() > 1e-6:
                raise e2e.E2EFailure(f"{name}: the colours or the normals are not the cloud's")
            if source != e["originalFile"]:
                raise e2e.E2EFailure(f"{name}: source path {source!r}, element {e['originalFile']!r}")
            print(f"{name}: {len(got)} points, in the UCS within {np.abs(placed - want).max():.2e} m")

        # The way back is said: the desktop software's own export brings the clouds in again.
        if "only through an export that Ambrel Desktop makes of them" not in done:
            raise e2e.E2EFailure(f"the export's message does not say how the clouds come back: {done}")

        # The scan split in the rotated UCS.
        _, scan_points, _, _ = next(d for d in data if d[0] == "scan")
        slices = split_in_ucs(s, "scan", OFFSET + (scan_points - OFFSET).astype(np.float32).astype(float), ucs)

        # The UCS moved 200 km away and renamed in the editor: the panel follows, the third cloud is
        # too far from it, and "Ignore and Export" writes it in its own coordinates.
        open_ucs_menu_entry(s, ["Up"])
        e2e.poll(lambda: s.text_of(s.field_beside("Name")) == UCS_NAME, 15, what="the UCS in the editor")
        s.type_into("Name", FAR_NAME)
        s.type_into(re.compile(r"\s*X$"), repr(float(UCS_ORIGIN[0] + 200000.0)))
        since = len(s.program_log())
        s.press("Apply")
        s.wait_log(rf"UCS {FAR_NAME} now at", timeout=15, since=since)
        s.command(re.compile(r"Send to\s+Ambrel Desktop"))
        e2e.poll(lambda: s.shown("label", FAR_NAME), 15, what=f"the panel to show the UCS {FAR_NAME!r}")
        # Every listed cloud leaves the list, the one in view first (the list scrolls as it empties).
        listed = ["wall", *slices]
        while listed:
            name = e2e.poll(lambda: next((n for n in listed if s.shown("list item", n)), None), 10,
                            what="a listed cloud in view")
            s.click_list_item(name)
            s.press("Remove Cloud")
            e2e.poll(lambda: not s.find_widgets("list item", name, showing=False), 10,
                     what=f"{name!r} to leave the list")
            listed.remove(name)
        s.select_in_tree(["kerb"])
        s.press("Use selection")
        e2e.poll(lambda: s.shown("list item", "kerb"), 15, what="the third cloud in the panel's list")
        s.press("Send to Ambrel Desktop")
        asked = s.answer("problems were detected", "Ignore and Export")
        if "1 problems were detected" not in asked:
            raise e2e.E2EFailure(f"the panel asks: {asked}")
        done = s.answer("static clouds were successfully exported", "OK", timeout=60)
        if "1 static clouds were successfully exported to Ambrel Desktop." not in done:
            raise e2e.E2EFailure(f"the export reports: {done}")
        s.screenshot("sent-far")
        e = json.loads(jq("[.WorkspaceManager.pointClouds.entities.array[].pointCloud]", info))[-1]
        zero = "[" + ";".join(["0.00000000000000000000"] * 6) + "]"
        if e["label"] != "kerb" or e["initialPose"] != zero or e["gravityR"] != zero:
            raise e2e.E2EFailure(f"the third cloud's element is {e}")
        _, points, colours, normals = next(d for d in data if d[0] == "kerb")
        _, got, got_normals, got_colours = decode(
            os.path.join(workspace, "pointClouds", f"{int(e['guid']):05d}", "pointCloud.pc"))
        local = (points - OFFSET).astype(np.float32).astype(float)
        if got.shape != local.shape or np.abs(got - local).max() > 1e-6 or not np.array_equal(got_colours, colours):
            raise e2e.E2EFailure("the third cloud is not written in its own coordinates with its colours")
        print(f"kerb: {len(got)} points in its own coordinates")


if __name__ == "__main__":
    e2e.run(case)
