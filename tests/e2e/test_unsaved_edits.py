"""Edits of points are never lost without a word: after "Delete selected points", "Hide selected
points" or "Label selected points..." on a rectangle drawn in the 3D view, the title shows "*", the
log says how many points were deleted, hidden or labelled, and the Properties of the cloud, selected
in the tree before the edit and left so, show the points it still holds; Quit (or Close project) asks "The project has
been modified"; "Discard" leaves every file of the project byte for byte as it was, "Save" writes the
edit into the saved cloud's statuses exactly for the points inside the rectangle. "Export selected..."
with nothing selected says "Nothing is selected." in a box."""

import hashlib
import os
import re

import numpy as np

import lumora_e2e as e2e
from test_select_delete import between, grid

DELETED, HIDDEN = 0x2, 0x400
LABEL = 7
ASKED = "The project has been modified"
SAVE = re.compile(r"^&?Save$")
DISCARD = re.compile(r"^(&?Discard|Close without Saving|Don't Save)$")


def label_points(s):
    s.command("Label selected points...")
    s.wait_widget("dialog", "Label selected points")
    s.key("ctrl+a")
    s.type_text(str(LABEL))
    s.key("Return")
    e2e.poll(lambda: s.check_running() and not s.find_widgets("dialog", "Label selected points"), 10, interval=0.2,
             what="the label dialog to close")


# The command, how it runs, the statuses the saved cloud must then hold (inside, outside the
# rectangle) and what the log says after the count of points edited.
EDITS = [
    ("delete", lambda s: s.command("Delete selected points"), DELETED, DELETED, " points deleted"),
    ("hide", lambda s: s.command("Hide selected points"), HIDDEN, HIDDEN | DELETED, " points hidden"),
    ("label", label_points, LABEL << 16, 0xFFFFFFFF, f" points labelled {LABEL}"),
]


def project_files(project):
    """Every file of the project folder with the SHA-256 of its bytes."""
    folder = os.path.dirname(project)
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if name.startswith(".~lock~"):
                continue  # the open program's lock, there while it runs
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def points_shown(s):
    """The value of the Properties' "Points" row."""
    def value():
        s.check_running()
        for cell in s.find_widgets("table cell", "Points"):
            x, y, w, h = s.widget_rect(cell)
            if w <= 0:
                continue
            row = [c for c in s.find_widgets("table cell", re.compile(r"^\d+( \(\d+ hidden\))?$"))
                   if s.widget_rect(c)[2] > 0 and abs(s.widget_rect(c)[1] - y) < h / 2 and s.widget_rect(c)[0] > x]
            if row:
                return row[0].get_name()
        return None
    return e2e.poll(value, 15, interval=0.3, what="the Properties' point count")


def edit_and_quit(s, project, points, colours, edit, answer, close_first=False):
    """Starts the program on the project, runs the edit on a rectangle and leaves with answer;
    returns the points the rectangle holds (a mask)."""
    name, run, _, _, told = edit
    cloud = os.path.splitext(os.path.basename(project))[0]
    s.start_program([project])
    s.wait_main_window()
    view = s.view_rect()
    s.wait_screen(lambda img: e2e.colour_count(img, None, colours[0]) > 300, 30, label=f"{name}-opened",
                  what="the grid in the view")
    if "*" in s.title():
        raise e2e.E2EFailure(f"the opened project is marked modified: {s.title()!r}")
    # The camera as the view uses it; what the files hold from here on is what "Discard" must keep.
    camera = e2e.ViewCamera.from_project(s.save_project(project))
    files = project_files(project)

    uv, inside = camera.project(points, view[2:])
    left, right = between(uv[:, 0], 4, 5), between(uv[:, 0], 16, 17)
    top, bottom = between(uv[:, 1], 3, 4), between(uv[:, 1], 11, 12)
    expected = (uv[:, 0] > left) & (uv[:, 0] < right) & (uv[:, 1] > top) & (uv[:, 1] < bottom)
    # The cloud stays selected in the tree from here on: its Properties must follow the edit.
    s.select_in_tree([cloud])
    shown = points_shown(s)
    if shown != str(len(points)):
        raise e2e.E2EFailure(f"before the {name} the Properties show {shown!r} points, not {len(points)}")
    s.command("Rectangle")
    before = s.screenshot(f"{name}-before-drag")
    s.drag((view[0] + left, view[1] + top), (view[0] + right, view[1] + bottom))
    s.wait_view_changed(view, before, what="the dragged rectangle to show in the view")
    since = len(s.program_log())
    run(s)
    e2e.poll(lambda: s.check_running() and "*" in s.title(), 10, interval=0.2,
             what=f"the title to show the project modified after the {name}")
    print(f"{name}: title {s.title()!r}")
    said = s.wait_log(r"I: (\d+)" + re.escape(told) + "\n", 10, since)
    print(f"{name}: the log says {said.group(0).strip()!r}")
    if int(said.group(1)) != expected.sum():
        raise e2e.E2EFailure(f"the log says {said.group(0).strip()!r} for the {expected.sum()} points in the rectangle")

    if name != "label":
        held = len(points) - (expected.sum() if name == "delete" else 0)
        want = f"{held} ({expected.sum()} hidden)" if name == "hide" else str(held)
        last = [None]

        def refreshed():
            last[0] = points_shown(s)
            return last[0] == want
        try:
            e2e.poll(refreshed, 10, interval=0.3, what=f"the Properties to show {want!r} points")
        except e2e.E2EFailure:
            raise e2e.E2EFailure(f"after the {name} the Properties of the selected cloud show {last[0]!r} "
                                 f"points, not {want!r}")
        print(f"{name}: the Properties show {last[0]!r} points")

    s.screenshot(f"{name}-edited")
    s.focus_main_window()
    if close_first:
        s.command("Close project")
    else:
        s.key("ctrl+q")
    text = s.answer(ASKED, answer)
    print(f"{name}: asked {text!r}, answered {answer.pattern}")
    if close_first:
        e2e.poll(lambda: s.check_running() and not s.find_widgets("table cell", cloud), 15, interval=0.3,
                 what="the closed project to leave the tree")
        s.focus_main_window()
        s.key("ctrl+q")
    e2e.poll(lambda: s.program.poll() is not None, 20, what="the program to end")
    if s.program.returncode != 0:
        raise e2e.E2EFailure(f"the program ended with {s.program.returncode}")
    return expected, files


def case():
    points, colours = grid()
    with e2e.Session("unsaved_edits") as s:
        def write(name):
            return s.write_project(name, points, colours, camera=dict(
                eye=(3.9, 2.9, 16.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0,
                fovy=45.0))
        project = write("grid")

        # Nothing selected: "Export selected..." says so in a box, which takes the keys typed next.
        s.start_program([project])
        s.wait_main_window()
        s.command("Export selected...")
        s.wait_widget("label", re.compile(r"^Nothing is selected\."))
        s.screenshot("nothing-selected")
        said = s.answer("Nothing is selected.", re.compile(r"^&?OK$"))
        print(f"export with nothing selected: {said!r}")
        s.focus_main_window()
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 20, what="the program to end")

        for edit in EDITS:
            name, _, inside_status, mask, _ = edit
            # A project of its own for each edit, so that each starts from untouched points.
            project = write("grid_" + name)
            cloud_file = os.path.join(os.path.dirname(project), "PointClouds", f"grid_{name}.rup")
            # Discard: the project's files stay as they were, byte for byte.
            _, files = edit_and_quit(s, project, points, colours, edit, DISCARD, close_first=(name == "label"))
            after = project_files(project)
            changed = sorted(f for f in set(files) | set(after) if files.get(f) != after.get(f))
            if changed:
                raise e2e.E2EFailure(f"after the {name} and \"Discard\" these files changed: {changed}")

            # Save: the saved cloud holds the edit inside the rectangle and nothing else changed.
            _, old, _ = s.read_cloud(cloud_file)
            expected, _ = edit_and_quit(s, project, points, colours, edit, SAVE)
            _, status, _ = s.read_cloud(cloud_file)
            edited = (status & mask) == inside_status
            untouched = status == old
            print(f"{name}: {edited.sum()} points carry the edit, {expected.sum()} lie in the rectangle")
            if not edited[expected].all() or not untouched[~expected].all():
                raise e2e.E2EFailure(
                    f"after the {name} and \"Save\" {(~edited[expected]).sum()} points inside the rectangle lack "
                    f"the edit and {(~untouched[~expected]).sum()} outside changed (statuses "
                    f"{[hex(v) for v in np.unique(status)]})")


if __name__ == "__main__":
    e2e.run(case)
