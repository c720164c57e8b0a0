#!/usr/bin/env python3
"""Writes a backpack desktop workspace with four exports, as the desktop software lays them out, and
checks placed clouds against the poses it wrote, with numpy alone.

Usage:
  ambrel_workspace.py write FOLDER [POINTS]
      writes FOLDER/ws_info.json, the acquisitions' folders and FOLDER/exports/lumora/<export>/ for
      the exports below, each walk's cloud of POINTS points (200 unless given); prints the folder.
  ambrel_workspace.py check-pose INSTANCE UCS PLACED
      UCS and PLACED are 16 numbers each (a 4x4 matrix, row by row): the current UCS's global
      transform and the global transform the reused scan of that instance (40 or 41) received. Exits
      0 and prints "ok" when PLACED equals UCS x P within 1e-9, P being that instance's pose.

The exports:
  go       a global optimisation: trajectories 10 and 11 of acquisition 1 ("walk A", "walk B"), the
           static scans 20 ("scan") and 21 ("scan 2") through their instances 40 and 41, and a moving
           cloud for trajectory 11;
  single   a single trajectory: trajectory 12 of acquisition 2 ("walk C");
  missing  a global optimisation of trajectories 10 and 11 whose "11.ply" is absent;
  damaged  a single trajectory 12 whose "12.ply" is cut short inside its records.
"""
import json
import os
import sys

import numpy as np

EPOCH = 1420066800.0

# The instance poses of the two reused scans 20 and 21, as the document stores them: x, y, z, yaw,
# pitch, roll.
INSTANCE_POSES = {40: [4.0, -3.0, 1.5, 0.7, -0.2, 0.1], 41: [-12.5, 7.25, 0.0, -2.1, 0.35, -0.05]}


def euler_pose(x, y, z, yaw, pitch, roll):
    """The transform of the Euler pose text: rotation Z(yaw) Y(pitch) X(roll), then the translation."""
    cz, sz = np.cos(yaw), np.sin(yaw)
    cy, sy = np.cos(pitch), np.sin(pitch)
    cx, sx = np.cos(roll), np.sin(roll)
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    m = np.eye(4)
    m[:3, :3] = rz @ ry @ rx
    m[:3, 3] = [x, y, z]
    return m


def pose_text(values):
    # Six numbers in one string between brackets, separated by ";".
    return "[" + ";".join(repr(float(v)) for v in values) + "]"


def entities(kind, elements):
    # Each kind's array lies at "<kinds>" / "entities" / "array"; each entry is an object whose one
    # member, named after the kind, holds the element.
    return {"entities": {"array": [{kind: e} for e in elements]}}


def workspace_document():
    acquisitions = [
        # An acquisition needs "guid" and "label".
        {"guid": 1, "label": "Morning"},
        {"guid": 2, "label": "Noon"},
    ]
    trajectories = [
        # A trajectory needs "guid", "acquisition" (an acquisition's guid) and "label"; "start" and
        # "end" are optional integers.
        {"guid": 10, "acquisition": 1, "label": "walk A", "start": 0, "end": 10},
        {"guid": 11, "acquisition": 1, "label": "walk B", "start": 20, "end": 30},
        {"guid": 12, "acquisition": 2, "label": "walk C"},
    ]
    point_clouds = [
        # A point cloud needs "guid", "label", "initialPose", "gravityR" (pose texts) and
        # "originalFile".
        {"guid": 20, "label": "scan", "initialPose": pose_text([0] * 6), "gravityR": pose_text([0] * 6),
         "originalFile": "scan.e57"},
        {"guid": 21, "label": "scan 2", "initialPose": pose_text([1, 2, 0, 0.1, 0, 0]),
         "gravityR": pose_text([0, 0, 0, 0.1, 0, 0]), "originalFile": "scan2.e57"},
    ]
    views = [
        # A point cloud view needs "guid", "pointCloud" (a point cloud's guid), "label" and "dPose".
        {"guid": 30, "pointCloud": 20, "label": "scan view", "dPose": pose_text([0] * 6)},
        {"guid": 31, "pointCloud": 21, "label": "scan 2 view", "dPose": pose_text([0] * 6)},
    ]
    instances = [
        # A point cloud instance needs "guid", "pointCloudView" (a view's guid), "label" and "pose".
        {"guid": 40, "pointCloudView": 30, "label": "scan instance", "pose": pose_text(INSTANCE_POSES[40])},
        {"guid": 41, "pointCloudView": 31, "label": "scan 2 instance", "pose": pose_text(INSTANCE_POSES[41])},
    ]
    loops = [
        # A loops element needs "guid", "label" and four id lists as texts, each naming elements of
        # its kind: input and output point cloud instances, input and output trajectories.
        {"guid": 50, "label": "closure", "inputPointCloudInstances": "[40;41]", "inputTrajectories": "[10;11]",
         "outputPointCloudInstances": "[40;41]", "outputTrajectories": "[10;11]"},
    ]
    return {
        "WorkspaceManager": {
            # The desktop software's version "a.b.c.d", accepted from 2.3.0.0 up to before 2.7.0.0.
            "skeldDesktopVersion": "2.5.1.0",
            # The format version "a.b"; from 2.0 on, poses are x, y, z, yaw, pitch, roll.
            "databaseVersion": "2.0",
            # The highest guid handed out so far.
            "lastId": 50,
            "acquisitions": entities("acquisition", acquisitions),
            "trajectories": entities("trajectory", trajectories),
            "pointClouds": entities("pointCloud", point_clouds),
            "pointCloudViews": entities("pointCloudView", views),
            "pointCloudInstances": entities("pointCloudInstance", instances),
            # The kind is named "loops" in the plural in its entries too.
            "loops": entities("loops", loops),
            # Members the import does not read.
            "masks": {"entities": {"array": []}},
        }
    }


def trajectory_entry(acquisition, trajectory):
    # One exported trajectory: its acquisition's id and its own.
    return {"guidAcquisition": acquisition, "guidTrajectory": trajectory}


def exports():
    go = {
        # The id of a loops element: a global optimisation.
        "loopsId": 50,
        "trajectories": [trajectory_entry(1, 10), trajectory_entry(1, 11)],
        # Each static scan: the point-cloud instance and the point cloud its view shows.
        "pointClouds": [{"guidInstance": 40, "guidScan": 20}, {"guidInstance": 41, "guidScan": 21}],
    }
    # -1: a single trajectory, the first valid entry of "trajectories".
    single = {"loopsId": -1, "trajectories": [trajectory_entry(2, 12)]}
    missing = {"loopsId": 50, "trajectories": [trajectory_entry(1, 10), trajectory_entry(1, 11)]}
    return {
        "go": (go, {10: "walk", 11: "walk+moving"}),
        "single": (single, {12: "walk"}),
        "missing": (missing, {10: "walk", 11: "trajectory only"}),
        "damaged": (single, {12: "damaged"}),
    }


def ply(count, seed, start):
    """A binary little-endian cloud: x y z, normals, colours and the device time of each point."""
    rng = np.random.default_rng(seed)
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {count}\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "property double timestamp\n"
        "end_header\n"
    ).encode("ascii")
    record = np.dtype([("xyz", "<f4", 3), ("n", "<f4", 3), ("rgb", "u1", 3), ("t", "<f8")])
    records = np.zeros(count, dtype=record)
    records["xyz"] = rng.uniform(-20, 20, (count, 3))
    n = rng.normal(size=(count, 3))
    records["n"] = n / np.linalg.norm(n, axis=1, keepdims=True)
    records["rgb"] = rng.integers(30, 255, (count, 3))
    records["t"] = start + 10.0 * (np.arange(count) + 0.5) / count
    return header + records.tobytes()


def walk(start):
    # "%1.txt": one record per line, "time yaw pitch roll x y z" (degrees), single blanks.
    lines = [f"{EPOCH + start + s:.1f} {12 * s} {2 * s - 5} {-s} {s} {0.5 * s} 1.5" for s in range(11)]
    return ("\n".join(lines) + "\n").encode("ascii")


def write(folder, points=200):
    def put(relative, data):
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    put("ws_info.json", json.dumps(workspace_document(), indent=4).encode("utf-8"))
    # Acquisition folders are named by the guid with five digits.
    for guid in (1, 2):
        os.makedirs(os.path.join(folder, "acquisitions", f"{guid:05d}"), exist_ok=True)
    starts = {10: 0.0, 11: 20.0, 12: 40.0}
    for name, (info, files) in exports().items():
        base = os.path.join("exports", "lumora", name)
        put(os.path.join(base, "info.json"), json.dumps(info, indent=4).encode("utf-8"))
        for trajectory, what in files.items():
            start = starts[trajectory]
            # "%1.ply", "%1.txt" and "%1_moving.ply", %1 the trajectory's id.
            if what != "trajectory only":
                cloud = ply(points, trajectory, start)
                put(os.path.join(base, f"{trajectory}.ply"), cloud[: len(cloud) - 777] if what == "damaged" else cloud)
            put(os.path.join(base, f"{trajectory}.txt"), walk(start))
            if what == "walk+moving":
                put(os.path.join(base, f"{trajectory}_moving.ply"), ply(max(1, points // 3), 100 + trajectory, start))
    print(folder)
    return 0


def check_pose(instance, ucs_text, placed_text):
    ucs = np.array([float(v) for v in ucs_text.split()]).reshape(4, 4)
    placed = np.array([float(v) for v in placed_text.split()]).reshape(4, 4)
    expected = ucs @ euler_pose(*INSTANCE_POSES[int(instance)])
    error = np.abs(placed - expected).max()
    if error > 1e-9:
        print(f"placed\n{placed}\ninstead of\n{expected}\n(largest difference {error})")
        return 1
    print("ok")
    return 0


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "write":
        return write(argv[2], *map(int, argv[3:]))
    if len(argv) == 5 and argv[1] == "check-pose":
        return check_pose(argv[2], argv[3], argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
