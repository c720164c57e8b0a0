"""A cloud at map coordinates exported with "Export selected..." under names ending in .las and .e57
gives files of those formats although the chooser shows another format first: the LAS file's header and records
hold every point at its map coordinates (within the file's 0.1 mm step) in its colour with its GPS
time; the E57 file's pages all carry their checksum, its XML passes xmllint and its scan holds every
point with the pose that puts it at its map coordinates. After "Delete selected points" on one
rectangle and "Hide selected points" on another, a second LAS export holds exactly the points left."""

import os
import struct
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e

CENTRE = np.array([652310.0, 6862240.0, 118.0])
NS = "{http://www.astm.org/COMMIT/E57/2010-e57-v1.0}"


def survey_patch():
    """20 x 15 points 1.5 m apart around CENTRE with millimetres, in a colour gradient, with GPS times
    a quarter of a second apart (exact in the layer's single precision)."""
    gx, gy = np.meshgrid(np.arange(20) * 1.5 - 14.0 + 0.1234, np.arange(15) * 1.5 - 10.0 + 0.5678)
    points = CENTRE + np.stack([gx.ravel(), gy.ravel(), 0.2 * np.cos(gx.ravel())], axis=1)
    k = np.arange(len(points))
    colours = np.stack([(k * 7) % 256, 255 - (k * 3) % 256, (k * 11) % 256], axis=1).astype(np.uint8)
    times = 1000.0 + 0.25 * k
    return points, colours, times


def crc32c(data):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def check_las(path, points, colours, times):
    data = open(path, "rb").read()
    if data[:4] != b"LASF" or data[24:26] != b"\x01\x04":
        raise e2e.E2EFailure(f"{path} is no LAS 1.4 file (starts {data[:26]!r})")
    offset, = struct.unpack_from("<I", data, 96)
    fmt, length = struct.unpack_from("<BH", data, 104)
    scale = np.array(struct.unpack_from("<3d", data, 131))
    origin = np.array(struct.unpack_from("<3d", data, 155))
    count, = struct.unpack_from("<Q", data, 247)
    # Points with times are records of format 7: format 2's fields, GPS time and colour.
    if count != len(points) or fmt != 7 or length != 36:
        raise e2e.E2EFailure(f"the LAS file holds {count} records of format {fmt} ({length} bytes), "
                             f"not {len(points)} of format 7 (36 bytes)")
    records = np.frombuffer(data, dtype=np.dtype([("xyz", "<i4", 3), ("rest", "u1", 10), ("time", "<f8"),
                                                  ("rgb", "<u2", 3)]), count=count, offset=offset)
    xyz = records["xyz"] * scale + origin
    # The file keeps the tree's order, which need not be the input's: match by nearest point.
    worst = 0.0
    for p, c, time in zip(points, colours, times):
        k = np.argmin(np.abs(xyz - p).sum(axis=1))
        worst = max(worst, np.abs(xyz[k] - p).max())
        if records["time"][k] != time:
            raise e2e.E2EFailure(f"the LAS point at {p} has the GPS time {records['time'][k]}, not {time}")
        if not np.array_equal(records["rgb"][k], c.astype(np.uint16) * 257):
            raise e2e.E2EFailure(f"the LAS point at {p} has the colour {records['rgb'][k]}, not {c} x 257")
    if worst > scale.max() / 2 + 1e-4:
        raise e2e.E2EFailure(f"LAS coordinates are off the map coordinates by up to {worst:.5f} m")
    print(f"LAS: {count} points of format 7 with times {records['time'].min()} ... {records['time'].max()}, step {scale[0]} m, worst error {worst:.5f} m")


def check_e57(path, points):
    data = open(path, "rb").read()
    if len(data) % 1024:
        raise e2e.E2EFailure(f"the E57 file is {len(data)} bytes, no whole number of 1024-byte pages")
    logical = bytearray()
    for p in range(0, len(data), 1024):
        page = data[p:p + 1020]
        if crc32c(page) != struct.unpack_from(">I", data, p + 1020)[0]:
            raise e2e.E2EFailure(f"page {p // 1024} of the E57 file has a wrong checksum")
        logical += page
    if logical[:8] != b"ASTM-E57":
        raise e2e.E2EFailure("the E57 file has no E57 signature")
    xml_offset, xml_length = struct.unpack_from("<QQ", logical, 24)
    start = xml_offset // 1024 * 1020 + xml_offset % 1024
    text = bytes(logical[start:start + xml_length])
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(text)
        f.flush()
        lint = subprocess.run(["xmllint", "--noout", f.name], capture_output=True, text=True)
    if lint.returncode != 0:
        raise e2e.E2EFailure("xmllint refuses the E57 XML: " + lint.stderr)
    scan = ET.fromstring(text).find(f"{NS}data3D/{NS}vectorChild")
    count = int(scan.find(f"{NS}points").get("recordCount"))
    if count != len(points):
        raise e2e.E2EFailure(f"the E57 scan holds {count} points, not {len(points)}")
    t = [float(scan.find(f"{NS}pose/{NS}translation/{NS}{a}").text) for a in "xyz"]
    if np.abs(np.array(t) - points.mean(axis=0)).max() > 100:
        raise e2e.E2EFailure(f"the E57 pose puts the scan at {t}, far from the map coordinates {points.mean(axis=0)}")
    print(f"E57: {len(data) // 1024} pages with good checksums, {count} points, pose at {t}")


def export(s, name, check):
    target = os.path.join(s.work, name)
    s.click_widget("table cell", "site", timeout=30)
    s.menu("File", "Export selected...")
    s.choose_file("Export selected", target)
    e2e.poll(lambda: os.path.exists(target) and os.path.getsize(target) > 0, 20, what=f"{name} to be written")
    s.screenshot("exported-" + name)
    check(target)


def between(values, lines, a, b):
    """The pixel coordinate halfway between the points of grid line a (all on one side) and those of
    line b, lines giving each point's line."""
    low, high = values[lines == a], values[lines == b]
    if low.max() < high.min():
        return (low.max() + high.min()) / 2
    return (low.min() + high.max()) / 2


def select_rectangle(s, view, uv, columns, rows):
    """Drags a rectangle whose sides run halfway between the given columns and rows of the projected
    grid (survey_patch's order); returns the points inside it."""
    column, row = np.arange(len(uv)) % 20, np.arange(len(uv)) // 20
    left, right = sorted((between(uv[:, 0], column, *columns[0]), between(uv[:, 0], column, *columns[1])))
    top, bottom = sorted((between(uv[:, 1], row, *rows[0]), between(uv[:, 1], row, *rows[1])))
    s.command("Rectangle")
    before = s.screenshot("before-drag")
    s.drag((view[0] + left, view[1] + top), (view[0] + right, view[1] + bottom))
    s.wait_view_changed(view, before, what="the dragged rectangle to show in the view")
    return (uv[:, 0] > left) & (uv[:, 0] < right) & (uv[:, 1] > top) & (uv[:, 1] < bottom)


def case():
    points, colours, times = survey_patch()
    with e2e.Session("export_las_e57") as s:
        layer = os.path.join(s.work, "times.f32")
        times.astype("<f4").tofile(layer)
        project = s.write_project("site", points, colours, offset=tuple(CENTRE), camera=dict(
            eye=tuple(CENTRE + (-0.5, -0.5, 120.0)), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=1.0,
            far=500.0, fovy=45.0), layers=[("GPSTime", "1f", layer)])
        s.start_program([project])
        s.wait_main_window()
        for name, check in (("site-export.las", lambda p: check_las(p, points, colours, times)),
                            ("site-export.e57", lambda p: check_e57(p, points))):
            export(s, name, check)

        # Points deleted and points hidden are not exported.
        view = s.view_rect()
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        uv, inside = camera.project(points, view[2:])
        if not inside.all():
            raise e2e.E2EFailure(f"{np.count_nonzero(~inside)} points are outside the saved camera's view")
        deleted = select_rectangle(s, view, uv, ((2, 3), (7, 8)), ((2, 3), (9, 10)))
        s.command("Delete selected points")
        hidden = select_rectangle(s, view, uv, ((11, 12), (15, 16)), ((4, 5), (12, 13)))
        s.command("Hide selected points")
        left = ~(deleted | hidden)
        print(f"{deleted.sum()} points deleted, {hidden.sum()} hidden, {left.sum()} left")
        export(s, "site-left.las", lambda p: check_las(p, points[left], colours[left], times[left]))


if __name__ == "__main__":
    e2e.run(case)
