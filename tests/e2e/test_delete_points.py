"""Deleting points from the 3D view: with nothing drawn the command says so and the cloud keeps every
point; with a rectangle drawn, looked around with Space, it deletes what the rectangle holds and
nothing else, and the saved cloud carries the deletion."""

import os

import numpy as np

import lumora_e2e as e2e

COLOUR = np.array((40, 110, 220), dtype=np.uint8)


def square():
    """A flat square of 61 x 61 points, 12 wide, on z = 0 around the origin."""
    g = np.linspace(-6.0, 6.0, 61)
    gx, gy = np.meshgrid(g, g)
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    return points, np.tile(COLOUR, (len(points), 1))


def open_menu(s, *path):
    """Clicks through the menu bar: its titles are menu items, the sub-menus menus."""
    s.click_widget("menu item", path[0])
    for title in path[1:-1]:
        found = s.find_widgets("menu", title) or s.find_widgets("menu item", title)
        if not found:
            s.wait_widget("menu", title)
            found = s.find_widgets("menu", title)
        x, y, w, h = s.widget_rect(found[0])
        s.click(x + w / 2, y + h / 2)
    s.click_widget("menu item", path[-1])


def delete_selected_points(s):
    open_menu(s, "Tools", "Selection & editing", "Selection tools", "Delete selected points")


def case():
    points, colours = square()
    with e2e.Session("delete_points") as s:
        project = s.write_project("square", points, colours, camera=dict(
            eye=(0.0, 0.0, 18.0), direction=(0.0, 0.0, -1.0), up=(0.0, 1.0, 0.0), near=0.5, far=200.0,
            fovy=45.0))
        cloud_file = os.path.join(os.path.dirname(project), "PointClouds", "square.rup")
        s.start_program([project])
        s.wait_main_window()
        x0, y0, w, h = s.view_rect()

        def drawn(img):
            return e2e.colour_count(img, (x0, y0, w, h), COLOUR) > 500
        s.wait_screen(drawn, 30, label="opened", what="the square in the 3D view")

        # Nothing drawn: nothing deleted, and the user is told.
        delete_selected_points(s)
        s.wait_log(r"Nothing is selected\.", 10)
        s.save_project(project)
        _, status, _ = s.read_cloud(cloud_file)
        if (status & 0x2).any():
            raise e2e.E2EFailure(f"{int((status & 0x2).astype(bool).sum())} points deleted without a selection")

        # A rectangle right of and above the middle, away from the origin; Space, then Delete.
        open_menu(s, "Tools", "Selection & editing", "Select", "Rectangle")
        a = (x0 + w / 2 + 40, y0 + h / 2 - 150)
        b = (x0 + w / 2 + 160, y0 + h / 2 - 40)
        s.drag(a, b, button=1)
        s.screenshot("selected")
        s.key("space")
        delete_selected_points(s)
        s.wait_log(r"\d+ points deleted", 10)
        camera = e2e.ViewCamera.from_project(s.save_project(project))
        _, status, _ = s.read_cloud(cloud_file)
        deleted = (status & 0x2).astype(bool)
        uv, inside = camera.project(points, (w, h))
        ax, ay, bx, by = a[0] - x0, a[1] - y0, b[0] - x0, b[1] - y0
        well_inside = inside & (uv[:, 0] > ax + 2) & (uv[:, 0] < bx - 2) & (uv[:, 1] > ay + 2) & (uv[:, 1] < by - 2)
        near_box = inside & (uv[:, 0] > ax - 2) & (uv[:, 0] < bx + 2) & (uv[:, 1] > ay - 2) & (uv[:, 1] < by + 2)
        print(f"{deleted.sum()} points deleted; {well_inside.sum()} lie well inside the rectangle")
        if well_inside.sum() < 20:
            raise e2e.E2EFailure("the rectangle holds too few points for the case to mean anything")
        if not deleted[well_inside].all():
            raise e2e.E2EFailure(f"{(~deleted[well_inside]).sum()} points inside the rectangle were kept")
        if deleted[~near_box].any():
            stray = points[deleted & ~near_box][:5]
            raise e2e.E2EFailure(f"{(deleted & ~near_box).sum()} points outside the rectangle were deleted, "
                                 f"among them {stray.tolist()}")
        s.wait_screen(lambda img: not e2e.colour_near(img, ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2), COLOUR, 16, 3),
                      10, label="deleted", what="the deleted points to leave the view")


if __name__ == "__main__":
    e2e.run(case)
