#!/usr/bin/python3
"""Open3D's plane segmentation and planar patch detection on the files segmentation_bench --write=DIR
stores, timed. Not part of CI; run with /usr/bin/python3.

  open3d_peer.py DIR [--threads=N]
"""
import argparse
import os
import time

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("--threads", type=int, default=0)
args = parser.parse_args()
if args.threads > 0:
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402


def read(name):
    return np.fromfile(os.path.join(args.folder, name), dtype=np.float32).reshape(-1, 3).astype(np.float64)


pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(read("cloud.f32")))
pcd.normals = o3d.utility.Vector3dVector(read("normals.f32"))

start = time.perf_counter()
_, inliers = pcd.segment_plane(distance_threshold=0.02, ransac_n=3, num_iterations=1000)
print(f"open3d segment_plane: {time.perf_counter() - start:.3f} s, {len(inliers)} inliers of {len(pcd.points)}")

if not hasattr(pcd, "detect_planar_patches"):
    print(f"open3d detect_planar_patches: not in Open3D {o3d.__version__}")
else:
    start = time.perf_counter()
    patches = pcd.detect_planar_patches(normal_variance_threshold_deg=60, coplanarity_deg=75, outlier_ratio=0.75,
                                        min_plane_edge_length=0.2, min_num_points=0,
                                        search_param=o3d.geometry.KDTreeSearchParamKNN(knn=30))
    print(f"open3d detect_planar_patches: {time.perf_counter() - start:.3f} s, {len(patches)} patches")
