"""A cloud at map coordinates (some 4600 km from the origin), written by Open3D as a PLY of doubles,
is added to a new project: the view frames it; after Go to has taken the view to a second cloud at
the origin, Go to on the survey's tree row brings it back. Each time every point sits at the pixel
the view's camera projects it to, in its own colour, with the background showing 2.5 cm beside it."""

import os
import subprocess

import numpy as np

import lumora_e2e as e2e
from test_add_model import choose_file, menu

ORIGIN = np.array([431250.0, 4581320.0, 102.0])
QUARTER_COLOURS = np.array([(200, 90, 30), (40, 110, 220), (230, 200, 40), (160, 50, 180)], dtype=np.uint8)


def map_grid():
    """A 1.5 x 1 m grid of 31 x 21 points, 5 cm apart, on the horizontal plane through ORIGIN."""
    gx, gy = np.meshgrid(np.linspace(0.0, 1.5, 31), np.linspace(0.0, 1.0, 21))
    local = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    quarter = (local[:, 0] > 0.75).astype(int) + 2 * (local[:, 1] > 0.5).astype(int)
    return ORIGIN + local, QUARTER_COLOURS[quarter], quarter


def write_open3d_ply(path, points, colours):
    script = (
        "import sys, numpy as np, open3d as o3d\n"
        "p = o3d.geometry.PointCloud()\n"
        "p.points = o3d.utility.Vector3dVector(np.fromfile(sys.argv[2], dtype='<f8').reshape(-1, 3))\n"
        "p.colors = o3d.utility.Vector3dVector(np.fromfile(sys.argv[3], dtype=np.uint8).reshape(-1, 3) / 255.0)\n"
        "assert o3d.io.write_point_cloud(sys.argv[1], p)\n")
    points.astype("<f8").tofile(path + ".f64")
    colours.astype(np.uint8).tofile(path + ".u8")
    r = subprocess.run(["/usr/bin/python3", "-c", script, path, path + ".f64", path + ".u8"],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise e2e.E2EFailure("Open3D could not write the PLY: " + r.stderr)
    with open(path, "rb") as f:
        header = f.read(400)
    if b"property double x" not in header:
        raise e2e.E2EFailure("Open3D wrote no double coordinates: " + header.decode(errors="replace"))


def check_points(img, view, camera, points, colours, quarter):
    hit, inside = e2e.check_quarters(img, view, camera, points, colours, quarter)
    # Midway between neighbours (2.5 cm from each) the background shows, wherever the two are far
    # enough apart on screen for a gap to be seen.
    x0, y0, w, h = view
    uv, _ = camera.project(points, (w, h))
    grid = np.arange(len(points)).reshape(21, 31)
    pairs = np.concatenate([np.stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()], axis=1),
                            np.stack([grid[:-1, :].ravel(), grid[1:, :].ravel()], axis=1)])
    pairs = pairs[inside[pairs[:, 0]] & inside[pairs[:, 1]]]
    pairs = pairs[np.linalg.norm(uv[pairs[:, 0]] - uv[pairs[:, 1]], axis=1) >= 7.0]
    if len(pairs) < 100:
        raise e2e.E2EFailure(f"only {len(pairs)} neighbouring points are 7 pixels apart or more on screen")
    middle = (uv[pairs[:, 0]] + uv[pairs[:, 1]]) / 2
    coloured = [e2e.colour_near(img, (x0 + m[0], y0 + m[1]), colours[a], tolerance=16, radius=0)
                for m, (a, _) in zip(middle, pairs)]
    print(f"{sum(coloured)} of {len(pairs)} points midway between neighbours carry their colour")
    if np.mean(coloured) > 0.05:
        raise e2e.E2EFailure(f"{np.mean(coloured):.1%} of the points midway between neighbours carry their colour")


def case():
    points, colours, quarter = map_grid()
    with e2e.Session("map_coordinates") as s:
        ply = os.path.join(s.work, "survey.ply")
        write_open3d_ply(ply, points, colours)
        # The program starts on a project of its own near the origin; the survey goes into a new one.
        anchor = s.write_project("anchor", np.zeros((1, 3)), np.full((1, 3), 128, dtype=np.uint8))
        s.start_program([anchor])
        s.wait_main_window()
        view = s.view_rect()
        menu(s, "File", "New project")
        choose_file(s, "New project", os.path.join(s.work, "survey"))
        s.wait_log(r"Opened project .*survey\.lum", timeout=20)
        project = os.path.join(s.work, "survey", "survey.lum")

        def grid_drawn(img):
            near_any = [e2e.colour_count(img, view, c) for c in QUARTER_COLOURS]
            return min(near_any) >= 0.5 * (quarter == 0).sum()

        # Added: the view frames the cloud, every point where the camera projects it.
        menu(s, "File", "Add model files...")
        choose_file(s, "Add model files", ply)
        s.wait_screen(grid_drawn, 60, label="added", what="the survey's four colours in the 3D view")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        print(f"camera reference {camera.offset.tolist()}, eye {camera.eye().tolist()}")
        check_points(s.screenshot("added"), view, camera, points, colours, quarter)

        # A second cloud near the origin, taken into view by Go to, leaves the survey out of view;
        # Go to on the survey's tree row brings it back.
        elsewhere = os.path.join(s.work, "elsewhere.ply")
        g = np.linspace(-1.0, 1.0, 11)
        gx, gy = np.meshgrid(g, g)
        write_open3d_ply(elsewhere, np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1),
                         np.full((gx.size, 3), 128, dtype=np.uint8))
        menu(s, "File", "Add model files...")
        choose_file(s, "Add model files", elsewhere)
        row = s.wait_widget("table cell", "elsewhere", timeout=30)
        x, y, rw, rh = s.widget_rect(row)
        s.click(x + rw / 2, y + rh / 2)
        menu(s, "Navigation", "Go to")
        s.wait_screen(lambda img: not grid_drawn(img), 20, label="away", what="the survey to leave the view")
        row = s.wait_widget("table cell", "survey", timeout=30)
        x, y, rw, rh = s.widget_rect(row)
        s.click(x + rw / 2, y + rh / 2)
        menu(s, "Navigation", "Go to")
        s.wait_screen(grid_drawn, 30, label="gone-to", what="the survey's four colours after Go to")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        check_points(s.screenshot("gone-to"), view, camera, points, colours, quarter)


if __name__ == "__main__":
    e2e.run(case)
