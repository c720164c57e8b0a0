"""Import Ambrel with the five-camera panoramic head of acquisition 1, its images folder and a
calibration file chosen in the import dialog: a calibration whose distortion holds letters where its
numbers belong is refused as a whole. The user is told which file failed and why ("Failed to read
camera calibration file <path>: <reason>"), no camera joins the survey and no calibration file of a
camera is written; the walks and clouds are imported all the same. With the head pose scaled by 1000
the same happens, with its own reason."""

import datetime
import glob
import json
import os
import re

import numpy as np
from PIL import Image

import lumora_e2e as e2e
from test_import_ambrel import JOB_TITLE, open_import_of_go, project_inside, write_workspace

# The generator's clock: walk A of acquisition 1 runs from EPOCH to EPOCH + 10 s.
EPOCH = 1420066800.0
POINTS = 3000


def frame_stem(seconds):
    """The head's name of a frame taken at that time, in the computer's local time."""
    moment = datetime.datetime.fromtimestamp(seconds)
    return "img_" + moment.strftime("%Y-%m-%d-%H.%M.%S.") + f"{moment.microsecond // 1000:03d}"


def write_frames(folder):
    os.makedirs(folder, exist_ok=True)
    for k, t in enumerate((EPOCH + 2.0, EPOCH + 6.0)):
        for camera in range(5):
            pixels = np.full((48, 64, 3), (40 * camera, 60 + 90 * k, 120), dtype=np.uint8)
            Image.fromarray(pixels).save(os.path.join(folder, f"{frame_stem(t)}-{camera}.jpg"), quality=92)


def head_calibration(distortion, head_rotation):
    """The head's calibration document of five cameras turned 72 degrees apart."""
    returned = {"deviceID_string": "E2E:HEAD", "sensor width": "64", "sensor height": "48"}
    for i in range(5):
        a = i * 2.0 * np.pi / 5.0
        c, s = np.cos(a), np.sin(a)
        returned[f"D_{i}"] = distortion if i == 0 else "[0, 0, 0, 0, 0]"
        returned[f"K_{i}"] = "[40, 0, 32; 0, 40, 24; 0, 0, 1]"
        returned[f"T_{i}"] = "[0, 0, 0]"
        returned[f"R_{i}"] = f"[{c!r}, 0, {s!r}; 0, 1, 0; {-s!r}, 0, {c!r}]"
    pose = json.dumps({"rotation": head_rotation, "translation": [0, 0, 0]})
    return {"acquisitionConfiguration": {
        "SensorsManager-Parameters": {"Velodyne-IMU-Camera": {"Occam-Parameters": {"pose_Camera_wrt_centralRef": pose}}},
        "VelodyneIMU": {"OccamReturnParameters": returned}}}


def button_beside(s, label):
    """The shown "..." button on the row of the label, the nearest right of it."""
    def beside():
        s.check_running()
        named = s.shown("label", label)
        if named is None:
            return None
        lx, ly, lw, lh = s.widget_rect(named)
        buttons = [w for w in s.find_widgets("push button", "...") if s.widget_rect(w)[2] > 0
                   and s.widget_rect(w)[0] >= lx + lw
                   and abs(s.widget_rect(w)[1] + s.widget_rect(w)[3] / 2 - ly - lh / 2) < lh]
        return min(buttons, key=lambda w: s.widget_rect(w)[0]) if buttons else None
    x, y, w, h = s.widget_rect(e2e.poll(beside, 15, interval=0.2, what=f"the button beside {label!r}"))
    s.click(x + w / 2, y + h / 2)


def import_with_head(s, frames, calibration, label):
    open_import_of_go(s)
    s.wait_widget("check box", "Normals enhancement", timeout=30)
    # The head's camera row is the acquisition's child, named as the acquisition.
    rows = e2e.poll(lambda: sorted((w for w in s.find_widgets("table cell", "Morning") if s.widget_rect(w)[2] > 0),
                                   key=lambda w: s.widget_rect(w)[1]) or None, 20, what="the acquisition's rows")
    if len(rows) < 2:
        raise e2e.E2EFailure("the import dialog shows no camera of acquisition 1")
    x, y, w, h = s.widget_rect(rows[-1])
    s.click(x + min(w / 2, 40), y + h / 2)
    s.wait_widget("label", "Camera calibration file:", timeout=15)
    button_beside(s, "Camera data path:")
    s.choose_file("Select Ambrel camera images folder", frames)
    button_beside(s, "Camera calibration file:")
    s.choose_file("Load Ambrel calibration file", calibration)
    s.type_into("Import an image every:", "1")
    s.screenshot(f"camera-{label}")
    s.click_widget("push button", "Import")


def case():
    with e2e.Session("import_ambrel_camera_preset") as s:
        workspace = write_workspace(s, POINTS)
        acquisition = os.path.join(workspace, "acquisitions", "00001")
        # The head's raw file makes the acquisition offer the panoramic camera.
        with open(os.path.join(acquisition, "camera.cameraraw"), "wb") as f:
            f.write(b"\0" * 64)
        frames = os.path.join(acquisition, "head")
        write_frames(frames)
        project = project_inside(s, workspace)
        images = os.path.join(os.path.dirname(project), "Images")

        identity = [1, 0, 0, 0, 1, 0, 0, 0, 1]
        cases = [
            ("letters", head_calibration("[a, b, c, d, e]", identity),
             'the distortion "[a, b, c, d, e]" of camera 0 holds a value that is not a number.'),
            ("scaled", head_calibration("[0, 0, 0, 0, 0]", [1000, 0, 0, 0, 1000, 0, 0, 0, 1000]),
             "the head pose pose_Camera_wrt_centralRef is not a rotation and a translation."),
        ]
        s.start_program([project])
        s.wait_main_window()
        for label, document, reason in cases:
            calibration = os.path.join(s.work, f"head-{label}.json")
            with open(calibration, "w") as f:
                json.dump(document, f)
            since = len(s.program_log())
            import_with_head(s, frames, calibration, label)
            e2e.poll(lambda: f"{JOB_TITLE} has been completed." in s.program_log()[since:], 120, interval=0.2,
                     what="the import's job queue to complete")
            told = f"Failed to read camera calibration file {calibration}: {reason}"
            s.wait_log(re.escape(told), timeout=60, since=since)
            # Where the user reads it: the main window's message line, in full.

            def shown():
                return [w for w in s.find_widgets(None, None) if (w.get_name() or "").startswith(told[:60])
                        or (s.text_of(w) or "").startswith(told[:60])] or None
            found = e2e.poll(shown, 20, interval=0.3, what="the reason in the main window")
            texts = {(w.get_name() or "") or (s.text_of(w) or "") for w in found}
            if told not in texts:
                raise e2e.E2EFailure(f"the main window shows {texts}, not {told!r}")
            s.screenshot(f"told-{label}")
            print("told:", told)
            written = glob.glob(os.path.join(images, "E2E_HEAD_*.cal"))
            if written:
                raise e2e.E2EFailure(f"a refused calibration wrote {written}")

        tree = s.save_project(project)
        cameras = [el for el in tree.getroot().iter("Item") if el.get("class") == "BlueprintCameraItem"]
        if cameras:
            raise e2e.E2EFailure(f"the survey holds {len(cameras)} cameras of a refused calibration")
        walks = [el for el in tree.getroot().iter("Item") if el.get("class") == "AmbrelTrajectoryItem"]
        if not walks:
            raise e2e.E2EFailure("the walks were not imported beside the refused camera")


if __name__ == "__main__":
    e2e.run(case)
