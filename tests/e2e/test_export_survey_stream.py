"""A backpack survey imported with its streaming camera (a frame every 0.8 s along both walks) is
exported to ATIS cloud with the dialog's "Streaming images": the dialog says how many images will be
exported, one a sampling step along each walk from its first frame, as counted here from the frame
times and the walks' speed; the E57 files carry exactly those images and the result box counts them."""

import io
import json
import math
import os
import struct

import numpy as np
from PIL import Image

import lumora_e2e as e2e
from test_export_survey import (POINTS, click_in, colourful, e57_xml, export_dialog, import_survey,
                                result_box)
from test_import_ambrel import project_inside, write_workspace

# Seconds after the device epoch of the frames: walk A runs 0 ... 10 s, walk B 20 ... 30 s, both at
# x = s, y = s / 2 (sqrt(1.25) m/s) from their start.
FRAMES = [0.2 + 0.8 * k for k in range(13)] + [20.2 + 0.8 * k for k in range(13)]
SPEED = math.sqrt(1.25)
MAGIC = b"KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n"


def add_stream(workspace):
    """The camera data file of acquisition 1: one JPEG record per frame time (Ambrel time: microseconds
    since the device epoch), each frame a gradient of its own, with the acquisition's calibration."""
    acquisition = os.path.join(workspace, "acquisitions", "00001")
    records = [MAGIC]
    for k, t in enumerate(FRAMES):
        y, x = np.mgrid[0:64, 0:128]
        pixels = np.stack([(x * 2 + 9 * k) % 256, (y * 4) % 256, np.full_like(x, 10 * k % 256)], axis=2)
        buffer = io.BytesIO()
        Image.fromarray(pixels.astype(np.uint8)).save(buffer, format="JPEG", quality=90)
        payload = buffer.getvalue()
        records.append(struct.pack("<qqq", k, int(round(t * 1e6)), len(payload)) + payload)
    with open(os.path.join(acquisition, "camera.scamraw"), "wb") as f:
        f.write(b"".join(records))
    matrix = '{"rotation":[1,0,0,0,1,0,0,0,1],"translation":[0,0,0]}'
    calibration = {"acquisitionConfiguration": {"SensorsManager-Parameters": {"Velodyne-IMU-Camera": {
        "StreamingCamera-Parameters": {"calibration": matrix, "timeshift": "0"}}}}}
    with open(os.path.join(acquisition, "config.json"), "w") as f:
        json.dump(calibration, f)


def kept(times, step):
    """The frames an export keeps: the first, then each one at least step metres along the walk from
    the last one kept."""
    out = []
    for t in times:
        if not out or SPEED * (t - out[-1]) >= step:
            out.append(t)
    return out


def case():
    with e2e.Session("export_survey_stream") as s:
        workspace = write_workspace(s, POINTS)
        add_stream(workspace)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
        s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
        e2e.poll(lambda: (s.window_geometry() or (0, 0, 0, 0))[2] > e2e.SCREEN_W - 100, 10,
                 what="the main window to fill the screen")
        import_survey(s, project)
        view = s.view_rect()
        s.wait_screen(lambda img: colourful(img, view) > 2000, 30, label="imported",
                      what="the survey's points in the 3D view")

        s.command("ATIS cloud...")
        dialog = export_dialog(s, "Export to ATIS cloud platform", "stream run")
        # The streaming group's check box sits in its title.
        group = e2e.poll(lambda: [w for w in s.find_widgets(None, "Streaming images", root=dialog)
                                  if s.widget_rect(w)[2] > 0] or None, 15, what="the streaming images group")[0]
        x, y, w, h = s.widget_rect(group)
        s.click(x + 10, y + 9)
        step = 1.0  # the dialog's default sampling step, in metres
        walk_a = kept([t for t in FRAMES if t < 15], step)
        walk_b = kept([t for t in FRAMES if t > 15], step)
        want = len(walk_a) + len(walk_b)
        label = f"{want} image(s) will be exported"
        e2e.poll(lambda: s.find_widgets("label", label, root=dialog) or None, 10,
                 what=f"the dialog to say {label!r} at a {step} m step "
                      f"(it says {[w.get_name() for w in s.find_widgets('label', None, root=dialog)]})")
        s.screenshot("dialog-stream")
        click_in(s, dialog, "push button", "Export")
        text = result_box(s)
        print("ATIS result:", text)
        atis = os.path.join(s.home, "Documents", "Lumora Viewer Exports", "stream run")
        images = {f: e57_xml(os.path.join(atis, f)).count("<sphericalRepresentation")
                  for f in sorted(os.listdir(atis)) if f.endswith(".e57")}
        if images != {"walk A.e57": len(walk_a), "walk B.e57": len(walk_b), "walk B_moving.e57": 0}:
            raise e2e.E2EFailure(f"the ATIS files carry {images}, not {len(walk_a)} and {len(walk_b)} frames")
        if not text.startswith(f"3 point clouds and {want} cameras have been exported to"):
            raise e2e.E2EFailure(f"the result box says {text!r}, the files hold {want} images")
        print(f"stream: {want} frames kept at a {step} m step, as the dialog said and the box counts")


if __name__ == "__main__":
    e2e.run(case)
