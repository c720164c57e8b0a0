"""The memory of a project with a large blueprint: a survey of 30 000 points spread over a site of
200 m x 200 m gets, from the import, a blueprint of 8192 x 8192 pixels. The project opened again must
stay within 400 MiB resident while its view draws the blueprint, and colouring the survey by proximity
with the occlusion filter must peak below 512 MiB in the program."""

import glob
import os
import re
import struct
import time

import numpy as np

import lumora_e2e as e2e
from test_colorize_proximity import colorize_by_proximity
from test_colorize_survey import imported_survey_with_cameras

# Points of each walk: the two walks and the moving cloud (a third of a walk) make 30 100 points.
POINTS = 12900
SITE = 200.0
OPEN_LIMIT_KIB = 400 * 1024
COLOURING_LIMIT_KIB = 512 * 1024
LAYER = "site colours"
RECORD = np.dtype([("xyz", "<f4", 3), ("n", "<f4", 3), ("rgb", "u1", 3), ("t", "<f8")])


def spread_over_site(workspace):
    """Moves every point of the export's clouds to a random place of the site, 0 to 3 m high, with
    two of them on opposite corners, so that the survey spans exactly SITE x SITE metres."""
    rng = np.random.default_rng(59)
    for path in glob.glob(os.path.join(workspace, "exports", "lumora", "go", "*.ply")):
        with open(path, "rb") as f:
            data = f.read()
        end = data.index(b"end_header\n") + len(b"end_header\n")
        records = np.frombuffer(data[end:], dtype=RECORD).copy()
        n = len(records)
        records["xyz"][:, :2] = rng.uniform(-SITE / 2, SITE / 2, (n, 2))
        records["xyz"][:, 2] = rng.uniform(0.0, 3.0, n)
        records["xyz"][0, :2] = (-SITE / 2, -SITE / 2)
        records["xyz"][-1, :2] = (SITE / 2, SITE / 2)
        with open(path, "wb") as f:
            f.write(data[:end] + records.tobytes())


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    if "LumViewer" not in fields["Name"]:
        raise e2e.E2EFailure(f"process {pid} is {fields['Name'].strip()!r}, not the program")
    return int(fields[key].split()[0])


def settled_resident(s, seconds=3.0, timeout=90):
    """The program's resident size once it has stopped growing for that many seconds (KiB)."""
    history = []

    def steady():
        s.check_running()
        history.append((time.monotonic(), status_kib(s.program.pid, "VmRSS")))
        recent = [kib for t, kib in history if t >= history[-1][0] - seconds]
        span = history[-1][0] - history[0][0]
        return max(recent) if span >= seconds and max(recent) - min(recent) < 4 * 1024 else None
    return e2e.poll(steady, timeout, interval=0.25, what="the program's resident size to settle")


def case():
    with e2e.Session("blueprint_memory") as s:
        project, _ = imported_survey_with_cameras(s, POINTS, scene=spread_over_site)
        folder = os.path.dirname(project)
        pictures = [p for p in glob.glob(os.path.join(folder, "**", "*.png"), recursive=True)
                    if png_size(p) and max(png_size(p)) >= 4096]
        sizes = [png_size(p) for p in pictures]
        print("blueprint pictures:", [(os.path.relpath(p, folder), wh) for p, wh in zip(pictures, sizes)])
        if sizes != [(8192, 8192)]:
            raise e2e.E2EFailure(f"the import made the large pictures {sizes}, not one blueprint of 8192 x 8192")

        # Open: the view draws the survey and its blueprint.
        view = s.view_rect()
        s.wait_view_settled(view, timeout=60, what="the view to draw the opened project")
        opened = settled_resident(s)
        print(f"opened project: resident {opened / 1024:.0f} MiB, "
              f"peak so far {status_kib(s.program.pid, 'VmHWM') / 1024:.0f} MiB")
        s.screenshot("opened")
        if opened >= OPEN_LIMIT_KIB:
            raise e2e.E2EFailure(f"the opened project holds {opened / 1024:.0f} MiB resident, "
                                 f"not within {OPEN_LIMIT_KIB // 1024} MiB")

        # Colouring by proximity with the occlusion filter; its own peak from here on.
        with open(f"/proc/{s.program.pid}/clear_refs", "w") as f:
            f.write("5")
        before = status_kib(s.program.pid, "VmHWM")
        colorize_by_proximity(s, LAYER)
        e2e.poll(lambda: s.check_running() and len(re.findall(r"Colorization done in", s.program_log())) >= 2, 180,
                 interval=0.2, what="both walks to be coloured")
        if "number of active voxels" not in s.program_log():
            raise e2e.E2EFailure("the log does not mention the occlusion filter: it did not run")
        peak = status_kib(s.program.pid, "VmHWM")
        print(f"colouring: resident before {before / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB")
        if peak >= COLOURING_LIMIT_KIB:
            raise e2e.E2EFailure(f"the colouring peaked at {peak / 1024:.0f} MiB, not below "
                                 f"{COLOURING_LIMIT_KIB // 1024} MiB")


if __name__ == "__main__":
    e2e.run(case)
