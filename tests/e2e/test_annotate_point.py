"""With "Annotation", a double-click on a point of the 3D view logs "Annotated point <index> of cloud
<file> …" naming the index of the point under the cursor and the cloud's file, and the search's time
with its unit once ("Search took 0.004 s.")."""

import re

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array([120, 200, 90], dtype=np.uint8)


def scattered():
    """A 9 x 6 lattice of points 0.5 apart, in a shuffled order so that an index says which point it is."""
    gx, gy = np.meshgrid(1.0 + np.arange(9) * 0.5, 1.0 + np.arange(6) * 0.5)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    order = np.random.default_rng(5).permutation(len(points))
    return points[order], np.tile(COLOUR, (len(points), 1))


def case():
    points, colours = scattered()
    with e2e.Session("annotate_point") as s:
        project = s.write_project("lattice", points, colours, camera=dict(
            eye=(3.0, 2.25, 14.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=45.0))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, None, COLOUR) >= len(points),
                      30, label="opened", what="the lattice in the view")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        uv, inside = camera.project(points, view[2:])
        if not inside.all():
            raise e2e.E2EFailure(f"{np.count_nonzero(~inside)} points are outside the saved camera's view")

        s.command("Annotation")
        # Two points, so that a log line that always names the same index cannot pass.
        for target in (int(np.argmin(uv[:, 0] + uv[:, 1])), int(np.argmax(uv[:, 0] * 2 + uv[:, 1]))):
            since = len(s.program_log())
            x, y = view[0] + uv[target, 0], view[1] + uv[target, 1]
            s.double_click(x, y)
            match = s.wait_log(r"Annotated point (\d+) of cloud (.+?), with global coordinates[^\n]*", 10, since)
            index, name = int(match.group(1)), match.group(2)
            print(f"double-click at {round(x)}, {round(y)} on point {target}: {match.group(0)!r}")
            if index != target or name != "lattice.rup":
                raise e2e.E2EFailure(f"a double-click on point {target} of lattice.rup logged point {index} of cloud {name}")
            if not re.search(r"\. Search took \d+\.\d{3} s\. Distance picked point", match.group(0)):
                raise e2e.E2EFailure(f"the annotation's search time is not given once with its unit: {match.group(0)!r}")


if __name__ == "__main__":
    e2e.run(case)
