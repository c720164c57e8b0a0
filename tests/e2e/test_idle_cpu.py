"""An idle program idles: with a cloud shown and nothing done to it, LumViewer uses no more than a few
per cent of one core before any selection and after a click of the rectangle tool has emptied a
selection (the marching ants gone from the screen); what it uses while the ants are shown is printed.
The processor time is the program's own, read from /proc, over 3 s of idleness each."""

import numpy as np

import lumora_e2e as e2e
from test_select_delete import between, grid

# The share of one core an idle program may use: a frame now and then, never a redraw ten times a
# second (a frame of the deferred renderer costs the software rasteriser some 30 ms and more).
IDLE = 0.05
WHITE, BLACK = (255, 255, 255), (0, 0, 0)
# The ants redraw the whole view ten times a second while they are shown; idle means before and after.
CHECKED = ("before any selection", "after a click emptied the selection")


def ants(img, rect):
    """How many pure white and pure black pixels lie within 2 pixels of the rectangle's four sides
    (x0, y0, x1, y1 on the screen): the dashes of the marching ants."""
    x0, y0, x1, y1 = (int(round(v)) for v in rect)
    bands = [(x0, y0 - 2, x1 - x0, 5), (x0, y1 - 2, x1 - x0, 5), (x0 - 2, y0, 5, y1 - y0), (x1 - 2, y0, 5, y1 - y0)]
    white = sum(e2e.colour_count(img, b, WHITE, tolerance=0) for b in bands)
    black = sum(e2e.colour_count(img, b, BLACK, tolerance=0) for b in bands)
    return white, black


def case():
    points, colours = grid()
    with e2e.Session("idle_cpu") as s:
        project = s.write_project("grid", points, colours, camera=dict(
            eye=(3.9, 2.9, 16.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0, fovy=45.0))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, view, colours[0]) > 300, 30, label="opened",
                      what="the grid in the view")
        s.wait_view_settled(view, what="the opened view to settle")
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        uv, _ = camera.project(points, view[2:])
        rect = (view[0] + between(uv[:, 0], 4, 5), view[1] + between(uv[:, 1], 3, 4),
                view[0] + between(uv[:, 0], 16, 17), view[1] + between(uv[:, 1], 11, 12))
        untouched = ants(s.screenshot("before"), rect)
        if min(untouched) > 10:
            raise e2e.E2EFailure(f"before any selection the rectangle's sides already show {untouched} white and "
                                 f"black pixels")

        shares = {"before any selection": s.cpu_share()}

        s.command("Rectangle")
        s.drag(rect[:2], rect[2:])
        s.wait_screen(lambda img: min(ants(img, rect)) > 100, 10, label="ants", what="the marching ants")
        shares["with the selection shown"] = s.cpu_share()

        # A click of the rectangle tool without a drag selects nothing: the ants go.
        s.click(view[0] + view[2] - 40, view[1] + view[3] - 40)
        s.wait_screen(lambda img: max(ants(img, rect)) <= max(untouched) + 10, 10, label="cleared",
                      what="the marching ants to go after a click")
        s.wait_view_settled(view, what="the view to settle after the click")
        shares["after a click emptied the selection"] = s.cpu_share()

        for when, share in shares.items():
            print(f"idle {when}: {share * 100:.1f} % of one core")
        busy = {when: share for when, share in shares.items() if share > IDLE and when in CHECKED}
        if busy:
            raise e2e.E2EFailure("the idle program used " + ", ".join(f"{v * 100:.1f} % of a core {k}"
                                                                      for k, v in busy.items())
                                 + f" (at most {IDLE * 100:.0f} % allowed)")


if __name__ == "__main__":
    e2e.run(case)
