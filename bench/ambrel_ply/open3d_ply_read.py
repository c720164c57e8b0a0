#!/usr/bin/python3
"""Read speed of Open3D's two PLY readers (legacy and tensor) on one file, best of three reads."""
import os
import sys
import time

import open3d as o3d


def best(read, path, runs=3):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        cloud = read(path)
        times.append(time.perf_counter() - start)
        del cloud
    return min(times)


def main(path):
    mb = os.path.getsize(path) / (1024.0 * 1024.0)
    for name, read in (("legacy", o3d.io.read_point_cloud), ("tensor", o3d.t.io.read_point_cloud)):
        seconds = best(read, path)
        print("open3d %-6s %8.3f s %9.1f MB/s" % (name, seconds, mb / seconds))


if __name__ == "__main__":
    main(sys.argv[1])
