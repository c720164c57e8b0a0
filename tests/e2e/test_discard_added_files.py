""""Discard" takes back what "Add model files" wrote: a PLY file added and saved keeps its converted
cloud, a second one added and then discarded (on Quit, and on Close project) leaves no converted
cloud file or data folder behind, and every other file of the project folder (the saved project's
clouds, the user's own files, the PLY files themselves) keeps its bytes."""

import os
import re

import numpy as np

import lumora_e2e as e2e
from test_unsaved_edits import ASKED, DISCARD, project_files


def block(offset, n=12):
    axis = np.linspace(0.0, 1.0, n)
    gx, gy, gz = np.meshgrid(axis, axis, axis, indexing="ij")
    points = np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1) + np.asarray(offset, dtype=float)
    colours = np.tile(np.array([200, 120, 40], dtype=np.uint8), (len(points), 1))
    return points, colours


def add(s, path, row):
    s.add_model_files(path)
    s.wait_widget("table cell", row, timeout=30)
    e2e.poll(lambda: s.check_running() and "*" in s.title(), 10, interval=0.2,
             what=f"the title to show the project modified after adding {row}")


def folders(project):
    return sorted(os.path.relpath(root, os.path.dirname(project)) for root, _, _ in os.walk(os.path.dirname(project)))


def check_same(before, after, when, saved_folders, project):
    changed = sorted(f for f in set(before) | set(after) if before.get(f) != after.get(f))
    if changed:
        raise e2e.E2EFailure(f"{when} the project folder differs from the saved one in {changed}")
    if folders(project) != saved_folders:
        raise e2e.E2EFailure(f"{when} the project folder holds the folders {folders(project)}, not {saved_folders}")


def case():
    with e2e.Session("discard_added_files") as s:
        project, _ = s.start_empty()
        folder = os.path.dirname(project)
        # The user's own files in the project folder, a PLY file among them.
        first, _, _ = s.write_ply("first", *block((0.0, 0.0, 0.0)))
        kept_ply = os.path.join(folder, "first.ply")
        os.replace(first, kept_ply)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("the user's notes\n")
        second, _, _ = s.write_ply("second", *block((3.0, 0.0, 0.0)))

        add(s, kept_ply, "first")
        s.save_project(project)
        saved = project_files(project)
        saved_folders = folders(project)
        print(f"saved with the first cloud: {sorted(saved)}")
        if not any(name.endswith(".rup") for name in saved):
            raise e2e.E2EFailure(f"the saved project folder holds no converted cloud: {sorted(saved)}")

        for leave in ("quit", "close"):
            if leave == "close":
                s.start_program([project])
                s.wait_main_window()
                s.wait_widget("table cell", "first", timeout=30)
            add(s, second, "second")
            written = sorted(set(project_files(project)) - set(saved))
            print(f"{leave}: adding the second file wrote {written}")
            if not written:
                raise e2e.E2EFailure("adding the second PLY file wrote nothing into the project folder")
            s.focus_main_window()
            if leave == "quit":
                s.key("ctrl+q")
            else:
                s.command("Close project")
            s.answer(ASKED, DISCARD)
            if leave == "close":
                e2e.poll(lambda: s.check_running() and not s.find_widgets("table cell", "first"), 15,
                         interval=0.3, what="the closed project to leave the tree")
                check_same(saved, project_files(project), "after Close project and \"Discard\"", saved_folders, project)
                s.focus_main_window()
                s.key("ctrl+q")
            e2e.poll(lambda: s.program.poll() is not None, 20, what="the program to end")
            check_same(saved, project_files(project), f"after {leave} and \"Discard\"", saved_folders, project)
            if not os.path.isfile(second):
                raise e2e.E2EFailure(f"the added file {second} is gone")
            told = re.findall(r"Discarded changes: removed (\S+)", s.program_log())
            print(f"{leave}: the log says it removed {told}")


if __name__ == "__main__":
    e2e.run(case)
