"""A new user's mouse in the 3D view: without choosing anything, wheel notches bring the camera
towards the point under the cursor, a left drag turns it about the point pressed and a middle drag
pans; each move is read back from the camera the project saves. "Reset view", and a double click
with the middle button, then show the whole square again from the south-west and above."""

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((200, 90, 30), dtype=np.uint8)
# The direction the default view looks along: from the south-west, down at 35 degrees.
DEFAULT_DIRECTION = np.array([1.0, 1.0, -1.0]) / np.sqrt(3.0)


def square():
    """A flat square of 41 x 41 points, 8 wide, on z = 0 around the origin."""
    g = np.linspace(-4.0, 4.0, 41)
    gx, gy = np.meshgrid(g, g)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def forward(camera):
    """The viewing direction in world coordinates."""
    return camera.local[:3, :3] @ np.array([0.0, 0.0, -1.0])


def case():
    points, colours = square()
    with e2e.Session("navigation") as s:
        project = s.write_project("square", points, colours, camera=dict(
            eye=(0.0, -12.0, 16.0), direction=(0.0, 12.0, -16.0), up=(0.0, 0.0, 1.0), near=0.5, far=200.0,
            fovy=40.0))
        s.start_program([project])
        s.wait_main_window()
        x0, y0, w, h = s.view_rect()
        centre = (x0 + w / 2, y0 + h / 2)

        def drawn(img):
            return e2e.colour_count(img, (x0, y0, w, h), COLOUR) > 200
        s.wait_screen(drawn, 30, label="opened", what="the square in the 3D view")
        start = e2e.ViewCamera.from_project(s.save_project(project))
        distance = np.linalg.norm(start.eye())

        # Three notches at the middle of the view, where the origin is: 4.8 % of the distance each.
        s.wheel(*centre, 3)
        zoomed = e2e.ViewCamera.from_project(s.save_project(project))
        closer = np.linalg.norm(zoomed.eye())
        print(f"wheel: eye from {distance:.3f} to {closer:.3f} units from the origin")
        if not 0.80 * distance < closer < 0.92 * distance:
            raise e2e.E2EFailure(f"three wheel notches moved the eye from {distance:.3f} to {closer:.3f}")
        if np.degrees(np.arccos(np.clip(forward(start) @ forward(zoomed), -1, 1))) > 1.0:
            raise e2e.E2EFailure("the wheel turned the camera")
        s.wait_screen(drawn, 10, label="zoomed", what="the square after the wheel")

        # A left drag to the right turns the camera about the point pressed (the origin): the
        # distance stays, the direction turns by 0.05 degrees per pixel.
        s.drag(centre, (centre[0] + 120, centre[1]), button=1)
        turned = e2e.ViewCamera.from_project(s.save_project(project))
        angle = np.degrees(np.arccos(np.clip(forward(zoomed) @ forward(turned), -1, 1)))
        print(f"left drag: turned by {angle:.2f} degrees, eye {np.linalg.norm(turned.eye()):.3f} from the origin")
        if not 3.0 < angle < 7.0:
            raise e2e.E2EFailure(f"a 120 pixel left drag turned the camera by {angle:.2f} degrees")
        if abs(np.linalg.norm(turned.eye()) - closer) > 0.05 * closer:
            raise e2e.E2EFailure("the left drag did not turn about the point pressed")

        # A middle drag pans: the eye moves, the direction stays.
        s.drag(centre, (centre[0] - 100, centre[1] + 60), button=2)
        panned = e2e.ViewCamera.from_project(s.save_project(project))
        moved = np.linalg.norm(panned.eye() - turned.eye())
        angle = np.degrees(np.arccos(np.clip(forward(turned) @ forward(panned), -1, 1)))
        print(f"middle drag: eye moved {moved:.3f}, turned {angle:.3f} degrees")
        if moved < 0.2 or angle > 0.5:
            raise e2e.E2EFailure(f"the middle drag moved the eye by {moved:.3f} and turned it {angle:.3f} degrees")
        s.screenshot("navigated")

        # Back to the default view, by the command and by a middle double click after another turn:
        # the camera looks along the default direction at the whole square, framed in the middle.
        view = (x0, y0, w, h)
        for how in ("Reset view", "middle double click"):
            if how == "Reset view":
                s.command("Reset view")
            else:
                s.drag(centre, (centre[0] + 150, centre[1] - 80), button=1)
                turned = e2e.ViewCamera.from_project(s.save_project(project))
                if forward(turned) @ DEFAULT_DIRECTION > np.cos(np.radians(3.0)):
                    raise e2e.E2EFailure("the drag before the middle double click left the default direction")
                s.click(*centre, button=2, repeat=2)
            reset = e2e.ViewCamera.from_project(s.save_project(project))
            angle = np.degrees(np.arccos(np.clip(forward(reset) @ DEFAULT_DIRECTION, -1, 1)))
            print(f"{how}: looks {angle:.2f} degrees off the default direction")
            if angle > 0.5:
                raise e2e.E2EFailure(f"after {how} the camera looks along {forward(reset).round(3).tolist()}, "
                                     f"{angle:.2f} degrees off the default view's {DEFAULT_DIRECTION.round(3).tolist()}")

            def framed(img):
                try:
                    e2e.check_framed_and_drawn(img, view, reset, points, colours, how, min_inside=0.99)
                    return True
                except e2e.E2EFailure:
                    return False
            try:
                s.wait_screen(framed, 10, label="reset", what=f"the square framed after {how}")
            except e2e.E2EFailure:
                # Says what is wrong with the last frame.
                e2e.check_framed_and_drawn(s.screenshot("reset"), view, reset, points, colours, how, min_inside=0.99)
                raise


if __name__ == "__main__":
    e2e.run(case)
