"""A project saved from the program and killed at a random moment of the save reopens whole: the
points deleted before the save are gone from both of its clouds or from neither, and the program
opens the project again without a complaint about its models."""

import os
import random
import re
import shutil
import time
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e
from test_delete_points import COLOUR, delete_selected_points, open_menu


def dense_square(n=160):
    """The square of the deletion case, 12 wide on z = 0, with n x n points: enough data that a save
    takes long enough to be killed in the middle."""
    g = np.linspace(-6.0, 6.0, n)
    gx, gy = np.meshgrid(g, g)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def wait_writes(folders, before, count, timeout=20):
    """Returns once a save has begun to write into count of the data folders: files appear there that
    were not there before (a temporary, a staged description, a new generation)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if sum(bool(set(os.listdir(folder)) - before[folder]) for folder in folders) >= count:
            return
        time.sleep(0.0002)
    raise e2e.E2EFailure(f"the save did not write into {count} of the clouds' data folders")


def add_twin(project, cloud_name, twin_name):
    """Copies the project's cloud (description and data folder) under twin_name and adds an item for
    the copy to the project file: two clouds on the same points, both drawn and both edited."""
    folder = os.path.dirname(project)
    clouds = os.path.join(folder, "PointClouds")
    shutil.copyfile(os.path.join(clouds, cloud_name + ".rup"), os.path.join(clouds, twin_name + ".rup"))
    shutil.copytree(os.path.join(clouds, cloud_name + "_data"), os.path.join(clouds, twin_name + "_data"))
    tree = ET.parse(project)
    items = tree.getroot().find("Items")
    original = next(i for i in items.findall("Item")
                    if i.find("Model") is not None and i.find("Model").get("file").endswith(cloud_name + ".rup"))
    twin = ET.fromstring(ET.tostring(original))
    next_id = int(items.get("nextId"))
    twin.set("id", str(next_id))
    twin.set("name", twin_name)
    twin.find("Model").set("file", "PointClouds/" + twin_name + ".rup")
    items.set("nextId", str(next_id + 1))
    items.append(twin)
    tree.write(project, encoding="UTF-8", xml_declaration=True)


def open_and_wait(s, project):
    s.start_program([project])
    s.wait_main_window()
    x0, y0, w, h = s.view_rect()

    def drawn(img):
        return e2e.colour_count(img, (x0, y0, w, h), COLOUR) > 500
    s.wait_screen(drawn, 30, label="opened", what="the clouds in the 3D view")
    return x0, y0, w, h


def case():
    points, colours = dense_square()
    rng = random.Random(20261217)
    with e2e.Session("killed_save") as s:
        pristine = s.write_project("pair", points, colours, camera=dict(
            eye=(0.0, 0.0, 18.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0,
            fovy=45.0))
        add_twin(pristine, "pair", "twin")
        outcomes = []
        # Kills once the save writes into the first cloud's folder or into both (the first cloud is
        # then written, the second not yet), after a delay; the last run waits until the save is over.
        kills = [(1, 0.0), (2, 0.0), (2, 0.0)] + [(1, rng.uniform(0.0, 0.02)) for _ in range(4)] + [(0, None)]
        for run, (folders_written, delay) in enumerate(kills):
            folder = os.path.join(s.work, f"run{run}")
            shutil.copytree(os.path.dirname(pristine), folder)
            project = os.path.join(folder, "pair.lum")

            x0, y0, w, h = open_and_wait(s, project)
            open_menu(s, "Tools", "Selection & editing", "Select", "Rectangle")
            a = (x0 + w / 2 + 40, y0 + h / 2 - 150)
            b = (x0 + w / 2 + 160, y0 + h / 2 - 40)
            s.drag(a, b, button=1)
            s.key("space")
            delete_selected_points(s)
            deleted_count = int(s.wait_log(r"(\d+) points deleted", 10).group(1))
            if deleted_count == 0:
                raise e2e.E2EFailure("the rectangle deleted no points")

            clouds = os.path.join(folder, "PointClouds")
            if delay is None:
                s.save_project(project)
            else:
                data = [os.path.join(clouds, "pair_data"), os.path.join(clouds, "twin_data")]
                before = {folder: set(os.listdir(folder)) for folder in data}
                s.focus_main_window()
                s.key("ctrl+s")
                wait_writes(data, before, folders_written)
                time.sleep(delay)
            s.program.kill()
            s.program.wait(10)

            # The open finishes a save that was stopped after its project file was written.
            open_and_wait(s, project)
            complaints = [line for line in s.program_log().splitlines() if re.search(r"Item \d+ \(", line)]
            if complaints:
                raise e2e.E2EFailure(f"run {run}: the reopened project complains: {complaints[:3]}")
            s.screenshot(f"reopened-{run}")
            s.program.terminate()
            s.program.wait(10)

            deleted = []
            for name in ("pair", "twin"):
                _, status, _ = s.read_cloud(os.path.join(clouds, name + ".rup"))
                deleted.append((status & 0x2).astype(bool))
            when = ("after the save" if delay is None
                    else f"{delay:.3f} s after the save wrote into {folders_written} of the clouds' folders")
            if not np.array_equal(deleted[0], deleted[1]):
                raise e2e.E2EFailure(
                    f"run {run} (killed {when}): the clouds disagree, {deleted[0].sum()} "
                    f"points deleted in one and {deleted[1].sum()} in the other")
            saved = bool(deleted[0].any())
            if saved and deleted[0].sum() * 2 != deleted_count:
                raise e2e.E2EFailure(f"run {run}: {deleted[0].sum()} points deleted in each cloud, "
                                     f"{deleted_count} deleted in the program")
            outcomes.append(saved)
            print(f"run {run}: killed {when}, the deletion was " + ("saved" if saved else "not saved"))
        if not outcomes[-1]:
            raise e2e.E2EFailure("a kill after the save found the deletion unsaved")


if __name__ == "__main__":
    e2e.run(case)
