#!/usr/bin/python3
"""Open3D's RaycastingScene against the triangle soup that inspection_bench --out=DIR writes: the
unsigned distances of the inspected points, timed, and compared with our distances when that file is
there; ray hits straight down from points above the surface, compared with the analytic surface.
Outside CI; run with /usr/bin/python3.

  OMP_NUM_THREADS=8 open3d_inspection.py --dir=DIR [--distances-only]
"""
import argparse
import os
import time

import numpy as np
import open3d as o3d

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--distances-only", action="store_true", help="leave out the ray casting")
args = parser.parse_args()

soup = np.fromfile(f"{args.dir}/mesh.f32", dtype=np.float32).reshape(-1, 3)
points = np.fromfile(f"{args.dir}/inspecting.f32", dtype=np.float32).reshape(-1, 3)
triangles = np.arange(len(soup), dtype=np.uint32).reshape(-1, 3)

start = time.perf_counter()
scene = o3d.t.geometry.RaycastingScene()
scene.add_triangles(o3d.core.Tensor(soup), o3d.core.Tensor(triangles))
distance = scene.compute_distance(o3d.core.Tensor(points)).numpy()
print(f"RaycastingScene build + compute_distance: {time.perf_counter() - start:.3f} s for {len(points)} points, {len(triangles)} triangles")

ours_path = f"{args.dir}/inspection_distances.f32"
if os.path.exists(ours_path):
    ours = np.fromfile(ours_path, dtype=np.float32).astype(np.float64)
    # Open3D works in single precision on coordinates of up to 40 m: gaps are measured relative to
    # the larger of the distance and 1 m.
    gap = np.abs(ours - distance)
    rel = gap / np.maximum(np.abs(distance), 1.0)
    print(f"our distances against compute_distance: max gap {gap.max():.2e} m, max relative gap {rel.max():.2e}, mean {rel.mean():.2e}")

if args.distances_only:
    raise SystemExit(0)

# Rays straight down from 1 m above each point: the hit is where the surface lies below it.
rays = np.concatenate([points + np.array([0, 0, 1], np.float32), np.tile(np.array([0, 0, -1], np.float32), (len(points), 1))], axis=1)
start = time.perf_counter()
t_hit = scene.cast_rays(o3d.core.Tensor(rays))["t_hit"].numpy()
print(f"cast_rays: {time.perf_counter() - start:.3f} s")
hit = np.isfinite(t_hit)
if not hit.any():
    # Debian's Open3D 0.16 answers no ray at all, even for a unit box.
    raise SystemExit("cast_rays reported no hit: this Open3D build cannot cast rays")
x, y = points[hit, 0].astype(np.float64), points[hit, 1].astype(np.float64)
gap = np.abs((points[hit, 2] + 1 - t_hit[hit]) - 0.3 * np.sin(x) * np.cos(y))
print(f"cast_rays: {hit.sum()} hits; against the analytic surface max gap {gap.max():.3e} m (flat facets of 0.057 m)")
ours_path = f"{args.dir}/axis_hits.f32"
if os.path.exists(ours_path):
    # Our along-axis measure with the axis (0, 0, -1): the signed hit distance from the point.
    ours = np.fromfile(ours_path, dtype=np.float32).astype(np.float64)[hit]
    theirs = t_hit[hit] - 1.0
    print(f"our along-axis hits against cast_rays: max gap {np.abs(ours - theirs).max():.2e} m")
