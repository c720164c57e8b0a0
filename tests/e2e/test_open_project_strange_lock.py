"""A project whose lock file is no plain lock (copied along with its folder, or put there) opens all
the same: a FIFO in its place does not stop the program before its window appears, and a sparse lock
file of 1 GiB does not raise the start's peak memory. The program tells of the damaged lock file in
its log, draws the project's cloud and holds the project with a lock file of its own."""

import os
import subprocess

import numpy as np

import lumora_e2e as e2e

COLOUR = (200, 90, 30)
# The program's start peaks near 300 MiB; a lock file read whole would add its 1 GiB twice over.
LARGEST_PEAK_KIB = 900 * 1024


def grid():
    gx, gy = np.meshgrid(np.linspace(-1.0, 1.0, 41), np.linspace(-1.0, 1.0, 41))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(np.array(COLOUR, dtype=np.uint8), (len(points), 1))


def make_fifo(path):
    os.mkfifo(path)


def make_sparse(path):
    with open(path, "wb") as f:
        f.truncate(1 << 30)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise e2e.E2EFailure("no peak memory in /proc")


def case():
    points, colours = grid()
    with e2e.Session("open_project_strange_lock") as s:
        for kind, make in (("fifo", make_fifo), ("sparse", make_sparse)):
            project = s.write_project(kind, points, colours, camera=dict(
                eye=(0.0, 0.0, 6.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=100.0,
                fovy=40.0))
            lock = os.path.join(os.path.dirname(project), f".~lock~.#{kind}.lum#")
            make(lock)
            s.start_program([project])
            s.wait_main_window(timeout=60)
            view = s.view_rect()
            s.wait_screen(lambda img: e2e.colour_count(img, view, COLOUR) >= 0.25 * len(points), 30,
                          label=f"opened-{kind}", what="the project's cloud in the 3D view")
            s.wait_log(rf"Damaged lock file of .*{kind}\.lum", timeout=20)

            # The project is held by this program now: its path and process id in a regular file.
            if not os.path.isfile(lock) or os.path.islink(lock):
                raise e2e.E2EFailure(f"the lock file of the {kind} case is no regular file after the start")
            with open(lock, "rb") as f:
                lines = f.read().split(b"\n")
            if len(lines) < 2 or lines[1] != str(s.program.pid).encode() or \
                    os.path.basename(lines[0]) != os.path.basename(e2e.PROGRAM).encode():
                raise e2e.E2EFailure(f"the lock file holds {lines[:2]!r}, not this program's lock")

            peak = peak_kib(s.program.pid)
            print(f"{kind} lock file: start peak {peak / 1024:.0f} MiB")
            if peak > LARGEST_PEAK_KIB:
                raise e2e.E2EFailure(f"the start's peak memory is {peak / 1024:.0f} MiB with a {kind} lock file")
            s.program.terminate()
            try:
                s.program.wait(60)
            except subprocess.TimeoutExpired:
                raise e2e.E2EFailure("the program did not end on SIGTERM")


if __name__ == "__main__":
    e2e.run(case)
