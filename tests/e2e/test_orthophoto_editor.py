"""The orthophoto editor: a double-click on a generated orthophoto in the project tree opens it in the
editor, which shows its picture; a linear and an area measure drawn there with the mouse at one image
pixel per screen pixel are stored with the values that the clicked pixels and the pixels per metre
give; after saving and starting again they are drawn where they were; the image export writes a PNG
and a TIFF of the orthophoto's size, and the PDF report passes qpdf's check and holds the entered
texts and the measures' values."""

import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e

W, H, PPM = 320, 200, 40.0
LEFT, RIGHT = (150, 20, 20), (30, 60, 200)
SITE, COMPANY = "Quarry north bench", "Lumora survey works"


def write_orthophoto(s, name):
    """A project <work>/site/site.lum with one orthophoto named name: its left half LEFT, its right
    half RIGHT."""
    pixels = np.empty((H, W, 3), dtype=np.uint8)
    pixels[:, :W // 2] = LEFT
    pixels[:, W // 2:] = RIGHT
    raw = os.path.join(s.work, name + ".u8")
    pixels.tofile(raw)
    project = os.path.join(s.work, "site", "site.lum")
    r = subprocess.run([e2e.FIXTURE, "orthophoto", project, name, raw, str(W), str(H), repr(PPM)], env=s.env,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("writing the orthophoto project failed: " + r.stderr + r.stdout)
    return project


def mask(img, rgb, tolerance=16):
    return (np.abs(img[:, :, :3].astype(int) - np.array(rgb)).max(axis=2) <= tolerance)


def picture_box(img):
    """(x0, y0, x1, y1) of the orthophoto's picture on the screen (both halves' colours), or None."""
    ys, xs = np.nonzero(mask(img, LEFT) | mask(img, RIGHT))
    if len(xs) < 100:
        return None
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def button(s, name):
    for role in ("push button", "toggle button", "check box"):
        found = [w for w in s.find_widgets(role, name) if s.widget_rect(w)[2] > 0]
        if found:
            return found[0]
    raise e2e.E2EFailure(f"no button named {name!r}")


def press(s, name):
    x, y, w, h = s.widget_rect(e2e.poll(lambda: button(s, name), 15, what=f"the button {name!r}"))
    s.click(x + w / 2, y + h / 2)


def fill_screen(s):
    """The main window over the whole screen, so that the editor's dock has room for the picture."""
    s.wait_main_window()
    s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
    s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
    e2e.poll(lambda: (s.window_geometry() or (0, 0, 0, 0))[3] > e2e.SCREEN_H - 100, 10,
             what="the main window to fill the screen")


def open_in_editor(s, label):
    """Double-clicks the orthophoto's row, waits for its picture, and shows it at 1:1; returns the
    picture's box on the screen."""
    row = s.wait_widget("table cell", "plan", timeout=30)
    x, y, w, h = s.widget_rect(row)
    s.double_click(x + min(w / 2, 40), y + h / 2)
    s.wait_screen(lambda img: picture_box(img) is not None, 20, label=label + "-opened",
                  what="the orthophoto's picture in the editor")
    # Fitted into the view as the dock has laid out.
    press(s, "Fit")
    s.move(10, e2e.SCREEN_H - 10)
    opened = s.screenshot(label + "-fit")
    x0, y0, x1, y1 = picture_box(opened)
    aspect = (x1 - x0) / (y1 - y0)
    # A row low in the picture, below the overlay's boxes: the left half dark red, the right half blue.
    row = opened[y0 + (y1 - y0) * 3 // 4, x0:x1]
    half = (x1 - x0) // 2
    left = mask(row[None, :half], LEFT).mean()
    right = mask(row[None, half:], RIGHT).mean()
    print(f"{label}: picture shown at {x0},{y0} .. {x1},{y1} (aspect {aspect:.3f}); a low row is "
          f"{left:.0%} dark red on the left, {right:.0%} blue on the right")
    if abs(aspect - W / H) > 0.03 or min(left, right) < 0.95:
        raise e2e.E2EFailure(f"the editor shows the picture as a {x1 - x0} x {y1 - y0} box whose low row is "
                             f"{left:.0%} of the left and {right:.0%} of the right colour")
    press(s, "1:1")
    s.wait_screen(lambda img: picture_box(img) is not None and picture_box(img)[2] - picture_box(img)[0] == W, 10,
                  label=label + "-1to1", what=f"the picture {W} pixels wide at 1:1")
    s.move(10, e2e.SCREEN_H - 10)
    actual = s.screenshot(label + "-actual")
    box = picture_box(actual)
    if (box[2] - box[0], box[3] - box[1]) != (W, H):
        raise e2e.E2EFailure(f"at 1:1 the picture covers {box[2] - box[0]} x {box[3] - box[1]} screen pixels")
    return box, crop(actual, box)


def crop(img, box):
    return img[box[1]:box[1] + H, box[0]:box[0] + W, :3].astype(int)


def measures_of(tree):
    """(id of the orthophoto item, {item class: Distance2D element}) of the measures stored under it."""
    items = list(tree.iter("Item"))
    photo = next((item.get("id") for item in items if item.get("class") == "OrthophotoItem"), None)
    found = {}
    for item in items:
        record = item.find("Properties/Distance2D")
        if record is not None and item.get("parent") == photo:
            found[item.get("class")] = record
    return photo, found


def shoelace(points):
    x, y = np.asarray(points, dtype=float).T
    return abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) / 2


def marked_along(changed, a, b, width=2):
    """Share of the points on the segment a-b (picture pixels) that have a changed pixel within width."""
    hit = changed
    n = int(max(abs(b[0] - a[0]), abs(b[1] - a[1])))
    found = 0
    for t in np.linspace(0.1, 0.9, max(n, 2)):
        x, y = int(round(a[0] + t * (b[0] - a[0]))), int(round(a[1] + t * (b[1] - a[1])))
        found += hit[y - width:y + width + 1, x - width:x + width + 1].any()
    return found / max(n, 2)


def pixel_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, timeout=60)
    gdal = subprocess.run(["gdalinfo", path], capture_output=True, text=True, timeout=60)
    m = re.search(r"Size is (\d+), (\d+)", gdal.stdout)
    return tuple(map(int, out.stdout.split()[:2])), (tuple(map(int, m.groups())) if m else None)


def case():
    with e2e.Session("orthophoto_editor") as s:
        project = write_orthophoto(s, "plan")
        s.start_program([project])
        fill_screen(s)
        (x0, y0, _, _), clean = open_in_editor(s, "first")

        # A horizontal linear measure: two anchors on the picture, the dimension line above them.
        a, b, place = (x0 + 30, y0 + 150), (x0 + 270, y0 + 135), (x0 + 150, y0 + 30)
        press(s, "Linear")
        for p in (a, b, place):
            s.click(*p)
        # A quadrilateral area, closed on its first corner, its label inside.
        corners = [(x0 + 60, y0 + 55), (x0 + 200, y0 + 65), (x0 + 210, y0 + 115), (x0 + 70, y0 + 105)]
        press(s, "Area")
        for p in corners + [corners[0], (x0 + 130, y0 + 85)]:
            s.click(*p)
        press(s, "Navigate")
        s.move(10, e2e.SCREEN_H - 10)
        # What the measures changed on the picture, in picture pixels.
        drawn = np.abs(crop(s.screenshot("drawn"), (x0, y0)) - clean).max(axis=2) > 40
        rel = lambda p: (p[0] - x0, p[1] - y0)
        line = marked_along(drawn, rel((a[0], place[1])), rel((b[0], place[1])))
        edges = [marked_along(drawn, rel(corners[i]), rel(corners[(i + 1) % 4])) for i in range(4)]
        print(f"measure colour along the dimension line {line:.0%}, along the area's edges "
              + ", ".join(f"{e:.0%}" for e in edges))
        if line < 0.8 or min(edges) < 0.8:
            raise e2e.E2EFailure(f"the drawn measures do not show where they were drawn: dimension line {line:.0%}, "
                                 f"area edges {[round(e, 2) for e in edges]}")

        photo, found = measures_of(s.save_project(project))
        linear, area = found.get("LinearDistance2DItem"), found.get("AreaMeasure2DItem")
        if photo is None or linear is None or area is None:
            raise e2e.E2EFailure(f"the saved project holds the measures {sorted(found)} under the orthophoto {photo}")
        width = abs(float(linear.get("anchorX")))
        expected_width = abs(b[0] - a[0]) / PPM
        points = [(float(p.get("x")), float(p.get("y"))) for p in area.iter("Point")]
        expected_area = shoelace(corners) / PPM ** 2
        print(f"linear {width:.5f} m (clicks give {expected_width:.5f} m), direction {linear.get('direction')}; "
              f"area {shoelace(points):.5f} m2 (clicks give {expected_area:.5f} m2) of {len(points)} points")
        # Direction 1 is horizontal.
        if linear.get("direction") != "1" or abs(width - expected_width) > 1e-5:
            raise e2e.E2EFailure(f"the linear measure is {width} m ({linear.get('direction')}), "
                                 f"the clicks are {expected_width} m apart horizontally")
        # The polygon's points, closed by a repeat of the first one.
        if len(points) != 5 or points[0] != points[-1] or abs(shoelace(points) - expected_area) > 1e-5:
            raise e2e.E2EFailure(f"the area measure is {shoelace(points)} m2 of {len(points)} points, "
                                 f"the clicked corners enclose {expected_area} m2")

        # The image export, as PNG and as TIFF.
        for suffix in ("png", "tif"):
            path = os.path.join(s.work, "export." + suffix)
            press(s, re.compile(r"Export(\.\.\.)?$"))
            s.wait_widget("push button", "OK")
            s.click_widget("push button", "OK")
            s.choose_file("Export orthophoto as image", path)
            e2e.poll(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 15, what=f"{path} to be written")
            size, gdal = pixel_size(path)
            print(f"export.{suffix}: identify {size}, gdalinfo {gdal}")
            if size != (W, H) or gdal != (W, H):
                raise e2e.E2EFailure(f"export.{suffix} is {size} (identify), {gdal} (gdalinfo), not {(W, H)}")

        # The PDF report with a site and a company typed in.
        report = os.path.join(s.work, "report.pdf")
        press(s, re.compile(r"PDF report(\.\.\.)?$"))
        for label, text in (("Site name: ", SITE), ("Company name: ", COMPANY)):
            lx, ly, lw, lh = s.widget_rect(s.wait_widget("label", label))
            s.click(lx + lw + 60, ly + lh / 2)
            s.key("ctrl+a")
            s.type_text(text)
        s.screenshot("report-dialog")
        s.click_widget("push button", "Save PDF report")
        s.choose_file("Save PDF volume report", report)
        e2e.poll(lambda: os.path.exists(report) and os.path.getsize(report) > 0, 15, what="the report to be written")
        check = subprocess.run(["qpdf", "--check", report], capture_output=True, text=True, timeout=60)
        text = subprocess.run(["pdftotext", report, "-"], capture_output=True, text=True, timeout=60).stdout
        print(f"qpdf --check: {check.returncode}; report text:\n{text}")
        if check.returncode != 0:
            raise e2e.E2EFailure("qpdf finds the report damaged: " + check.stdout + check.stderr)
        for wanted in (SITE, COMPANY):
            if wanted not in text:
                raise e2e.E2EFailure(f"the report does not hold {wanted!r}:\n{text}")
        # The measures' values as the report gives them (three decimals), against the clicked pixels.
        for label, unit, expected in (("Linear distance 2D 1", "m", expected_width),
                                      ("Area measure 2D 1", "m²", expected_area)):
            m = re.search(re.escape(label) + r": (-?[\d.]+) " + re.escape(unit) + r"(\s|$)", text)
            if m is None or abs(float(m.group(1)) - expected) > 0.0005 + 1e-9:
                raise e2e.E2EFailure(f"the report gives {m.group(0).strip() if m else 'no line'} for "
                                     f"{label!r}, not {expected:.4f} {unit}:\n{text}")

        # Started again, the saved measures are drawn where they were drawn.
        s.focus_main_window()
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 20, what="the program to end")
        s.start_program([project])
        fill_screen(s)
        _, again = open_in_editor(s, "again")
        # The picture as first shown, without measures, against the reopened one with them.
        changed = np.abs(again - clean).max(axis=2) > 40
        line = marked_along(changed, rel((a[0], place[1])), rel((b[0], place[1])))
        edges = [marked_along(changed, rel(corners[i]), rel(corners[(i + 1) % 4])) for i in range(4)]
        print(f"after reopening: dimension line {line:.0%}, area edges " + ", ".join(f"{e:.0%}" for e in edges))
        if line < 0.8 or min(edges) < 0.8:
            raise e2e.E2EFailure(f"the reopened editor does not draw the saved measures: dimension line {line:.0%}, "
                                 f"area edges {[round(e, 2) for e in edges]}")


if __name__ == "__main__":
    e2e.run(case)
