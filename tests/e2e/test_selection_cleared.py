"""A rectangle selection belongs to the project and the cloud it was drawn on. After "Rectangle" and a
drag over a cloud, each of these takes the shape off the view (no marching ants left on the screen)
and leaves nothing selected, so that "Delete selected points" on the cloud shown next deletes none of
its points (its saved statuses stay 0):
- File > New project, then "Add model files..." of another cloud under the same part of the view;
- Close project, then "Open project..." of the same project;
- removing the cloud from the project, then adding another in its place."""

import glob
import os
import re

import numpy as np

import lumora_e2e as e2e
from test_idle_cpu import ants

FIRST = np.array((40, 140, 200), dtype=np.uint8)
OTHER = np.array((200, 150, 60), dtype=np.uint8)
YES = re.compile(r"^&?Yes$")


def floor(n=300, side=12.0):
    g = np.linspace(-side / 2, side / 2, n)
    gx, gy = np.meshgrid(g, g)
    return np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)


def cloud_file(project, name):
    found = glob.glob(os.path.join(os.path.dirname(project), "**", name + ".rup"), recursive=True)
    if len(found) != 1:
        raise e2e.E2EFailure(f"the project folder holds {found} for the cloud {name}")
    return found[0]


def case():
    points = floor()
    with e2e.Session("selection_cleared") as s:
        first = s.write_project("first", points, np.tile(FIRST, (len(points), 1)), camera=dict(
            eye=(0.0, 0.0, 14.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=45.0))
        other_ply, _, _ = s.write_ply("other", points, np.tile(OTHER, (len(points), 1)))
        again_ply, _, _ = s.write_ply("again", points, np.tile(OTHER, (len(points), 1)))
        s.start_program([first])
        s.wait_main_window()
        view = s.view_rect()
        cx, cy = view[0] + view[2] / 2, view[1] + view[3] / 2
        rect = (cx - 150, cy - 100, cx + 150, cy + 100)
        s.wait_screen(lambda img: e2e.colour_count(img, view, FIRST) > 15000, 30, label="first",
                      what="the first cloud")
        plain = ants(s.screenshot("no-selection"), rect)
        s.command("Rectangle")

        def select():
            s.drag(rect[:2], rect[2:])
            s.wait_screen(lambda img: min(ants(img, rect)) > 100, 10, label="ants", what="the marching ants")

        def no_ants(when):
            s.wait_screen(lambda img: max(ants(img, rect)) <= max(plain) + 10, 10, label="gone",
                          what=f"the marching ants to go {when}")

        def delete_nothing(project, name, when):
            """Deletes the selected points, saves, and checks that the saved cloud lost none."""
            no_ants(when)
            s.command("Delete selected points")
            s.save_project(project)
            _, status, _ = s.read_cloud(cloud_file(project, name))
            marked = int(np.count_nonzero(status))
            print(f"{when}: \"Delete selected points\" marked {marked} of {len(status)} points")
            if marked:
                raise e2e.E2EFailure(f"{when}: \"Delete selected points\" marked {marked} of {len(status)} points of "
                                     f"{name}, which no selection was drawn on")

        def add(path, name):
            s.add_model_files(path)
            s.wait_widget("table cell", name, timeout=30)
            s.wait_screen(lambda img: e2e.colour_count(img, view, OTHER) > 15000, 30, label=name,
                          what=f"the cloud {name} in the view")

        # A new project, and a cloud added to it under the shape drawn over the first project.
        select()
        s.menu("File", "New project")
        s.choose_file("New project", os.path.join(s.work, "fresh"))
        s.wait_log(r"Opened project .*fresh\.lum", timeout=20)
        no_ants("after New project")
        fresh = os.path.join(s.work, "fresh", "fresh.lum")
        add(other_ply, "other")
        delete_nothing(fresh, "other", "after New project and Add model files")

        # The same project closed and opened again, its camera (and so the cloud's pixels) the same.
        select()
        s.command("Close project")
        e2e.poll(lambda: s.check_running() and not s.find_widgets("table cell", "other"), 15, interval=0.3,
                 what="the closed project to leave the tree")
        no_ants("after Close project")
        s.menu("File", "Open project...")
        s.choose_file("Open project", fresh)
        s.wait_widget("table cell", "other", timeout=30)
        s.wait_screen(lambda img: e2e.colour_count(img, view, OTHER) > 15000, 30, label="reopened",
                      what="the reopened cloud in the view")
        delete_nothing(fresh, "other", "after Close project and Open project")

        # The cloud it was drawn on removed, another added in its place.
        select()
        s.select_in_tree(["other"])
        s.command("Delete")
        s.answer("from the project?", YES)
        e2e.poll(lambda: s.check_running() and not s.find_widgets("table cell", "other"), 15, interval=0.3,
                 what="the removed cloud to leave the tree")
        no_ants("after the cloud was removed")
        add(again_ply, "again")
        delete_nothing(fresh, "again", "after the cloud was removed and another added")


if __name__ == "__main__":
    e2e.run(case)
