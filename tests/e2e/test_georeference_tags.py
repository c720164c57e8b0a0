"""Ambrel Georeferencing from the backpack's tool bar on a survey cloud whose two targets were tagged a few
centimetres off the spheres they mark (r = 0.0725 m, 1 mm of noise, clutter around them): in "Sphere
target" mode a lasso drawn with the mouse over the first sphere is fitted, the fitted sphere is drawn in
the 3D view, and "Extract sphere center" moves the target to the sphere's centre, which the saved cloud
holds within 1 mm of the truth (and of an independent least-squares fit of the sphere's points)."""

import math
import os
import re
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e

OFFSET = np.array([512000.0, 4123000.0, 300.0])  # the survey's georeferenced origin
RADIUS = 0.0725
# Sphere centres (global) on poles 0.6 m above the floor, and where the tags put them.
CENTRES = OFFSET + np.array([[2.31, 1.47, 0.6], [-1.2, -0.8, 0.6]])
TAGGED = CENTRES + np.array([[0.04, -0.03, 0.05], [-0.02, 0.05, -0.04]])
GREY = np.array([120, 120, 120], dtype=np.uint8)
WHITE = np.array([235, 235, 235], dtype=np.uint8)
CLUTTER = np.array([60, 160, 60], dtype=np.uint8)


def survey_points(rng):
    """Floor, spheres (the half a scanner above them sees, 1 mm of radial noise) and clutter around each
    sphere (at least 6 cm off its surface; a tenth to a third of what a lasso around the sphere holds)."""
    gx, gy = np.meshgrid(np.arange(-3.0, 3.0, 0.05), np.arange(-3.0, 3.0, 0.05))
    floor = OFFSET + np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    parts, colours, spheres = [floor], [np.tile(GREY, (len(floor), 1))], []
    for centre in CENTRES:
        d = rng.normal(size=(6000, 3))
        d /= np.linalg.norm(d, axis=1)[:, None]
        d = d[d[:, 2] > 0.05][:2000]
        sphere = centre + d * (RADIUS + rng.normal(0.0, 0.001, (len(d), 1)))
        clutter = centre + rng.uniform([-0.15, -0.15, -0.12], [0.15, 0.15, 0.2], (6000, 3))
        # Clutter nearer than the default inlier threshold and the shift it allows (25 mm each) would
        # join the inliers of a shifted sphere and pull the centre by more than a millimetre.
        off = np.abs(np.linalg.norm(clutter - centre, axis=1) - RADIUS) > 0.06
        clutter = clutter[off][:1200]
        parts += [sphere, clutter]
        colours += [np.tile(WHITE, (len(sphere), 1)), np.tile(CLUTTER, (len(clutter), 1))]
        spheres.append(sphere)
    return np.concatenate(parts), np.concatenate(colours), spheres


def lsq_centre(points):
    """The centre of the sphere of radius RADIUS nearest to the points (Gauss-Newton from their mean
    pushed back by the radius), independent of the program's fit."""
    c = points.mean(axis=0) - np.array([0.0, 0.0, RADIUS / 2])
    for _ in range(50):
        v = c - points
        n = np.linalg.norm(v, axis=1)
        r = n - RADIUS
        j = v / n[:, None]
        step = np.linalg.lstsq(j, -r, rcond=None)[0]
        c = c + step
        if np.linalg.norm(step) < 1e-12:
            break
    return c


def add_targets(cloud_file, names, globals_):
    """Writes the tags into the cloud's description as its targets (model-local positions)."""
    tree = ET.parse(cloud_file)
    root = tree.getroot()
    ref = root.find("Pose/GlobalReference")
    origin = np.array([float(ref.get(k)) for k in "xyz"])
    targets = root.find("Targets")
    for name, g in zip(names, globals_):
        local = g - origin
        ET.SubElement(targets, "Target", {"name": name, "x": repr(local[0]), "y": repr(local[1]),
                                          "z": repr(local[2]), "column": "0", "row": "0", "quality": "1",
                                          "weight": "1"})
    tree.write(cloud_file, encoding="UTF-8", xml_declaration=True)
    return origin


def saved_targets(cloud_file):
    root = ET.parse(cloud_file).getroot()
    return {t.get("name"): np.array([float(t.get(k)) for k in "xyz"]) for t in root.iter("Target")}


def dialog_window(s):
    out = s._run(["xdotool", "search", "--onlyvisible", "--name", '^Ambrel georeferencing - "survey"$'],
                 check=False).split()
    return out[-1] if out else None


def window_rect(s, wid):
    geo = s._run(["xdotool", "getwindowgeometry", "--shell", wid])
    v = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


def button(s, name, root=None):
    for role in ("push button", "toggle button", "check box"):
        found = [w for w in s.find_widgets(role, name, root=root) if s.widget_rect(w)[2] > 0]
        if found:
            return found[0]
    return None


def click(s, node):
    x, y, w, h = s.widget_rect(node)
    s.click(x + w / 2, y + h / 2)


def case():
    rng = np.random.default_rng(140)
    points, colours, spheres = survey_points(rng)
    with e2e.Session("georeference_tags") as s:
        centre = CENTRES[0]
        # Straight down on the first sphere from 1.6 m, the sphere a little right of the view's middle.
        eye = centre + np.array([-0.15, 0.05, 1.6])
        project = s.write_project("survey", points, colours, offset=OFFSET, camera=dict(
            eye=tuple(eye), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.1, far=100.0, fovy=45.0))
        cloud_file = os.path.join(os.path.dirname(project), "PointClouds", "survey.rup")
        origin = add_targets(cloud_file, ["S1", "S2"], TAGGED)

        s.start_program([project])
        s.wait_main_window()
        # The whole screen, so that the backpack's tool bar shows its buttons.
        s._run(["xdotool", "windowmove", "--sync", s.window_id, "0", "0"], check=False)
        s._run(["xdotool", "windowsize", "--sync", s.window_id, str(e2e.SCREEN_W), str(e2e.SCREEN_H)], check=False)
        e2e.poll(lambda: s.window_geometry() and s.window_geometry()[2] >= e2e.SCREEN_W - 10, 15,
                 what="the main window to fill the screen")
        view = e2e.poll(lambda: s.view_rect() if s.view_rect()[2] > 900 else None, 15, what="the view to grow")
        s.wait_screen(lambda img: e2e.colour_count(img, view, WHITE) > 500, 30, label="opened",
                      what="the sphere in the view")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        uv, inside = camera.project(centre.reshape(1, 3), view[2:])
        if not inside[0]:
            raise e2e.E2EFailure("the first sphere is outside the saved camera's view")
        sphere_xy = (view[0] + uv[0, 0], view[1] + uv[0, 1])
        pixel_radius = RADIUS * camera.pixels_per_unit_at(centre + [0, 0, RADIUS], view[3])
        print(f"sphere at view pixel {np.round(uv[0], 1).tolist()}, {pixel_radius:.1f} px across its radius")

        # The cloud selected in the project tree, then the command from the backpack's tool bar.
        items = [w for w in s.find_widgets(None, "survey") if s.widget_rect(w)[2] > 0
                 and s.widget_rect(w)[0] < view[0]]
        if not items:
            raise e2e.E2EFailure("the cloud \"survey\" is not in the project tree")
        click(s, items[0])
        named = re.compile(r"Ambrel\s*Georeferencing$")
        tool = button(s, named)
        if tool is None:
            # Behind the extension arrow at the end of the backpack's tool bar.
            first = e2e.poll(lambda: button(s, "Import Ambrel"), 15, interval=0.3, what="the backpack's tool bar")
            bar = first.get_parent()
            while bar is not None and bar.get_role_name() != "tool bar":
                bar = bar.get_parent()
            if bar is None:
                raise e2e.E2EFailure("the button \"Import Ambrel\" is in no tool bar")
            x, y, w, h = s.widget_rect(bar)
            s.click(x + w - 6, y + h / 2)
            tool = e2e.poll(lambda: button(s, named), 15, interval=0.3,
                            what="the tool bar button \"Ambrel Georeferencing\"")
        click(s, tool)
        wid = e2e.poll(lambda: dialog_window(s), 20, interval=0.3, what="the tag georeferencing dialog")
        # Out of the way of the sphere: the dialog opens over the view's top left corner.
        s._run(["xdotool", "windowmove", "--sync", wid, "0", str(e2e.SCREEN_H - 600)], check=False)
        dialog = e2e.poll(lambda: [d for d in s.find_widgets("dialog", re.compile("Ambrel georeferencing"))
                                   if s.widget_rect(d)[2] > 0], 20, interval=0.3, what="the dialog's widgets")[0]
        cells = {n.get_name() for n in s.find_widgets(None, re.compile("S[12]$"), root=dialog)}
        if not {"S1", "S2"} <= cells:
            raise e2e.E2EFailure(f"the dialog's target table shows {sorted(cells)}, not S1 and S2")
        s.screenshot("dialog-opened")
        # Wide enough for every column: the last column's header lies inside the dialog.
        dx, _, dw, _ = s.widget_rect(dialog)
        heads = [s.widget_rect(h) for h in s.find_widgets(None, "Masking", root=dialog, showing=False)]
        if not heads or any(x < dx or x + w > dx + dw for x, _, w, _ in heads):
            raise e2e.E2EFailure(f"the dialog spans x {dx}..{dx + dw}; its Masking column is at {heads}")

        click(s, e2e.poll(lambda: button(s, "Refine selected target", dialog), 10, what="the refine button"))
        click(s, e2e.poll(lambda: button(s, "Sphere target", dialog), 10, what="the sphere target button"))
        click(s, e2e.poll(lambda: button(s, "Accurate selection", dialog), 10, what="the lasso button"))
        s.wait_log(r"Quick selection: please draw a lasso", timeout=10)
        dx, dy, dw, dh = window_rect(s, wid)
        lasso_r = 1.6 * pixel_radius
        if dx <= sphere_xy[0] + lasso_r and sphere_xy[0] - lasso_r <= dx + dw \
                and dy <= sphere_xy[1] + lasso_r and sphere_xy[1] - lasso_r <= dy + dh:
            raise e2e.E2EFailure(f"the dialog at {(dx, dy, dw, dh)} covers the sphere at {sphere_xy}")
        s.screenshot("sphere-mode")

        # The lasso: a circle around the sphere, drawn with the left button held.
        path = [(sphere_xy[0] + lasso_r * math.cos(t), sphere_xy[1] + lasso_r * math.sin(t))
                for t in np.linspace(0.0, 2.0 * math.pi, 40)]
        s.move(*path[0])
        s.xdotool("mousedown", 1)
        for x, y in path[1:]:
            s.move(x, y)
        s.xdotool("mouseup", 1)
        fitted = s.wait_log(r"Sphere fitted has: ([^ ]+) m diameter", timeout=60)
        told = s.wait_log(r"The fitted sphere explains ([0-9.,]+)% of the selected points", timeout=5)
        print(f"fitted diameter {fitted.group(1)} m; inliers {told.group(1)} % of the lasso's points")
        outliers = 100.0 - float(told.group(1).replace(",", ""))
        if not 10.0 <= outliers <= 30.0:
            raise e2e.E2EFailure(f"{outliers:.1f} % of the lasso's points are clutter, not 10 to 30 %")

        # The fitted sphere is drawn over the white one, in red at half opacity.
        def reddish(img):
            x0, y0 = int(sphere_xy[0] - pixel_radius), int(sphere_xy[1] - pixel_radius)
            region = img[y0:y0 + int(2 * pixel_radius), x0:x0 + int(2 * pixel_radius)].astype(int)
            red = (region[:, :, 0] - region[:, :, 1] > 50) & (region[:, :, 0] - region[:, :, 2] > 50)
            return int(red.sum()) if red.sum() > 0.3 * pixel_radius ** 2 else 0
        _, red = s.wait_screen(reddish, 15, label="fitted", what="the fitted sphere drawn in red")
        print(f"red pixels over the sphere: {red}")
        # ... where the sphere is: its red disc has the white one's centre and size (a pixel is ~1 mm).
        shot = s.screenshot("fitted-where")
        x0, y0 = int(sphere_xy[0] - 2 * pixel_radius), int(sphere_xy[1] - 2 * pixel_radius)
        region = shot[y0:y0 + int(4 * pixel_radius), x0:x0 + int(4 * pixel_radius)].astype(int)
        # Within 1.6 radii of where the sphere is: the camera's pivot marker, red and green, sits where
        # the viewing axis meets the floor, about two radii to the sphere's upper left.
        yy, xx = np.mgrid[0:region.shape[0], 0:region.shape[1]]
        near = np.hypot(x0 + xx - sphere_xy[0], y0 + yy - sphere_xy[1]) <= 1.6 * pixel_radius
        rows, cols = np.nonzero((region[:, :, 0] - region[:, :, 1] > 50) & (region[:, :, 0] - region[:, :, 2] > 50)
                                & near)
        disc_xy = np.array([x0 + (cols.min() + cols.max()) / 2.0, y0 + (rows.min() + rows.max()) / 2.0])
        disc_r = (cols.max() - cols.min() + rows.max() - rows.min()) / 4.0
        print(f"red disc centre {np.round(disc_xy, 1).tolist()}, radius {disc_r:.1f} px")
        if np.linalg.norm(disc_xy - np.asarray(sphere_xy)) > 4.0 or abs(disc_r - pixel_radius) > 0.15 * pixel_radius:
            raise e2e.E2EFailure(f"the fitted sphere is drawn at {disc_xy.tolist()} with radius {disc_r:.1f} px, "
                                 f"the sphere is at {list(sphere_xy)} with radius {pixel_radius:.1f} px")

        before = os.stat(cloud_file).st_mtime_ns
        click(s, e2e.poll(lambda: button(s, "Extract sphere center", dialog), 10, what="the extraction button"))
        e2e.poll(lambda: os.stat(cloud_file).st_mtime_ns != before, 15, what="the cloud's description to be saved")
        saved = e2e.poll(lambda: _try_targets(cloud_file), 5, what="the saved description to parse")
        s.screenshot("extracted")

        got = origin + saved["S1"]
        truth_error = np.linalg.norm(got - centre)
        lsq = lsq_centre(spheres[0])
        lsq_error = np.linalg.norm(got - lsq)
        print(f"extracted centre {np.round(got - OFFSET, 5).tolist()} (+offset); truth "
              f"{np.round(centre - OFFSET, 5).tolist()}: {truth_error * 1000:.3f} mm off; least squares of the "
              f"sphere's points {lsq_error * 1000:.3f} mm off; the tag was {np.linalg.norm(TAGGED[0] - centre) * 100:.1f} cm off")
        if truth_error > 0.001:
            raise e2e.E2EFailure(f"the extracted centre is {truth_error * 1000:.2f} mm from the sphere's centre")
        if lsq_error > 0.001:
            raise e2e.E2EFailure(f"the extracted centre is {lsq_error * 1000:.2f} mm from the least-squares centre")
        if np.linalg.norm(origin + saved["S2"] - TAGGED[1]) > 1e-9:
            raise e2e.E2EFailure("the second target moved")

        # Georeference: the dialog closes.
        click(s, e2e.poll(lambda: button(s, "Georeference", dialog), 10, what="the Georeference button"))
        e2e.poll(lambda: dialog_window(s) is None, 15, what="the dialog to close")


def _try_targets(path):
    try:
        found = saved_targets(path)
    except (ET.ParseError, OSError):
        return None
    return found if "S1" in found else None


if __name__ == "__main__":
    e2e.run(case)
