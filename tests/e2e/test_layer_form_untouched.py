"""The survey editor's layer form opened and left without typing changes nothing: a user who clicks
into every number field of a layer with a blueprint (its width among them, stored with more digits
than the fields show) and leaves each one, then presses Apply, is asked nothing, keeps the blueprint,
leaves the title without "*", and the saved layer holds exactly the numbers it held before."""

import os
import xml.etree.ElementTree as ET

import lumora_e2e as e2e
from test_import_ambrel import project_inside, write_workspace
from test_survey_editor import POINTS, beside, click_in, import_survey, open_editor, panel_tree, reveal

FIELDS = ("Floor Elevation:", "Ceiling Elevation:", "Width:", "Height:")
QUESTION = "The blueprint associated to the current layer will be reset"


def saved_layers(project):
    """Each saved survey layer's numbers, by index, and the project's blueprint items."""
    root = ET.parse(project).getroot()
    layers = {el.get("index"): {k: el.get(k) for k in ("elevation", "ceiling", "origin", "size")}
              for el in root.iter("AmbrelSurveyLayer")}
    blueprints = sorted(el.get("name") for el in root.iter("Item") if el.get("class") == "OrthoblueprintItem")
    return layers, blueprints


def case():
    with e2e.Session("layer_form_untouched") as s:
        workspace = write_workspace(s, POINTS)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        import_survey(s, project)
        s.save_project(project)
        layers, blueprints = saved_layers(project)
        print(f"saved layers {layers}, blueprints {blueprints}")
        if "1" not in layers or not blueprints:
            raise e2e.E2EFailure("the import made no layer 1 with a blueprint")
        width = layers["1"]["size"].split()[0]
        # The case means something only when the display's three decimals round the stored width.
        if abs(float(width) - round(float(width), 3)) < 1e-7:
            raise e2e.E2EFailure(f"the stored width {width} shows exactly in three decimals")
        if "*" in s.title():
            raise e2e.E2EFailure(f"the saved project is marked modified: {s.title()!r}")

        editor = open_editor(s)
        s.click_widget("push button", "Use selection")
        tree = panel_tree(s)
        click_in(s, "table cell", "Layer 1", tree, timeout=20)
        click_in(s, "push button", "Edit Layer", editor)
        s.wait_widget("push button", "Apply", timeout=15)
        # Into each field and out again, by the mouse and by Tab, typing nothing.
        for name in FIELDS:
            row = beside(s, name, editor)
            if not row:
                raise e2e.E2EFailure(f"no field beside {name!r}")
            reveal(s, row[0], editor)
            x, y, w, h = s.widget_rect(row[0])
            s.click(x + w / 2, y + h / 2)
            s.key("Tab")
        s.screenshot("fields-visited")
        click_in(s, "push button", "Apply", editor)
        # Editing ends at once, with no question: the layer's page with its "Edit Layer" button is back.
        def question():
            return [t for d in s.find_widgets("dialog", None) + s.find_widgets("alert", None)
                    for t in (w.get_name() or "" for w in s.find_widgets("label", None, root=d)) if QUESTION in t]

        def ended_or_asked():
            s.check_running()
            if question():
                return "asked"
            return s.shown("push button", "Edit Layer") is not None and s.shown("push button", "Apply") is None
        outcome = e2e.poll(ended_or_asked, 10, interval=0.2, what="the layer edit to end")
        s.screenshot("applied")
        if outcome == "asked":
            raise e2e.E2EFailure(f"Apply of an untouched layer asked {question()}")
        if "*" in s.title():
            raise e2e.E2EFailure(f"Apply of an untouched layer marked the project modified: {s.title()!r}")

        s.save_project(project)
        after, blueprints_after = saved_layers(project)
        print(f"after Apply: layers {after}, blueprints {blueprints_after}")
        if after != layers or blueprints_after != blueprints:
            raise e2e.E2EFailure(f"Apply of an untouched layer changed the saved survey: {layers} -> {after}, "
                                 f"blueprints {blueprints} -> {blueprints_after}")


if __name__ == "__main__":
    e2e.run(case)
