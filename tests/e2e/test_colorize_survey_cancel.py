"""Colorize Survey cancelled from its progress dialog: proximity with the occlusion filter on larger
walks of an imported survey runs long enough to press Cancel while it works. The run then ends without
a message box, and no cloud has the new layer, in the project or in its files."""

import os
import subprocess

import lumora_e2e as e2e
from test_colorize_survey import imported_survey_with_cameras, run_command, select_survey

# Walks this long keep the first cloud's voxelizing and search going for a second or two.
CANCEL_POINTS = 400000
CANCEL_LAYER = "cancelled colours"
# What the program may hold at its peak: the walks, the project and the occlusion filter's grid.
PEAK_LIMIT_KIB = 2 * 1024 * 1024


def peak_kib(pid):
    """The program's peak resident size so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    if "LumViewer" not in fields["Name"]:
        raise e2e.E2EFailure(f"process {pid} is {fields['Name'].strip()!r}, not the program")
    return int(fields["VmHWM"].split()[0])


def case():
    """Proximity with the occlusion filter on larger walks: long enough to press the progress
    dialog's Cancel while it runs. The run then ends without a message and without the new layer."""
    with e2e.Session("colorize_survey_cancel") as s:
        project, _ = imported_survey_with_cameras(s, CANCEL_POINTS)
        select_survey(s)
        run_command(s)
        dialog = s.wait_widget("dialog", "Ambrel Survey Color", timeout=30)
        fields = [w for w in s.find_widgets("text", None, root=dialog) if s.widget_rect(w)[2] > 0]
        x, y, w, h = s.widget_rect(min(fields, key=lambda f: s.widget_rect(f)[1]))
        s.click(x + w / 2, y + h / 2)
        s.key("ctrl+a")
        s.type_text(CANCEL_LAYER)
        s.click_widget("radio button", "Proximity")
        # The group box's own check box sits at the left of its title.
        gx, gy, _, _ = s.widget_rect(s.wait_widget(None, "Filter occlusions"))
        s.click(gx + 9, gy + 8)
        s.screenshot("cancel-options")
        s.click_widget("push button", "OK")

        # While the worker runs the accessibility bridge gets no answers from the program: the
        # progress window is found by its title (the program's name alone), and its Cancel button
        # clicked where the dialog puts it, at its lower right corner.
        def progress_windows():
            return s._run(["xdotool", "search", "--onlyvisible", "--name", "^Lumora Viewer$"], check=False).split()
        window = e2e.poll(progress_windows, 60, interval=0.05, what="the progress window")[-1]
        # Cancel at once: the colouring of a walk takes only a second or two now, and a click that
        # waited for its first cloud would come too late on a busy machine. Where the run stood when
        # the click took effect is printed below.

        def size():
            shell = dict(line.split("=", 1) for line in s._run(["xdotool", "getwindowgeometry", "--shell", window]).split())
            return int(shell["WIDTH"]), int(shell["HEIGHT"])
        # The window keeps one size while it works, whatever step it names: its Cancel button stays put.
        sizes = [size()]

        def settled():
            sizes.append(size())
            return sizes[-1] if sizes[-1] == sizes[-2] else None
        e2e.poll(settled, 10, interval=0.05, what="the progress window's size to settle")
        # Like a user, the case clicks again if the window is still there half a second later (or until
        # the first cloud is done, which fails below).
        for _ in range(40):
            width, height = size()
            s.xdotool("mousemove", "--window", window, width - 52, height - 25)
            s.xdotool("click", "1")
            try:
                e2e.poll(lambda: not progress_windows() or "Colorization done in" in s.program_log(), 0.5,
                         interval=0.1, what="the cancel to take effect")
                break
            except e2e.E2EFailure:
                continue
        s.screenshot("cancel-progress")
        print("cancelled", "while working on the first cloud" if "Loading point cloud walk A" in s.program_log()
              else "before the first cloud was loaded")
        gone = {"polls": 0}

        def closed():
            gone["polls"] = 0 if progress_windows() else gone["polls"] + 1
            return gone["polls"] >= 5
        e2e.poll(closed, 120, interval=0.1, what="the progress window to close")
        s.screenshot("cancelled")
        peak = peak_kib(s.program.pid)
        print(f"the program's peak resident size: {peak / 1024:.0f} MiB")
        if peak >= PEAK_LIMIT_KIB:
            raise e2e.E2EFailure(f"the program's peak resident size was {peak / 1024:.0f} MiB, "
                                 f"not below {PEAK_LIMIT_KIB // 1024} MiB")
        log = s.program_log()
        if "Colorization done in" in log:
            raise e2e.E2EFailure("the run was not cancelled: a cloud was coloured before Cancel took effect "
                                 "(the run is too short for this check)")
        # No message box: none on the accessibility bus, no window with a box's title on the screen.
        boxes = [b.get_name() for b in s.find_widgets("alert", None) if s.widget_rect(b)[2] > 0]
        for title in ("Warning", "Error", "Information"):
            if s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], check=False).split():
                boxes.append(title)
        if boxes:
            raise e2e.E2EFailure(f"a cancelled run shows the message boxes {boxes}")

        tree = s.save_project(project)
        folder = os.path.dirname(project)
        for el in tree.getroot().iter("Item"):
            if el.get("class") != "UnstructuredPointCloudItem":
                continue
            path = os.path.join(folder, el.find("Model").get("file"))
            r = subprocess.run([e2e.FIXTURE, "dump", path, os.path.join(s.work, "cancelled"), "--layer", CANCEL_LAYER],
                               env=s.env, capture_output=True, text=True, timeout=60)
            if r.returncode == 0 or "has no layer" not in r.stderr:
                raise e2e.E2EFailure(f"after the cancel the cloud {el.get('name')!r} has the layer {CANCEL_LAYER!r}: "
                                     + r.stderr + r.stdout)
        left = [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files if CANCEL_LAYER in f]
        if left:
            raise e2e.E2EFailure(f"a cancelled run left the layer's files {left}")
        print("cancelled: no cloud has the layer", repr(CANCEL_LAYER))



if __name__ == "__main__":
    e2e.run(case)
