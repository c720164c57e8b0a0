"""A project given on the command line opens with its coloured cloud drawn through the project's view
camera: every point sits at the pixel that the saved camera projects it to, in its own colour."""

import numpy as np

import lumora_e2e as e2e

# Four colours far from the background and from the navigation aids' pure reds, greens and blues.
QUARTER_COLOURS = np.array([(200, 90, 30), (40, 110, 220), (230, 200, 40), (160, 50, 180)], dtype=np.uint8)


def coloured_grid():
    """A 3 x 2 grid of 31 x 21 points on z = 0 around (-2, -1.5); colour by quarter of the grid."""
    gx, gy = np.meshgrid(np.linspace(-3.5, -0.5, 31), np.linspace(-2.5, -0.5, 21))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    quarter = (points[:, 0] > -2.0).astype(int) + 2 * (points[:, 1] > -1.5).astype(int)
    return points, QUARTER_COLOURS[quarter], quarter


def case():
    points, colours, quarter = coloured_grid()
    with e2e.Session("open_project") as s:
        # Seen obliquely from below and to the left, so that the drawing is a perspective trapezium.
        project = s.write_project("grid", points, colours, camera=dict(
            eye=(1.5, 2.5, 15.0), direction=(-3.5, -4.0, -15.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0,
            fovy=40.0))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()

        def cloud_drawn(img):
            near_any = [e2e.colour_count(img, view, c) for c in QUARTER_COLOURS]
            return min(near_any) >= 0.5 * (quarter == 0).sum()
        s.wait_screen(cloud_drawn, 30, label="opened", what="the cloud's four colours in the 3D view")

        # The camera as the view uses it (fitted to the view's size) is what the project saves.
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        camera.check_aspect(view)
        img = s.screenshot("saved")
        hit, inside = e2e.check_quarters(img, view, camera, points, colours, quarter)
        # Half a grid step away the background shows: the points are where they are projected, not
        # merely somewhere on a coloured area.
        step = np.abs(np.diff(camera.project(points[[0, 1]], view[2:])[0], axis=0)[0])
        off, _ = e2e.points_in_colour(img, view, camera, points, colours, shift=(step[0] / 2, step[1] / 2 + 0.5))
        if off[inside].mean() > 0.05:
            raise e2e.E2EFailure(f"{off[inside].mean():.1%} of pixels between the points carry the points' colours")


if __name__ == "__main__":
    e2e.run(case)
