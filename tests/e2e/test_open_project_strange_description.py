"""A project whose cloud description (the XML file beside the cloud's data in the project folder) is a
FIFO, copied along with its folder or put there, opens at once without that cloud: the program does
not wait for a writer, tells the user that the file is no regular file and that the cloud is skipped,
and its window answers."""

import os
import time

import numpy as np

import lumora_e2e as e2e

COLOUR = (200, 90, 30)


def grid():
    gx, gy = np.meshgrid(np.linspace(-1.0, 1.0, 41), np.linspace(-1.0, 1.0, 41))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(np.array(COLOUR, dtype=np.uint8), (len(points), 1))


def case():
    points, colours = grid()
    with e2e.Session("open_project_strange_description") as s:
        project = s.write_project("fifo", points, colours, camera=dict(
            eye=(0.0, 0.0, 6.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=100.0,
            fovy=40.0))
        description = os.path.join(os.path.dirname(project), "PointClouds", "fifo.rup")
        if not os.path.isfile(description):
            raise e2e.E2EFailure(f"the project holds no cloud description {description}")
        os.unlink(description)
        os.mkfifo(description)

        s.start_program([project])
        s.wait_main_window(timeout=60)
        s.wait_log(r"fifo\.rup\S* cannot be read \(\S*fifo\.rup\S* is not a regular file.*the item is skipped", timeout=30)
        view = s.view_rect()
        img = s.screenshot("opened")
        if e2e.colour_count(img, view, COLOUR) > 0:
            raise e2e.E2EFailure("the 3D view draws the cloud whose description is a FIFO")

        # The window answers: its File menu opens and shows its commands.
        started = time.monotonic()
        s.menu("File")
        s.wait_widget("menu item", "Add model files...", timeout=20)
        print(f"the File menu answered after {time.monotonic() - started:.1f} s")
        s.key("Escape")
        s.check_running()


if __name__ == "__main__":
    e2e.run(case)
