#!/usr/bin/python3
"""Independent readings of backpack PLY files for the reader's tests.

check FILE DUMP [VOXEL] [changes]
    Reads FILE with a numpy structured-dtype reader and with Open3D's tensor reader, and compares
    what the reader under test handed over (DUMP: points.f64 and one <layer>.f64 per layer, all as
    little-endian doubles, names in layers.txt). With VOXEL, the numpy side merges the records by
    the same voxel rules. "changes" reads the file as an odometer changes map.
readable FILE
    Prints the number of points Open3D's tensor reader finds in FILE.
Exit status 0 when everything agrees; 1 with the differences on stdout.
"""
import math
import os
import sys

import numpy as np

TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "<i2", "int16": "<i2",
         "ushort": "<u2", "uint16": "<u2", "int": "<i4", "int32": "<i4", "uint": "<u4", "uint32": "<u4",
         "float": "<f4", "double": "<f8"}
UNIT = np.frombuffer(bytes.fromhex("8180803b"), dtype="<f4")[0]  # 1/255 as the reader scales it


def read_numpy(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    elements = []
    for line in data[:end].decode().splitlines():
        parts = line.split()
        if parts[:1] == ["element"]:
            elements.append((parts[1], int(parts[2]), []))
        elif parts[:1] == ["property"]:
            elements[-1][2].append((parts[-1], TYPES[parts[1]]))
    name, count, props = elements[0]
    assert name == "vertex"
    dtype = np.dtype([(p, t) for p, t in props])
    return np.frombuffer(data, dtype=dtype, count=count, offset=end)


def read_dump(folder):
    with open(os.path.join(folder, "layers.txt")) as f:
        names = [n for n in f.read().split("\n") if n]
    out = {"points": np.fromfile(os.path.join(folder, "points.f64"), dtype="<f8").reshape(-1, 3)}
    for n in names:
        out[n] = np.fromfile(os.path.join(folder, n + ".f64"), dtype="<f8")
    return out


def round_away(v):
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)


def voxel_merge(rec, voxel, changes):
    names = rec.dtype.names
    v = np.float32(voxel)
    keys = {}
    order = []
    merged = []
    coloured = []
    has_rgb = "red" in names
    for r in rec:
        k = tuple(round_away(float(np.float32(r[a]) / v)) for a in ("x", "y", "z"))
        if k not in keys:
            keys[k] = len(order)
            order.append(k)
            merged.append(0)
            coloured.append(0)
        i = keys[k]
        merged[i] += 1
        if has_rgb and (r["red"] or r["green"] or r["blue"]):
            coloured[i] += 1
    n = len(order)
    f32 = lambda: np.zeros(n, dtype=np.float32)
    pts = np.zeros((n, 3), dtype=np.float32)
    nrm = np.zeros((n, 3), dtype=np.float32)
    col = np.zeros((n, 3), dtype=np.float32)
    ts = np.zeros(n, dtype=np.float64)
    refl, conf, dist = f32(), f32(), f32()
    for r in rec:
        k = tuple(round_away(float(np.float32(r[a]) / v)) for a in ("x", "y", "z"))
        i = keys[k]
        c = np.float32(merged[i])
        for j, a in enumerate(("x", "y", "z")):
            pts[i, j] = pts[i, j] + np.float32(r[a]) / c
        if "nx" in names:
            for j, a in enumerate(("nx", "ny", "nz")):
                nrm[i, j] = nrm[i, j] + np.float32(r[a]) / c
        if has_rgb and (r["red"] or r["green"] or r["blue"]):
            kc = np.float32(coloured[i])
            for j, a in enumerate(("red", "green", "blue")):
                col[i, j] = col[i, j] + np.float32(r[a]) / kc
        if "timestamp" in names and r["timestamp"] != 0:
            ts[i] = r["timestamp"] if ts[i] == 0 else min(ts[i], r["timestamp"])
        if "reflectance" in names:
            refl[i] = refl[i] + np.float32(np.uint8(r["reflectance"].astype(np.uint8))) / c
        if "distance" in names:
            d = np.float32(r["distance"])
            if changes:
                dist[i] = dist[i] + d / c
            elif d != 0:
                dist[i] = d if dist[i] == 0 else min(dist[i], d)
        if "confidence" in names:
            conf[i] = conf[i] + np.float32(r["confidence"]) / c
    out = {"points": pts, "VoxCount": np.array(merged, dtype=np.float64)}
    if "nx" in names:
        out["Inclination"] = nrm
    if has_rgb:
        out["Color"] = np.array([[round_away(float(x)) & 0xFF for x in row] for row in col], dtype=np.float64)
    if "timestamp" in names:
        out["Timestamps"] = ts
    if "reflectance" in names:
        out["Reflectance"] = refl * UNIT
    if "hitCount" in names:
        out["HitCount"] = np.array(merged, dtype=np.float64)
    if "distance" in names:
        out["Changes" if changes else "Distance"] = dist
    if "confidence" in names:
        out["AMBREL_Confidence"] = conf
    return out


def plain(rec, changes):
    names = rec.dtype.names
    n = len(rec)
    out = {"points": np.stack([rec["x"], rec["y"], rec["z"]], axis=1), "VoxCount": np.zeros(n)}
    if "nx" in names:
        out["Inclination"] = np.stack([rec["nx"], rec["ny"], rec["nz"]], axis=1)
    if "red" in names:
        out["Color"] = np.stack([rec["red"], rec["green"], rec["blue"]], axis=1)
    if "timestamp" in names:
        out["Timestamps"] = rec["timestamp"]
    if "reflectance" in names:
        out["Reflectance"] = rec["reflectance"].astype(np.uint8).astype(np.float32) * UNIT
    if "hitCount" in names:
        out["HitCount"] = rec["hitCount"]
    if "distance" in names:
        out["Changes" if changes else "Distance"] = rec["distance"]
    if "confidence" in names:
        out["AMBREL_Confidence"] = rec["confidence"]
    return out


def open3d_plain(path, names):
    import open3d as o3d
    pcd = o3d.t.io.read_point_cloud(path)
    p = pcd.point
    out = {"points": p["positions"].numpy()}
    if "normals" in p:
        out["Inclination"] = p["normals"].numpy()
    if "colors" in p:
        out["Color"] = p["colors"].numpy()
    for key, layer in (("timestamp", "Timestamps"), ("hitCount", "HitCount"), ("distance", "Distance"),
                       ("confidence", "AMBREL_Confidence")):
        if key in p:
            out[layer] = p[key].numpy().reshape(-1)
    if "reflectance" in p:  # the tensor reader skips a char reflectance
        out["Reflectance"] = p["reflectance"].numpy().reshape(-1).astype(np.float32) * UNIT
    return out


def compare(label, expected, got, problems, skip=()):
    for key, want in expected.items():
        if key in skip:
            continue
        if key not in got:
            problems.append("%s: layer %s missing" % (label, key))
            continue
        a = np.asarray(want, dtype=np.float64).reshape(-1)
        b = np.asarray(got[key], dtype=np.float64).reshape(-1)
        if a.shape != b.shape:
            problems.append("%s: %s has %d values, expected %d" % (label, key, b.size, a.size))
        elif not np.array_equal(a, b):
            bad = int(np.argmax(a != b))
            problems.append("%s: %s differs at %d: %r != %r" % (label, key, bad, b[bad], a[bad]))


def main(argv):
    if argv[1] == "readable":
        import open3d as o3d
        print(len(o3d.t.io.read_point_cloud(argv[2]).point["positions"]))
        return 0
    path, dump = argv[2], argv[3]
    voxel = float(argv[4]) if len(argv) > 4 and argv[4] != "-" else None
    changes = "changes" in argv[5:]
    rec = read_numpy(path)
    got = read_dump(dump)
    problems = []
    skip = ("Color",) if changes else ()
    if voxel is None:
        expected = plain(rec, changes)
        compare("numpy", expected, got, problems, skip)
        if not changes:
            o3d = open3d_plain(path, rec.dtype.names)
            compare("open3d", o3d, got, problems)
            if "reflectance" in rec.dtype.names and rec.dtype["reflectance"] == np.uint8 and "Reflectance" not in o3d:
                problems.append("open3d: no reflectance")
    else:
        compare("numpy voxels", voxel_merge(rec, voxel, changes), got, problems, skip)
    extra = set(got) - set(plain(rec, changes)) - {"points"}
    if extra:
        problems.append("unexpected layers: %s" % sorted(extra))
    for p in problems:
        print(p)
    print("%d records, %d points: %s" % (len(rec), len(got["points"]), "agree" if not problems else "DIFFER"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
