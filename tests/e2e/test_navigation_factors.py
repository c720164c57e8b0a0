"""The navigation's factors, read back from the cameras the project saves, are the same in every
session: one wheel notch over a point of the floor brings the camera 4.8 % of its distance closer to
that point, in the session that added the floor (the view framed on it), after the project was
reopened (the saved camera restored, its pivot at the eye; also with the pointer over the sky,
where the middle of the scene stands in for the point) and after "Reset view"; a left drag of 200
pixels turns the view 10 degrees (0.05 degree per pixel); a right drag of 100 pixels down dollies
the camera 0.002 of its distance to the pivot per pixel away from it, and a right drag sideways
does nothing; a middle drag pans by 0.002 of that distance per pixel."""

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((200, 150, 60), dtype=np.uint8)
NOTCH = 120 * 0.002 * 0.2  # the share of the distance one notch moves
P = np.array([1.5, 1.0, 0.0])  # the point the wheel is turned over, off the floor's centre


def floor():
    g = np.arange(-5.0, 5.001, 0.05)
    gx, gy = np.meshgrid(g, g)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def camera(s, project):
    return e2e.ViewCamera.from_project(s.save_project(project))


def notch_step(s, project, view, when):
    """The share of the distance to P that one notch over P moves the camera, per notch of three."""
    before = camera(s, project)
    (px, py), = before.project(P.reshape(1, 3), view[2:])[0]
    # The pointer comes to P through a move, as a hand brings it.
    s.move(view[0] + px + 15, view[1] + py + 15)
    s.move(view[0] + px, view[1] + py)
    steps = []
    for _ in range(3):
        s.wheel(view[0] + px, view[1] + py, 1)
        after = camera(s, project)
        steps.append(1.0 - np.linalg.norm(after.eye() - P) / np.linalg.norm(before.eye() - P))
        before = after
    print(f"{when}: one notch over the point moves the camera {np.round(np.array(steps) * 100, 3).tolist()} % "
          f"of its distance to it")
    bad = [x for x in steps if abs(x - NOTCH) > 0.004]
    if bad:
        raise e2e.E2EFailure(f"{when}: wheel notches moved the camera {np.round(np.array(steps) * 100, 2).tolist()} % "
                             f"of its distance to the point under the cursor, not {NOTCH * 100:.1f} %")
    return steps


def turned_degrees(a, b):
    r = b.local[:3, :3] @ a.local[:3, :3].T
    return np.degrees(np.arccos(np.clip((np.trace(r) - 1) / 2, -1, 1)))


def case():
    points, colours = floor()
    with e2e.Session("navigation_factors") as s:
        ply, points, colours = s.write_ply("floor", points, colours)
        project, view = s.start_empty()
        s.add_model_files(ply)
        s.wait_screen(lambda img: e2e.colour_count(img, view, COLOUR) > 5000, 15, label="added", what="the floor")
        first = notch_step(s, project, view, "the session that added the floor")

        # Orbit: 200 pixels to the right from the middle of the view.
        centre = (view[0] + view[2] / 2, view[1] + view[3] / 2)
        c0 = camera(s, project)
        s.drag(centre, (centre[0] + 200, centre[1]))
        c1 = camera(s, project)
        orbit = turned_degrees(c0, c1)
        print(f"a 200-pixel left drag turned the view {orbit:.3f} degrees")
        if abs(orbit - 10.0) > 0.3:
            raise e2e.E2EFailure(f"a 200-pixel left drag turned the view {orbit:.3f} degrees, not 10")

        # Right drags: sideways nothing, downwards away from the pivot (the point pressed with the
        # left button above, whose pixel stays in the middle of the view).
        pivot = c1.to_camera(np.zeros((1, 3)))  # only for the print
        s.drag(centre, (centre[0] + 150, centre[1]), button=3)
        c2 = camera(s, project)
        if np.abs(c2.local - c1.local).max() > 1e-6:
            raise e2e.E2EFailure("a sideways right drag moved the camera")
        d1 = np.linalg.norm(c1.eye() - pressed_point(c1, view, centre))
        s.drag(centre, (centre[0], centre[1] + 100), button=3)
        c3 = camera(s, project)
        d3 = np.linalg.norm(c3.eye() - pressed_point(c1, view, centre))
        expected = d1 * (1 + 0.002) ** 100
        print(f"a 100-pixel right drag down: distance to the pivot {d1:.3f} -> {d3:.3f} (expected about "
              f"{expected:.3f}); pivot in the camera frame {pivot.round(2).tolist()}")
        if not d1 * 1.15 < d3 < expected * 1.02:
            raise e2e.E2EFailure(f"a 100-pixel right drag down took the camera from {d1:.3f} to {d3:.3f} from the pivot")

        # Pan: 120 pixels to the left with the middle button.
        s.drag(centre, (centre[0] - 120, centre[1]), button=2)
        c4 = camera(s, project)
        moved = np.linalg.norm(c4.eye() - c3.eye())
        per_pixel = moved / 120
        print(f"a 120-pixel middle drag moved the eye {moved:.3f} ({per_pixel / d3:.5f} of the pivot distance per "
              f"pixel; scene under the cursor per pixel {1 / c3.pixels_per_unit_at(pressed_point(c1, view, centre), view[3]):.4f})")
        if abs(per_pixel / d3 - 0.002) > 0.0002:
            raise e2e.E2EFailure(f"the middle drag moved {per_pixel / d3:.5f} of the pivot distance per pixel, not 0.002")
        # The whole floor in the view, the sky around it, for the next session.
        s.command("Reset view")
        s.wait_view_settled(view, what="the view after Reset view")
        camera(s, project)
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 30, what="the program to quit")

        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, view, COLOUR) > 2000, 30, label="reopened",
                      what="the floor after reopening")
        # Over the sky, with the pivot at the eye of the restored camera: the camera goes straight
        # ahead by the share of its distance to the middle of the scene.
        sky = (view[0] + 6, view[1] + 6)
        if e2e.colour_near(s.screenshot("sky"), sky, COLOUR, 40, radius=3):
            raise e2e.E2EFailure("the view's corner shows the floor, not the sky")
        s.move(sky[0] + 4, sky[1] + 4)
        s.move(*sky)
        before = camera(s, project)
        s.wheel(*sky, 1)
        after = camera(s, project)
        share = np.linalg.norm(after.eye() - before.eye()) / np.linalg.norm(before.eye())
        print(f"after reopening, a notch over the sky moves the camera {share * 100:.3f} % of its distance to the "
              f"floor's middle")
        if abs(share - NOTCH) > 0.004:
            raise e2e.E2EFailure(f"after reopening, a notch over the sky moved the camera {share * 100:.3f} % of its "
                                 f"distance to the scene, not {NOTCH * 100:.1f} %")
        reopened = notch_step(s, project, view, "after reopening the project")

        s.command("Reset view")
        s.wait_view_settled(view, what="the view after Reset view")
        reset = notch_step(s, project, view, "after Reset view")
        print(f"per notch: {np.mean(first) * 100:.2f} %, {np.mean(reopened) * 100:.2f} %, {np.mean(reset) * 100:.2f} %")


def pressed_point(cam, view, pixel):
    """The floor's point (z = 0) under a screen pixel, by the camera."""
    x, y = pixel[0] - view[0], pixel[1] - view[1]
    f = 1.0 / np.tan(np.radians(cam.fovy) / 2)
    aspect = cam.width / cam.height
    ray_cam = np.array([(2 * x / view[2] - 1) * aspect / f, (1 - 2 * y / view[3]) / f, -1.0])
    ray = cam.local[:3, :3] @ ray_cam
    eye = cam.eye()
    return eye + ray * (-eye[2] / ray[2])


if __name__ == "__main__":
    e2e.run(case)
