#!/usr/bin/python3
"""The orientation of the normals toward the walk, vectorised with numpy, on the data that
ambrel_survey_bench --orient wrote: the time of the same flips and whether they agree point by point.

Usage: orient_numpy.py <folder> [our seconds]
"""
import sys
import time

import numpy as np

EPOCH_US = 1420066800000000


def main():
    folder = sys.argv[1]
    ours = float(sys.argv[2]) if len(sys.argv) > 2 else None
    points = np.fromfile(f"{folder}/points.f32", dtype=np.float32).reshape(-1, 3)
    normals = np.fromfile(f"{folder}/normals.f32", dtype=np.float32).reshape(-1, 3)
    times = np.fromfile(f"{folder}/times.f64", dtype=np.float64)
    flipped = np.fromfile(f"{folder}/flipped.u8", dtype=np.uint8).astype(bool)
    walk = np.fromfile(f"{folder}/walk.f64", dtype=np.float64).reshape(-1, 4)

    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        # Device seconds to microseconds (truncated), then to Unix seconds, as the import does.
        unix = (np.trunc(times * 1e6).astype(np.int64) + EPOCH_US) / 1e6
        scanner = np.stack([np.interp(unix, walk[:, 0], walk[:, k]) for k in (1, 2, 3)], axis=1)
        dot = np.einsum("ij,ij->i", points.astype(np.float64) - scanner, normals.astype(np.float64))
        flips = dot > 0.0
        best = min(best, time.perf_counter() - t0)

    disagree = int(np.count_nonzero(flips != flipped))
    print(f"numpy orientation   {best:8.3f} s  (best of 3, {len(points)} points, {int(flips.sum())} flips)")
    print(f"points that disagree: {disagree}")
    if ours:
        print(f"speed-up of ours over numpy: {best / ours:.2f}x")
    return 0 if disagree == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
