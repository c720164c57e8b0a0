"""The navigation's factors, read back from the cameras the project saves, are the same in every
run: in the run of the program that added the floor (the view framed on it), after the project was
reopened (the saved camera restored) and after "Reset view", with the gestures pressed over the sky
(where a press chooses no pivot), all about the pivot a framing gives, where the viewing axis meets
the floor: a left drag of 200 pixels turns the view 10 degrees (0.05 degree per pixel) about it, a
right drag sideways does nothing and one of 100 pixels down dollies the camera 0.002 of its
distance to the pivot per pixel away from it, a middle drag pans by 0.002 of that distance per
pixel; one wheel notch over a point of the floor brings the camera 4.8 % of its distance closer to
that point (also over the sky after reopening, where the middle of the scene stands in for the
point), within 0.15 %."""

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((200, 150, 60), dtype=np.uint8)
NOTCH = 120 * 0.002 * 0.2  # the share of the distance one notch moves
P = np.array([1.5, 1.0, 0.0])  # the point the wheel is turned over, off the floor's centre
# Tight enough that a step scaled by another distance than the one to the point (4.5 % instead of
# 4.8 % after a reopening) fails.
WHEEL_TOLERANCE = 0.0015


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
    bad = [x for x in steps if abs(x - NOTCH) > WHEEL_TOLERANCE]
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
        figures = [gestures(s, project, view, "the run that added the floor")]
        first = notch_step(s, project, view, "the run that added the floor")

        # The whole floor in the view, the sky around it, for the next run.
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
        # Over the sky the camera goes straight ahead by the share of its distance to the pivot, the
        # middle of the scene here.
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
        if abs(share - NOTCH) > WHEEL_TOLERANCE:
            raise e2e.E2EFailure(f"after reopening, a notch over the sky moved the camera {share * 100:.3f} % of its "
                                 f"distance to the scene, not {NOTCH * 100:.1f} %")
        figures.append(gestures(s, project, view, "after reopening the project"))
        reopened = notch_step(s, project, view, "after reopening the project")

        s.command("Reset view")
        s.wait_view_settled(view, what="the view after Reset view")
        figures.append(gestures(s, project, view, "after Reset view"))
        reset = notch_step(s, project, view, "after Reset view")
        print(f"per notch: {np.mean(first) * 100:.2f} %, {np.mean(reopened) * 100:.2f} %, {np.mean(reset) * 100:.2f} %")
        for when, (orbit, swung, dolly, pan) in zip(("added", "reopened", "reset"), figures):
            print(f"{when}: orbit {orbit:.2f} degrees (eye moved {swung:.3f}), right drag {dolly:.3f}, "
                  f"middle drag {pan:.3f}")


def axis_point(cam):
    """Where the camera's viewing axis meets the floor (z = 0): the pivot a framing gives it."""
    forward = cam.local[:3, :3] @ np.array([0.0, 0.0, -1.0])
    eye = cam.eye()
    if forward[2] > -1e-6:
        raise e2e.E2EFailure(f"the camera looks away from the floor (direction {forward.round(3).tolist()})")
    return eye + forward * (-eye[2] / forward[2])


def gestures(s, project, view, when):
    """Orbit, right drags and pan, each pressed over the sky (where a press chooses no pivot), all
    about the pivot a framing gives: where the viewing axis meets the floor. Returns (orbit degrees,
    eye movement of the orbit, distance of the right drag, distance of the middle drag)."""
    sky = (view[0] + 6, view[1] + 6)
    if e2e.colour_near(s.screenshot("sky"), sky, COLOUR, 40, radius=3):
        raise e2e.E2EFailure(f"{when}: the view's corner shows the floor, not the sky")
    c0 = camera(s, project)
    pivot = axis_point(c0)
    r0 = np.linalg.norm(c0.eye() - pivot)

    # Orbit: 200 pixels to the right turn the view 10 degrees about the pivot.
    s.drag(sky, (sky[0] + 200, sky[1]))
    c1 = camera(s, project)
    orbit = turned_degrees(c0, c1)
    r1 = np.linalg.norm(c1.eye() - pivot)
    # About the pivot: it stays at its pixel and the eye at its distance (a turn in place would leave
    # the eye and move the pivot's pixel by some 200 pixels).
    (u0, v0), = c0.project(pivot.reshape(1, 3), view[2:])[0]
    (u1, v1), = c1.project(pivot.reshape(1, 3), view[2:])[0]
    slid = float(np.hypot(u1 - u0, v1 - v0))
    swung = np.linalg.norm(c1.eye() - c0.eye())
    print(f"{when}: a 200-pixel left drag turned the view {orbit:.3f} degrees and moved the eye {swung:.3f}; the "
          f"pivot at {pivot.round(3).tolist()} moved {slid:.1f} pixels, its distance {r0:.3f} -> {r1:.3f}")
    if abs(orbit - 10.0) > 0.3 or slid > 2.0 or abs(r1 - r0) > 0.01 * r0:
        raise e2e.E2EFailure(f"{when}: a 200-pixel left drag turned the view {orbit:.3f} degrees, the pivot's pixel "
                             f"moved {slid:.1f} and its distance went {r0:.3f} -> {r1:.3f}: not 10 degrees about it")

    # Right drags: sideways nothing, downwards away from the pivot by 0.002 of the distance per pixel.
    s.drag(sky, (sky[0] + 150, sky[1]), button=3)
    c2 = camera(s, project)
    if np.abs(c2.local - c1.local).max() > 1e-6:
        raise e2e.E2EFailure(f"{when}: a sideways right drag moved the camera")
    s.drag(sky, (sky[0], sky[1] + 100), button=3)
    c3 = camera(s, project)
    r3 = np.linalg.norm(c3.eye() - pivot)
    dolly = np.linalg.norm(c3.eye() - c2.eye())
    # Each move event adds its pixels times 0.002 of the distance it finds: 1.002^100 for single
    # pixels, 1.01^20 for the 20 steps of the drag, 1.2 for one event.
    print(f"{when}: a 100-pixel right drag down moved the eye {dolly:.3f}, from {r1:.3f} to {r3:.3f} from the pivot "
          f"(x {r3 / r1:.4f})")
    if not 1.195 < r3 / r1 < 1.225 or abs(np.linalg.norm(c3.eye() - c2.eye()) - (r3 - r1)) > 0.01 * r1:
        raise e2e.E2EFailure(f"{when}: a 100-pixel right drag down took the camera from {r1:.3f} to {r3:.3f} from the "
                             f"pivot (x {r3 / r1:.4f}, not 1.2 to 1.22)")

    # Pan: 120 pixels to the left with the middle button, 0.002 of the distance per pixel.
    s.drag(sky, (sky[0] + 120, sky[1]), button=2)
    c4 = camera(s, project)
    pan = np.linalg.norm(c4.eye() - c3.eye())
    print(f"{when}: a 120-pixel middle drag moved the eye {pan:.3f} ({pan / 120 / r3:.5f} of the pivot distance per "
          f"pixel)")
    if abs(pan / 120 / r3 - 0.002) > 0.0002:
        raise e2e.E2EFailure(f"{when}: the middle drag moved {pan / 120 / r3:.5f} of the pivot distance per pixel, "
                             f"not 0.002")
    return orbit, swung, dolly, pan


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
