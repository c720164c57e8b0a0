#!/usr/bin/env python3
"""Checks an imported survey against its input files, computed with scipy and numpy alone.

Usage: survey_check.py TRAJECTORY.txt TAGS_FILE OFFSET FOLDER

TRAJECTORY.txt holds "time yaw pitch roll x y z" records (degrees, yaw about z, then pitch about y,
then roll about x). FOLDER holds what the importer made of it, in the global frame:
  samples.txt   "time x y z qw qx qy qz" of the imported trajectory at the times listed;
  tags.txt      "name x y z" of every imported annotation and target;
  points.f64, normals.f64, times.f64   the drawable points, their normals and their device times.
Orientations follow Slerp between the records, positions move in a straight line between them. A tag
sits OFFSET metres along the local vertical of the trajectory pose at its timestamp (read from
TAGS_FILE). Every normal faces the scanner position at its point's time. Prints "ok" and exits 0 when
all holds within 1 mm and 0.01 degrees, else prints what failed and exits 1.
"""
import json
import os
import sys

import numpy as np
from scipy.spatial.transform import Rotation, Slerp

EPOCH_S = 1420066800
MM = 1e-3
DEGREES = 0.01


def main():
    trajectory_path, tags_path, offset, folder = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    records = np.loadtxt(trajectory_path, ndmin=2)
    times, angles, positions = records[:, 0], records[:, 1:4], records[:, 4:7]
    rotations = Rotation.from_euler("ZYX", angles, degrees=True)
    slerp = Slerp(times, rotations)

    def pose(t):
        t = float(np.clip(t, times[0], times[-1]))
        p = np.array([np.interp(t, times, positions[:, k]) for k in range(3)])
        return p, slerp([t])[0]

    failures = []

    samples = np.loadtxt(os.path.join(folder, "samples.txt"), ndmin=2)
    for t, x, y, z, qw, qx, qy, qz in samples:
        p, r = pose(t)
        if np.linalg.norm(p - [x, y, z]) > MM:
            failures.append(f"sample at {t}: position {x, y, z} instead of {tuple(p)}")
        # scipy's quaternions are scalar last.
        got = Rotation.from_quat([qx, qy, qz, qw])
        angle = np.degrees((got * r.inv()).magnitude())
        if angle > DEGREES:
            failures.append(f"sample at {t}: orientation off by {angle} degrees")

    with open(tags_path, encoding="utf-8") as f:
        tag_times = {
            entry["Tag"]["name"]: float(entry["Tag"]["timestamp"]) for entry in json.load(f)["tags"]["tagList"]["array"]
        }
    with open(os.path.join(folder, "tags.txt"), encoding="utf-8") as f:
        placed = [line.split() for line in f if line.strip()]
    for name, x, y, z in placed:
        if name not in tag_times:
            failures.append(f"tag {name} is not in the tags file")
            continue
        p, r = pose(tag_times[name])
        expected = p + r.apply([0.0, 0.0, offset])
        got = np.array([float(x), float(y), float(z)])
        if np.linalg.norm(got - expected) > MM:
            failures.append(f"tag {name}: at {tuple(got)} instead of {tuple(expected)}")

    points = np.fromfile(os.path.join(folder, "points.f64")).reshape(-1, 3)
    normals = np.fromfile(os.path.join(folder, "normals.f64")).reshape(-1, 3)
    point_times = np.fromfile(os.path.join(folder, "times.f64")) + EPOCH_S
    if len(points) == 0 or len(points) != len(normals) or len(points) != len(point_times):
        failures.append(f"{len(points)} points, {len(normals)} normals, {len(point_times)} times")
    else:
        clamped = np.clip(point_times, times[0], times[-1])
        scanner = np.stack([np.interp(clamped, times, positions[:, k]) for k in range(3)], axis=1)
        away = np.einsum("ij,ij->i", points - scanner, normals)
        # A normal square to the line of sight may go either way.
        tolerance = 1e-6 * np.linalg.norm(points - scanner, axis=1)
        wrong = np.flatnonzero(away > tolerance)
        if len(wrong):
            failures.append(f"{len(wrong)} of {len(points)} normals face away from the scanner, first {wrong[0]}")

    if failures:
        print("\n".join(failures))
        return 1
    print(f"ok: {len(samples)} samples, {len(placed)} tags, {len(points)} normals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
