#!/usr/bin/python3
"""The rows of poisson.sh: poisson_check.py RESULTS.tsv THREADS DIR
RESULTS.tsv rows: depth, system (ours or open3d), run, seconds, peak MiB, mesh file. The input is the
room of compare_open3d.py --write-room (DIR/room_points.f32, room_normals.f32): the inside of a
6 x 4 x 3 m box and a 1 m box on its floor, seen from one scanner, with 2 mm of noise. Each mesh is
held against that known room both ways: the distance from the places the scanner saw (each input
point moved onto its face) to the mesh, and from points spread over the mesh by area to the nearest
face, over the part of the mesh within two finest cells of an input point (what lies farther, as the
floor in the box's shadow, the scanner never saw; its share is given). A side whose 95th percentile
either way lies beyond the bound below misses it, and the check then starts with
"**misses its bound**"."""
import collections
import os
import statistics
import sys

import numpy as np
import open3d as o3d
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "meshing"))
from open_room_compare import distances, surface_samples  # noqa: E402

ROOM = (np.array([-3.0, -2.0, 0.0]), np.array([3.0, 2.0, 3.0]))  # seen from inside
BOX = (np.array([-1.5, -1.0, 0.0]), np.array([-0.5, 0.0, 1.0]))  # seen from outside
# 95th percentile of the distances each way, in finest cells (1.1 x the cloud's extent / 2^depth):
# the noise is 2 mm, and both programs round the room's corners over about a cell.
BOUND_CELLS = 0.5
SEEN_CELLS = 2.0  # the part of a mesh held against the room: within this of an input point
SAMPLES = 300000
MISSES = "**misses its bound**"


def box_surface_distance(p, lo, hi):
    """Distance from points p to the surface of the axis-aligned box [lo, hi], inside or out."""
    outside = np.linalg.norm(np.maximum(np.maximum(lo - p, p - hi), 0.0), axis=1)
    inside = np.minimum(p - lo, hi - p).min(axis=1)
    return np.where(outside > 0.0, outside, inside)


def truth_distance(p):
    return np.minimum(box_surface_distance(p, *ROOM), box_surface_distance(p, *BOX))


def seen_places(points, normals, rng):
    """A sample of the input points, each moved along its face's axis onto the nearest plane of the
    room or the box on that axis: the noise-free places the scanner saw."""
    pick = rng.choice(len(points), size=min(SAMPLES, len(points)), replace=False)
    p, n = points[pick].copy(), normals[pick]
    axis = np.abs(n).argmax(axis=1)
    planes = np.stack([ROOM[0], ROOM[1], BOX[0], BOX[1]])  # 4 x 3: the planes' values per axis
    values = planes[:, axis].T  # per point, the four candidate values on its axis
    rows = np.arange(len(p))
    nearest = np.abs(values - p[rows, axis][:, None]).argmin(axis=1)
    p[rows, axis] = values[rows, nearest]
    return p


def mesh_distances(mesh_path, seen, input_tree, cell):
    """95th percentiles (m) of seen place -> mesh and of mesh -> known room near the input, the share
    of the mesh's area away from the input, and the triangle count."""
    # Only the triangles count: a vertex of none would pass for surface in the distances.
    mesh = o3d.io.read_triangle_mesh(mesh_path).remove_unreferenced_vertices()
    if len(mesh.triangles) == 0:
        return float("inf"), float("inf"), 0.0, 0
    to_mesh = distances(seen, mesh)
    samples = surface_samples(mesh, SAMPLES, 3)
    near = input_tree.query(samples, distance_upper_bound=SEEN_CELLS * cell, workers=-1)[0] <= SEEN_CELLS * cell
    to_truth = truth_distance(samples[near])
    return (float(np.percentile(to_mesh, 95)), float(np.percentile(to_truth, 95)), float(np.mean(~near)),
            len(mesh.triangles))


def main():
    results, threads, folder = sys.argv[1:4]
    runs = collections.defaultdict(dict)  # (depth, system) -> run -> (seconds, peak MiB, mesh)
    for line in open(results):
        depth, system, run, seconds, peak, mesh = line.rstrip("\n").split("\t")
        runs[(int(depth), system)][run] = (float(seconds), float(peak), mesh)
    points = np.fromfile(os.path.join(folder, "room_points.f32"), dtype=np.float32).reshape(-1, 3).astype(np.float64)
    normals = np.fromfile(os.path.join(folder, "room_normals.f32"), dtype=np.float32).reshape(-1, 3)
    seen = seen_places(points, normals, np.random.default_rng(5))
    extent = float((points.max(axis=0) - points.min(axis=0)).max())
    input_tree = cKDTree(points)
    for depth in sorted({k[0] for k in runs}, reverse=True):
        ours, theirs = runs.get((depth, "ours"), {}), runs.get((depth, "open3d"), {})
        both = sorted((r for r in ours if r in theirs), key=int)
        if not both:
            print(f"| Poisson depth {depth} | room_1M | {threads} | failed | Open3D create_from_point_cloud_poisson "
                  f"| | | |")
            continue
        cell = 1.1 * extent / 2 ** depth
        parts, misses = [], []
        for name, side in (("ours", ours), ("peer", theirs)):
            seen_p95, mesh_p95, unseen, triangles = mesh_distances(side[both[-1]][2], seen, input_tree, cell)
            peak = statistics.median(v[1] for v in side.values())
            parts.append(f"{name} {triangles / 1e6:.2f} M triangles, p95 {1000 * seen_p95:.1f} mm from the seen "
                         f"room to the mesh, {1000 * mesh_p95:.1f} mm back ({100 * unseen:.1f} % of the mesh unseen), "
                         f"peak {peak:.0f} MiB")
            if max(seen_p95, mesh_p95) > BOUND_CELLS * cell:
                misses.append(f"{name} beyond {BOUND_CELLS} cell ({1000 * BOUND_CELLS * cell:.1f} mm)")
        check = f"against the known room (cell {1000 * cell:.1f} mm): " + "; ".join(parts)
        if misses:
            check = f"{MISSES} ({'; '.join(misses)}): {check}"
        ratio = statistics.median(theirs[r][0] / ours[r][0] for r in both)
        print(f"| Poisson depth {depth} | room_1M | {threads} | {statistics.median(v[0] for v in ours.values()):.3f} "
              f"| Open3D create_from_point_cloud_poisson | {statistics.median(v[0] for v in theirs.values()):.3f} "
              f"| {ratio:.2f} | {check} |")


if __name__ == "__main__":
    main()
