"""The program's own tool bars (the file commands, the viewer's edits, styles and tools, the measures and
the orthophotos) show each command as an icon of the program's palette, not as words: every button is
narrow, holds the icon's strokes in the icons' colours, and its tool tip starts with the command's name."""

import numpy as np

import lumora_e2e as e2e

BARS = ["Launcher", "Viewer", "Measures", "Orthophotos && Sections"]
# The icons' teal, dark teal, red and amber.
PALETTE = [(0x3c, 0xaa, 0xaa), (0x1f, 0x6f, 0x6f), (0xc0, 0x39, 0x2b), (0xe6, 0xa2, 0x3c)]


def case():
    with e2e.Session("tool_bar_icons") as s:
        s.start_empty()
        s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H)
        bars = e2e.poll(lambda: {b.get_name(): b for b in s.find_widgets("tool bar", None)
                                 if s.widget_rect(b)[2] > 0 and b.get_name() in BARS}, 20,
                        what="the program's tool bars")
        if sorted(bars) != sorted(BARS):
            raise e2e.E2EFailure(f"the tool bars shown are {sorted(bars)}, not {sorted(BARS)}")
        img = s.screenshot("bars")
        wrong = []
        count = 0
        for title, bar in bars.items():
            for button in s.find_widgets(None, None, root=bar):
                if button.get_role_name() not in ("push button", "toggle button", "check box") or not button.get_name():
                    continue
                x, y, w, h = s.widget_rect(button)
                if w <= 0:
                    continue
                count += 1
                name = button.get_name()
                tip = button.get_description() or ""
                drawn = sum(e2e.colour_count(img, (x, y, w, h), c, tolerance=24) for c in PALETTE)
                print(f"{title}: {name!r} {w} x {h} px, {drawn} pixels in the icons' colours, tool tip {tip!r}")
                if w > 60 or drawn < 15 or not tip.startswith(name):
                    wrong.append(name)
        if count < 20:
            raise e2e.E2EFailure(f"only {count} buttons found on the tool bars {sorted(bars)}")
        if wrong:
            raise e2e.E2EFailure(f"these buttons show no icon of their own, show words or lack their name in "
                                 f"the tool tip: {wrong}")


if __name__ == "__main__":
    e2e.run(case)
