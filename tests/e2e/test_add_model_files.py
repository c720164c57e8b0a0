"""A coloured PLY file added with "Add model files..." is drawn at once: within 5 s the 3D view shows
the cloud, framed (its centre in the middle of the view), each point at the pixel that the saved view
camera projects it to, in its own colour; the saved project holds the cloud with the file's
coordinates and colours."""

import os
import time

import numpy as np

import lumora_e2e as e2e

COLOURS = np.array([(210, 70, 40), (50, 120, 220), (220, 190, 50)], dtype=np.uint8)


def striped_slab():
    """Three colour bands of 36 x 12 points over a 7 x 2.2 slab at z = 1, away from the origin."""
    gx, gy = np.meshgrid(np.linspace(4.0, 11.0, 36), np.linspace(-6.1, -3.9, 12))
    points = np.stack([gx.ravel(), gy.ravel(), np.full(gx.size, 1.0)], axis=1)
    band = np.minimum(((points[:, 0] - 4.0) / 7.0 * 3).astype(int), 2)
    return points, COLOURS[band]


def case():
    points, colours = striped_slab()
    with e2e.Session("add_model_files") as s:
        ply, points, colours = s.write_ply("slab", points, colours)
        project, view = s.start_empty()

        s.add_model_files(ply)
        added = time.monotonic()
        # The project tree lists the new cloud under the file's name.
        s.wait_widget("table cell", "slab", timeout=5)

        def colour_counts(img):
            return [e2e.colour_count(img, view, c) for c in COLOURS]
        enough = int(0.3 * len(points) / 3)
        try:
            _, shown = s.wait_screen(lambda img: min(colour_counts(img)) >= enough and colour_counts(img),
                                     max(0.5, 5 - (time.monotonic() - added)), label="added",
                                     what="the added cloud's colours in the 3D view")
        except e2e.E2EFailure:
            raise e2e.E2EFailure(
                f"the project tree lists the cloud, but 5 s after the file was chosen the view shows "
                f"{colour_counts(s.screenshot('not-drawn'))} pixels of the cloud's three colours (at least {enough} "
                f"of each expected); log:\n" + s.program_log()[-1500:]) from None
        print(f"cloud drawn {time.monotonic() - added:.1f} s after the file was chosen: {shown} pixels per colour")

        tree = s.save_project(project)
        camera = e2e.ViewCamera.from_project(tree)
        e2e.check_framed_and_drawn(s.screenshot("saved"), view, camera, points, colours, "after adding")

        # The project now lists the cloud, with the file's coordinates and colours.
        models = [m.get("file") for m in tree.getroot().iter("Model")]
        if len(models) != 1:
            raise e2e.E2EFailure(f"the saved project lists the models {models}")
        saved, _, saved_colours = s.read_cloud(os.path.join(os.path.dirname(project), models[0]))
        if len(saved) != len(points) or np.abs(saved - points).max() > 1e-4:
            raise e2e.E2EFailure(f"the saved cloud has {len(saved)} points, not the file's {len(points)} at their places")
        if saved_colours is None or not np.array_equal(saved_colours, colours):
            raise e2e.E2EFailure("the saved cloud does not carry the file's colours")


if __name__ == "__main__":
    e2e.run(case)
