"""Keys have one meaning in each state, the one the navigation's tables give: in walk mode Ctrl + Z,
Ctrl + W and S move nothing (W alone walks forward), and Space pressed while a rectangle selection
is being drawn (the button still down) leaves the rectangle tool in charge, so that the release
finishes the selection instead of a walk. Each move is read back from the camera the project saves."""

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((90, 160, 220), dtype=np.uint8)


def floor():
    g = np.arange(-4.0, 4.001, 0.05)
    gx, gy = np.meshgrid(g, g)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def case():
    points, colours = floor()
    with e2e.Session("navigation_keys") as s:
        project = s.write_project("floor", points, colours, camera=dict(
            eye=(0.0, -10.0, 8.0), direction=(0.0, 10.0, -8.0), up=(0.0, 0.0, 1.0), near=0.5, far=200.0, fovy=45.0))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, view, COLOUR) > 3000, 30, label="opened", what="the floor")
        centre = (view[0] + view[2] / 2, view[1] + view[3] / 2)

        # Walk mode: modified keys and S are no steps.
        s.command("Walk")
        s.wait_log(r"Walk mode is ON")
        start = e2e.ViewCamera.from_project(s.save_project(project))
        s.move(*centre)
        for keys in ("ctrl+z", "ctrl+w", "s"):
            s.key(keys)
        after = e2e.ViewCamera.from_project(s.save_project(project))
        moved = np.linalg.norm(after.eye() - start.eye())
        print(f"walk mode: Ctrl+Z, Ctrl+W and S moved the eye {moved:.4f}")
        if moved > 1e-6:
            raise e2e.E2EFailure(f"in walk mode Ctrl+Z, Ctrl+W and S moved the camera by {moved:.3f}")
        if "Selection tool with rectangle shape is ON" in s.program_log():
            raise e2e.E2EFailure("in walk mode S switched to the rectangle selection")
        s.move(*centre)
        s.key("w")
        walked = e2e.ViewCamera.from_project(s.save_project(project))
        if not 2.9 < np.linalg.norm(walked.eye() - after.eye()) < 3.1:
            raise e2e.E2EFailure(f"W walked {np.linalg.norm(walked.eye() - after.eye()):.3f}, not 3")

        # Space halfway through a rectangle: the selection tool keeps the drag.
        s.command("Rectangle")
        s.wait_log(r"Selection tool with rectangle shape is ON")
        since = len(s.program_log())
        s.move(centre[0] - 80, centre[1] - 60)
        s.xdotool("mousedown", 1)
        for t in np.linspace(0.1, 0.5, 5):
            s.move(centre[0] - 80 + 160 * t, centre[1] - 60 + 120 * t)
        # Without --clearmodifiers, which would let go of the button first.
        s.xdotool("key", "space")
        for t in np.linspace(0.6, 1.0, 5):
            s.move(centre[0] - 80 + 160 * t, centre[1] - 60 + 120 * t)
        s.xdotool("mouseup", 1)
        s.screenshot("rectangle")
        told = s.program_log()[since:]
        print("after Space during the drag:", [line.split(": ", 1)[-1] for line in told.splitlines() if " UI: " in line])
        if "Walk mode is ON" in told or "Pivot mode ON" in told:
            raise e2e.E2EFailure("Space during a drawn rectangle switched to a navigation: " + told[-600:])
        # The selection exists: "Delete selected points" acts instead of saying nothing is selected.
        s.focus_main_window()
        s.command("Delete selected points")
        s.wait_log(r"points? deleted", since=since)


if __name__ == "__main__":
    e2e.run(case)
