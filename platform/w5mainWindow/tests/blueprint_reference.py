"""The occupancy an x-ray blueprint of a slab must show, computed from the survey's points.

Usage: blueprint_reference.py POINTS PARAMETERS OUT

POINTS: one point a line, "x y z" in the survey's frame. PARAMETERS: one line
"origin_x origin_y size_x size_y floor ceiling pixels_per_metre width height". OUT receives the
occupied pixels, one "column row" a line, row 0 at the top of the image.
"""
import sys

import numpy as np


def occupied(points, origin, size, floor, ceiling, ppm, width, height):
    x, y, z = points[:, 0], points[:, 1], points[:, 2]
    inside = ((x >= origin[0]) & (x <= origin[0] + size[0]) & (y >= origin[1]) & (y <= origin[1] + size[1])
              & (z >= floor) & (z <= ceiling))
    # Pixel centres sit on whole multiples of the pixel from the slab's corner; halves round away from zero.
    u = (x[inside] - origin[0]) * ppm
    v = (y[inside] - origin[1]) * ppm
    column = (np.sign(u) * np.floor(np.abs(u) + 0.5)).astype(np.int64)
    row = (np.sign(v) * np.floor(np.abs(v) + 0.5)).astype(np.int64)
    keep = (column >= 0) & (column < width) & (row >= 0) & (row < height)
    counts = np.zeros((height, width), dtype=np.int64)
    np.add.at(counts, (height - 1 - row[keep], column[keep]), 1)
    return counts > 0


def main():
    points = np.loadtxt(sys.argv[1], dtype=np.float64, ndmin=2)
    values = open(sys.argv[2]).read().split()
    ox, oy, sx, sy, floor, ceiling, ppm = (float(v) for v in values[:7])
    width, height = int(values[7]), int(values[8])
    mask = occupied(points, (ox, oy), (sx, sy), floor, ceiling, ppm, width, height)
    rows, columns = np.nonzero(mask)
    with open(sys.argv[3], "w") as out:
        for c, r in zip(columns, rows):
            out.write(f"{c} {r}\n")


if __name__ == "__main__":
    main()
