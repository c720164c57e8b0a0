"""A user makes a new project and adds two coloured PLY files through "Add model files": the first one
is drawn at once, in its colours, filling the view; the second, far away, is brought into view by
selecting it in the project tree and choosing Navigation > Go to."""

import os

import numpy as np

import lumora_e2e as e2e

# Colours far from the background and from the navigation aids' pure reds, greens and blues.
FIRST = ((200, 90, 30), (40, 110, 220))
SECOND = ((230, 200, 40), (160, 50, 180))


def write_ply(path, centre, colours, n=30, side=4.0):
    """A block of n^3 points around centre: the lower half in x in one colour, the upper in the other."""
    axis = np.linspace(-side / 2, side / 2, n)
    gx, gy, gz = np.meshgrid(axis, axis, axis, indexing="ij")
    points = np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1) + np.asarray(centre, dtype=float)
    upper = (gx.ravel() > 0).astype(int)
    rgb = np.asarray(colours, dtype=np.uint8)[upper]
    with open(path, "w") as f:
        f.write(f"ply\nformat ascii 1.0\nelement vertex {len(points)}\n"
                "property float x\nproperty float y\nproperty float z\n"
                "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n")
        for p, c in zip(points, rgb):
            f.write(f"{p[0]:.4f} {p[1]:.4f} {p[2]:.4f} {c[0]} {c[1]} {c[2]}\n")
    return path


def share_of(img, view, colour):
    x0, y0, w, h = view
    region = img[y0:y0 + h, x0:x0 + w].astype(int)
    return float((np.abs(region - np.asarray(colour, dtype=int)).max(axis=2) <= 16).mean())


def menu(s, title, entry):
    """Opens a menu of the menu bar with the mouse and clicks one of its entries."""
    s.click_widget("menu item", title)
    s.click_widget("menu item", entry)


def choose_file(s, title, path):
    """Types the path into the file dialog that has just opened and accepts it."""
    s.wait_widget("dialog", title, timeout=20)
    s.type_text(path)
    s.key("Return")


def case():
    with e2e.Session("add_model") as s:
        # The program starts on a project of its own, which has nothing to do with what follows.
        anchor = s.write_project("anchor", np.zeros((1, 3)), np.full((1, 3), 128, dtype=np.uint8))
        first = write_ply(os.path.join(s.work, "block_a.ply"), (-40.0, 30.0, -5.0), FIRST)
        second = write_ply(os.path.join(s.work, "block_b.ply"), (400.0, -300.0, 20.0), SECOND)
        s.start_program([anchor])
        s.wait_main_window()
        view = s.view_rect()

        menu(s, "File", "New project")
        choose_file(s, "New project", os.path.join(s.work, "fresh"))
        s.wait_log(r"Opened project .*fresh\.lum", timeout=20)

        menu(s, "File", "Add model files...")
        choose_file(s, "Add model files", first)

        def first_drawn(img):
            shares = [share_of(img, view, c) for c in FIRST]
            return min(shares) > 0.05 and shares
        img, shares = s.wait_screen(first_drawn, 30, label="first",
                                    what="the first block in both of its colours over a good share of the view")
        print(f"first block: {shares[0]:.1%} and {shares[1]:.1%} of the view in its two colours")

        # The second block is far away: adding it leaves the view where it is.
        menu(s, "File", "Add model files...")
        choose_file(s, "Add model files", second)
        row = s.wait_widget("table cell", "block_b", timeout=30)
        img = s.screenshot("second-added")
        if max(share_of(img, view, c) for c in SECOND) > 0.0:
            raise e2e.E2EFailure("adding a second model moved the view to it")
        if min(share_of(img, view, c) for c in FIRST) < 0.05:
            raise e2e.E2EFailure("adding a second model moved the view away from the first one")

        x, y, w, h = s.widget_rect(row)
        s.click(x + w / 2, y + h / 2)
        menu(s, "Navigation", "Go to")

        def second_drawn(img):
            shares = [share_of(img, view, c) for c in SECOND]
            return min(shares) > 0.05 and shares
        img, shares = s.wait_screen(second_drawn, 30, label="goto",
                                    what="the second block in both of its colours after Go to")
        print(f"after Go to: {shares[0]:.1%} and {shares[1]:.1%} of the view in the second block's colours")


if __name__ == "__main__":
    e2e.run(case)
