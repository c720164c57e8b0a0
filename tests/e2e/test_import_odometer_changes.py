"""File → Import → Changes map on a changes map that the desktop software left beside the project: the
file is chosen in the dialog's file browser, "Voxelize" is checked and a voxel size typed, the merged
cloud is added to the project and drawn, and the saved project holds it with its "Changes" means and
"VoxCount" values, checked against numpy."""

import os

import numpy as np

import lumora_e2e as e2e
from test_import_ambrel import open_menu

VOXEL = "0.05"
POINTS = 20000
RECORD = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("red", "u1"), ("green", "u1"), ("blue", "u1"),
                   ("distance", "<f4")])


def write_changes_map(path, rng):
    """A floor of 4 m x 4 m with a bump where the distance grows, as the desktop software writes it."""
    rec = np.zeros(POINTS, dtype=RECORD)
    rec["x"] = rng.uniform(-2, 2, POINTS)
    rec["y"] = rng.uniform(-2, 2, POINTS)
    rec["z"] = rng.uniform(0, 0.05, POINTS)
    rec["red"], rec["green"], rec["blue"] = (rng.integers(0, 256, POINTS) for _ in range(3))
    rec["distance"] = np.exp(-(rec["x"] ** 2 + rec["y"] ** 2)) * 0.3 + rng.normal(0, 0.01, POINTS)
    header = ("ply\nformat binary_little_endian 1.0\ncomment changes map\nelement vertex %d\n"
              "property float x\nproperty float y\nproperty float z\nproperty uchar red\n"
              "property uchar green\nproperty uchar blue\nproperty float distance\nend_header\n" % POINTS)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(rec.tobytes())
    return rec


def merged(rec, voxel):
    """Per voxel (coordinates / size in float, rounded half away from zero), in the order of each
    voxel's first point: mean position, mean distance and point count."""
    xyz = np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float32)
    q = xyz / np.float32(voxel)
    keys = (np.sign(q) * np.floor(np.abs(q) + np.float32(0.5))).astype(np.int64)
    _, first, inverse, counts = np.unique(keys, axis=0, return_index=True, return_inverse=True,
                                          return_counts=True)
    inverse = inverse.reshape(-1)
    order = np.argsort(first, kind="stable")
    sums = np.zeros((len(first), 3))
    np.add.at(sums, inverse, xyz.astype(np.float64))
    dist = np.zeros(len(first))
    np.add.at(dist, inverse, rec["distance"].astype(np.float64))
    return (sums / counts[:, None])[order], (dist / counts)[order], counts[order]


def case():
    with e2e.Session("import_odometer_changes") as s:
        # Grey marks at the corners of the floor, so that the opened view frames where the map goes.
        corners = np.array([[x, y, 0.0] for x in (-2.0, 2.0) for y in (-2.0, 2.0)])
        project = s.write_project("site", corners, np.full((4, 3), 128, dtype=np.uint8))
        exports = os.path.join(s.work, "exports", "lumora")
        rec = write_changes_map(os.path.join(exports, "floor_changes.ply"), np.random.default_rng(44))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        before = s.screenshot("before-import")

        # The command also sits on the backpack's tool bar (behind its extension arrow on a narrow window).
        if not s.find_widgets("push button", "Changes map", showing=False):
            raise e2e.E2EFailure("no tool bar button \"Changes map\"")
        open_menu(s, "File", "Import...", "Changes map")
        dialog = s.wait_widget("dialog", "Import changes map", timeout=30)
        s.screenshot("dialog")
        s.click_widget("push button", "Browse...")
        # The file browser opens in the exports beside the project: the file's name is enough.
        s.choose_file("Import tracking odometer", "floor_changes.ply")
        s.click_widget("check box", "Voxelize")
        spins = e2e.poll(lambda: s.find_widgets("spin button", None, root=dialog), 10,
                         what="the voxel size box")
        x, y, w, h = s.widget_rect(spins[0])
        s.click(x + w / 2, y + h / 2)
        s.key("ctrl+a")
        s.type_text(VOXEL)
        s.screenshot("dialog-filled")
        s.click_widget("push button", "Import")
        s.wait_log("Point cloud changes read from Ambrel Point Cloud file", timeout=60)

        # Drawn: the view changes where only the four grey marks were.
        after = s.wait_view_changed(view, before, timeout=30, what="the changes map in the 3D view")
        x0, y0, w, h = view
        changed = int((np.abs(after[y0:y0 + h, x0:x0 + w].astype(int)
                              - before[y0:y0 + h, x0:x0 + w].astype(int)).max(axis=2) > 30).sum())
        if changed < 2000:
            raise e2e.E2EFailure(f"only {changed} pixels of the view changed after the import")
        print(f"pixels of the view changed by the import: {changed}")

        # Saved, the project holds the merged cloud with the means and counts numpy finds.
        tree = s.save_project(project)
        clouds = [el for el in tree.getroot().iter("Item")
                  if el.get("class") == "UnstructuredPointCloudItem" and el.get("name", "").startswith("floor_changes")]
        if len(clouds) != 1:
            raise e2e.E2EFailure(f"the saved project holds {len(clouds)} changes maps")
        path = os.path.join(os.path.dirname(project), clouds[0].find("Model").get("file"))
        points, _, colours = s.read_cloud(path)
        prefix = os.path.join(s.work, "dump-" + os.path.basename(path))
        changes = np.fromfile(prefix + ".Changes.f64", dtype="<f8")
        counts = np.fromfile(prefix + ".VoxCount.f64", dtype="<f8")
        want_points, want_changes, want_counts = merged(rec, float(VOXEL))
        if len(points) != len(want_points):
            raise e2e.E2EFailure(f"the saved map holds {len(points)} points, numpy finds {len(want_points)} voxels")
        if not np.array_equal(counts, want_counts):
            raise e2e.E2EFailure("the saved VoxCount values differ from numpy's counts per voxel")
        if not np.allclose(changes, want_changes, atol=1e-5):
            raise e2e.E2EFailure(f"the saved Changes differ from numpy's means by up to "
                                 f"{np.abs(changes - want_changes).max()}")
        if not np.allclose(points, want_points, atol=1e-4):
            raise e2e.E2EFailure(f"the saved points differ from numpy's voxel means by up to "
                                 f"{np.abs(points - want_points).max()}")
        if colours is not None:
            raise e2e.E2EFailure("the saved changes map kept the file's colours")
        print(f"saved changes map: {len(points)} voxels of {POINTS} points, Changes "
              f"{changes.min():.3f} to {changes.max():.3f}")


if __name__ == "__main__":
    e2e.run(case)
