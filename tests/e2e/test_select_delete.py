"""Deleting points with a rectangle selection: "Delete selected points" with nothing selected removes
nothing; after "Rectangle" and a drag in the 3D view it removes exactly the points that the saved
view camera projects inside the dragged rectangle, which the saved cloud then marks and the view no
longer draws. A point size chosen in the Properties draws the points left that many pixels wide and
is saved with the project."""

import os

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array([230, 150, 40], dtype=np.uint8)


def grid():
    """30 x 20 points, 0.2 apart, on z = 0 around (3.9, 2.9)."""
    gx, gy = np.meshgrid(1.0 + np.arange(30) * 0.2, 1.0 + np.arange(20) * 0.2)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def between(values, a, b):
    """The pixel coordinate halfway between the a-th and b-th distinct projected positions."""
    u = np.unique(np.round(values, 3))
    return (u[a] + u[b]) / 2


def case():
    points, colours = grid()
    with e2e.Session("select_delete") as s:
        project = s.write_project("grid", points, colours, camera=dict(
            eye=(3.9, 2.9, 16.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=45.0))
        cloud_file = os.path.join(os.path.dirname(project), "PointClouds", "grid.rup")
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, None, COLOUR) > 300, 30,
                      label="opened", what="the grid in the view")

        # Nothing selected: the command removes nothing.
        s.command("Delete selected points")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        _, status, _ = s.read_cloud(cloud_file)
        if np.count_nonzero(status):
            raise e2e.E2EFailure(f"\"Delete selected points\" with nothing selected marked {np.count_nonzero(status)} "
                                 f"of {len(status)} points (statuses {np.unique(status).tolist()})")

        uv, inside = camera.project(points, view[2:])
        if not inside.all():
            raise e2e.E2EFailure(f"{np.count_nonzero(~inside)} points are outside the saved camera's view")
        # A rectangle whose sides run halfway between columns 4 and 5, 16 and 17, rows 3 and 4, 11 and 12
        # of the projected grid, so that no point lies near a side.
        left, right = between(uv[:, 0], 4, 5), between(uv[:, 0], 16, 17)
        top, bottom = between(uv[:, 1], 3, 4), between(uv[:, 1], 11, 12)
        expected = (uv[:, 0] > left) & (uv[:, 0] < right) & (uv[:, 1] > top) & (uv[:, 1] < bottom)
        print(f"rectangle {left:.1f}..{right:.1f} x {top:.1f}..{bottom:.1f} in the view holds {expected.sum()} points")

        s.command("Rectangle")
        before = s.screenshot("before-drag")
        s.drag((view[0] + left, view[1] + top), (view[0] + right, view[1] + bottom))
        s.wait_view_changed(view, before, what="the dragged rectangle to show in the view")
        s.command("Delete selected points")
        s.save_project(project)
        _, status, _ = s.read_cloud(cloud_file)
        removed = status != 0
        wrongly = np.flatnonzero(removed & ~expected)
        kept = np.flatnonzero(expected & ~removed)
        print(f"{removed.sum()} points marked (statuses {np.unique(status).tolist()}), {expected.sum()} expected")
        if len(wrongly) or len(kept):
            raise e2e.E2EFailure(
                f"the deletion marked {removed.sum()} points, the rectangle holds {expected.sum()}: "
                f"{len(wrongly)} marked outside it (first at view pixels {np.round(uv[wrongly[:3]]).tolist()}), "
                f"{len(kept)} inside it left (first at {np.round(uv[kept[:3]]).tolist()})")

        # The view draws the points that are left and none of those removed.
        def redrawn(img):
            shown, _ = e2e.points_in_colour(img, view, camera, points, colours)
            return shown[~expected].mean() >= 0.95 and not shown[expected].any()
        s.wait_screen(redrawn, 10, label="deleted", what="the view to draw only the points left")

        # A point size of 5 pixels from the Properties: each point left covers some 25 pixels of its
        # colour around the pixel it projects to, where the size before covers at most 9.
        uv_left = uv[~expected]

        def covered(img):
            """The median number of pixels in its colour within 3 pixels of each point left."""
            counts = [e2e.colour_count(img, (view[0] + int(u) - 3, view[1] + int(v) - 3, 7, 7), COLOUR)
                      for u, v in uv_left]
            return float(np.median(counts))
        before = covered(s.screenshot("size-before"))
        s.select_in_tree(["grid"])
        s.type_into("Point size", "5")
        print(f"a point left covers {before} pixels before the point size is chosen")
        if before > 9:
            raise e2e.E2EFailure(f"before the point size is chosen a point covers {before} pixels already")
        img, after = s.wait_screen(lambda img: (lambda c: c if c >= 20 else None)(covered(img)), 10, label="size",
                                   what="the points drawn five pixels wide")
        print(f"a point left covers {after} pixels with the point size 5")
        if after > 36:
            raise e2e.E2EFailure(f"with the point size 5 a point covers {after} pixels")
        saved = s.save_project(project)
        sizes = [e.get("pointSize") for e in saved.iter() if e.get("pointSize") is not None]
        print(f"saved point sizes: {sizes}")
        if sizes != ["5"]:
            raise e2e.E2EFailure(f"the saved project holds the point sizes {sizes}, not the 5 chosen")


if __name__ == "__main__":
    e2e.run(case)
