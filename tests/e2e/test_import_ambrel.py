"""Import Ambrel from the File menu on a generated desktop workspace: the export is chosen in the import
dialog, its clouds are processed in the job queue with its progress dialog, and the new survey is
selected in the project tree and saved with its walks, their trajectories and the moving cloud."""

import os
import subprocess
import sys

import numpy as np

import lumora_e2e as e2e

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "Plugins", "AmbrelPlugin", "tests", "scripts", "ambrel_workspace.py")
JOB_TITLE = 'Import Ambrel survey "go"'
# Points of each walk's cloud: enough for the queue to show its progress for a second or more now that
# the import's normals take a fraction of a second at 150 000 points.
POINTS = 600000


def write_workspace(s, points):
    """A desktop workspace written by the generator into the session's folder, with walks of that
    many points; returns its folder."""
    workspace = os.path.join(s.work, "ws")
    r = subprocess.run([sys.executable, GENERATOR, "write", workspace, str(points)], capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        raise e2e.E2EFailure("the workspace generator failed: " + r.stderr + r.stdout)
    return workspace


def project_inside(s, workspace):
    """A project in the workspace's folder "project" (the import looks for its workspace there), holding
    ten grey points along the diagonal of the walks' box, so that the opened view frames the walks."""
    points = np.array([[-20.0 + 40.0 * i / 9] * 3 for i in range(10)])
    colours = np.full((10, 3), 128, dtype=np.uint8)
    src = os.path.join(s.work, "marker")
    points.astype("<f8").tofile(src + ".f64")
    colours.tofile(src + ".u8")
    project = os.path.join(workspace, "project", "site.lum")
    cloud = os.path.join(workspace, "project", "PointClouds", "marker.rup")
    r = subprocess.run([e2e.FIXTURE, "project", project, cloud, src + ".f64", src + ".u8"], env=s.env,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)
    return project


def open_import_of_go(s, before_choosing=None):
    """File → Import → Import Ambrel, a save question answered if one comes, and the export "go"
    chosen in the desktop-export dialog: its options page comes next. before_choosing(s) runs once
    the dialog shows, before an export is chosen."""
    open_menu(s, "File", "Import...", "Import Ambrel")
    choose = "Import Global Optimization / Single Trajectory..."

    def dialog_or_question():
        for name in ("Save", choose):
            if [w for w in s.find_widgets("push button", name) if s.widget_rect(w)[2] > 0]:
                return name
        return None
    if e2e.poll(dialog_or_question, 30, interval=0.3, what="the import dialog") == "Save":
        s.click_widget("push button", "Save")
    s.wait_widget("dialog", "Import Ambrel Data", timeout=30)
    if before_choosing:
        before_choosing(s)
    s.click_widget("push button", choose)
    s.wait_widget("combo box", None, timeout=20)
    s.key("g")
    s.key("Return")


def open_menu(s, *path):
    """Clicks along the menu path; the menu bar's entries and submenus show as menu items or menus. A
    menu that did not open (a click that came before the window took input) is clicked again."""
    def entry(title):
        for role in ("menu item", "menu"):
            found = [w for w in s.find_widgets(role, title) if s.widget_rect(w)[2] > 0]
            if found:
                return found[0]
        return None

    def click(w):
        x, y, width, height = s.widget_rect(w)
        s.click(x + width / 2, y + height / 2)

    current = e2e.poll(lambda: entry(path[0]), 15, interval=0.3, what=f"the menu entry {path[0]!r}")
    for title in path[1:]:
        following = None
        for _ in range(3):
            click(current)
            try:
                following = e2e.poll(lambda: entry(title), 4, interval=0.2, what=f"the menu entry {title!r}")
                break
            except e2e.E2EFailure:
                s.key("Escape")
        if following is None:
            raise e2e.E2EFailure(f"the menu entry {title!r} did not appear")
        current = following
    click(current)


def case():
    with e2e.Session("import_ambrel") as s:
        workspace = write_workspace(s, POINTS)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()

        def colourful(img):
            """Pixels of the view in a colour (the walks' points are; the grey marker and background are
            not), leaving out the corner with the axes and the pivot mark at the centre."""
            x0, y0, w, h = view
            region = img[y0:y0 + h, x0:x0 + w].astype(int)
            mask = region.max(axis=2) - region.min(axis=2) > 40
            mask[h - 80:, :80] = False
            mask[h // 2 - 15:h // 2 + 15, w // 2 - 15:w // 2 + 15] = False
            return int(mask.sum())
        before = colourful(s.screenshot("before-import"))

        open_menu(s, "File", "Import...", "Import Ambrel")
        # A project with unsaved changes is saved first, when the import asks.
        choose = "Import Global Optimization / Single Trajectory..."

        def dialog_or_question():
            for name in ("Save", choose):
                if [w for w in s.find_widgets("push button", name) if s.widget_rect(w)[2] > 0]:
                    return name
            return None
        if e2e.poll(dialog_or_question, 30, interval=0.3, what="the import dialog") == "Save":
            s.click_widget("push button", "Save")
        s.wait_widget("dialog", "Import Ambrel Data", timeout=30)
        s.screenshot("dialog")
        s.click_widget("push button", choose)
        # The list of the workspace's exports: "go" chosen by typing its first letter.
        s.wait_widget("combo box", None, timeout=20)
        s.key("g")
        s.key("Return")
        s.wait_widget("check box", "Normals enhancement", timeout=30)
        s.screenshot("export-chosen")
        s.click_widget("check box", "Normals enhancement")
        s.click_widget("push button", "Import")

        # The job queue: its dialog with a progress bar while the clouds are processed, then its end.
        seen = {"dialog": False, "progress": False}

        def queue_done():
            for d in s.find_widgets("dialog", JOB_TITLE):
                seen["dialog"] = True
                if s.find_widgets("progress bar", None, root=d):
                    seen["progress"] = True
                    s.screenshot("job-queue")
            return f"{JOB_TITLE} has been completed." in s.program_log()
        e2e.poll(queue_done, 120, interval=0.05, what="the import's job queue to complete")
        if not seen["progress"]:
            raise e2e.E2EFailure(f"the job dialog {JOB_TITLE!r} with its progress bar was never seen "
                                 f"(dialog seen: {seen['dialog']})")
        log = s.program_log()
        for text in ("jobs have been scheduled for execution",
                     'The static point cloud "scan" is no longer available in the Lum project and will be skipped.'):
            if text not in log:
                raise e2e.E2EFailure(f"the log does not say {text!r}")

        # The new survey is the selection of the project tree.
        atspi = e2e._atspi(s.env)

        def survey_selected():
            for w in s.find_widgets(None, "go"):
                try:
                    if w.get_state_set().contains(atspi.StateType.SELECTED):
                        return w
                except Exception:
                    pass
            return None
        e2e.poll(survey_selected, 20, interval=0.3, what='the survey "go" to be selected in the project tree')
        s.screenshot("survey-selected")
        # Drawn in the view: the walks' coloured points where only the grey marker was.
        img, drawn = s.wait_screen(lambda img: colourful(img) >= before + 5000 and colourful(img), 30,
                                   label="drawn", what="the survey's points in the 3D view")
        print(f"coloured pixels in the view: {before} before the import, {drawn} after")

        # Saved, the project holds the survey with the two walks, their trajectories and the moving cloud,
        # all locked, each cloud with the points of its file.
        tree = s.save_project(project)
        rows = {int(el.get("id")): el for el in tree.getroot().iter("Item")}
        surveys = [i for i, el in rows.items() if el.get("class") == "AmbrelSurveyItem" and el.get("name") == "go"]
        if len(surveys) != 1:
            raise e2e.E2EFailure(f"the saved project holds {len(surveys)} surveys named \"go\"")

        def children(parent, cls):
            return [el for el in rows.values() if int(el.get("parent")) == parent and el.get("class") == cls]
        clouds = {el.get("name"): el for el in children(surveys[0], "UnstructuredPointCloudItem")}
        if sorted(clouds) != ["walk A", "walk B", "walk B_moving"]:
            raise e2e.E2EFailure(f"the saved survey holds the clouds {sorted(clouds)}")
        for name, cloud in clouds.items():
            walks = [el.get("name") for el in children(int(cloud.get("id")), "AmbrelTrajectoryItem")]
            if walks != ([] if name.endswith("_moving") else [name]):
                raise e2e.E2EFailure(f"the cloud {name!r} holds the trajectories {walks}")
            if cloud.get("locked") != "1":
                raise e2e.E2EFailure(f"the cloud {name!r} is not locked")
            path = os.path.join(os.path.dirname(project), cloud.find("Model").get("file"))
            points, _, _ = s.read_cloud(path)
            # The dialog's voxel merging may join the odd pair of points that share a voxel.
            expected = POINTS // 3 if name.endswith("_moving") else POINTS
            if not 0.999 * expected <= len(points) <= expected:
                raise e2e.E2EFailure(f"the cloud {name!r} holds {len(points)} points of the file's {expected}")
        print("saved survey:", sorted(clouds))


if __name__ == "__main__":
    e2e.run(case)
