"""Makes the README's picture of the main window: a new project, a coloured room scan added through
"Add model files", the scan selected in the project tree. Run as ctest runs the cases (the same
environment variables) with the output PNG as argument; it is not a test case."""

import os
import sys

import numpy as np
from PIL import Image

import lumora_e2e as e2e
from test_add_model import choose_file, menu


def room(n=400000, seed=7):
    """A 12 x 9 x 3 m room without its ceiling, with six furniture blocks: points on the surfaces with
    2 mm of noise, coloured by surface as a colour scan would be, shaded by a light from above."""
    rng = np.random.default_rng(seed)
    ex, ey, ez = np.eye(3)
    sx, sy, sz = 12.0, 9.0, 3.0
    faces = [((0, 0, 0), ex * sx, ey * sy, (150, 140, 128)),
             ((0, 0, 0), ex * sx, ez * sz, (196, 186, 160)), ((0, sy, 0), ex * sx, ez * sz, (196, 186, 160)),
             ((0, 0, 0), ey * sy, ez * sz, (172, 184, 196)), ((sx, 0, 0), ey * sy, ez * sz, (172, 184, 196))]
    blocks = [((2, 2, 0), (1.0, 1.5, 1.2), (176, 96, 52)), ((6, 1, 0), (2.0, 0.8, 0.9), (60, 110, 170)),
              ((9, 6, 0), (1.2, 1.2, 2.0), (205, 170, 60)), ((3, 6, 0), (0.6, 2.0, 0.7), (120, 150, 80)),
              ((7, 4, 0), (1.5, 1.5, 0.5), (150, 70, 120)), ((10, 2, 0), (0.8, 0.8, 1.6), (90, 90, 96))]
    for origin, (bx, by, bz), colour in blocks:
        o = np.array(origin, dtype=float)
        faces += [(o + ez * bz, ex * bx, ey * by, colour), (o, ex * bx, ez * bz, colour),
                  (o + ey * by, ex * bx, ez * bz, colour), (o, ey * by, ez * bz, colour),
                  (o + ex * bx, ey * by, ez * bz, colour)]
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v, _ in faces])
    which = rng.choice(len(faces), size=n, p=areas / areas.sum())
    origins = np.array([f[0] for f in faces], dtype=float)
    us = np.array([f[1] for f in faces])
    vs = np.array([f[2] for f in faces])
    a, b = rng.random(n), rng.random(n)
    points = origins[which] + a[:, None] * us[which] + b[:, None] * vs[which] + rng.normal(0, 0.002, (n, 3))
    normals = np.cross(us, vs)
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    light = 0.65 + 0.35 * np.abs(normals[which] @ np.array([0.3, -0.4, 0.87]))
    colours = np.array([f[3] for f in faces], dtype=float)[which] * light[:, None]
    colours *= rng.uniform(0.94, 1.06, n)[:, None]
    return points, np.clip(colours, 0, 255).astype(np.uint8)


def write_ply(path, points, colours):
    record = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("r", "u1"), ("g", "u1"), ("b", "u1")])
    data = np.empty(len(points), dtype=record)
    data["x"], data["y"], data["z"] = points.T
    data["r"], data["g"], data["b"] = colours.T
    with open(path, "wb") as f:
        f.write(f"ply\nformat binary_little_endian 1.0\nelement vertex {len(points)}\n"
                "property float x\nproperty float y\nproperty float z\n"
                "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n".encode())
        f.write(data.tobytes())


def case():
    out = os.path.abspath(sys.argv[1])
    with e2e.Session("readme_screenshot") as s:
        anchor = s.write_project("anchor", np.zeros((1, 3)), np.full((1, 3), 128, dtype=np.uint8))
        scan = os.path.join(s.work, "room_scan.ply")
        write_ply(scan, *room())
        s.start_program([anchor])
        s.wait_main_window()
        menu(s, "File", "New project")
        choose_file(s, "New project", os.path.join(s.work, "Room survey"))
        s.wait_log(r"Opened project .*Room survey\.lum", timeout=20)
        menu(s, "File", "Add model files...")
        choose_file(s, "Add model files", scan)
        row = s.wait_widget("table cell", "room_scan", timeout=30)
        x, y, w, h = s.widget_rect(row)
        s.click(x + w / 2, y + h / 2)
        view = s.view_rect()

        def drawn(img):
            x0, y0, vw, vh = view
            region = img[y0:y0 + vh, x0:x0 + vw].astype(int)
            return (np.abs(region - (60, 110, 170)).max(axis=2) <= 40).sum() > 200
        s.wait_screen(drawn, 30, label="drawn", what="the room in the 3D view")
        s.move(view[0] + view[2] * 0.62, view[1] + view[3] * 0.55)
        img = s.screenshot("final")
        fx, fy, fw, fh = s.widget_rect(s.main_frame())
        Image.fromarray(img[max(fy - 24, 0):fy + fh, fx:fx + fw]).save(out)
        print(f"wrote {out}")


if __name__ == "__main__":
    e2e.run(case)
