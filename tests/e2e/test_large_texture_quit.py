"""A project whose meshes carry a texture larger than the graphics card takes (20000 x 20000 pixels)
opens without holding up the program: the meshes are drawn at once (in grey while their texture is
read), and Quit ends the program promptly even while the textures are still being read."""

import time

import numpy as np

import lumora_e2e as e2e

SIZE = 20000
MESHES = 3
GREY = np.array([128, 128, 128])


def case():
    with e2e.Session("large_texture_quit") as s:
        project = s.work + "/textured/textured.lum"
        s._run([e2e.FIXTURE, "textured-meshes", project, s.work + "/textured/models", str(SIZE), str(SIZE),
                str(MESHES)], timeout=120)
        started = time.monotonic()
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        print(f"main window and view found {time.monotonic() - started:.1f} s after the start")

        def meshes_drawn(img):
            x0, y0, w, h = view
            region = img[y0:y0 + h, x0:x0 + w].astype(int)
            grey = (np.abs(region - GREY).max(axis=2) <= 12).sum()
            red = (np.abs(region - (230, 30, 30)).max(axis=2) <= 30).sum()
            return grey + red >= 2000
        # The window comes up and the view answers while the textures are read: the meshes show
        # within seconds of the start (reading the three textures takes much longer).
        s.wait_screen(meshes_drawn, 8, label="drawn", what="the meshes in the 3D view")
        drawn = time.monotonic() - started
        print(f"meshes drawn {drawn:.1f} s after the start")
        if drawn > 12:
            raise e2e.E2EFailure(f"the meshes were drawn only {drawn:.1f} s after the start")

        # Quit while textures are still being read: the opened project has no changes, so nothing is
        # asked, and the program ends at once rather than after the reading.
        still_grey = s.screenshot("before-quit")
        x0, y0, w, h = view
        if (np.abs(still_grey[y0:y0 + h, x0:x0 + w].astype(int) - GREY).max(axis=2) <= 12).sum() < 1000:
            raise e2e.E2EFailure("every texture was already shown before Quit: nothing was in flight")
        s.focus_main_window()
        asked = time.monotonic()
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 10, what="the program to end after Quit")
        took = time.monotonic() - asked
        print(f"ended {took:.1f} s after Quit with {s.program.returncode}")
        if s.program.returncode != 0:
            raise e2e.E2EFailure(f"the program ended with {s.program.returncode}:\n" + s.output()[-3000:])


if __name__ == "__main__":
    e2e.run(case)
