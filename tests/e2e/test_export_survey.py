"""A backpack survey imported with its single-shot camera images is exported: ATIS cloud from the backpack
export button of the tool bar, canceled in its dialog first (nothing is written), then with a typed
destination name (an E57 file per cloud with its walk's images, the clouds and the images they carry
counted in the result box, the walks drawn again after); then, under a user coordinate system made in
the UCS editor (turned about all three axes, its origin away from the walks), Orbit 3DM from the menu
bar (a LAS file per cloud holding its points, the three images at 2:1 and their camera list with GPS
times, each camera at the point of its walk's LAS file where the camera was, within 1 mm); last,
Geo-plus with an image that cannot be read: the result box names the camera left out and why."""

import csv
import json
import os
import re
import struct

import numpy as np
from PIL import Image

import lumora_e2e as e2e
from test_import_ambrel import JOB_TITLE, open_import_of_go, project_inside, write_workspace

POINTS = 3000
EPOCH = 1420066800.0
# Seconds after the generator's epoch of the camera images: walk A runs 0 ... 10 s, walk B 20 ... 30 s;
# the import shifts single-shot times by -0.7 s.
SHOTS = {"shot_a1.jpg": 2.7, "shot_a2.jpg": 6.7, "shot_b1.jpg": 24.7}
TITLE = "Orbit 3DM..."
# The UCS of the Orbit export: turned about all three axes, its origin away from the walks.
WALK_UCS = ("walk frame", (7.0, -4.0, 2.5), (15.0, -10.0, 40.0))


def make_ucs(s, name, origin, angles):
    """A new UCS typed into the UCS editor and applied (it becomes the current one)."""
    s.command("UCS editor...")
    s.press("New UCS", timeout=20)
    name_field = s.field_beside("Name")
    e2e.poll(lambda: s.text_of(name_field) != "Global coordinate system", 10, what="the new UCS in the editor")
    s.type_into("Name", name)
    for axis, value in zip("XYZ", origin):
        s.type_into(re.compile(rf"\s*{axis}$"), repr(float(value)))
    for axis, value in zip("XYZ", angles):
        s.type_into(f"Rotation about {axis}", f"{value:g}")
    since = len(s.program_log())
    s.press("Apply")
    at = s.wait_log(r"UCS (.+) now at \(([^,]+), ([^,]+), ([^)]+)\)", timeout=15, since=since)
    if at.group(1) != name:
        raise e2e.E2EFailure(f"the editor applied {at.group(0)}")


def las_points(path):
    """The x, y, z of every point of a LAS 1.4 file, from its integers, scales and offsets."""
    data = open(path, "rb").read()
    scale = np.array(struct.unpack_from("<3d", data, 131))
    offset = np.array(struct.unpack_from("<3d", data, 155))
    start, = struct.unpack_from("<I", data, 96)
    length, = struct.unpack_from("<H", data, 105)
    count, = struct.unpack_from("<Q", data, 247)
    records = np.frombuffer(data, dtype=np.uint8, count=count * length, offset=start).reshape(count, length)
    xyz = records[:, :12].copy().view("<i4").reshape(count, 3)
    return xyz * scale + offset


def ply_points(path):
    """The x, y, z of the generator's binary PLY cloud (x y z, normals, colours, time per vertex)."""
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    record = np.dtype([("xyz", "<f4", 3), ("n", "<f4", 3), ("rgb", "u1", 3), ("t", "<f8")])
    return np.frombuffer(data[end:], dtype=record)["xyz"].astype(float)


def rigid_fit(src, dst):
    """R, t with dst = R src + t in the least-squares sense (the Kabsch solution)."""
    cs, cd = src.mean(axis=0), dst.mean(axis=0)
    u, _, vt = np.linalg.svd((src - cs).T @ (dst - cd))
    d = np.sign(np.linalg.det(vt.T @ u.T))
    r = vt.T @ np.diag([1.0, 1.0, d]) @ u.T
    return r, cd - r @ cs


def add_single_shots(workspace):
    """Three 4:3 images (each of its own colour) with their times and the calibration of
    acquisition 1 in its "config.json" (with a comment, as the desktop software may leave one), where
    the import looks for single-shot cameras."""
    acquisition = os.path.join(workspace, "acquisitions", "00001")
    shots = os.path.join(acquisition, "data", "SSCamera")
    os.makedirs(shots, exist_ok=True)
    lines = []
    for k, (name, t) in enumerate(SHOTS.items()):
        y, x = np.mgrid[0:240, 0:320]
        pixels = np.stack([(x * 255 // 319), (y * 255 // 239), np.full_like(x, 60 + 60 * k)], axis=2)
        Image.fromarray(pixels.astype(np.uint8)).save(os.path.join(shots, name), quality=92)
        lines.append(f"{name},{EPOCH + t:.3f}")
    with open(os.path.join(shots, "timestamps.log"), "w") as f:
        f.write("\n".join(lines) + "\n")
    matrix = '{"rotation":[1,0,0,0,1,0,0,0,1],"translation":[0,0,0]}'
    calibration = {"acquisitionConfiguration": {"SensorsManager-Parameters": {"Velodyne-IMU-Camera": {
        "StreamingCamera-Parameters": {"calibration": matrix, "timeshift": "0"}}}}}
    with open(os.path.join(acquisition, "config.json"), "w") as f:
        f.write("// acquisition configuration\n" + json.dumps(calibration))


def import_survey(s, project):
    open_import_of_go(s)
    s.wait_widget("check box", "Normals enhancement", timeout=30)
    s.click_widget("push button", "Import")
    e2e.poll(lambda: f"{JOB_TITLE} has been completed." in s.program_log(), 120, interval=0.2,
             what="the import's job queue to complete")


def click_export_button(s):
    """The backpack export commands share one tool bar button that shows the first of them, ATIS cloud;
    a click on it runs that command."""
    def button():
        for w in s.find_widgets(None, "ATIS cloud"):
            parent = w.get_parent()
            if parent is not None and parent.get_role_name() == "tool bar" and s.widget_rect(w)[2] > 0:
                return w
        return None
    b = e2e.poll(button, 20, interval=0.3, what="the backpack export button in a tool bar")
    x, y, w, h = s.widget_rect(b)
    # Left of the middle: the right edge of a button with a menu opens the menu instead.
    s.click(x + w / 3, y + h / 2)


def export_dialog(s, title, name=None):
    """Waits for the export dialog titled title; types name into its "Directory name" field when given."""
    dialog = s.wait_widget("dialog", title, timeout=30)
    if name is not None:
        field = e2e.poll(lambda: [w for w in s.find_widgets("text", "Directory name", root=dialog)
                                  if s.widget_rect(w)[2] > 0] or None, 10, what="the directory name field")[0]
        x, y, w, h = s.widget_rect(field)
        s.click(x + w / 2, y + h / 2)
        s.key("ctrl+a")
        s.type_text(name)
    return dialog


def click_in(s, root, role, name):
    """Clicks the widget of that role and name inside root (the dialog), not a namesake elsewhere."""
    found = e2e.poll(lambda: [w for w in s.find_widgets(role, name, root=root) if s.widget_rect(w)[2] > 0
                              and s.widget_rect(w)[0] >= 0] or None, 15, what=f"a {role} named {name!r}")
    x, y, w, h = s.widget_rect(found[0])
    s.click(x + w / 2, y + h / 2)


def result_box(s):
    """The text of the box that ends an export, closed with its Close button after reading."""
    def box():
        for w in s.find_widgets("label", None):
            text = w.get_name() or ""
            if "have been exported to" in text:
                node = w.get_parent()
                while node is not None and node.get_role_name() not in ("dialog", "alert", "frame"):
                    node = node.get_parent()
                return text, node
        return None
    text, window = e2e.poll(box, 120, interval=0.3, what="the export's result box")
    s.screenshot("result")
    click_in(s, window, "push button", "Close")
    e2e.poll(lambda: not [w for w in s.find_widgets("label", None) if "have been exported to" in (w.get_name() or "")],
             10, what="the result box to close")
    return text


def colourful(img, view):
    """Pixels of the view in a colour (the walks' points are; background and grey marker are not),
    leaving out the corner with the axes and the pivot mark at the centre."""
    x0, y0, w, h = view
    region = img[y0:y0 + h, x0:x0 + w].astype(int)
    mask = region.max(axis=2) - region.min(axis=2) > 40
    mask[h - 80:, :80] = False
    mask[h // 2 - 15:h // 2 + 15, w // 2 - 15:w // 2 + 15] = False
    return int(mask.sum())


def listing(folder):
    if not os.path.isdir(folder):
        return None
    out = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            out.append((os.path.relpath(path, folder), os.path.getsize(path) if os.path.isfile(path) else -1))
    return sorted(out)


def e57_xml(path):
    """The XML section of an E57 file, its pages' checksums left out."""
    data = open(path, "rb").read()
    logical = b"".join(data[p:p + 1020] for p in range(0, len(data), 1024))
    if logical[:8] != b"ASTM-E57":
        raise e2e.E2EFailure(f"{path} is no E57 file")
    offset, length = struct.unpack_from("<QQ", logical, 24)
    start = offset // 1024 * 1020 + offset % 1024
    return logical[start:start + length].decode()


def las_count(path):
    data = open(path, "rb").read(375)
    if data[:4] != b"LASF" or data[24:26] != b"\x01\x04":
        raise e2e.E2EFailure(f"{path} is no LAS 1.4 file")
    return struct.unpack_from("<Q", data, 247)[0]


def imported_survey(s):
    """The generated survey with single-shot cameras, imported into its project in the program
    filling the screen; returns the project, the 3D view's rectangle and its first picture."""
    workspace = write_workspace(s, POINTS)
    add_single_shots(workspace)
    project = project_inside(s, workspace)
    s.start_program([project])
    s.wait_main_window()
    # The whole screen, so that the backpack tool bar shows its buttons whole.
    s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
    s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
    e2e.poll(lambda: (s.window_geometry() or (0, 0, 0, 0))[2] > e2e.SCREEN_W - 100, 10,
             what="the main window to fill the screen")
    import_survey(s, project)
    view = s.view_rect()
    _, drawn = s.wait_screen(lambda img: colourful(img, view) > 2000 and colourful(img, view), 30,
                             label="imported", what="the survey's points in the 3D view")
    return project, view, drawn


def case():
    with e2e.Session("export_survey") as s:
        project, view, drawn = imported_survey(s)

        documents = os.path.join(s.home, "Documents")

        # Canceled from the tool bar: once the dialog is up (asked for the exports location, the program
        # makes that folder), typing a name and canceling writes nothing under the user's documents.
        click_export_button(s)
        export_dialog(s, "Export to ATIS cloud platform")
        before = listing(documents)
        dialog = export_dialog(s, "Export to ATIS cloud platform", "canceled export")
        s.screenshot("dialog-cancel")
        click_in(s, dialog, "push button", "Cancel")
        e2e.poll(lambda: not s.find_widgets("dialog", "Export to ATIS cloud platform"), 10,
                 what="the dialog to close")
        if listing(documents) != before:
            raise e2e.E2EFailure(f"the canceled export changed {documents}: {before} -> {listing(documents)}")

        # ATIS cloud from the tool bar: a named destination with an E57 file per cloud.
        click_export_button(s)
        dialog = export_dialog(s, "Export to ATIS cloud platform", "atis run")
        click_in(s, dialog, "push button", "Export")
        text = result_box(s)
        print("ATIS result:", text)
        destinations = [os.path.join(root, d) for root, dirs, _ in os.walk(documents) for d in dirs if d == "atis run"]
        if len(destinations) != 1:
            raise e2e.E2EFailure(f"{len(destinations)} folders named \"atis run\" under {documents}")
        atis = destinations[0]
        # The cameras are the images the E57 files carry: two of walk A, one of walk B.
        if not text.startswith("3 point clouds and 3 cameras have been exported to") or atis not in text.replace("\n", ""):
            raise e2e.E2EFailure(f"the result box says {text!r}")
        clouds = sorted(f for f in os.listdir(atis) if f.endswith(".e57"))
        if clouds != ["walk A.e57", "walk B.e57", "walk B_moving.e57"]:
            raise e2e.E2EFailure(f"the ATIS export holds {sorted(os.listdir(atis))}")
        # The dialog asks for the single shots by default: each walk's file carries its walk's images.
        images = {f: e57_xml(os.path.join(atis, f)).count("<sphericalRepresentation") for f in clouds}
        if images != {"walk A.e57": 2, "walk B.e57": 1, "walk B_moving.e57": 0}:
            raise e2e.E2EFailure(f"the ATIS files carry these numbers of images: {images}")

        # The walks are drawn again as before the export.
        s.wait_screen(lambda img: colourful(img, view) > drawn // 2, 30, label="after-export",
                      what="the survey's points drawn again after the export")

        # A UCS of the user's, then Orbit 3DM from the menu bar: LAS clouds, the three 2:1 images and
        # their camera list.
        make_ucs(s, *WALK_UCS)
        s.command(TITLE)
        dialog = export_dialog(s, "Export to Orbit 3DM", "orbit run")
        s.screenshot("dialog-orbit")
        click_in(s, dialog, "push button", "Export")
        text = result_box(s)
        print("Orbit result:", text)
        orbit = os.path.join(os.path.dirname(atis), "orbit run")
        if not text.startswith("3 point clouds and 3 cameras have been exported to"):
            raise e2e.E2EFailure(f"the result box says {text!r}")
        for name, points in (("walk A", POINTS), ("walk B", POINTS), ("walk B_moving", POINTS // 3)):
            count = las_count(os.path.join(orbit, name + ".las"))
            if not 0.999 * points <= count <= points:
                raise e2e.E2EFailure(f"{name}.las holds {count} points of the cloud's {points}")
        images = sorted(os.listdir(os.path.join(orbit, "panorama")))
        if images != sorted(SHOTS):
            raise e2e.E2EFailure(f"the panorama folder holds {images}")
        for f in images:
            size = Image.open(os.path.join(orbit, "panorama", f)).size
            if size[0] != 2 * size[1]:
                raise e2e.E2EFailure(f"the image {f} is {size[0]} x {size[1]}, not 2:1")
        with open(os.path.join(orbit, "panorama.csv"), newline="") as f:
            rows = list(csv.reader(f))
        # Orbit names its images without the suffix and gives GPS times (16 leap seconds in 2015); each
        # camera sits where its walk was at the image's time less the import's 0.7 s: walk A at x = s,
        # y = s / 2, z = 1.5 after s seconds, walk B likewise from its start 20 s later.
        if rows[0] != ["Filename", "Timestamp", "X", "Y", "Z", "Pan", "Tilt", "Roll"] or \
                sorted(r[0] for r in rows[1:]) != sorted(os.path.splitext(n)[0] for n in SHOTS):
            raise e2e.E2EFailure(f"the camera list holds {rows}")
        for row in rows[1:]:
            t = SHOTS[row[0] + ".jpg"] - 0.7
            walked = t - 20.0 if t > 20.0 else t
            gps = EPOCH + t - 315964800.0 + 16.0
            x, y, z = map(float, row[2:5])
            if abs(float(row[1]) - gps) > 1e-4 or max(abs(x - walked), abs(y - walked / 2), abs(z - 1.5)) > 1e-6:
                raise e2e.E2EFailure(f"the camera list row {row} is not at GPS time {gps:.4f} and "
                                     f"({walked}, {walked / 2}, 1.5)")
        # Each camera where its walk's LAS cloud has the point at which the camera was: the walk's LAS
        # points fitted to the generator's points of that walk give the cloud file's frame, in which
        # the camera's place on the walk (x = s, y = s / 2, z = 1.5 after s seconds) must be the row's.
        workspace = os.path.dirname(os.path.dirname(project))
        frames = {}
        for walk, guid in (("walk A", 10), ("walk B", 11)):
            src = ply_points(os.path.join(workspace, "exports", "lumora", "go", f"{guid}.ply"))
            dst = las_points(os.path.join(orbit, walk + ".las"))
            if src.shape != dst.shape:
                raise e2e.E2EFailure(f"{walk}.las holds {dst.shape[0]} points of the walk's {src.shape[0]}")
            r, t = rigid_fit(src, dst)
            residual = np.abs(src @ r.T + t - dst).max()
            if residual > 1e-3:
                raise e2e.E2EFailure(f"{walk}.las is no rigid image of the walk's points (off by {residual} m)")
            frames[walk] = (r, t)
        worst = 0.0
        for row in rows[1:]:
            t = SHOTS[row[0] + ".jpg"] - 0.7
            walk, walked = ("walk B", t - 20.0) if t > 20.0 else ("walk A", t)
            r, shift = frames[walk]
            want = r @ np.array([walked, walked / 2, 1.5]) + shift
            off = np.abs(np.array([float(v) for v in row[2:5]]) - want).max()
            worst = max(worst, off)
            if off > 1e-3:
                raise e2e.E2EFailure(f"the camera list row {row} is {off:.3f} m off the point of {walk}.las "
                                     f"at the camera, {want.tolist()}")
        print("Orbit export:", sorted(os.listdir(orbit)), "rows", len(rows) - 1,
              f"within {worst:.1e} m of their clouds' points under the UCS")

        # An image that cannot be read any more (the import's copy in the project's folder): Geo-plus
        # leaves its camera out and says which and why.
        copies = [os.path.join(r, f) for r, _, names in os.walk(os.path.dirname(project)) for f in names
                  if f == "shot_b1.jpg"]
        if len(copies) != 1:
            raise e2e.E2EFailure(f"the project holds {len(copies)} copies of shot_b1.jpg: {copies}")
        with open(copies[0], "wb") as f:
            f.write(b"no picture")
        s.command("Geo-Plus...")
        dialog = export_dialog(s, "Export to Geo-plus VisionLidar", "geoplus run")
        click_in(s, dialog, "push button", "Export")
        text = result_box(s)
        print("Geo-plus result:", text)
        left = re.search(r"(\d+) cameras were left out:\n(.*)", text, re.S)
        if not text.startswith("3 point clouds and 2 cameras have been exported to") or not left \
                or left.group(1) != "1" or "shot_b1" not in left.group(2) or "cannot be read" not in left.group(2):
            raise e2e.E2EFailure(f"the result box says {text!r}")


if __name__ == "__main__":
    e2e.run(case)
