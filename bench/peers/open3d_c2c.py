#!/usr/bin/python3
"""Open3D's cloud-to-cloud distance (nearest reference point) on the float32 files that
inspection_bench --out=DIR writes, timed at a given thread count. Outside CI; run with /usr/bin/python3.

  OMP_NUM_THREADS=8 open3d_c2c.py --dir=DIR
"""
import argparse
import time

import numpy as np
import open3d as o3d

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
args = parser.parse_args()


def cloud(name):
    xyz = np.fromfile(f"{args.dir}/{name}.f32", dtype=np.float32).reshape(-1, 3).astype(np.float64)
    return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(xyz))


inspecting, reference = cloud("inspecting"), cloud("reference")
start = time.perf_counter()
d = np.asarray(inspecting.compute_point_cloud_distance(reference))
print(f"compute_point_cloud_distance: {time.perf_counter() - start:.3f} s for {len(d)} points")
