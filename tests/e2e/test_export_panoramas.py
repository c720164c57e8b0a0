"""3D panoramas and a GeoJSON trajectory of an imported backpack survey, through the real dialogs with
their defaults. "Export 3D Panorama..." writes one E57 panorama per single-shot camera, each coloured
from its camera's image (the survey import keeps only the images' file names), and the view's
background is the one it had before the export. "Autodesk ReCap..." exports with its dialog's default
format and reports success; its clouds give their times from the acquisition start, a GPS date.
Choosing the refused "RCP project" says so and leaves no empty folder behind. Under a user coordinate system made in the UCS editor (turned 30 degrees,
far from the survey), "Topcon Collage Web..." writes GeoJSON lines at the walks' map positions, one
file per walk named after it: within 1e-7 degrees of gdaltransform, and ogrinfo reads them. "Orbit
3DM..." writes LAS GPS times and camera list GPS times of one time base, each within 1 us of the
instant's GPS time. Panoramas added to the project are named after their camera and time, and a later
ATIS export delivers the walks' clouds alone."""

import json
import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e
from test_export_survey import (EPOCH, POINTS, SHOTS, click_in, colourful, e57_xml, imported_survey, listing,
                                make_ucs, result_box)

NS = "{http://www.astm.org/COMMIT/E57/2010-e57-v1.0}"
# The UCS typed into the editor: far from the survey (whose walks run near the global origin) and
# turned about Z, so that UCS coordinates read as UTM ones would land far from the walks.
UCS_NAME = "site frame"
UCS_ORIGIN = (500000.0, 4100000.0, 10.0)
UCS_ANGLES = (0.0, 0.0, 30.0)
ZONE_EPSG = "EPSG:32632"  # the program's default UTM zone, 32 north


def e57_logical(path):
    data = open(path, "rb").read()
    if len(data) % 1024:
        raise e2e.E2EFailure(f"{path} is no whole number of E57 pages")
    return b"".join(data[p:p + 1020] for p in range(0, len(data), 1024))


def logical_of(physical):
    return physical // 1024 * 1020 + physical % 1024


def e57_points(path):
    """(XML root, {field: numpy array}) of the first scan of an E57 file, read by the standard: the
    compressed vector's data packets, one bytestream per prototype field (floats as they are, integers
    bit-packed over their range)."""
    logical = e57_logical(path)
    if logical[:8] != b"ASTM-E57":
        raise e2e.E2EFailure(f"{path} has no E57 signature")
    xml_offset, xml_length = struct.unpack_from("<QQ", logical, 24)
    start = logical_of(xml_offset)
    root = ET.fromstring(logical[start:start + xml_length])
    points = root.find(f"{NS}data3D/{NS}vectorChild/{NS}points")
    count = int(points.get("recordCount"))
    fields = []
    for f in points.find(f"{NS}prototype"):
        name = f.tag.split("}")[-1]
        kind = f.get("type")
        if kind == "Float":
            fields.append((name, "<f8" if f.get("precision", "double") == "double" else "<f4", 0, 0))
        elif kind == "Integer":
            lo, hi = int(f.get("minimum")), int(f.get("maximum"))
            fields.append((name, "int", lo, max(1, (hi - lo).bit_length())))
        else:
            raise e2e.E2EFailure(f"{path}: field {name} of type {kind} is not read here")
    section = logical_of(int(points.get("fileOffset")))
    if logical[section] != 1:
        raise e2e.E2EFailure(f"{path}: no compressed vector section at the points' offset")
    length, data_offset = struct.unpack_from("<QQ", logical, section + 8)
    streams = [bytearray() for _ in fields]
    at, end = logical_of(data_offset), section + length
    while at < end:
        kind, _, size_minus_one = struct.unpack_from("<BBH", logical, at)
        size = size_minus_one + 1
        if kind == 1:
            n, = struct.unpack_from("<H", logical, at + 4)
            lengths = struct.unpack_from(f"<{n}H", logical, at + 6)
            p = at + 6 + 2 * n
            for k, l in enumerate(lengths):
                streams[k] += logical[p:p + l]
                p += l
        at += size
    out = {}
    for (name, kind, lo, bits), stream in zip(fields, streams):
        if kind == "int":
            raw = np.unpackbits(np.frombuffer(bytes(stream), dtype=np.uint8), bitorder="little")
            raw = raw[:count * bits].reshape(count, bits)
            out[name] = (raw * (1 << np.arange(bits))).sum(axis=1) + lo
        else:
            out[name] = np.frombuffer(bytes(stream), dtype=kind)[:count]
    return root, out


def background(img, view):
    """The mean colour of the view's top corners (the survey is drawn in the middle)."""
    x0, y0, w, h = view
    patches = [img[y0 + 8:y0 + 48, x0 + 8:x0 + 48], img[y0 + 8:y0 + 48, x0 + w - 48:x0 + w - 8]]
    return np.concatenate([p.reshape(-1, 3) for p in patches]).astype(float).mean(axis=0)


def pick_follow_survey(s):
    """The clouds picker of the panorama commands: follow the survey."""
    picker = s.wait_widget("dialog", "Available project clouds", timeout=30)
    click_in(s, picker, "radio button", "Follow Ambrel survey")
    click_in(s, picker, "push button", "OK")
    e2e.poll(lambda: not s.find_widgets("dialog", "Available project clouds"), 10, what="the picker to close")


def name_destination(s, dialog, name):
    field = e2e.poll(lambda: [w for w in s.find_widgets("text", "Directory name", root=dialog)
                              if s.widget_rect(w)[2] > 0] or None, 10, what="the directory name field")[0]
    x, y, w, h = s.widget_rect(field)
    s.click(x + w / 2, y + h / 2)
    s.key("ctrl+a")
    s.type_text(name)


def open_recap(s, name):
    """The ReCap command's picker (following the survey) and its dialog, with the destination named."""
    s.command("Autodesk ReCap...")
    pick_follow_survey(s)
    dialog = s.wait_widget("dialog", "Export to Autodesk ReCap", timeout=30)
    name_destination(s, dialog, name)
    return dialog


def survey_export(s, command, title, name):
    """A survey export with its dialog's defaults into a new folder of that name; the folder."""
    s.command(command)
    dialog = s.wait_widget("dialog", title, timeout=30)
    name_destination(s, dialog, name)
    click_in(s, dialog, "push button", "Export")
    print(f"{command} result:", result_box(s))
    return find_folder(os.path.join(s.home, "Documents"), name)


def panorama_box(s, label):
    """The text of the box that ends a panorama export, closed with its first button."""
    def box():
        for w in s.find_widgets("label", None):
            text = w.get_name() or ""
            if "successfully exported" in text or "No 3D panorama" in text or "but some of the export" in text:
                node = w.get_parent()
                while node is not None and node.get_role_name() not in ("dialog", "alert", "frame"):
                    node = node.get_parent()
                return text, node
        return None
    text, window = e2e.poll(box, 180, interval=0.3, what="the panorama export's box")
    s.screenshot(label)
    buttons = [b for b in s.find_widgets("push button", None, root=window) if s.widget_rect(b)[2] > 0]
    ok = [b for b in buttons if (b.get_name() or "").lower() == "ok"] or buttons
    x, y, w, h = s.widget_rect(ok[0])
    s.click(x + w / 2, y + h / 2)
    e2e.poll(lambda: not [w for w in s.find_widgets("label", None) if (w.get_name() or "") == text], 10,
             what="the box to close")
    return text


def find_folder(root, name):
    found = [os.path.join(r, d) for r, dirs, _ in os.walk(root) for d in dirs if d == name]
    if len(found) != 1:
        raise e2e.E2EFailure(f"{len(found)} folders named {name!r} under {root}")
    return found[0]


def check_panoramas(folder):
    """One coloured panorama per single-shot image: every point has its image's blue (each image has
    one blue of its own) and the red and green gradients of the image; intensity is there too."""
    files = sorted(f for f in os.listdir(folder) if f.startswith("single_shot_camera_") and f.endswith(".e57"))
    if len(files) != len(SHOTS):
        raise e2e.E2EFailure(f"{folder} holds {sorted(os.listdir(folder))}, not {len(SHOTS)} panoramas")
    seconds = {int(EPOCH + t - 0.7): 60 + 60 * k for k, t in enumerate(SHOTS.values())}
    for f in files:
        root, fields = e57_points(os.path.join(folder, f))
        if "colorRed" not in fields or "intensity" not in fields:
            raise e2e.E2EFailure(f"{f} has the fields {sorted(fields)}: no colours or no intensity")
        blue = seconds[int(f.split("_")[4])]
        share = np.mean(np.abs(fields["colorBlue"] - blue) <= 12)
        spread = int(fields["colorRed"].max()) - int(fields["colorRed"].min())
        if share < 0.99 or spread < 150:
            raise e2e.E2EFailure(f"{f}: {share:.3f} of the points have the image's blue {blue}, red spans {spread}")
        print(f"{f}: {len(fields['colorRed'])} points, blue {blue} in {share:.4f} of them, red spans {spread}")


def check_geojson(folder, walks):
    """Each walk's line, in a file named after the walk: the walk's samples at x = s, y = s / 2, z = 1.5
    (s = 0 ... 10) in the project's UTM zone, as gdaltransform converts them, within 1e-7 degrees."""
    files = sorted(f for f in os.listdir(folder) if f.endswith(".geojson"))
    if files != sorted(w + ".geojson" for w in walks):
        raise e2e.E2EFailure(f"the GeoJSON files are {files}, not one per walk of {walks}")
    expected = [(float(k), k / 2.0, 1.5) for k in range(11)]
    r = subprocess.run(["gdaltransform", "-s_srs", ZONE_EPSG, "-t_srs", "EPSG:4326"],
                       input="".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in expected), capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("gdaltransform failed: " + r.stderr)
    want = np.array([[float(v) for v in line.split()] for line in r.stdout.strip().split("\n")])
    for f in files:
        path = os.path.join(folder, f)
        info = subprocess.run(["ogrinfo", "-ro", "-al", "-so", path], capture_output=True, text=True, timeout=60)
        if info.returncode != 0 or "Feature Count: 1" not in info.stdout:
            raise e2e.E2EFailure(f"ogrinfo does not read {f} as one feature:\n{info.stdout}{info.stderr}")
        extent = re.search(r"Extent: \(([^,]+), ([^)]+)\) - \(([^,]+), ([^)]+)\)", info.stdout)
        got = np.array(json.load(open(path))["features"][0]["geometry"]["coordinates"], dtype=float)
        if got.shape != want.shape:
            raise e2e.E2EFailure(f"{f} holds {got.shape[0]} positions, not {want.shape[0]}: {got.tolist()}")
        worst = np.abs(got[:, :2] - want[:, :2]).max()
        if worst > 1e-7 or np.abs(got[:, 2] - want[:, 2]).max() > 1e-6:
            raise e2e.E2EFailure(f"{f} is off gdaltransform by up to {worst} degrees: {got.tolist()} "
                                 f"instead of {want.tolist()}")
        print(f"{f}: {len(got)} positions within {worst:.2e} degrees of gdaltransform; ogrinfo extent "
              f"{extent.group(0) if extent else '?'}")


def gps_of_unix(t):
    """GPS seconds of a Unix time in 2015 (16 leap seconds)."""
    return t - 315964800.0 + 16.0


def check_gps_times(folder):
    """LAS: global encoding bit 0 and each point's adjusted standard GPS time (GPS - 1e9) equal, within
    1 us, to the GPS time of its device time (the generator gives walk A the device times
    10 (k + 0.5) / n, k = 0 ... n - 1, seconds after the device epoch EPOCH). The camera list: each image's
    GPS time within 1 us of its Unix time's (the import's 0.7 s shift applied)."""
    data = open(os.path.join(folder, "walk A.las"), "rb").read()
    encoding, = struct.unpack_from("<H", data, 6)
    offset, = struct.unpack_from("<I", data, 96)
    fmt, length = struct.unpack_from("<BH", data, 104)
    count, = struct.unpack_from("<Q", data, 247)
    if fmt != 7 or not encoding & 1:
        raise e2e.E2EFailure(f"walk A.las has point format {fmt} and global encoding {encoding:#x}")
    times = np.array([struct.unpack_from("<d", data, offset + k * length + 22)[0] for k in range(count)])
    device = times + 1e9 - gps_of_unix(EPOCH)
    k = device * POINTS / 10.0 - 0.5
    worst = np.abs(k - np.round(k)).max() * 10.0 / POINTS
    if worst > 1e-6 or k.min() < -0.5 or k.max() > POINTS:
        raise e2e.E2EFailure(f"walk A.las times are off the points' GPS times by up to {worst} s "
                             f"(first {times.min()}, last {times.max()})")
    with open(os.path.join(folder, "panorama.csv")) as f:
        rows = [line.strip().split(",") for line in f if line.strip()][1:]
    for row in rows:
        want = gps_of_unix(EPOCH + SHOTS[row[0] + ".jpg"] - 0.7)
        if abs(float(row[1]) - want) > 1e-6:
            raise e2e.E2EFailure(f"the camera list row {row} is not at GPS time {want:.10f}")
    print(f"walk A.las: {count} GPS times within {worst:.1e} s; camera list: {len(rows)} rows at GPS time")


def case():
    with e2e.Session("export_panoramas") as s:
        project, view, drawn = imported_survey(s)
        before = background(s.screenshot("before"), view)
        documents = os.path.join(s.home, "Documents")

        # 3D panoramas of the single-shot cameras, not added to the project (the view shows what it
        # showed before).
        s.command("Export 3D Panorama...")
        pick_follow_survey(s)
        dialog = s.wait_widget("dialog", "Export 3D Panorama", timeout=30)
        name_destination(s, dialog, "panoramas run")
        click_in(s, dialog, "check box", "Add scans to Lumora project")
        s.screenshot("dialog-panoramas")
        click_in(s, dialog, "push button", "Export")
        text = panorama_box(s, "panoramas-result")
        if "All selected cameras successfully exported" not in text:
            raise e2e.E2EFailure(f"the panorama export says {text!r}")
        check_panoramas(find_folder(documents, "panoramas run"))
        # The background comes back as it was, not the export's black.
        s.wait_screen(lambda img: np.abs(background(img, view) - before).max() <= 3, 20, label="after-panoramas",
                      what=f"the view's background {before} again")
        s.wait_screen(lambda img: colourful(img, view) > drawn // 2, 30, label="drawn-again",
                      what="the survey's points drawn again after the export")

        # Autodesk ReCap with its dialog's defaults: a format that is written, a success.
        dialog = open_recap(s, "recap run")
        s.screenshot("dialog-recap")
        click_in(s, dialog, "push button", "Export")
        text = panorama_box(s, "recap-result")
        recap = os.path.join(os.path.dirname(find_folder(documents, "panoramas run")), "recap run")
        if "All selected cameras successfully exported" not in text:
            raise e2e.E2EFailure(f"the ReCap export with its defaults says {text!r}; {recap} holds {listing(recap)}")
        check_panoramas(recap)
        clouds = sorted(f for f in os.listdir(recap) if f.endswith(".e57") and not f.startswith("single_shot"))
        if not clouds:
            raise e2e.E2EFailure(f"the ReCap export wrote no cloud: {sorted(os.listdir(recap))}")
        # The clouds' times: seconds since the scan's acquisition start, which is a GPS date (16 leap
        # seconds in 2015) within the walks' 30 s.
        gps_epoch = EPOCH - 315964800.0 + 16.0
        for f in clouds:
            root, fields = e57_points(os.path.join(recap, f))
            scan = root.find(f"{NS}data3D/{NS}vectorChild")
            start = scan.find(f"{NS}acquisitionStart/{NS}dateTimeValue")
            if "timeStamp" not in fields or start is None:
                raise e2e.E2EFailure(f"the cloud {f} has the fields {sorted(fields)} and no acquisition start")
            t = fields["timeStamp"]
            if not (gps_epoch <= float(start.text) <= gps_epoch + 31.0) or t.min() < 0 or t.max() > 31.0:
                raise e2e.E2EFailure(f"the cloud {f} starts at GPS {start.text} with times {t.min()} ... {t.max()}")

        # "RCP project" chosen: refused, and the folder the export made does not stay behind.
        dialog = open_recap(s, "refused run")
        click_in(s, dialog, "radio button", "RCP project")
        click_in(s, dialog, "push button", "Export")
        text = panorama_box(s, "refused-result")
        refused = os.path.join(os.path.dirname(recap), "refused run")
        if "No 3D panorama was exported" not in text or os.path.exists(refused):
            raise e2e.E2EFailure(f"the refused export says {text!r} and leaves {listing(refused)}")

        # Orbit 3DM: the LAS clouds' GPS times and the camera list's are one time base.
        check_gps_times(survey_export(s, "Orbit 3DM...", "Export to Orbit 3DM", "orbit run"))

        # A UCS of the user's, then Topcon Collage Web: the GeoJSON keeps the map positions, one file
        # per walk named after it (the walks' clouds in the project, as their cloud files).
        make_ucs(s, UCS_NAME, UCS_ORIGIN, UCS_ANGLES)
        items = list(s.save_project(project).iter("Item"))
        by_id = {i.get("id"): i for i in items}
        walks = sorted(by_id[i.get("parent")].get("name") for i in items if i.get("class") == "AmbrelTrajectoryItem")
        check_geojson(survey_export(s, "Topcon Collage Web...", "Export to Topcon Collage Web", "collage run"), walks)

        # 3D panoramas added to the project, the dialog's default: each is named after its camera and
        # time, as its file, in a group under its walk's cloud; the survey's exports go on delivering
        # the walks' clouds alone, as before.
        s.command("Export 3D Panorama...")
        pick_follow_survey(s)
        dialog = s.wait_widget("dialog", "Export 3D Panorama", timeout=30)
        name_destination(s, dialog, "added run")
        click_in(s, dialog, "push button", "Export")
        text = panorama_box(s, "added-result")
        if "All selected cameras successfully exported" not in text:
            raise e2e.E2EFailure(f"the panorama export adding to the project says {text!r}")
        files = sorted(f[:-4] for f in os.listdir(find_folder(documents, "added run")) if f.endswith(".e57"))
        items = list(s.save_project(project).iter("Item"))
        by_id = {i.get("id"): i for i in items}
        scans = [i for i in items if i.get("class") == "GridPointCloudItem"]
        names = sorted(i.get("name") for i in scans)
        groups = {by_id[i.get("parent")].get("name") for i in scans if i.get("parent") in by_id}
        if names != files or groups != {"Exported panoramas"}:
            raise e2e.E2EFailure(f"the panoramas in the project are named {names} in {groups}; their files {files}")
        print("panoramas in the project:", names)
        atis = survey_export(s, "ATIS cloud...", "Export to ATIS cloud platform", "atis after panoramas")
        clouds = sorted(f for f in os.listdir(atis) if f.endswith(".e57"))
        if clouds != ["walk A.e57", "walk B.e57", "walk B_moving.e57"]:
            raise e2e.E2EFailure(f"the ATIS export after the panoramas holds {sorted(os.listdir(atis))}")
        images = {f: e57_xml(os.path.join(atis, f)).count("<sphericalRepresentation") for f in clouds}
        if images != {"walk A.e57": 2, "walk B.e57": 1, "walk B_moving.e57": 0}:
            raise e2e.E2EFailure(f"the ATIS files after the panoramas carry these numbers of images: {images}")


if __name__ == "__main__":
    e2e.run(case)
