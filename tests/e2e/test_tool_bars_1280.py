"""The tool bars on a 1280-pixel screen: every tool of the viewer's bar is on the bar or in the pop-up
its "››" button opens, after a restart with a maximised window; the Rectangle tool works from there;
un-maximised the window fits the screen; submenus open on hover and on a click (see test_tool_bars)."""

import lumora_e2e as e2e
from test_tool_bars import case as tool_bars_case


def case():
    tool_bars_case("tool_bars_1280", (1280, 1024), all_on_bar=False)


if __name__ == "__main__":
    e2e.run(case)
