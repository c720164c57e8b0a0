"""A project opened with "Open project..." while the window is up, saved by a window of another size,
is drawn through its view camera fitted to the view's shape: the camera that the project then saves
has the view's proportions, and every point of its cloud sits at the pixel that camera projects it to
in the view, in its colour."""

import numpy as np

import lumora_e2e as e2e

COLOURS = np.array([(200, 90, 30), (40, 110, 220)], dtype=np.uint8)


def case():
    # Away from the origin's axes, and below and left of the view's centre.
    gx, gy = np.meshgrid(np.linspace(4.0, 6.0, 13), np.linspace(2.4, 3.6, 7))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    colours = COLOURS[(points[:, 0] > 5.0).astype(int)]
    with e2e.Session("open_project_dialog") as s:
        # Stored by a window of another size: the camera's resolution is 1920 x 1080.
        other = s.write_project("other", points, colours, camera=dict(
            eye=(6.2, 3.8, 14.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=40.0))
        s.start_program([s.write_project("first")])
        s.wait_main_window()
        view = s.view_rect()
        s.menu("File", "Open project...")
        s.choose_file("Open project", other)
        s.wait_widget("table cell", "other")
        s.wait_screen(lambda img: min(e2e.colour_count(img, None, c) for c in COLOURS) >= 0.5 * len(points) / 2, 15,
                      label="opened", what="the opened project's cloud in the view")
        camera = e2e.ViewCamera.from_project(s.save_project(other))
        camera.check_aspect(view)
        img = s.screenshot("saved")
        hit, inside = e2e.points_in_colour(img, view, camera, points, colours)
        # The viewing axis misses the cloud: the pivot, and the mark drawn over it, is at its middle.
        (mx, my), = camera.project(((points.min(axis=0) + points.max(axis=0)) / 2).reshape(1, 3), view[2:])[0]
        uv, _ = camera.project(points, view[2:])
        inside &= np.hypot(uv[:, 0] - mx, uv[:, 1] - my) > 16
        print(f"{hit.sum()} of {inside.sum()} points in the view show their colour ({len(points)} points)")
        if inside.sum() < 0.7 * len(points) or hit[inside].mean() < 0.95:
            raise e2e.E2EFailure(f"{inside.sum()} of {len(points)} points in the saved camera's view, "
                                 f"{hit[inside].mean():.1%} of those in their colour: "
                                 + e2e.describe_misses(img, view, camera, points, hit, inside))


if __name__ == "__main__":
    e2e.run(case)
