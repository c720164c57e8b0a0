"""Navigation with the mouse in the 3D view, as it starts (the pivot style): a click on a point makes
it the centre; three wheel notches towards the user's screen move the camera 4.8 % of its distance
to that centre each, so the saved camera comes closer by 0.952^3 and a square facing the camera is
drawn larger by the inverse; a left drag of 200 pixels orbits by 0.05 degree per pixel about the
centre, which stays where it is on the screen."""

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array([40, 170, 200], dtype=np.uint8)
NOTCH_FACTOR = 1.0 - 120 * 0.002 * 0.2  # distance kept per notch
DEGREES_PER_PIXEL = 0.05


def square():
    """A solid-looking 2 x 2 square of 201 x 201 points on z = 0 around the origin."""
    gx, gy = np.meshgrid(np.linspace(-1, 1, 201), np.linspace(-1, 1, 201))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def drawn_extent(img, view):
    """(width, height) in pixels of the square's colour in the view."""
    x0, y0, w, h = view
    mask = np.abs(img[y0:y0 + h, x0:x0 + w].astype(int) - COLOUR.astype(int)).max(axis=2) <= 16
    cols, rows = np.flatnonzero(mask.sum(axis=0) >= 3), np.flatnonzero(mask.sum(axis=1) >= 3)
    if len(cols) == 0 or len(rows) == 0:
        return 0, 0
    return cols[-1] - cols[0] + 1, rows[-1] - rows[0] + 1


def turned_degrees(a, b):
    """The angle of the rotation that takes camera a's orientation to camera b's, whatever its axis."""
    r = b.local[:3, :3] @ a.local[:3, :3].T
    return np.degrees(np.arccos(np.clip((np.trace(r) - 1) / 2, -1, 1)))


def case():
    points, colours = square()
    centre = np.zeros(3)
    with e2e.Session("wheel_and_orbit") as s:
        project = s.write_project("square", points, colours, camera=dict(
            eye=(0.0, 0.0, 10.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=45.0))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: drawn_extent(img, view)[0] > 50, 30, label="opened", what="the square in the view")
        before = s.wait_view_settled(view)
        camera0 = e2e.ViewCamera.from_project(s.save_project(project))
        size0 = drawn_extent(before, view)
        pixel = camera0.project(centre.reshape(1, 3), view[2:])[0][0] + view[:2]
        d0 = np.linalg.norm(camera0.eye() - centre)
        print(f"before: eye {camera0.eye().round(4).tolist()}, square drawn {size0} pixels, centre at {pixel.round(1).tolist()}")

        # Wheel: a click on the square's centre first makes it the centre of the navigation.
        s.click(*pixel)
        s.wheel(*pixel, 3)
        after = s.wait_view_settled(view, before, what="the view to change after a click and three wheel notches on the square")
        camera1 = e2e.ViewCamera.from_project(s.save_project(project))
        size1 = drawn_extent(after, view)
        d1 = np.linalg.norm(camera1.eye() - centre)
        ratio = d1 / d0
        growth = np.array(size1) / np.array(size0)
        print(f"after 3 notches: eye {camera1.eye().round(4).tolist()} (distance x {ratio:.4f}, expected "
              f"{NOTCH_FACTOR ** 3:.4f}), square drawn {size1} pixels (x {growth.round(4).tolist()}, expected "
              f"{1 / NOTCH_FACTOR ** 3:.4f})")
        failures = []
        if abs(ratio - NOTCH_FACTOR ** 3) > 0.005:
            failures.append(f"three wheel notches changed the camera's distance to the clicked point by x {ratio:.4f}, "
                            f"not x {NOTCH_FACTOR ** 3:.4f}")
        if np.abs(growth - 1 / NOTCH_FACTOR ** 3).max() > 0.02:
            failures.append(f"three wheel notches changed the square's drawn size by x {growth.round(4).tolist()}, "
                            f"not x {1 / NOTCH_FACTOR ** 3:.4f}")
        if failures:
            raise e2e.E2EFailure("; ".join(failures))

        # Orbit: a left drag of 200 pixels from the centre turns the view about it by 10 degrees.
        start = camera1.project(centre.reshape(1, 3), view[2:])[0][0] + view[:2]
        s.drag(start, start + (200, 0))
        s.wait_view_settled(view, after, what="the view to change after a 200-pixel left drag")
        camera2 = e2e.ViewCamera.from_project(s.save_project(project))
        angle = turned_degrees(camera1, camera2)
        d2 = np.linalg.norm(camera2.eye() - centre)
        moved = camera2.project(centre.reshape(1, 3), view[2:])[0][0] + view[:2] - start
        print(f"after the drag: eye {camera2.eye().round(4).tolist()}, turned {angle:.3f} degrees, distance "
              f"x {d2 / d1:.4f}, centre moved {moved.round(2).tolist()} pixels")
        if abs(angle - 200 * DEGREES_PER_PIXEL) > 0.5:
            failures.append(f"a 200-pixel drag turned the view by {angle:.3f} degrees, not {200 * DEGREES_PER_PIXEL}")
        if abs(d2 / d1 - 1) > 0.01:
            failures.append(f"the orbit changed the distance to its centre by x {d2 / d1:.4f}")
        if np.abs(moved).max() > 2:
            failures.append(f"the orbit's centre moved {moved.round(1).tolist()} pixels on the screen")
        if failures:
            raise e2e.E2EFailure("; ".join(failures))


if __name__ == "__main__":
    e2e.run(case)
