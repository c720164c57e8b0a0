"""The distance tool measures what the user picked: on a grey floor, a white and a black disc whose
centres lie sqrt(34) = 5.831 m apart. Ten times in a row Navigation -> Distance and a drag from one
centre to the other: the status bar shows every distance within 1 cm of the truth, the log holds it
too, and the saved view camera is the one before the measurements (no gesture of the tool moves the
camera). A click without a drag measures nothing (no "Distance: 0.000 m") and leaves the tool on, so
that the drag that follows still measures and the click does not set the pivot. Each end of a drag is
logged as the measure's point it is ("Measure point snapped to point <index> of cloud floor.rup …",
one on each disc), never as an annotation, with the search's time in seconds given once."""

import re

import numpy as np

import lumora_e2e as e2e

A = np.array([1.0, 1.0, 0.0])
B = np.array([6.0, 4.0, 0.0])
TRUTH = float(np.linalg.norm(B - A))
GREY, WHITE, BLACK = (128, 128, 128), (255, 255, 255), (0, 0, 0)
MEASURE = re.compile(r"Distance: (-?[0-9.]+) m")


def floor():
    """A 7.5 x 5 m floor of 2 cm points and two discs of 1 mm points (3 cm radius) at A and B."""
    gx, gy = np.meshgrid(np.arange(-0.25, 7.25, 0.02), np.arange(0.0, 5.0, 0.02))
    ground = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    d = np.arange(-0.03, 0.0305, 0.001)
    dx, dy = np.meshgrid(d, d)
    disc = np.stack([dx.ravel(), dy.ravel(), np.zeros(dx.size)], axis=1)[np.hypot(dx, dy).ravel() <= 0.03]
    far = np.minimum(np.linalg.norm(ground - A, axis=1), np.linalg.norm(ground - B, axis=1)) > 0.2
    points = np.concatenate([ground[far], disc + A, disc + B])
    colours = np.concatenate([np.tile(GREY, (far.sum(), 1)), np.tile(WHITE, (len(disc), 1)),
                              np.tile(BLACK, (len(disc), 1))]).astype(np.uint8)
    # A ring of 20 cm white around A and black around B, so that the discs show on the screen.
    r = np.arange(0.0, 0.2, 0.01)
    rx, ry = np.meshgrid(r - 0.1, r - 0.1)
    ring = np.stack([rx.ravel(), ry.ravel(), np.zeros(rx.size)], axis=1)
    ring = ring[(np.hypot(rx, ry).ravel() > 0.04) & (np.hypot(rx, ry).ravel() <= 0.1)]
    points = np.concatenate([points, ring + A, ring + B])
    colours = np.concatenate([colours, np.tile(WHITE, (len(ring), 1)), np.tile(BLACK, (len(ring), 1))]).astype(np.uint8)
    return points, colours


def shown_distance(s):
    """The value of the shown label "Distance: … m", or None."""
    for label in s.find_widgets("label", MEASURE):
        m = MEASURE.match(label.get_name() or "")
        if m and s.widget_rect(label)[2] > 0:
            return float(m.group(1))
    return None


def case():
    points, colours = floor()
    with e2e.Session("distance_tool") as s:
        project = s.write_project("floor", points, colours, camera=dict(
            eye=(3.5, 2.5, 10.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=100.0, fovy=45.0))
        s.start_program([project])
        s.wait_main_window()
        # The whole screen, for a view of 0.6 cm pixels at the floor.
        s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
        view = e2e.poll(lambda: (lambda r: r if r[2] > 1000 else None)(s.view_rect()), 10,
                        what="the view to take the larger window")
        s.wait_screen(lambda img: e2e.colour_count(img, view, GREY) > 20000, 30, label="opened", what="the floor")
        before = e2e.ViewCamera.from_project(s.save_project(project))
        (pa, pb), inside = before.project(np.stack([A, B]), view[2:])
        print(f"view {view}, camera fovy {before.fovy:.2f}, {before.width} x {before.height}")
        if not inside.all():
            raise e2e.E2EFailure(f"the discs project to {pa}, {pb}, outside the view {view}")
        pa, pb = pa + view[:2], pb + view[:2]

        # A click: no measurement, the tool stays, the camera stays.
        s.command("Distance")
        s.wait_log(r"Distance tool is ON")
        since = len(s.program_log())
        s.click(*pa)
        s.drag(pb, pa)
        value = e2e.poll(lambda: shown_distance(s), 10, what="a shown distance after the drag")
        # The two ends of the drag, each the nearest point of the floor's cloud: one on each disc.
        told = s.program_log()[since:]
        ends = [int(i) for i in re.findall(r"Measure point snapped to point (\d+) of cloud floor\.rup, with "
                                           r"coordinates [^\n]*?\. Search took \d+\.\d{3} s\. Distance picked", told)]
        near = sorted(min(np.linalg.norm(points[i] - A), np.linalg.norm(points[i] - B)) for i in ends)
        print(f"the drag's ends logged as points {ends} of floor.rup, {np.round(near, 4).tolist()} m from a disc centre")
        wrong = [line for line in told.splitlines() if "Annotated" in line or "seconds" in line]
        if len(ends) != 2 or near[-1] > 0.031 or wrong:
            raise e2e.E2EFailure(f"the drag's two ends are not logged as measure points on the discs "
                                 f"(points {ends}; other lines {wrong}): {told[-2000:]!r}")
        if {bool(np.linalg.norm(points[i] - A) < 0.031) for i in ends} != {True, False}:
            raise e2e.E2EFailure(f"the drag's ends {ends} are not one on each disc")
        logged = [float(v) for v in MEASURE.findall(s.program_log())]
        print(f"click, then a drag: shown {value}, logged {logged}")
        if logged[:1] != [value] or len(logged) != 1:
            raise e2e.E2EFailure(f"a click and a drag logged the distances {logged}, not the drag's {value} alone")
        if abs(value - TRUTH) > 0.01:
            raise e2e.E2EFailure(f"the drag after a click measured {value} m, not {TRUTH:.3f}")

        values = []
        for k in range(10):
            start, end = (pa, pb) if k % 2 == 0 else (pb, pa)
            since = len(s.program_log())
            s.command("Distance")
            s.wait_log(r"Distance tool is ON", since=since)
            s.drag(start, end)
            found = s.wait_log(r"Distance: (-?[0-9.]+) m", since=since)
            values.append(float(found.group(1)))
            shown = e2e.poll(lambda: shown_distance(s), 5, what="the distance in the status bar")
            if abs(shown - values[-1]) > 0.0005:
                raise e2e.E2EFailure(f"measurement {k + 1}: the log says {values[-1]} m, the status bar {shown} m")
        s.screenshot("measured")
        print(f"ten drags between the discs: {values} (truth {TRUTH:.4f})")
        wrong = [v for v in values if abs(v - TRUTH) > 0.01]
        if wrong:
            raise e2e.E2EFailure(f"of ten measurements {wrong} are more than 1 cm off {TRUTH:.3f} m: {values}")

        after = e2e.ViewCamera.from_project(s.save_project(project))
        moved = np.abs(after.local - before.local).max()
        print(f"camera moved by at most {moved:.2e} in its matrix")
        if moved > 1e-6 or np.abs(after.offset - before.offset).max() > 1e-6:
            raise e2e.E2EFailure(f"the measurements moved the camera: eye {before.eye().tolist()} -> "
                                 f"{after.eye().tolist()}")


if __name__ == "__main__":
    e2e.run(case)
