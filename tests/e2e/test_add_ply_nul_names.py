"""A PLY file of 3000 properties whose names differ only after a NUL byte ("a\\0" and a number), beside a
property named by one NUL byte and one of 300 bytes, added with "Add model files...": the import
(on the window's thread) is over within seconds, and the saved cloud holds every property as a layer of
its own: the NUL shown as "<NUL>", the unnamed one as "unnamed", the long one under its whole name,
its file under a shortened name."""

import os
import subprocess
import time
import xml.etree.ElementTree as ET

import numpy as np

import lumora_e2e as e2e

COUNT = 3000
LONG = "n" * 300
POINTS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


def ply_bytes():
    names = [b"a\x00%d" % i for i in range(COUNT)] + [b"\x00", LONG.encode()]
    header = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
              + b"".join(b"property uchar " + n + b"\n" for n in names) + b"end_header\n")
    # Property k holds k % 200 + the vertex's number.
    rows = [" ".join(["%g" % c for c in p] + ["%d" % (k % 200 + v) for k in range(len(names))])
            for v, p in enumerate(POINTS)]
    return header + ("\n".join(rows) + "\n").encode()


def expected_layers():
    return ["a<NUL>%d" % i for i in range(COUNT)] + ["unnamed", LONG]


def case():
    with e2e.Session("add_ply_nul_names") as s:
        path = os.path.join(s.work, "nul_names.ply")
        with open(path, "wb") as f:
            f.write(ply_bytes())
        project, _ = s.start_empty()

        started = time.monotonic()
        s.add_model_files(path)
        s.wait_widget("table cell", "nul_names", timeout=60)
        took = time.monotonic() - started
        print(f"the file of {COUNT + 2} properties is in the project after {took:.1f} s")
        s.check_running()
        s.screenshot("added")

        tree = s.save_project(project, timeout=60)
        models = [m.get("file") for m in tree.getroot().iter("Model")]
        if len(models) != 1:
            raise e2e.E2EFailure(f"the saved project lists the models {models}")
        cloud_file = os.path.join(os.path.dirname(project), models[0])
        saved, _, _ = s.read_cloud(cloud_file)
        if len(saved) != 3 or np.abs(saved - POINTS).max() > 1e-6:
            raise e2e.E2EFailure(f"the saved cloud holds {saved.tolist()}, not the file's points")
        root = ET.parse(cloud_file).getroot()
        layers = [layer.get("name") for layer in root.iter("Layer")]
        want = expected_layers()
        if sorted(layers) != sorted(want):
            missing = sorted(set(want) - set(layers))[:5]
            extra = sorted(set(layers) - set(want))[:5]
            raise e2e.E2EFailure(f"the saved cloud has {len(layers)} layers, {len(want)} expected; missing "
                                 f"{missing}, unexpected {extra}")
        # Every layer has an array of its own with its property's values; no file name is too long.
        arrays = [a for a in root.iter("Array") if a.get("role") == "layer"]
        if sorted(a.get("layer") for a in arrays) != sorted(want):
            raise e2e.E2EFailure("the saved cloud does not keep an array for each layer")
        long_files = [a.get("file") for a in arrays if len(os.fsencode(a.get("file"))) > 255]
        if long_files:
            raise e2e.E2EFailure(f"layers are kept in files of names longer than 255 bytes: {long_files[:2]}")
        prefix = os.path.join(s.work, "dump")
        r = subprocess.run([e2e.FIXTURE, "dump", cloud_file, prefix], env=s.env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise e2e.E2EFailure("reading the saved cloud back failed: " + r.stderr + r.stdout)
        for k, name in enumerate(layers):
            # The file's property k (its place among the layers) holds k % 200 + the vertex's number.
            property_index = want.index(name) if k in (0, 1, COUNT - 1, COUNT, COUNT + 1) else None
            if property_index is None:
                continue
            dumped = prefix + "." + (name if len(name.encode()) <= 200 else f"#{k}") + ".f64"
            values = np.fromfile(dumped, dtype="<f8")
            if values.tolist() != [property_index % 200 + v for v in range(3)]:
                raise e2e.E2EFailure(f"the layer {name[:40]!r} holds {values.tolist()}")
        print(f"saved {len(layers)} layers, each with its values")
        s.check_running()


if __name__ == "__main__":
    e2e.run(case)
