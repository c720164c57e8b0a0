"""Framing a cloud at map coordinates shows all of it: after "Reset view" and after a middle
double-click every corner of its bounding box projects inside the 3D view by the saved view camera
(a camera saved with a 41.9 degree field of view), and the view shows the cloud's colour there."""

import numpy as np

import lumora_e2e as e2e
from test_framing import box_edges, check_corners

MAP = np.array((60, 120, 230), dtype=np.uint8)
MAP_CENTRE = np.array([431250.0, 4581320.0, 120.0])


def case():
    patch, patch_corners = box_edges(MAP_CENTRE - (23.0, 15.0, 2.0), MAP_CENTRE + (23.0, 15.0, 2.0), 121)
    with e2e.Session("framing_map") as s:
        project = s.write_project("map", patch, np.tile(MAP, (len(patch), 1)), camera=dict(
            eye=tuple(MAP_CENTRE + (0.0, -5.0, 2.0)), direction=(0.0, 1.0, 0.0), up=(0.0, 0.0, 1.0), near=0.5,
            far=2000.0, fovy=41.9))
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        s.wait_screen(lambda img: e2e.colour_count(img, view, MAP) > 50, 30, label="opened", what="the map cloud")
        s.command("Reset view")
        check_corners(s, project, view, patch_corners, MAP, "the map cloud after Reset view")
        # Panned away, then a middle double-click.
        s.drag((view[0] + view[2] / 2, view[1] + view[3] / 2), (view[0] + 40, view[1] + 40), button=2)
        s.click(view[0] + view[2] / 2, view[1] + view[3] / 2, button=2, repeat=2)
        check_corners(s, project, view, patch_corners, MAP, "the map cloud after a middle double-click")



if __name__ == "__main__":
    e2e.run(case)
