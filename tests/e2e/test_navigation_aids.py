"""The navigation aids of the 3D view: the origin's reference frame is drawn over the cloud, even where
points lie in front of it, and the orientation gizmo in the view's bottom-left corner shows the world's
axes in red, green and blue as the camera sees them."""

import numpy as np

import lumora_e2e as e2e

RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)
AXIS_COLOURS = [RED, GREEN, BLUE]
CURTAIN = np.array((200, 90, 30), dtype=np.uint8)
FIELD = np.array((40, 110, 220), dtype=np.uint8)
AXIS_POINTS = 26
CAMERA = dict(eye=(3.0, 2.0, 15.0), direction=(-0.5, -1.0, -15.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0,
              fovy=40.0)


def scene():
    """A field of points away from the axes, and a curtain of points each one unit in front of a
    point of the origin's x and y axes, on the ray from the eye: seen from the eye, the curtain hides
    the axes wherever the depth test would decide."""
    fx, fy = np.meshgrid(np.linspace(-1.5, -0.5, 11), np.linspace(1.0, 3.0, 21))
    field = np.stack([fx.ravel(), fy.ravel(), np.zeros(fx.size)], axis=1)
    eye = np.array(CAMERA["eye"])
    along = np.linspace(0.5, 3.0, AXIS_POINTS)
    on_axes = np.concatenate([[(t, 0.0, 0.0) for t in along], [(0.0, t, 0.0) for t in along]])
    towards_eye = eye - on_axes
    curtain = on_axes + towards_eye / np.linalg.norm(towards_eye, axis=1, keepdims=True)
    points = np.concatenate([field, curtain])
    colours = np.concatenate([np.repeat(FIELD[None], len(field), 0), np.repeat(CURTAIN[None], len(curtain), 0)])
    return points, colours, on_axes


def case():
    points, colours, on_axes = scene()
    with e2e.Session("navigation_aids") as s:
        project = s.write_project("aids", points, colours, camera=CAMERA)
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        x0, y0, w, h = view

        def cloud_drawn(img):
            return e2e.colour_count(img, (x0, y0, w, h), FIELD) >= 150
        s.wait_screen(cloud_drawn, 30, label="opened", what="the cloud in the 3D view")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        img = s.screenshot("aids")

        # The axes show at the pixels where the curtain's points lie in front of them.
        uv, inside = camera.project(on_axes, view[2:])
        if inside.sum() < len(on_axes):
            raise e2e.E2EFailure(f"only {inside.sum()} of {len(on_axes)} axis points project into the view")
        n = AXIS_POINTS
        for name, rows, colour in (("x", slice(0, n), RED), ("y", slice(n, 2 * n), GREEN)):
            seen = [e2e.colour_near(img, (x0 + u, y0 + v), colour, tolerance=16, radius=0)
                    for (u, v), ok in zip(uv[rows], inside[rows]) if ok]
            print(f"axis {name}: {sum(seen)} of {len(seen)} points in front of it covered by the axis")
            if np.mean(seen) < 0.9:
                raise e2e.E2EFailure(f"the {name} axis is hidden by the points in front of it at "
                                     f"{len(seen) - sum(seen)} of {len(seen)} places")

        # The gizmo: a square of a tenth of the view's larger side in its bottom-left corner, drawn with
        # the camera's rotation only and an orthographic projection whose unit is half the square.
        side = max(w, h) // 10
        half = side / 2.0
        centre = np.array([x0 + half, y0 + h - half])
        for axis, colour in enumerate(AXIS_COLOURS):
            along = camera.local[:3, :3].T @ np.eye(3)[axis]  # the axis in the camera's frame
            screen = np.array([along[0], -along[1]])
            if np.linalg.norm(screen) < 0.5:
                continue  # nearly along the view
            for where, t in (("arm", 0.3), ("tip", 0.6)):
                p = centre + t * half * screen
                if not e2e.colour_near(img, p, colour, tolerance=16, radius=1):
                    raise e2e.E2EFailure(f"the gizmo's {where} of axis {'xyz'[axis]} is not at {p.round().tolist()}: "
                                         f"{img[int(p[1]), int(p[0])].tolist()}")
            beyond = centre + 1.1 * half * screen / np.linalg.norm(screen)
            if e2e.colour_near(img, beyond, colour, tolerance=16, radius=0):
                raise e2e.E2EFailure(f"the gizmo's axis {'xyz'[axis]} reaches beyond its square")


if __name__ == "__main__":
    e2e.run(case)
