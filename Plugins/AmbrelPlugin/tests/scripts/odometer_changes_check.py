#!/usr/bin/python3
"""Checks an imported odometer changes map against the PLY file it came from.

odometer_changes_check.py FILE DUMP VOXEL
    FILE: the changes map (binary little-endian, x y z float, red green blue uchar, distance float).
    DUMP: what the project holds after the import: points.f64 and one <layer>.f64 per layer, all as
    little-endian doubles, names in layers.txt. VOXEL: the voxel size in metres, or "-" for none.
    With a voxel size the file points are grouped by voxel (each coordinate divided by the size in
    32-bit float and rounded half away from zero); every voxel, in the order of its first file point,
    must give one point at the mean position, "Changes" the mean distance and "VoxCount" the number
    of its points. Without one, every file point is kept in file order and "VoxCount" is 0.
Exit status 0 when everything agrees; 1 with the differences on stdout.
"""
import os
import sys

import numpy as np

RECORD = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("red", "u1"), ("green", "u1"),
                   ("blue", "u1"), ("distance", "<f4")])


def read_file(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    count = next(int(line.split()[2]) for line in data[:end].decode().splitlines()
                 if line.startswith("element vertex"))
    return np.frombuffer(data, dtype=RECORD, count=count, offset=end)


def read_dump(folder):
    names = [n for n in open(os.path.join(folder, "layers.txt")).read().split("\n") if n]
    out = {n: np.fromfile(os.path.join(folder, n + ".f64"), dtype="<f8") for n in names}
    out["points"] = np.fromfile(os.path.join(folder, "points.f64"), dtype="<f8").reshape(-1, 3)
    return out


def expected(rec, voxel):
    xyz = np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float32)
    dist = rec["distance"].astype(np.float64)
    if voxel is None:
        return xyz.astype(np.float64), dist, np.zeros(len(rec))
    q = xyz / np.float32(voxel)
    keys = (np.sign(q) * np.floor(np.abs(q) + np.float32(0.5))).astype(np.int64)
    _, first, inverse, counts = np.unique(keys, axis=0, return_index=True, return_inverse=True,
                                          return_counts=True)
    inverse = inverse.reshape(-1)
    order = np.argsort(first, kind="stable")  # voxels by their first file point
    sums = np.zeros((len(first), 3))
    np.add.at(sums, inverse, xyz.astype(np.float64))
    dsum = np.zeros(len(first))
    np.add.at(dsum, inverse, dist)
    return (sums / counts[:, None])[order], (dsum / counts)[order], counts[order].astype(np.float64)


def main(argv):
    rec = read_file(argv[1])
    got = read_dump(argv[2])
    voxel = None if argv[3] == "-" else float(argv[3])
    points, changes, counts = expected(rec, voxel)
    problems = []
    for name, want, tol in (("points", points, 1e-5), ("Changes", changes, 1e-5), ("VoxCount", counts, 0)):
        if name not in got:
            problems.append("layer %s missing" % name)
            continue
        have = got[name].reshape(want.shape) if got[name].size == want.size else None
        if have is None:
            problems.append("%s has %d values, expected %d" % (name, got[name].size, want.size))
        elif not np.allclose(have, want, rtol=tol, atol=tol):
            bad = np.argwhere(~np.isclose(have, want, rtol=tol, atol=tol))[0]
            problems.append("%s differs at %s: %r != %r" % (name, bad.tolist(), have[tuple(bad)],
                                                           want[tuple(bad)]))
    extra = set(got) - {"points", "Changes", "VoxCount"}
    if extra:
        problems.append("unexpected layers: %s" % sorted(extra))
    for p in problems:
        print(p)
    print("%d records, %d points, voxel %s: %s" % (len(rec), len(points), argv[3],
                                                   "agree" if not problems else "DIFFER"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
