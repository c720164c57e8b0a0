"""Import Ambrel of a workspace laid out as the desktop software writes it: acquisition 1 keeps its
camera calibration in "config.json" (with a comment; there is no other calibration file), its single-shot
images and its tags in "location.tags", and the workspace offers a control-points pose U. With the
control points ticked, the dialog gives the workspace camera its calibration by itself (Import is enabled
without a file being picked; before an export is chosen the dialog says why Import is disabled), the
survey gets its three single-shot cameras, and the two tags are placed at U x P(K), K the walk's sample
at the tag's time: the annotation in the project, the target in its cloud's file, and both drawn there in
the 3D view (not at U x U x P(K))."""

import json
import os
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e
from test_export_survey import EPOCH, SHOTS, add_single_shots
from test_import_ambrel import JOB_TITLE, open_import_of_go, project_inside, write_workspace

POINTS = 3000
# The control-points pose: a turn of 0.3 rad about z, then a move by (10, -5, 2).
ANGLE = 0.3
MOVE = np.array([10.0, -5.0, 2.0])
# The tags, on walk A (trajectory 10, "t yaw pitch roll x y z" = EPOCH + s, ..., s, s / 2, 1.5): at
# whole seconds, where the walk's samples lie, with an identity displacement.
TAGS = {"tag0 note": (3.0, "Note"), "tag1 target": (6.0, "Target")}
IDENTITY = "MATRIX : [1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0; 0, 0, 0, 1]"


def ucs_matrix():
    c, s = np.cos(ANGLE), np.sin(ANGLE)
    m = np.eye(4)
    m[:3, :3] = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    m[:3, 3] = MOVE
    return m


def walk_position(seconds):
    """The position of walk A's sample at EPOCH + seconds, as the generator writes it."""
    return np.array([seconds, 0.5 * seconds, 1.5])


def placed(matrix, p):
    return (matrix @ np.append(p, 1.0))[:3]


def write_tags_and_pose(workspace):
    entries = []
    for name, (t, kind) in TAGS.items():
        entries.append({"Tag": {"name": name, "notes": "", "timestamp": EPOCH + t, "type": kind, "imageName": "",
                                "additionalTagInformation": {"selection": "Odometer", "Odometer": {
                                    "OdometerInfo": {"pose": IDENTITY, "displacement": IDENTITY}}}}})
    tags = {"tags": {"GlobalTransformation": {"transformation": IDENTITY}, "tagList": {"array": entries}}}
    with open(os.path.join(workspace, "acquisitions", "00001", "location.tags"), "w") as f:
        json.dump(tags, f)
    pose = os.path.join(workspace, "control_points", "cp", "cp.pose")
    os.makedirs(os.path.dirname(pose), exist_ok=True)
    numbers = " ".join(repr(float(v)) for v in ucs_matrix().reshape(-1))
    with open(pose, "w") as f:
        f.write(f"<Pose><Matrix>{numbers}</Matrix></Pose>")


def entity_pose(element):
    """The global 4 x 4 pose of an entity's "Pose" element: its local matrix (stored column by
    column) moved by its global reference."""
    pose = element.find("Pose")
    m = np.array([float(v) for v in pose.find("LocalViewMatrix").text.split()]).reshape(4, 4).T
    ref = pose.find("GlobalReference")
    if ref is not None:
        m[:3, 3] += [float(ref.get(k)) for k in "xyz"]
    return m


def near(img, view, pixel, test, radius=6):
    """Pixels within radius of the view pixel that pass test (an array of the region's pixels -> mask)."""
    x0, y0, w, h = view
    x, y = int(round(pixel[0])), int(round(pixel[1]))
    region = img[y0 + max(0, y - radius):y0 + min(h, y + radius + 1),
                 x0 + max(0, x - radius):x0 + min(w, x + radius + 1)].astype(int)
    return int(test(region).sum())


def case():
    with e2e.Session("import_ambrel_ucs_tags") as s:
        workspace = write_workspace(s, POINTS)
        add_single_shots(workspace)
        write_tags_and_pose(workspace)
        acquisition = os.path.join(workspace, "acquisitions", "00001")
        if sorted(f for f in os.listdir(acquisition) if f.endswith((".json", ".cal"))) != ["config.json"]:
            raise e2e.E2EFailure("the acquisition holds another calibration file than config.json")
        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()

        def empty_dialog(s):
            # Before an export is chosen, the dialog says why Import is disabled.
            s.wait_widget("label", "Choose an export to import.", timeout=10)
            s.screenshot("dialog-empty")
        open_import_of_go(s, empty_dialog)
        s.wait_widget("check box", "Normals enhancement", timeout=30)
        # The control points' pose becomes the UCS of the import: the group box's own check box sits at
        # the left of its title.
        gx, gy, _, _ = s.widget_rect(s.wait_widget(None, "Control Points"))
        s.click(gx + 9, gy + 8)
        s.screenshot("export-chosen")
        # The workspace camera came with its calibration: Import is enabled, nothing names a reason.
        atspi = e2e._atspi(s.env)
        button = e2e.poll(lambda: [w for w in s.find_widgets("push button", "Import") if s.widget_rect(w)[2] > 0]
                          or None, 10, what="the Import button")[0]
        if not button.get_state_set().contains(atspi.StateType.ENABLED):
            reasons = [w.get_name() for w in s.find_widgets("label", None) if "camera" in (w.get_name() or "")]
            raise e2e.E2EFailure(f"Import is disabled for the workspace's own camera: {reasons}")
        s.click_widget("push button", "Import")
        e2e.poll(lambda: f"{JOB_TITLE} has been completed." in s.program_log(), 120, interval=0.2,
                 what="the import's job queue to complete")
        e2e.poll(lambda: "Imported 2 Ambrel Tags." in s.program_log(), 60, interval=0.2,
                 what="the tags to be imported")
        log = s.program_log()
        for wrong in ("contains no valid calibration data", "Failed to read ambrel calibration file"):
            if wrong in log:
                raise e2e.E2EFailure(f"the camera import says {wrong!r}")

        tree = s.save_project(project)
        root = tree.getroot()
        rows = {int(el.get("id")): el for el in root.iter("Item")}
        cameras = [el for el in rows.values() if el.get("class") == "BlueprintCameraItem"]
        if len(cameras) != len(SHOTS):
            raise e2e.E2EFailure(f"the survey holds {len(cameras)} single-shot cameras, not {len(SHOTS)}")

        u = ucs_matrix()
        expected = {name: placed(u, walk_position(t)) for name, (t, _) in TAGS.items()}
        twice = {name: placed(u, placed(u, walk_position(t))) for name, (t, _) in TAGS.items()}

        # The annotation: its one point, in global coordinates.
        notes = [el for el in rows.values() if el.get("class") == "AnnotationItem" and el.get("name") == "tag0 note"]
        if len(notes) != 1:
            raise e2e.E2EFailure(f"the project holds {len(notes)} annotations \"tag0 note\"")
        annotation = notes[0].find("Annotation")
        point = annotation.find("Point")
        note = placed(entity_pose(annotation), np.array([float(v) for v in point.get("local").split()])
                      + np.array([float(v) for v in point.get("offset").split()]))
        print("annotation at", note, "expected", expected["tag0 note"])
        if np.abs(note - expected["tag0 note"]).max() > 1e-6:
            raise e2e.E2EFailure(f"the annotation lies at {note}, not at U x P(K) = {expected['tag0 note']}")

        # The target: in the local frame of walk A's cloud, in that cloud's file.
        walk_a = [el for el in rows.values() if el.get("class") == "UnstructuredPointCloudItem"
                  and el.get("name") == "walk A"][0]
        cloud_file = os.path.join(os.path.dirname(project), walk_a.find("Model").get("file"))
        description = ET.parse(cloud_file).getroot()
        targets = {t.get("name"): np.array([float(t.get(k)) for k in "xyz"]) for t in description.iter("Target")}
        if sorted(targets) != ["tag1 target"]:
            raise e2e.E2EFailure(f"walk A's cloud holds the targets {sorted(targets)}")
        target = placed(entity_pose(description), targets["tag1 target"])
        print("target at", target, "expected", expected["tag1 target"])
        if np.abs(target - expected["tag1 target"]).max() > 1e-6:
            raise e2e.E2EFailure(f"the target is drawn at {target}, not at U x P(K) = {expected['tag1 target']}")

        # On screen: the annotation's red cross where U x P(K) projects, none where U x U x P(K) would.
        # The view as the imported survey left it (the docks beside it may have changed its size).
        view = s.view_rect()
        camera = e2e.ViewCamera.from_project(tree)
        camera.check_aspect(view)
        img = s.screenshot("tags")

        def red(region):
            return (region[..., 0] >= 200) & (region[..., 1] <= 40) & (region[..., 2] <= 40)
        pixels, inside = camera.project(np.array([expected["tag0 note"], twice["tag0 note"]]), (view[2], view[3]))
        if not inside[0]:
            raise e2e.E2EFailure("the annotation lies outside the view")
        at, wrong = near(img, view, pixels[0], red), near(img, view, pixels[1], red) if inside[1] else 0
        print(f"red pixels: {at} at U x P(K), {wrong} at U x U x P(K)")
        if at < 5 or wrong >= at:
            raise e2e.E2EFailure(f"the annotation's cross is not drawn at U x P(K) ({at} red pixels there, "
                                 f"{wrong} at U x U x P(K))")

        # The target joins its cloud unchecked; checked in the project tree (the survey's rows all
        # opened with "*", the row ticked with Space) it is drawn at U x P(K) in its own colour.
        s.select_in_tree(["go"])
        s.key("asterisk")
        s.select_in_tree(["tag1 target"])
        s.key("space")
        tree = s.save_project(project)
        items = [el for el in tree.getroot().iter("Item") if el.get("class") == "W5TargetItem"
                 and el.get("name") == "tag1 target"]
        if len(items) != 1 or items[0].get("check") != "2":
            raise e2e.E2EFailure(f"the target's row was not ticked ({[el.get('check') for el in items]})")
        colour = items[0].find("Properties").get("colorID")  # "#aarrggbb"
        rgb = np.array([int(colour[k:k + 2], 16) for k in (3, 5, 7)])

        def own_colour(region):
            return np.abs(region[..., :3] - rgb).max(axis=2) <= 12
        view = s.view_rect()
        camera = e2e.ViewCamera.from_project(tree)
        camera.check_aspect(view)
        pixels, inside = camera.project(np.array([expected["tag1 target"], twice["tag1 target"]]), (view[2], view[3]))
        if not inside[0]:
            raise e2e.E2EFailure("the target lies outside the view")

        img, _ = s.wait_screen(lambda img: near(img, view, pixels[0], own_colour) >= 5, 20, label="target",
                               what="the target's cross at U x P(K)")
        at = near(img, view, pixels[0], own_colour)
        wrong = near(img, view, pixels[1], own_colour) if inside[1] else 0
        print(f"pixels of the target's colour {colour}: {at} at U x P(K), {wrong} at U x U x P(K)")
        if wrong >= at:
            raise e2e.E2EFailure(f"the target is drawn at U x U x P(K) as much as at U x P(K) ({wrong}, {at})")


if __name__ == "__main__":
    e2e.run(case)
