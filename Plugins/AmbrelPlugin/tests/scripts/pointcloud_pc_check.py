#!/usr/bin/python3
"""Reads a static scan file "pointCloud.pc" with numpy and compares it with the expected values.

pointcloud_pc_check.py FILE SOURCE_PATH EXPECTED_PREFIX
    EXPECTED_PREFIX.points.f64, .normals.f64 (little-endian doubles) and .colours.u8 hold what the
    file must contain. Exit status 0 when it does; 1 with the differences.
"""
import sys

import numpy as np

MAGIC = b"KWB-OWQ-DAMIK-POINTCLOUD-1.0\n"


def main(path, source, prefix):
    data = open(path, "rb").read()
    problems = []
    if data[:29] != MAGIC:
        problems.append("magic line %r" % data[:29])
    length = int(np.frombuffer(data, "<i4", 1, 29)[0])
    text = data[33:33 + length].decode("utf-8")
    if text != source:
        problems.append("source path %r != %r" % (text, source))
    n = int(np.frombuffer(data, "<i4", 1, 33 + length)[0])
    if data[37 + length:39 + length] != b"\x01\x00":
        problems.append("flag bytes %r" % data[37 + length:39 + length])
    if len(data) != 39 + length + 51 * n:
        problems.append("size %d != 39 + %d + 51 * %d" % (len(data), length, n))
    else:
        at = 39 + length
        points = np.frombuffer(data, "<f8", 3 * n, at)
        normals = np.frombuffer(data, "<f8", 3 * n, at + 24 * n)
        colours = np.frombuffer(data, "u1", 3 * n, at + 48 * n)
        for name, got, dtype in (("points", points, "<f8"), ("normals", normals, "<f8"), ("colours", colours, "u1")):
            want = np.fromfile(prefix + "." + name + (".u8" if dtype == "u1" else ".f64"), dtype)
            if want.shape != got.shape or not np.array_equal(want, got):
                problems.append("%s differ: %r != %r" % (name, got[:6], want[:6]))
    for p in problems:
        print(p)
    print("%d points: %s" % (n, "agree" if not problems else "DIFFER"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
