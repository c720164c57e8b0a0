"""Framing shows the whole object: every corner of the bounding box projects inside the 3D view, by
the saved view camera, and the screenshot shows the object's colour there. Checked for a unit cube
(edges and corners) added first from a PLY file into an empty project, and for a long thin cloud
added after the window was made smaller, then framed with "Reset view"."""

import numpy as np

import lumora_e2e as e2e

CUBE = np.array((230, 80, 40), dtype=np.uint8)
ROD = np.array((40, 200, 90), dtype=np.uint8)


def box_edges(low, high, per_edge):
    """Points along the 12 edges of the box low..high, corners included."""
    low, high = np.asarray(low, float), np.asarray(high, float)
    corners = np.array([[(high if (k >> a) & 1 else low)[a] for a in range(3)] for k in range(8)])
    t = np.linspace(0.0, 1.0, per_edge)[:, None]
    edges = [corners[i] + t * (corners[j] - corners[i])
             for i in range(8) for j in range(i + 1, 8) if bin(i ^ j).count("1") == 1]
    return np.unique(np.round(np.concatenate(edges), 9), axis=0), corners


def check_corners(s, project, view, corners, colour, when):
    """Saves the project; every corner inside the view 3 pixels from its border and drawn there."""
    camera = e2e.ViewCamera.from_project(s.save_project(project))
    img = s.wait_view_settled(view, what=f"the view {when}")
    camera.check_aspect(view, when)
    uv, front = camera.project(corners, view[2:])
    w, h = view[2], view[3]
    print(f"{when}: fovy {camera.fovy:.2f}, corners at view pixels {np.round(uv).astype(int).tolist()} in {w} x {h}")
    outside = [i for i in range(len(corners))
               if not (front[i] and 3 <= uv[i, 0] < w - 3 and 3 <= uv[i, 1] < h - 3)]
    if outside:
        raise e2e.E2EFailure(f"{when}: the corners {[corners[i].round(3).tolist() for i in outside]} project to "
                             f"{[uv[i].round(1).tolist() for i in outside]}, outside the {w} x {h} view")
    # The pivot's axes are drawn over the box centre, the global coordinate system's over the origin:
    # corners seen there are not looked for.
    (cx, cy), = camera.project(((corners.min(axis=0) + corners.max(axis=0)) / 2).reshape(1, 3), view[2:])[0]
    (ox, oy), = camera.project(np.zeros((1, 3)), view[2:])[0]
    unseen = [i for i in range(len(corners)) if np.hypot(uv[i, 0] - cx, uv[i, 1] - cy) > 10
              and np.hypot(uv[i, 0] - ox, uv[i, 1] - oy) > 10
              and not e2e.colour_near(img, (view[0] + uv[i, 0], view[1] + uv[i, 1]), colour, 24, radius=3)]
    if unseen:
        raise e2e.E2EFailure(f"{when}: no {colour.tolist()} pixel at the corners' pixels "
                             f"{[uv[i].round(1).tolist() for i in unseen]}")
    # Framed, not lost in the distance: the box spans a good part of the view.
    span = max((uv[:, 0].max() - uv[:, 0].min()) / w, (uv[:, 1].max() - uv[:, 1].min()) / h)
    if span < 0.5:
        raise e2e.E2EFailure(f"{when}: the box spans only {span:.0%} of the view")


def add_file(s, view, ply, colour, count):
    s.add_model_files(ply)
    s.wait_screen(lambda img: e2e.colour_count(img, view, colour) >= count, 15, label="added",
                  what=f"the added cloud {ply} in the view")


def remove_all(s, view, names, colour):
    s.select_in_tree(names)
    s.focus_main_window()
    s.command("Delete")
    try:
        s.answer("", "Yes", timeout=5)
    except e2e.E2EFailure:
        pass
    s.wait_screen(lambda img: e2e.colour_count(img, view, colour) == 0, 15, label="removed",
                  what="the removed cloud to leave the view")


def case():
    # A unit cube away from the origin, where the coordinate system's axes would cover its middle corner.
    cube, cube_corners = box_edges((2.5, 1.5, 0.5), (3.5, 2.5, 1.5), 41)
    rod, rod_corners = box_edges((0.0, 0.0, 0.0), (24.0, 0.3, 0.2), 241)
    with e2e.Session("framing") as s:
        cube_ply, cube, _ = s.write_ply("cube", cube, np.tile(CUBE, (len(cube), 1)))
        rod_ply, rod, _ = s.write_ply("rod", rod, np.tile(ROD, (len(rod), 1)))
        project, view = s.start_empty()

        add_file(s, view, cube_ply, CUBE, 50)
        check_corners(s, project, view, cube_corners, CUBE, "the cube added first")
        remove_all(s, view, ["cube"], CUBE)

        # The window made narrower and lower: the next framing fits the new viewport.
        x, y, w, h = s.window_geometry()
        s.xdotool("windowsize", "--sync", s.window_id, 1100, 700)
        e2e.poll(lambda: s.view_rect() != view, 10, what="the view to take the new window size")
        view = s.view_rect()
        s.focus_main_window()
        s.command("Reset view")
        add_file(s, view, rod_ply, ROD, 50)
        s.command("Reset view")
        check_corners(s, project, view, rod_corners, ROD, "the long thin cloud after a resize and Reset view")


if __name__ == "__main__":
    e2e.run(case)
