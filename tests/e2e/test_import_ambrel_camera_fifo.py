"""Import Ambrel of a workspace whose single-shot camera has a FIFO in place of its "timestamps.log"
(a folder copied from elsewhere, or a file put there): the import does not wait for a writer that never
comes. It ends, the log tells that the file is not a regular file and is not read, the survey is
imported with its walks but without the cameras' images (they have no times), and the window answers:
the project is saved at once."""

import os
import stat

import lumora_e2e as e2e
from test_export_survey import add_single_shots
from test_import_ambrel import JOB_TITLE, open_import_of_go, project_inside, write_workspace

POINTS = 3000
# Well under the time it takes on this machine, well over the import's own (a few seconds).
IMPORT_DEADLINE_S = 90


def case():
    with e2e.Session("import_ambrel_camera_fifo") as s:
        workspace = write_workspace(s, POINTS)
        add_single_shots(workspace)
        times = os.path.join(workspace, "acquisitions", "00001", "data", "SSCamera", "timestamps.log")
        os.remove(times)
        os.mkfifo(times)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()

        open_import_of_go(s)
        s.wait_widget("check box", "Normals enhancement", timeout=30)
        s.click_widget("push button", "Import")
        e2e.poll(lambda: f"{JOB_TITLE} has been completed." in s.program_log(), IMPORT_DEADLINE_S, interval=0.2,
                 what="the import's job queue to complete (a reader waiting on the FIFO stops it)")
        s.wait_log(r'"[^"]*timestamps\.log" is not a regular file .* and is not read', timeout=20)
        s.screenshot("imported")
        if not stat.S_ISFIFO(os.stat(times).st_mode):
            raise e2e.E2EFailure("the FIFO was replaced")

        # The window answers: the project is saved, with the survey's walks and no camera of the shots.
        tree = s.save_project(project)
        rows = list(tree.getroot().iter("Item"))
        walks = [el for el in rows if el.get("class") == "UnstructuredPointCloudItem"
                 and (el.get("name") or "").startswith("walk")]
        cameras = [el for el in rows if el.get("class") == "BlueprintCameraItem"]
        print(f"saved: {len(walks)} walks, {len(cameras)} single-shot cameras")
        if not walks:
            raise e2e.E2EFailure("the survey's walks were not imported")
        if cameras:
            raise e2e.E2EFailure(f"{len(cameras)} single-shot cameras were placed without their times")


if __name__ == "__main__":
    e2e.run(case)
