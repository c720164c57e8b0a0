"""The survey editor as a user walks it: a generated desktop workspace imported as a survey, the
editor opened from its tool bar button and given the selected survey, a new layer whose floor and
ceiling are picked by double-clicks on points in the 3D view and then typed into its fields, its
blueprint generated, a cloud of the project moved into the survey; saved and started again, the
survey holds every change."""

import os
import re

import lumora_e2e as e2e
from test_import_ambrel import JOB_TITLE, open_import_of_go, project_inside, write_workspace

POINTS = 20000
TOOL = re.compile(r"Create/Edit\s*Ambrel Survey")


def import_survey(s, project):
    """The workspace's export "go" imported into a new survey, which ends selected."""
    open_import_of_go(s)
    s.wait_widget("check box", "Normals enhancement", timeout=30)
    s.click_widget("push button", "Import")
    e2e.poll(lambda: f"{JOB_TITLE} has been completed." in s.program_log(), 120, interval=0.2,
             what="the import's job queue to complete")


def panel(s):
    return e2e.poll(lambda: next(iter(s.find_widgets(None, "Ambrel Survey Editor")), None), 20, interval=0.3,
                    what="the survey editor panel")


def panel_tree(s):
    return e2e.poll(lambda: next(iter(s.find_widgets(None, "Survey Items", root=panel(s))), None), 20,
                    interval=0.3, what="the survey editor's tree")


def reveal(s, w, root):
    """Scrolls the editor's panel with the wheel over its scroll bar until w lies between the panel's
    header ("Use selection") and its Help row; a widget inside the panel only."""
    if root is None:
        return
    headers = [h for h in s.find_widgets("push button", "Use selection") if s.widget_rect(h)[2] > 0]
    helps = [h for h in s.find_widgets("push button", "Help", root=root) if s.widget_rect(h)[2] > 0]
    bars = [b for b in s.find_widgets("scroll bar", None, root=root) if s.widget_rect(b)[3] > 0]
    if not headers or not helps or not bars:
        return
    top = sum(s.widget_rect(headers[0])[1::2])
    bottom = s.widget_rect(helps[0])[1]
    bar = max(bars, key=lambda b: (s.widget_rect(b)[0], s.widget_rect(b)[3]))
    bx, by, bw, bh = s.widget_rect(bar)
    for _ in range(40):
        x, y, width, height = s.widget_rect(w)
        if y >= top and y + height <= bottom:
            return
        s.wheel(bx + bw / 2, by + bh / 2, -1 if y + height > bottom else 1)
    raise e2e.E2EFailure(f"{w.get_name()!r} could not be scrolled into the editor's panel")


def click_in(s, role, name, root, timeout=15):
    def find():
        found = [w for w in s.find_widgets(role, name, root=root) if s.widget_rect(w)[2] > 0]
        return found[0] if found else None
    w = e2e.poll(find, timeout, interval=0.3, what=f"a {role} named {name!r}")
    reveal(s, w, root)
    x, y, width, height = s.widget_rect(w)
    s.click(x + width / 2, y + height / 2)
    return w


def open_editor(s):
    """The tool bar button of the editor (its menu entry when the tool bar hides it)."""
    buttons = [w for w in s.find_widgets("push button", TOOL) if s.widget_rect(w)[2] > 0]
    if buttons:
        x, y, w, h = s.widget_rect(buttons[0])
        s.click(x + w / 2, y + h / 2)
    else:
        s.command(TOOL)
    return panel(s)


def field_text(s, name, root):
    """The text of the unit-aware number field that follows the label name in the layer settings."""
    texts = [w for w in s.find_widgets("text", None, root=root) if s.widget_rect(w)[2] > 0]
    labels = [w for w in s.find_widgets("label", name, root=root) if s.widget_rect(w)[2] > 0]
    if not labels:
        raise e2e.E2EFailure(f"no label {name!r}")
    ly = s.widget_rect(labels[0])[1]
    row = [t for t in texts if abs(s.widget_rect(t)[1] - ly) < 12]
    if not row:
        raise e2e.E2EFailure(f"no field beside {name!r}")
    iface = row[0].get_text_iface()
    return iface.get_text(0, iface.get_character_count())


def metres(text):
    return float(text.split()[0].replace(",", ""))


def beside(s, name, root):
    """The text fields in the row of the label name."""
    labels = [w for w in s.find_widgets("label", name, root=root) if s.widget_rect(w)[2] > 0]
    if not labels:
        raise e2e.E2EFailure(f"no label {name!r}")
    ly = s.widget_rect(labels[0])[1]
    return [t for t in s.find_widgets("text", None, root=root)
            if s.widget_rect(t)[2] > 0 and abs(s.widget_rect(t)[1] - ly) < 12]


def type_into(s, name, root, text):
    """Replaces the text of the field beside the label name by text and confirms it with Return."""
    row = beside(s, name, root)
    if not row:
        raise e2e.E2EFailure(f"no field beside {name!r}")
    reveal(s, row[0], root)
    x, y, w, h = s.widget_rect(row[0])
    s.click(x + w / 2, y + h / 2)
    s.key("ctrl+a")
    if text.startswith("-"):
        s.key("minus")  # xdotool would read a leading "-" as an option
    s.type_text(text.lstrip("-"))
    s.key("Return")
    e2e.poll(lambda: abs(metres(field_text(s, name, root)) - float(text)) < 2e-3, 5, interval=0.2,
             what=f"the field {name!r} to show {text}")


def walk_pixels(img, view):
    """Screen positions of the walks' coloured points inside the view, away from its edges; the yellow
    outlines of the layers are left out."""
    import numpy as np
    x0, y0, w, h = view
    region = img[y0:y0 + h, x0:x0 + w].astype(int)
    mask = region.max(axis=2) - region.min(axis=2) > 40
    yellow = (region[:, :, 0] > 150) & (region[:, :, 1] > 150) & (region[:, :, 2] < 100)
    mask &= ~yellow
    mask[:40, :] = mask[-80:, :] = False
    mask[:, :80] = mask[:, -40:] = False
    ys, xs = np.nonzero(mask)
    return [(x0 + x, y0 + y) for x, y in zip(xs, ys)]


def pick(s, name, root, pixels, seed):
    """Checks the pick button name and double-clicks points of the walks until a pick unchecks it."""
    atspi = e2e._atspi(s.env)
    button = s.wait_widget(None, name)
    for attempt in range(8):
        if not button.get_state_set().contains(atspi.StateType.CHECKED):
            reveal(s, button, root)
            x, y, w, h = s.widget_rect(button)
            s.click(x + w / 2, y + h / 2)
            e2e.poll(lambda: button.get_state_set().contains(atspi.StateType.CHECKED), 3, interval=0.1,
                     what=f"{name!r} to be checked")
        px, py = pixels[(seed * 997 + attempt * 131) % len(pixels)]
        s.double_click(px, py)
        try:
            e2e.poll(lambda: not button.get_state_set().contains(atspi.StateType.CHECKED), 3, interval=0.2,
                     what="the pick to be taken")
            return
        except e2e.E2EFailure:
            continue
    raise e2e.E2EFailure(f"no double-click in the 3D view was taken by {name!r}")


def case():
    with e2e.Session("survey_editor") as s:
        workspace = write_workspace(s, POINTS)
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        view = s.view_rect()
        import_survey(s, project)

        # The editor from the tool bar, given the selected survey by "Use selection".
        editor = open_editor(s)
        s.click_widget("push button", "Use selection")
        tree = panel_tree(s)
        e2e.poll(lambda: s.find_widgets("table cell", "walk A", root=tree, showing=False), 20, interval=0.3,
                 what="the survey's clouds in the editor's tree")
        s.screenshot("editor-bound")

        # A new layer, edited at once.
        click_in(s, "table cell", "Blueprint Layers", tree)
        click_in(s, "push button", "New layer", editor)
        s.wait_widget("push button", "Apply", timeout=15)
        img = s.screenshot("layer-editing")
        floor_before = metres(field_text(s, "Floor Elevation:", editor))
        height_before = metres(field_text(s, "Ceiling Height:", editor))
        # Floor and ceiling picked by double-clicks on points of the walks (all within z -20 … 20).
        pixels = walk_pixels(img, view)
        if len(pixels) < 50:
            raise e2e.E2EFailure(f"only {len(pixels)} pixels of the walks in the view while the layer is edited")
        pick(s, "Pick Floor", editor, pixels, 0)
        picked_floor = metres(field_text(s, "Floor Elevation:", editor))
        picked_ceiling = metres(field_text(s, "Ceiling Elevation:", editor))
        print(f"picked floor {picked_floor} (was {floor_before}), ceiling then {picked_ceiling}")
        if picked_floor == floor_before or not -20.01 <= picked_floor <= 20.01:
            raise e2e.E2EFailure(f"the floor pick gave {picked_floor}, from {floor_before}")
        if abs(picked_ceiling - (picked_floor + height_before)) > 2e-3:
            raise e2e.E2EFailure(f"the locked height {height_before} did not carry the ceiling to "
                                 f"{picked_floor + height_before}: {picked_ceiling}")
        pick(s, "Pick Ceiling", editor, pixels, 1)
        ceiling_pick = metres(field_text(s, "Ceiling Elevation:", editor))
        floor_after = metres(field_text(s, "Floor Elevation:", editor))
        print(f"picked ceiling {ceiling_pick}, floor then {floor_after}")
        if not -20.01 <= ceiling_pick <= 20.01 or abs(floor_after - (ceiling_pick - height_before)) > 2e-3:
            raise e2e.E2EFailure(f"the ceiling pick gave {ceiling_pick} with the floor at {floor_after}")
        s.screenshot("picked")
        # Typed floor and ceiling elevations: with the height locked, the ceiling follows the floor.
        type_into(s, "Floor Elevation:", editor, "-3.25")
        moved_ceiling = metres(field_text(s, "Ceiling Elevation:", editor))
        if abs(moved_ceiling - (-3.25 + height_before)) > 2e-3:
            raise e2e.E2EFailure(f"with the height locked at {height_before}, a floor at -3.25 moved the ceiling "
                                 f"to {moved_ceiling}")
        # Unlocked, the ceiling elevation changes the height and leaves the floor.
        lock = s.wait_widget(None, "Lock Ceiling Height")
        reveal(s, lock, editor)
        x, y, w, h = s.widget_rect(lock)
        s.click(x + w / 2, y + h / 2)
        e2e.poll(lambda: any(t.get_state_set().contains(e2e._atspi(s.env).StateType.EDITABLE)
                             and t.get_state_set().contains(e2e._atspi(s.env).StateType.ENABLED)
                             for t in beside(s, "Ceiling Height:", editor)), 5, interval=0.2,
                 what="the ceiling height field to be enabled by the unlock")
        type_into(s, "Ceiling Elevation:", editor, "4.5")
        floor = metres(field_text(s, "Floor Elevation:", editor))
        ceiling = metres(field_text(s, "Ceiling Elevation:", editor))
        height = metres(field_text(s, "Ceiling Height:", editor))
        print(f"floor {floor_before} -> {floor}, ceiling elevation {ceiling}, height {height}")
        if abs(floor - -3.25) > 2e-3 or abs(ceiling - 4.5) > 2e-3 or abs(height - 7.75) > 2e-3:
            raise e2e.E2EFailure(f"typed floor -3.25 and ceiling 4.5 gave floor {floor}, ceiling {ceiling}, "
                                 f"height {height}")
        s.screenshot("typed")
        click_in(s, "push button", "Apply", editor)

        # Its blueprint: an orthoblueprint item under the survey.
        click_in(s, "push button", "Automatic blueprint generation", editor, timeout=20)
        e2e.poll(lambda: [w for w in s.find_widgets("label", None, root=editor)
                          if re.match(r"^[0-9.]+ px/m \(\d+ x \d+\)$", w.get_name() or "")], 60, interval=0.5,
                 what="the layer page to show the new blueprint's resolution")
        s.screenshot("blueprint")

        # The project's own cloud moved in: selected in the project tree, handed over by "Use selection".
        cells = [w for w in s.find_widgets("table cell", "marker") if s.widget_rect(w)[2] > 0]
        if not cells:
            raise e2e.E2EFailure("the cloud \"marker\" is not in the project tree")
        x, y, w, h = s.widget_rect(cells[0])
        s.click(x + w / 2, y + h / 2)
        s.click_widget("push button", "Use selection")
        s.wait_widget("push button", "Move", timeout=15)
        s.screenshot("move-question")
        s.click_widget("push button", "Move")
        e2e.poll(lambda: s.find_widgets("table cell", "marker", root=tree, showing=False), 15, interval=0.3,
                 what="the moved cloud in the editor's tree")

        saved = s.save_project(project)
        rows = {int(el.get("id")): el for el in saved.getroot().iter("Item")}
        surveys = [i for i, el in rows.items() if el.get("class") == "AmbrelSurveyItem" and el.get("name") == "go"]
        if len(surveys) != 1:
            raise e2e.E2EFailure(f"the saved project holds {len(surveys)} surveys \"go\"")
        survey = surveys[0]

        def under(cls):
            return [el for el in rows.values() if int(el.get("parent")) == survey and el.get("class") == cls]
        if "marker" not in [el.get("name") for el in under("UnstructuredPointCloudItem")]:
            raise e2e.E2EFailure("the moved cloud is not in the saved survey")
        # The import made the blueprint of its own layer 1; the new layer 2 has the second one.
        if len(under("OrthoblueprintItem")) != 2:
            raise e2e.E2EFailure(f"the saved survey holds {len(under('OrthoblueprintItem'))} blueprints")
        layer_names = sorted(el.get("name") for el in under("AmbrelSurveyLayerItem"))
        if "Layer 2" not in layer_names:
            raise e2e.E2EFailure(f"the saved survey's layers are {layer_names}")

        # Started again: the editor shows the same survey with its layer, blueprint and moved cloud.
        s.focus_main_window()
        s.key("ctrl+q")
        e2e.poll(lambda: s.program.poll() is not None, 20, what="the program to end")
        s.start_program([project])
        s.wait_main_window()
        cells = e2e.poll(lambda: [w for w in s.find_widgets("table cell", "go") if s.widget_rect(w)[2] > 0], 30,
                         interval=0.3, what="the survey in the project tree")
        x, y, w, h = s.widget_rect(cells[0])
        s.click(x + w / 2, y + h / 2)
        editor = open_editor(s)
        s.click_widget("push button", "Use selection")
        tree = panel_tree(s)
        e2e.poll(lambda: s.find_widgets("table cell", "marker", root=tree, showing=False), 20, interval=0.3,
                 what="the moved cloud in the reopened survey")
        click_in(s, "table cell", "Layer 2", tree)
        e2e.poll(lambda: [w for w in s.find_widgets("label", None, root=editor)
                          if re.match(r"^[0-9.]+ px/m \(\d+ x \d+\)$", w.get_name() or "")], 20, interval=0.5,
                 what="the reopened layer's blueprint")
        click_in(s, "push button", "Edit Layer", editor)
        s.wait_widget("push button", "Apply", timeout=15)
        reopened = (metres(field_text(s, "Floor Elevation:", editor)), metres(field_text(s, "Ceiling Elevation:", editor)))
        s.screenshot("reopened")
        if abs(reopened[0] - floor) > 2e-3 or abs(reopened[1] - ceiling) > 2e-3:
            raise e2e.E2EFailure(f"the reopened layer has floor and ceiling {reopened}, not {(floor, ceiling)}")
        click_in(s, "push button", "Cancel", editor)
        print("reopened layer:", reopened)


if __name__ == "__main__":
    e2e.run(case)
