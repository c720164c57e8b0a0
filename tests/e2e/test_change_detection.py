"""Change detection: a project holds a grid scan of a wall with an inspection layer in which one patch
came 0.17 m closer and another went 0.08 m away (2 mm noise elsewhere). The "Change detection" command,
chosen from the menu bar, opens the change-detection panel; the selected cloud is taken with "Use
selection", Compute runs, and the panel shows the change image and the statistics table. The image
saved beside the project and the table copied as text are checked against figures computed here: the
colour rule of the panel's scale for each patch, painted cells inside each patch (give or take a
supervoxel), nothing painted elsewhere, counts equal to the painted cells, point-disc areas equal to n·π·r², and
medians equal to the patches' changes. The screenshot shows the same image, cell for cell."""

import os
import subprocess

import numpy as np

import lumora_e2e as e2e

W, H = 120, 80
SPACING, RADIUS = 0.02, 0.02
# (left, top, width, height, change in metres) of the two patches, in grid cells.
PATCHES = [(20, 16, 34, 30, 0.17), (74, 34, 30, 28, -0.08)]
MARGIN = 6  # a supervoxel's reach in cells, at 0.1 m seeds and 0.02 m spacing

# The panel's default scale: six colours a side for 0 ... 0.25 m in steps of 0.05 m.
POSITIVE = [(255, 255, 178), (254, 217, 118), (254, 178, 76), (253, 141, 60), (240, 59, 32), (189, 0, 38)]
NEGATIVE = [(198, 219, 239), (158, 202, 225), (107, 174, 214), (66, 146, 198), (33, 113, 181), (8, 69, 154)]
MAXIMUM, COLOURS = 0.25, 6
BACKGROUND = (128, 128, 128)


def colour_of(measure):
    """The scale's colour of a measure: k = floor((|x| / M) / (1 / (n - 1))), the last colour beyond M."""
    if abs(measure) > MAXIMUM:
        k = COLOURS - 1
    else:
        k = int(np.floor((abs(measure) / MAXIMUM) / (1.0 / (COLOURS - 1))))
    return (NEGATIVE if np.signbit(measure) else POSITIVE)[k]


def write_wall(s, with_inspection=True):
    """<work>/site/site.lum with the grid cloud "wall" and its layers (without the inspection layer
    "Distance" when with_inspection is false); returns (project, change)."""
    rows, cols = np.mgrid[0:H, 0:W]
    points = np.stack([(cols - W / 2) * SPACING, (H / 2 - rows) * SPACING, np.full((H, W), 3.0)], axis=-1)
    points[:, 0] = np.nan  # column 0 has no point
    rng = np.random.default_rng(7)
    change = rng.uniform(-0.002, 0.002, (H, W)).astype(np.float32)
    for left, top, width, height, value in PATCHES:
        change[top:top + height, left:left + width] = value
    normals = np.zeros((H, W, 3), np.float32)
    normals[:, :, 2] = -1.0
    radius = np.full((H, W), RADIUS, np.float32)
    base = os.path.join(s.work, "wall")
    np.ascontiguousarray(points, "<f8").tofile(base + ".f64")
    normals.astype("<f4").tofile(base + ".normals.f32")
    radius.astype("<f4").tofile(base + ".radius.f32")
    change.astype("<f4").tofile(base + ".change.f32")
    layers = ",".join([f"Inclination:3:{base}.normals.f32", f"Radius:1:{base}.radius.f32"]
                      + ([f"Distance:1:{base}.change.f32:distance"] if with_inspection else []))
    project = os.path.join(s.work, "site", "site.lum")
    cloud = os.path.join(s.work, "site", "PointClouds", "wall.rgp")
    r = subprocess.run([e2e.FIXTURE, "project", project, "-", "-", "-", "--grid", cloud, str(W), str(H),
                        base + ".f64", layers], env=s.env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("writing the grid project failed: " + r.stderr + r.stdout)
    return project, change


def button(s, name):
    found = [w for w in s.find_widgets("push button", name) if s.widget_rect(w)[2] > 0]
    return found[0] if found else None


def press(s, name):
    x, y, w, h = s.widget_rect(e2e.poll(lambda: button(s, name), 15, what=f"the button {name!r}"))
    s.click(x + w / 2, y + h / 2)


def label_text(s, prefix):
    for w in s.find_widgets("label", None):
        name = w.get_name() or ""
        if name.startswith(prefix):
            return name
    return None


def painted_box(img, colours):
    """(x0, y0, x1, y1) on the screen of the pixels of the given colours, or None."""
    hit = np.zeros(img.shape[:2], bool)
    for rgb in colours:
        hit |= (img[:, :, :3] == np.array(rgb)).all(axis=2)
    ys, xs = np.nonzero(hit)
    if len(xs) < 50:
        return None
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def check_image(image):
    """The saved change image (H x W x 4) against the patches; returns {patch index: painted cells}."""
    if image.shape[:2] != (H, W):
        raise e2e.E2EFailure(f"the change image has {image.shape[1]} x {image.shape[0]} cells, not {W} x {H}")
    painted = image[:, :, 3] > 0
    counts = {}
    allowed = np.zeros((H, W), bool)
    for k, (left, top, width, height, value) in enumerate(PATCHES):
        rgb = colour_of(value)
        inner = painted[top + MARGIN:top + height - MARGIN, left + MARGIN:left + width - MARGIN]
        if not inner.all():
            raise e2e.E2EFailure(f"patch {k}: {np.count_nonzero(~inner)} cells inside it are not painted")
        region = np.zeros((H, W), bool)
        region[max(0, top - MARGIN):top + height + MARGIN, max(0, left - MARGIN):left + width + MARGIN] = True
        allowed |= region
        mine = painted & region
        colours = image[mine][:, :3]
        if not (colours == np.array(rgb)).all():
            raise e2e.E2EFailure(f"patch {k} ({value} m) is not painted in {rgb} everywhere: "
                                 f"{np.unique(colours, axis=0)[:4]}")
        counts[k] = int(np.count_nonzero(mine))
    if (painted & ~allowed).any():
        ys, xs = np.nonzero(painted & ~allowed)
        raise e2e.E2EFailure(f"{len(xs)} cells painted where nothing changed, first at {xs[0]},{ys[0]}")
    if painted[:, 0].any():
        raise e2e.E2EFailure("a cell without a point is painted")
    return counts


def table_of(text):
    rows = {}
    for line in text.splitlines()[1:]:
        cells = line.split("\t")
        rows[cells[0]] = cells[1:]
    return rows


def check_table(text, counts):
    rows = table_of(text)
    positive, negative = counts[0], counts[1]
    area = np.pi * RADIUS * RADIUS
    expected = {
        "Grid cells": ["", "", str(W * H)],
        "Points of changing supervoxels": ["", "", str(positive + negative)],
        "Masked points": ["", "", "0"],
        "Changed points": [str(positive), str(negative), str(positive + negative)],
        # The upper median of the positive values followed by the negative ones.
        "Median change (m)": ["0.170", "0.080", f"{np.sort(np.r_[np.full(positive, 0.17), np.full(negative, 0.08)])[(positive + negative) // 2]:.3f}"],
        "First quartile (m)": ["0.170", "0.080", None],
        "Third quartile (m)": ["0.170", "0.080", None],
    }
    for name, cells in expected.items():
        got = rows.get(name)
        if got is None:
            raise e2e.E2EFailure(f"the table has no row {name!r}:\n{text}")
        for want, have in zip(cells, got):
            if want is not None and want != have:
                raise e2e.E2EFailure(f"row {name!r} reads {got}, not {cells}")
    for name, column, n in (("Point discs πr², changed points (m²)", 0, positive), ("Point discs πr², changed points (m²)", 1, negative),
                            ("Point discs πr², changing supervoxels (m²)", 2, positive + negative)):
        value = float(rows[name][column])
        if abs(value - n * area) > 1e-4 + 1e-5 * n * area:
            raise e2e.E2EFailure(f"{name} reads {value} m² in column {column}, not {n} x pi r^2 = {n * area:.4f}")
    print(f"table: {positive} + {negative} changed points, covered area {rows['Point discs πr², changing supervoxels (m²)'][2]} m²")


def open_panel_on_wall(s, project):
    """Starts the program on the project, selects "wall", opens the change-detection panel from the
    menu bar and presses "Use selection"."""
    s.start_program([project])
    s.wait_main_window()
    s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
    s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)

    row = s.wait_widget("table cell", "wall", timeout=30)
    x, y, w, h = s.widget_rect(row)
    s.click(x + min(w / 2, 40), y + h / 2)
    s.command("Change detection")
    e2e.poll(lambda: label_text(s, "Drop a grid cloud") or button(s, "Compute"), 15,
             what="the change-detection panel")
    press(s, "Use selection")


def case():
    with e2e.Session("change_detection") as s:
        project, _ = write_wall(s)
        open_panel_on_wall(s, project)
        e2e.poll(lambda: label_text(s, "Choose the inspection layer"), 15, what="the cloud taken by the panel")
        s.screenshot("panel")
        press(s, "Compute")
        e2e.poll(lambda: label_text(s, 'Change detection of "wall" done.'), 120, interval=0.5,
                 what="the computation to end")

        # The panel shows the image: every cell as a square of whole pixels over grey.
        shot, box = s.wait_screen(lambda img: painted_box(img, [colour_of(p[4]) for p in PATCHES]), 15,
                                  label="result", what="the change image in the panel")

        press(s, "Save image")
        saved = os.path.join(os.path.dirname(project), "wall_changes.png")
        e2e.poll(lambda: os.path.exists(saved), 10, what="the saved change image")
        from PIL import Image
        with Image.open(saved) as im:
            image = np.asarray(im.convert("RGBA"))
        counts = check_image(image)
        print(f"image: patch cells painted {counts}")

        # The screen shows the same cells: find the image's scale from the painted box and compare.
        painted = image[:, :, 3] > 0
        ys, xs = np.nonzero(painted)
        x0, y0, x1, y1 = box
        scale = (x1 - x0) / (xs.max() + 1 - xs.min())
        high = (y1 - y0) / (ys.max() + 1 - ys.min())
        if abs(scale - round(scale)) > 1e-9 or abs(high - scale) > 1e-9:
            raise e2e.E2EFailure(f"the panel shows the cells {scale:.3f} x {high:.3f} pixels, not whole pixels")
        scale = int(round(scale))
        left, top = x0 - xs.min() * scale, y0 - ys.min() * scale
        shown = shot[top:top + H * scale:scale, left:left + W * scale:scale, :3].astype(int)
        expected = np.where(painted[:, :, None], image[:, :, :3].astype(int), np.array(BACKGROUND))
        wrong = np.count_nonzero((np.abs(shown - expected) > 2).any(axis=2))
        print(f"screen: image at {left},{top}, {scale} pixels a cell, {wrong} cells differ")
        if wrong:
            raise e2e.E2EFailure(f"{wrong} cells of the shown image differ from the saved one")

        tab = e2e.poll(lambda: [t for t in s.find_widgets("page tab", "Statistics") if s.widget_rect(t)[2] > 0], 10,
                       what="the statistics page")[0]
        x, y, w, h = s.widget_rect(tab)
        s.click(x + w / 2, y + h / 2)
        s.screenshot("statistics")
        press(s, "Copy table")
        text = e2e.poll(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=s.env,
                                               capture_output=True, text=True, timeout=10).stdout or None,
                        10, what="the table on the clipboard")
        check_table(text, counts)


if __name__ == "__main__":
    e2e.run(case)
