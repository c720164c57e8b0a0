"""A PLY file of an older tool whose property names are Latin-1 ("caf\\xe9" and "caf\\xe8"), added with
"Add model files...": the program goes on, draws the three points, and the saved cloud holds both
properties as layers of their own, named as the file's bytes read as Latin-1, each with its own array."""

import os
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e

# The 170 bytes that made the reader write into a freed layer.
PLY = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       b"property float caf\xe9\nproperty float caf\xe8\nend_header\n1 2 3 4 5\n4 5 6 7 8\n7 8 9 1 2\n")
POINTS = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]])
# The layers the two properties become: their bytes read as Latin-1.
LAYERS = ["caf\u00e9", "caf\u00e8"]


def case():
    assert len(PLY) == 170
    with e2e.Session("add_ply_latin1_names") as s:
        path = os.path.join(s.work, "older_tool.ply")
        with open(path, "wb") as f:
            f.write(PLY)
        project, view = s.start_empty()
        before = s.screenshot("before")

        s.add_model_files(path)
        s.wait_widget("table cell", "older_tool", timeout=15)
        s.check_running()

        tree = s.save_project(project)
        models = [m.get("file") for m in tree.getroot().iter("Model")]
        if len(models) != 1:
            raise e2e.E2EFailure(f"the saved project lists the models {models}")
        cloud_file = os.path.join(os.path.dirname(project), models[0])
        saved, _, _ = s.read_cloud(cloud_file)
        if len(saved) != 3 or np.abs(saved - POINTS).max() > 1e-5:
            raise e2e.E2EFailure(f"the saved cloud holds {saved.tolist()}, not the file's points")
        root = ET.parse(cloud_file).getroot()
        layers = sorted(l.get("name") for l in root.iter("Layer"))
        if layers != sorted(LAYERS):
            raise e2e.E2EFailure(f"the saved cloud has the layers {layers}, not {sorted(LAYERS)}")
        # Each layer has an array of its own, of one float per point.
        arrays = {a.get("layer"): a for a in root.iter("Array") if a.get("role") == "layer"}
        for name in LAYERS:
            a = arrays.get(name)
            if a is None or (a.get("count"), a.get("type"), a.get("bytes")) != ("3", "1f", "12"):
                raise e2e.E2EFailure(f"the layer {name!r} is saved as {a.attrib if a is not None else None}")
        print("saved layers:", layers)
        # The points are drawn where the view camera puts them: pixels there differ from before.
        camera = e2e.ViewCamera.from_project(tree)
        x0, y0, w, h = view
        uv, inside = camera.project(POINTS, (w, h))
        if not inside.any():
            raise e2e.E2EFailure(f"the view camera shows none of the three points: {uv.tolist()}")

        def drawn(img):
            hits = 0
            for u, v in uv[inside]:
                px, py = int(round(x0 + u)), int(round(y0 + v))
                patch = (slice(max(py - 2, 0), py + 3), slice(max(px - 2, 0), px + 3))
                if np.abs(img[patch].astype(int) - before[patch].astype(int)).max() > 40:
                    hits += 1
            return hits == int(inside.sum()) and hits
        _, hits = s.wait_screen(drawn, 10, label="drawn", what="the points in the 3D view")
        print(f"{hits} of the points inside the view drawn")
        s.check_running()


if __name__ == "__main__":
    e2e.run(case)
