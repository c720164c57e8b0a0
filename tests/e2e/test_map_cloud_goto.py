"""A cloud at map coordinates (x about 431 250, y about 4 581 320) is framed (its centre in the middle of
the view) and drawn where the saved view camera projects it, in its colours: after it is added from a
PLY file, and after "Go to" on it once the view has been panned away from it."""

import os
import re

import numpy as np

import lumora_e2e as e2e

COLOURS = np.array([(220, 60, 60), (60, 200, 230)], dtype=np.uint8)
CENTRE = np.array([431250.0, 4581320.0, 120.0])


def survey_patch():
    """24 x 16 points 2 m apart around CENTRE, in two colour halves; coordinates carry centimetres."""
    gx, gy = np.meshgrid(np.arange(24) * 2.0 - 23.0 + 0.37, np.arange(16) * 2.0 - 15.0 + 0.81)
    points = CENTRE + np.stack([gx.ravel(), gy.ravel(), 0.1 * np.sin(gx.ravel())], axis=1)
    return points, COLOURS[(gx.ravel() > 0).astype(int)]


def check_drawn(s, project, view, points, colours, when):
    """Saves the project and checks the view against its camera: the cloud framed and in its colours."""
    tree = s.save_project(project)
    e2e.check_framed_and_drawn(s.screenshot(when), view, e2e.ViewCamera.from_project(tree), points, colours, when)
    return tree


def colour_pixels(img, view):
    return [e2e.colour_count(img, view, c) for c in COLOURS]


def case():
    points, colours = survey_patch()
    enough = int(0.3 * len(points) / 2)
    with e2e.Session("map_cloud_goto") as s:
        ply, points, colours = s.write_ply("patch", points, colours)
        project, view = s.start_empty()

        # Added from a file: the view shows it.
        s.add_model_files(ply)
        try:
            s.wait_screen(lambda img: min(colour_pixels(img, view)) >= enough, 10, label="added",
                          what="the added cloud's colours")
        except e2e.E2EFailure:
            raise e2e.E2EFailure(f"10 s after adding the file the view shows {colour_pixels(s.screenshot('added'), view)} "
                                 f"pixels of the cloud's two colours (at least {enough} of each expected)") from None
        tree = check_drawn(s, project, view, points, colours, "after adding")
        model = [m.get("file") for m in tree.getroot().iter("Model")]
        saved, _, _ = s.read_cloud(os.path.join(os.path.dirname(project), model[0]))
        error = np.abs(saved - points).max()
        if error > 0.005:
            raise e2e.E2EFailure(f"the saved cloud's coordinates are off the file's by up to {error:.4f} m")

        # Panned away with middle drags, the view no longer shows it; "Go to" brings it back.
        for _ in range(3):
            s.drag((view[0] + 80, view[1] + view[3] / 2), (view[0] + view[2] - 80, view[1] + view[3] / 2), button=2)
        away = s.wait_view_settled(view, label="away")
        if max(colour_pixels(away, view)) >= enough:
            raise e2e.E2EFailure(f"three middle drags across the view left {colour_pixels(away, view)} pixels of the "
                                 f"cloud's colours in it")
        s.click_widget("table cell", "patch")
        try:
            s.command(re.compile(r"Go to"))
        except e2e.E2EFailure as e:
            raise e2e.E2EFailure(f"no \"Go to\" command in the menus ({e})") from None
        try:
            s.wait_screen(lambda img: min(colour_pixels(img, view)) >= enough, 10, label="goto",
                          what="the cloud's colours after \"Go to\"")
        except e2e.E2EFailure:
            raise e2e.E2EFailure(f"10 s after \"Go to\" the view shows {colour_pixels(s.screenshot('goto'), view)} "
                                 f"pixels of the cloud's two colours (at least {enough} of each expected)") from None
        check_drawn(s, project, view, points, colours, "after Go to")


if __name__ == "__main__":
    e2e.run(case)
