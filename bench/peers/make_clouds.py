#!/usr/bin/python3
"""Test clouds of the side-by-side runs, as binary float32 xyz files:
  room_<N>.xyz       a 12 x 9 x 3 m room with six boxes, Gaussian noise and uniform outliers,
                     points in random order (as after a merge or a format conversion)
  room_<N>_cells.xyz the same points ordered by 25 cm cells, one cell after the other, as a voxel grid
                     or an octree writes them
  room_<N>_scan.xyz  the same points in the order a scanner in the middle of the room takes them:
                     column by column of 0.1 degree of azimuth, each column from the floor up
  repeated_1M.xyz    100 000 room positions, each written ten times, in random order
and beside each room file its known answer, room_<N>[_cells|_scan].truth.u8, one byte a point in the
same order: 0, 1 or 2 for a point drawn on a face whose normal is the x, y or z axis, 3 for a planted
outlier (uniform in the room's box) farther than 0.2 m from every face, 4 for one nearer. 0.2 m is the
radius of 128 neighbours on the room's faces (0.125 m) and three times the noise: an outlier farther
off than that stands out to an outlier filter of 128 neighbours, a nearer one may pass for surface.
Usage: make_clouds.py OUTDIR [--noise 0.023] [--outliers 0.02] [--sizes 1000000,10000000]"""
import argparse
import os

import numpy as np


def room(n, noise, outliers, rng):
    size = np.array([12.0, 9.0, 3.0])
    boxes = [((2, 2, 0), (1.0, 1.5, 1.2)), ((6, 1, 0), (2.0, 0.8, 0.9)), ((9, 6, 0), (1.2, 1.2, 2.0)),
             ((3, 6, 0), (0.6, 2.0, 0.7)), ((7, 4, 0), (1.5, 1.5, 0.5)), ((10, 2, 0), (0.8, 0.8, 1.6))]
    faces = []  # (origin, u axis, v axis, area)
    ex, ey, ez = np.eye(3)
    sx, sy, sz = size
    faces += [((0, 0, 0), ex * sx, ey * sy), ((0, 0, sz), ex * sx, ey * sy),
              ((0, 0, 0), ex * sx, ez * sz), ((0, sy, 0), ex * sx, ez * sz),
              ((0, 0, 0), ey * sy, ez * sz), ((sx, 0, 0), ey * sy, ez * sz)]
    for origin, (bx, by, bz) in boxes:
        o = np.array(origin, dtype=float)
        faces += [(o + ez * bz, ex * bx, ey * by),
                  (o, ex * bx, ez * bz), (o + ey * by, ex * bx, ez * bz),
                  (o, ey * by, ez * bz), (o + ex * bx, ey * by, ez * bz)]
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in faces])
    n_out = int(round(n * outliers))
    n_surf = n - n_out
    which = rng.choice(len(faces), size=n_surf, p=areas / areas.sum())
    pts = np.empty((n, 3))
    a, b = rng.random(n_surf), rng.random(n_surf)
    origins = np.array([np.asarray(f[0], dtype=float) for f in faces])
    us = np.array([f[1] for f in faces])
    vs = np.array([f[2] for f in faces])
    pts[:n_surf] = origins[which] + a[:, None] * us[which] + b[:, None] * vs[which]
    pts[:n_surf] += rng.normal(0.0, noise, size=(n_surf, 3))
    pts[n_surf:] = rng.random((n_out, 3)) * size
    axes = np.array([int(np.argmax(np.abs(np.cross(u, v)))) for _, u, v in faces], dtype=np.uint8)
    truth = np.full(n, 3, dtype=np.uint8)
    truth[:n_surf] = axes[which]
    truth[n_surf:][nearest_face(pts[n_surf:], origins, us, vs) <= 0.2] = 4
    return pts.astype(np.float32), truth


def nearest_face(pts, origins, us, vs):
    """Distance of each point to the nearest of the faces (rectangles origin + a u + b v)."""
    best = np.full(len(pts), np.inf)
    for o, u, v in zip(origins, us, vs):
        d = pts - o
        a = np.clip(d @ u / (u @ u), 0.0, 1.0)
        b = np.clip(d @ v / (v @ v), 0.0, 1.0)
        best = np.minimum(best, np.linalg.norm(d - a[:, None] * u - b[:, None] * v, axis=1))
    return best


def shuffled(pts, truth, rng):
    """Points and their answers in one random order; the points come out as a shuffle of pts alone
    gives them (one row shuffle of the same length draws the same numbers)."""
    both = np.empty((len(pts), 4), dtype=np.float32)
    both[:, :3] = pts
    both[:, 3] = truth
    rng.shuffle(both)
    return np.ascontiguousarray(both[:, :3]), both[:, 3].astype(np.uint8)


def by_cells(pts):
    """The order of the points cell by cell."""
    cell = np.floor(np.maximum(pts, 0) * 4.0).astype(np.int64)
    key = (cell[:, 2] << 42) | (cell[:, 1] << 21) | cell[:, 0]
    return np.argsort(key, kind="stable")


def by_scan(pts):
    """The order of the points as the scanner takes them."""
    d = pts.astype(np.float64) - np.array([6.0, 4.5, 1.5])
    azimuth = np.degrees(np.arctan2(d[:, 1], d[:, 0])) + 180.0
    column = np.minimum(np.floor(azimuth * 10.0).astype(np.int64), 3599)
    elevation = np.arctan2(d[:, 2], np.hypot(d[:, 0], d[:, 1]))
    return np.lexsort((elevation, column))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--noise", type=float, default=0.023)
    ap.add_argument("--outliers", type=float, default=0.02)
    ap.add_argument("--sizes", default="1000000,10000000")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = np.random.default_rng(20261217)
    for n in [int(s) for s in args.sizes.split(",")]:
        tag = f"{n // 1000000}M" if n % 1000000 == 0 else str(n)
        pts, truth = shuffled(*room(n, args.noise, args.outliers, rng), rng)
        for name, order in (("", None), ("_cells", by_cells(pts)), ("_scan", by_scan(pts))):
            kept = slice(None) if order is None else order
            pts[kept].tofile(os.path.join(args.outdir, f"room_{tag}{name}.xyz"))
            truth[kept].tofile(os.path.join(args.outdir, f"room_{tag}{name}.truth.u8"))
    base, _ = room(100000, args.noise, args.outliers, rng)
    rep = np.repeat(base, 10, axis=0)
    rng.shuffle(rep)
    rep.tofile(os.path.join(args.outdir, "repeated_1M.xyz"))


if __name__ == "__main__":
    main()
