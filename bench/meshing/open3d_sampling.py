#!/usr/bin/python3
"""Open3D's mesh sampling on the mesh meshing_bench samples (written by its --write-mesh), timed, for
the comparison beside the blue-noise sampler. Not part of CI; run with /usr/bin/python3.

  open3d_sampling.py --mesh=FILE.ply --points=N [--uniform=1000000]

Poisson-disk sampling draws N points (the sampler's kept count) from 5 N uniform candidates, Open3D's
default; the least distance between two of its points is printed beside the time.
"""
import argparse
import os
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--mesh", required=True)
parser.add_argument("--points", type=int, required=True)
parser.add_argument("--uniform", type=int, default=1000000)
args = parser.parse_args()
mesh = o3d.io.read_triangle_mesh(args.mesh)
mesh.compute_triangle_normals()
print(f"{len(mesh.triangles)} triangles, {mesh.get_surface_area():.3f} m2")

start = time.perf_counter()
uniform = mesh.sample_points_uniformly(number_of_points=args.uniform)
print(f"sample_points_uniformly({args.uniform}): {time.perf_counter() - start:.3f} s")

start = time.perf_counter()
disk = mesh.sample_points_poisson_disk(number_of_points=args.points)
seconds = time.perf_counter() - start
points = np.asarray(disk.points)
tree = o3d.geometry.KDTreeFlann(disk)
least = min(np.sqrt(tree.search_knn_vector_3d(p, 2)[2][1]) for p in points)
print(f"sample_points_poisson_disk({args.points}): {seconds:.3f} s, {len(points)} points, least distance {least:.5f} m")
