"""Processing a cloud from the program: with the cloud selected in the project tree, Data Management >
Cloud processing > Process clouds... opens the processing dialog on it; checking the range gate and
starting the run (after a confirmation that says the run writes the stored cloud at once, which
"Discard" will not undo) flags, in the saved cloud, exactly the points whose range from the cloud's
origin lies beyond the gate's default 1000 m; the project reads the result back when the dialog closes
and, holding no unsaved change, quits without a question."""

import os
import re

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((40, 110, 220), dtype=np.uint8)
OFFSET = np.array((500.0, 200.0, 10.0))
OUTSIDE_GATE = 0x4


def ranged_cloud():
    """Points in all directions from the cloud's origin, 5 m to 1500 m away; none within a metre of
    the gate's bound, so that float storage cannot move a point across it."""
    rng = np.random.default_rng(43)
    directions = rng.normal(size=(4000, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    ranges = rng.uniform(5.0, 1500.0, size=len(directions))
    ranges = ranges[np.abs(ranges - 1000.0) > 1.0]
    local = directions[:len(ranges)] * ranges[:, None]
    return local + OFFSET, np.tile(COLOUR, (len(local), 1))


def keep_shot(s, label):
    img = s.screenshot(label)
    folder = os.environ.get("LUMORA_E2E_SHOTS")
    if folder:
        from PIL import Image
        os.makedirs(folder, exist_ok=True)
        Image.fromarray(img).save(os.path.join(folder, f"process_clouds-{label}.png"))
    return img


def case():
    points, colours = ranged_cloud()
    with e2e.Session("process_clouds") as s:
        project = s.write_project("ranges", points, colours, offset=tuple(OFFSET))
        cloud_file = os.path.join(os.path.dirname(project), "PointClouds", "ranges.rup")
        s.start_program([project])
        s.wait_main_window()
        _, status, _ = s.read_cloud(cloud_file)
        if (status & OUTSIDE_GATE).any():
            raise e2e.E2EFailure("the generated cloud has points outside the gate before any processing")

        s.click_widget("table cell", "ranges", timeout=30)
        s.command("Process clouds...")
        s.wait_widget("push button", "Start", timeout=20)
        # Only the range gate: its check box sits at the left of its cell.
        cell = s.wait_widget("table cell", "Range gate")
        x, y, w, h = s.widget_rect(cell)
        s.click(x + 11, y + h / 2)
        keep_shot(s, "dialog")
        before = os.stat(cloud_file).st_mtime_ns
        s.click_widget("push button", "Start")
        # The run writes the stored cloud at once, which its confirmation says before anything is written.
        confirmation = "writes its results into the stored files of the clouds at once"
        e2e.poll(lambda: s.check_running() and any(
            confirmation in (w.get_name() or "") for d in s.find_widgets("dialog", None) + s.find_widgets("alert", None)
            for w in s.find_widgets("label", None, root=d)), 20, interval=0.2, what="the run's confirmation")
        keep_shot(s, "confirmation")
        if os.stat(cloud_file).st_mtime_ns != before:
            raise e2e.E2EFailure("the cloud was written before its confirmation was answered")
        said = s.answer(confirmation, re.compile(r"^&?Yes$"))
        if "does not undo" not in said:
            raise e2e.E2EFailure(f"the confirmation {said!r} hides that \"Discard\" does not undo the run")
        # The processor saves the cloud when its steps are done.
        e2e.poll(lambda: s.check_running() and os.stat(cloud_file).st_mtime_ns != before, 120,
                 what="the processed cloud to be saved")
        s.wait_log(r"Job .*finished", 30)
        keep_shot(s, "done")
        # The dialog's own Close (the Recipes dock has one too).
        dialog = s.wait_widget("dialog", "Processing dialog")
        close = [b for b in s.find_widgets("push button", "Close", root=dialog) if s.widget_rect(b)[2] > 0]
        if len(close) != 1:
            raise e2e.E2EFailure(f"{len(close)} Close buttons in the processing dialog")
        x, y, w, h = s.widget_rect(close[0])
        s.click(x + w / 2, y + h / 2)
        s.wait_log(r"Cloud ranges read again after processing", 10)

        # The saved statuses against the ranges computed here from the generated points.
        saved, status, _ = s.read_cloud(cloud_file)
        if len(saved) != len(points) or np.abs(saved - points).max() > 1e-3:
            raise e2e.E2EFailure("the processed cloud's points moved")
        expected = np.linalg.norm(points - OFFSET, axis=1) > 1000.0
        flagged = (status & OUTSIDE_GATE).astype(bool)
        print(f"{flagged.sum()} of {len(points)} points flagged; {expected.sum()} lie beyond 1000 m")
        if expected.sum() < 100 or (~expected).sum() < 100:
            raise e2e.E2EFailure("the generated cloud does not straddle the gate")
        if (flagged != expected).any():
            wrong = np.nonzero(flagged != expected)[0][:5]
            raise e2e.E2EFailure(f"{(flagged != expected).sum()} points flagged wrongly, e.g. ranges "
                                 f"{np.linalg.norm(points[wrong] - OFFSET, axis=1).round(2).tolist()}")
        # Nothing else happened to the statuses: no other step ran.
        if (status & ~np.uint32(OUTSIDE_GATE)).any():
            raise e2e.E2EFailure("other status bits were set: " + hex(int(np.bitwise_or.reduce(status))))

        # The run is already stored, so it is no unsaved change: Quit asks nothing and the result stays.
        if "*" in s.title():
            raise e2e.E2EFailure(f"after the run the title offers it as an unsaved change: {s.title()!r}")
        s.focus_main_window()
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 15, what="the program to end without a question")
        _, kept, _ = s.read_cloud(cloud_file)
        if (kept != status).any():
            raise e2e.E2EFailure("Quit changed the processed cloud")


if __name__ == "__main__":
    e2e.run(case)
