"""The plan navigator on streaming cameras: both walks of an imported survey get a camera stream of
one frame every half second, each frame a panorama of one colour of its own, and "walk A" also gets
single-shot cameras, one of them at 4.3 s, between two frames. With "Show panorama only" the camera
steps walk the frames' times, 4.5 s included (never snapping to the single shot at 4.3 s), and the 3D
view shows the colour of the frame of the time shown; on "walk B", whose only camera is the stream,
the view shows its frames too."""

import os
import re
import struct
import subprocess
import zlib

import numpy as np

import lumora_e2e as e2e
from test_blueprint_navigator import import_survey, raise_navigator
from test_import_ambrel import project_inside, write_workspace

POINTS = 5000
EPOCH = 1420066800.0
# The walks' start times (seconds after the epoch) and lengths, as the workspace generator writes them.
WALKS = {"walk A": 0.0, "walk B": 20.0}
FRAME_STEP = 0.5
FRAMES = 19  # 0.5 s to 9.5 s
SHOTS = (2.2, 4.3, 8.1)
SHOT_COLOURS = [(0, 0, 0), (255, 255, 255)] * len(SHOTS)


def frame_colour(walk, k):
    """The one colour of frame k of a walk; no two frames alike, none grey."""
    base = 0 if walk == "walk A" else 1
    return ((37 * k + 90 * base) % 200 + 40, 230 - (23 * k + 60 * base) % 180, (61 * k + 30 * base) % 150 + 90)


def png(width, height, rgb):
    row = b"\x00" + bytes(rgb) * width
    raw = zlib.compress(row * height)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def write_stream(folder, walk):
    """The backpack's stream files: a magic line, then per frame (sequence, device microseconds, size)
    and the payload; the index holds (payload start, payload end, device microseconds)."""
    data = bytearray(b"KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n")
    index = bytearray(b"KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n")
    for k in range(FRAMES):
        seconds = WALKS[walk] + FRAME_STEP * (k + 1)
        us = round(seconds * 1e6)
        payload = png(256, 128, frame_colour(walk, k))
        data += struct.pack("<qqq", k, us, len(payload))
        start = len(data)
        data += payload
        index += struct.pack("<qqq", start, len(data), us)
    base = os.path.join(folder, walk.replace(" ", "_") + ".scamraw")
    with open(base, "wb") as f:
        f.write(data)
    with open(base + "Index", "wb") as f:
        f.write(index)
    return base, base + "Index"


def run_fixture(s, *args):
    r = subprocess.run([e2e.FIXTURE, *args], env=s.env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure(f"the fixture's {args[0]} failed: " + r.stderr + r.stdout)
    return r.stdout


def centre_colour(s, label):
    """The median colour of the middle of the 3D view."""
    x, y, w, h = s.view_rect()
    img = s.screenshot(label)
    middle = img[y + h * 3 // 8:y + h * 5 // 8, x + w * 3 // 8:x + w * 5 // 8].reshape(-1, 3).astype(int)
    return np.median(middle, axis=0)


def shows(s, colour, label, tolerance=30):
    def seen():
        got = centre_colour(s, label)
        return got.tolist() if np.abs(got - np.array(colour)).max() <= tolerance else None
    try:
        return e2e.poll(seen, 10, interval=0.3, what=f"the view to show the colour {colour}")
    except e2e.E2EFailure:
        raise e2e.E2EFailure(f"{label}: the middle of the view is {centre_colour(s, label).tolist()}, not the frame's "
                             f"colour {list(colour)}")


def case():
    with e2e.Session("blueprint_navigator_stream") as s:
        workspace = write_workspace(s, POINTS)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        import_survey(s, project)
        s.program.terminate()
        e2e.poll(lambda: s.program.poll() is not None, 30, what="the program to end")
        streams = os.path.join(s.work, "streams")
        os.makedirs(streams)
        for walk in WALKS:
            out = run_fixture(s, "stream", project, walk, *write_stream(streams, walk))
            if f"frames {FRAMES}" not in out:
                raise e2e.E2EFailure(f"the stream of {walk} holds: {out}")
        colours = [str(v) for c in SHOT_COLOURS for v in c]
        run_fixture(s, "cameras", project, "walk A", *map(str, SHOTS), "--images", os.path.join(s.work, "shots"),
                    *colours)

        s.start_program([project])
        s.wait_main_window()
        tree_items = [w for w in s.find_widgets(None, "go") if s.widget_rect(w)[2] > 0]
        if not tree_items:
            raise e2e.E2EFailure("the survey \"go\" is not in the project tree")
        x, y, w, h = s.widget_rect(tree_items[0])
        s.click(x + w / 2, y + h / 2)
        button = re.compile(r"Blueprint\s*Navigator")
        shown = [b for b in s.find_widgets("push button", button) if s.widget_rect(b)[2] > 0]
        if shown:
            x, y, w, h = s.widget_rect(shown[0])
            s.click(x + w / 2, y + h / 2)
        else:
            s.command(button)
        panel = s.wait_widget(None, "Blueprint Navigator", timeout=30)
        e2e.poll(lambda: s.shown("push button", "Play/Pause Trajectory"), 30, what="the navigator's controls")
        raise_navigator(s)
        s.click_widget("push button", "Show panorama only")

        def stamp():
            found = s.find_widgets("push button", re.compile(r"\d\d:\d\d:\d\d\.\d\d\d"), root=panel)
            return found[0].get_name() if found else None

        def seconds(text):
            h, m, sec = text.split(":")
            return 3600 * int(h) + 60 * int(m) + float(sec)

        def step_to(target, walk):
            """Next Camera until the time shown reaches target; every time passed is a frame's."""
            passed = []
            for _ in range(3 * FRAMES):
                now = seconds(stamp())
                passed.append(now)
                if abs(now - target) < 1e-6:
                    return passed
                if not any(abs(now - FRAME_STEP * (k + 1)) < 1e-6 for k in range(FRAMES)):
                    raise e2e.E2EFailure(f"on {walk} Next Camera went to {stamp()}, no frame's time: {passed}")
                before = stamp()
                raise_navigator(s)
                s.click_widget("push button", "Next Camera")
                e2e.poll(lambda: stamp() != before, 5, what=f"Next Camera to move on from {before} on {walk}")
            raise e2e.E2EFailure(f"on {walk} Next Camera never reached {target} s: {passed}")

        # Walk A, with the single shots: 4.5 s is reached, and its frame is shown.
        e2e.poll(lambda: stamp(), 10, what="the time display")
        passed = step_to(4.5, "walk A")
        print("walk A: times passed", passed)
        if any(abs(t - 4.3) < 1e-6 for t in passed):
            raise e2e.E2EFailure(f"the steps on walk A went to the single shot at 4.3 s: {passed}")
        k = round(4.5 / FRAME_STEP) - 1
        got = shows(s, frame_colour("walk A", k), "walk-a-4.5")
        print(f"walk A at {stamp()}: the view shows {got}, the frame's colour {frame_colour('walk A', k)}")
        tree = s.save_project(project)
        eye = e2e.ViewCamera.from_project(tree).eye()
        want = np.array([4.5, 2.25, 1.5])
        if np.linalg.norm(eye - want) > 0.05:
            raise e2e.E2EFailure(f"at 4.5 s on walk A the view stands at {eye}, not at the frame's place {want}")

        # Walk B: its stream is its only camera.
        raise_navigator(s)
        s.click_widget("push button", "Next Trajectory")
        e2e.poll(lambda: stamp() and seconds(stamp()) < 2.0, 10, what="Next Trajectory to walk B's start")
        passed = step_to(3.0, "walk B")
        k = round(3.0 / FRAME_STEP) - 1
        got = shows(s, frame_colour("walk B", k), "walk-b-3.0")
        print(f"walk B at {stamp()} after {passed}: the view shows {got}, "
              f"the frame's colour {frame_colour('walk B', k)}")


if __name__ == "__main__":
    e2e.run(case)
