"""Change detection of a grid cloud that has its normals ("Inclination") and radii ("Radius") but no
inspection layer: the panel takes the cloud with "Use selection", offers no layer (never the radius)
and says "The cloud has no inspection layer."; Compute answers with the same message in a box and
computes nothing: no change image is shown, none can be saved and nothing is written beside the
project."""

import os

import lumora_e2e as e2e
from test_change_detection import NEGATIVE, POSITIVE, button, label_text, open_panel_on_wall, painted_box, press, write_wall

MESSAGE = "The cloud has no inspection layer."


def combo_items(s):
    """The texts of the layer choice: the visible combo boxes' names (the current entry)."""
    return [w.get_name() or "" for w in s.find_widgets("combo box", None) if s.widget_rect(w)[2] > 0]


def case():
    with e2e.Session("change_detection_no_layer") as s:
        project, _ = write_wall(s, with_inspection=False)
        open_panel_on_wall(s, project)
        e2e.poll(lambda: label_text(s, MESSAGE), 15, what=f"the status {MESSAGE!r}")
        offered = combo_items(s)
        print("combo boxes:", offered)
        if any(name in ("Radius", "Inclination") for name in offered):
            raise e2e.E2EFailure(f"the panel offers {offered} as the inspection layer")
        s.screenshot("no_layer")

        press(s, "Compute")
        text = s.answer(MESSAGE, "OK")
        print("box:", text)
        e2e.poll(lambda: label_text(s, MESSAGE), 10, what="the status after Compute")
        if label_text(s, 'Change detection of "wall" done.'):
            raise e2e.E2EFailure("Compute reported a change detection as done")
        # No image: nothing of the scale's colours on the screen, and Save image is not offered.
        shot = s.screenshot("after_compute")
        if painted_box(shot, POSITIVE + NEGATIVE) is not None:
            raise e2e.E2EFailure("the panel shows a change image")
        save = button(s, "Save image")
        if save is not None and save.get_state_set().contains(e2e._atspi(s.env).StateType.ENABLED):
            raise e2e.E2EFailure("Save image is offered without a result")
        site = os.path.dirname(project)
        written = [f for f in os.listdir(site) if f.endswith(".png")]
        if written:
            raise e2e.E2EFailure(f"files were written beside the project: {written}")


if __name__ == "__main__":
    e2e.run(case)
