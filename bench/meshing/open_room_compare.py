#!/usr/bin/python3
"""A scanned room without a ceiling (floor, four walls, furniture boxes), reconstructed by the kit
(poisson_bench --out) and by Open3D at the same depths, scale and fit. Printed per depth: the area
and the top of each surface above the highest input point, the 95th-percentile distance between the
two surfaces in finest cells (each way, over the whole surface and near the input), and the time and
peak resident memory of both programs (the reconstruction's own time as each program reports it;
peak memory by /usr/bin/time -v; same input files, same threads). Not part of
CI; run with /usr/bin/python3 (Debian's python3-open3d).

  open_room_compare.py BUILD/bin/poisson_bench [--points 1000000] [--depths 8 9 10] [--threads 8]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM_LO = np.array([-3.0, -2.0, 0.0])
ROOM_HI = np.array([3.0, 2.0, 2.6])
BOXES = [  # furniture: [lo, hi]
    (np.array([-2.6, -1.7, 0.0]), np.array([-1.4, -0.9, 0.75])),  # table
    (np.array([1.2, 0.8, 0.0]), np.array([2.8, 1.8, 0.45])),  # bed
    (np.array([2.3, -1.9, 0.0]), np.array([2.9, -0.7, 1.9])),  # wardrobe
]


def open_room(n, rng):
    """A scanner at (0.4, 0.3, 1.5) casts rays in random directions; the first hit on the floor,
    a wall or a box is kept with its normal towards the scanner, rays leaving through the open top
    are lost. Hits get 2 mm of noise."""
    origin = np.array([0.4, 0.3, 1.5])
    points, normals, have = [], [], 0
    while have < n:
        m = 2 * (n - have) + 1000
        d = rng.normal(size=(m, 3))
        d /= np.linalg.norm(d, axis=1)[:, None]
        with np.errstate(divide="ignore", invalid="ignore"):
            t_exit = np.where(d > 0, (ROOM_HI - origin) / d, np.where(d < 0, (ROOM_LO - origin) / d, np.inf))
        t = t_exit.min(axis=1)
        axis = t_exit.argmin(axis=1)
        hit = axis != 2
        hit |= d[:, 2] < 0  # the floor; the top is open
        nrm = np.zeros((m, 3))
        nrm[np.arange(m), axis] = -np.sign(d[np.arange(m), axis])
        for lo, hi in BOXES:
            with np.errstate(divide="ignore", invalid="ignore"):
                t1 = (lo - origin) / d
                t2 = (hi - origin) / d
            tmin, tmax = np.minimum(t1, t2), np.maximum(t1, t2)
            enter, leave = np.nanmax(tmin, axis=1), np.nanmin(tmax, axis=1)
            first = (enter <= leave) & (enter > 0) & (enter < t)
            face = np.nanargmax(tmin, axis=1)
            t = np.where(first, enter, t)
            hit |= first
            nrm[first] = 0
            nrm[np.where(first)[0], face[first]] = -np.sign(d[first, face[first]])
        p = origin + d * t[:, None]
        p, nrm = p[hit], nrm[hit]
        points.append(p + rng.normal(scale=0.002, size=p.shape))
        normals.append(nrm)
        have += len(p)
    return np.concatenate(points)[:n], np.concatenate(normals)[:n]


def measured(cmd):
    """Runs cmd under /usr/bin/time -v; returns (seconds, peak RSS in MiB, stdout)."""
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, check=True, capture_output=True, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", r.stderr)
    h, m, s = wall.groups()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return int(h or 0) * 3600 + int(m) * 60 + float(s), rss / 1024.0, r.stdout


def added_memory(out):
    """MiB the reconstruction added to its process (peak minus the resident size before it)."""
    before, peak = map(float, re.search(r"memory before ([\d.]+) MiB, peak ([\d.]+) MiB", out).groups())
    return peak - before


def above_top(mesh, top):
    v = np.asarray(mesh.vertices)
    t = np.asarray(mesh.triangles)
    if len(t) == 0:
        return 0.0, float("nan")
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    up = (a[:, 2] + b[:, 2] + c[:, 2]) / 3 > top
    return float(area[up].sum()), float(v[:, 2].max())


def surface_samples(mesh, n, seed):
    """n points spread over the surface by area (a fixed seed: the figures repeat)."""
    rng = np.random.default_rng(seed)
    v = np.asarray(mesh.vertices)
    t = np.asarray(mesh.triangles)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    pick = rng.choice(len(t), size=n, p=area / area.sum())
    u, w = rng.random(n), rng.random(n)
    flip = u + w > 1
    u[flip], w[flip] = 1 - u[flip], 1 - w[flip]
    return a[pick] + u[:, None] * (b[pick] - a[pick]) + w[:, None] * (c[pick] - a[pick])


def point_triangle_distance(p, a, b, c):
    """Distances from points p to triangles (a, b, c), row by row (closest-point regions)."""
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = (ab * ap).sum(1), (ac * ap).sum(1)
    bp = p - b
    d3, d4 = (ab * bp).sum(1), (ac * bp).sum(1)
    cp = p - c
    d5, d6 = (ab * cp).sum(1), (ac * cp).sum(1)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        v, w = vb / denom, vc / denom
        q = a + ab * v[:, None] + ac * w[:, None]  # inside the face
        t_ab = np.clip(d1 / (d1 - d3), 0, 1)
        t_ac = np.clip(d2 / (d2 - d6), 0, 1)
        t_bc = np.clip((d4 - d3) / ((d4 - d3) + (d5 - d6)), 0, 1)
    edges = [a + ab * np.nan_to_num(t_ab)[:, None], a + ac * np.nan_to_num(t_ac)[:, None],
             b + (c - b) * np.nan_to_num(t_bc)[:, None]]
    best = np.min([np.linalg.norm(p - e, axis=1) for e in edges + [a, b, c]], axis=0)
    inside = (va >= 0) & (vb >= 0) & (vc >= 0) & (denom > 0)
    face = np.linalg.norm(p - q, axis=1)
    return np.where(inside, np.minimum(face, best), best)


def distances(samples, mesh, k=8, chunk=50000):
    """Exact distance from each sample to the mesh: the triangles around the k nearest vertices."""
    v = np.asarray(mesh.vertices)
    t = np.asarray(mesh.triangles)
    tree = cKDTree(v)
    # Triangles of each vertex, padded with -1 to the largest valence.
    corner = t.reshape(-1)
    order = np.argsort(corner, kind="stable")
    count = np.bincount(corner, minlength=len(v))
    begin = np.concatenate([[0], np.cumsum(count)])
    width = int(count.max())
    rank = np.arange(len(corner)) - begin[corner[order]]
    around = np.full((len(v), width), -1, dtype=np.int64)
    around[corner[order], rank] = order // 3
    out = np.empty(len(samples))
    for lo in range(0, len(samples), chunk):
        q = samples[lo:lo + chunk]
        dist, near = tree.query(q, k=k, workers=-1)
        cand = around[near].reshape(len(q), -1)
        rows = np.repeat(np.arange(len(q)), cand.shape[1])
        cand = cand.reshape(-1)
        keep = cand >= 0
        rows, cand = rows[keep], cand[keep]
        d = point_triangle_distance(q[rows], v[t[cand, 0]], v[t[cand, 1]], v[t[cand, 2]])
        best = np.full(len(q), np.inf)
        np.minimum.at(best, rows, d)
        out[lo:lo + chunk] = np.minimum(best, dist[:, 0])
    return out


def p95_cells(kit, ref, input_tree, cell):
    """95th percentiles of the distances from each surface to the other, in cells: over the whole
    surface, and over the parts within two cells of an input point."""
    a, b = surface_samples(kit, 300000, 1), surface_samples(ref, 300000, 2)
    ab, ba = distances(a, ref) / cell, distances(b, kit) / cell
    near_a = input_tree.compute_distance(a) <= 2 * cell
    near_b = input_tree.compute_distance(b) <= 2 * cell
    return (np.percentile(ab, 95), np.percentile(ba, 95), np.percentile(ab[near_a], 95),
            np.percentile(ba[near_b], 95))


class InputDistance:
    def __init__(self, points):
        self.tree = cKDTree(points)

    def compute_distance(self, q):
        return self.tree.query(q, workers=-1)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--points", type=int, default=1000000)
    parser.add_argument("--depths", type=int, nargs="+", default=[8, 9, 10])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--linear-fit", action="store_true")
    parser.add_argument("--keep", default="", help="folder to keep the input and the meshes in")
    parser.add_argument("--input", default="", help="PREFIX: read PREFIX_points.f32 and PREFIX_normals.f32 instead")
    args = parser.parse_args()
    if args.input:
        points = np.fromfile(args.input + "_points.f32", dtype=np.float32).reshape(-1, 3).astype(np.float64)
        normals = np.fromfile(args.input + "_normals.f32", dtype=np.float32).reshape(-1, 3).astype(np.float64)
    else:
        points, normals = open_room(args.points, np.random.default_rng(11))
    top = points[:, 2].max()
    extent = (points.max(axis=0) - points.min(axis=0)).max()
    near = InputDistance(points)
    print(f"open room: {len(points)} points, highest at z {top:.3f} m")
    with tempfile.TemporaryDirectory() as scratch:
        work = args.keep or scratch
        os.makedirs(work, exist_ok=True)
        cloud, nrm = os.path.join(work, "room_points.f32"), os.path.join(work, "room_normals.f32")
        points.astype(np.float32).tofile(cloud)
        normals.astype(np.float32).tofile(nrm)
        for depth in args.depths:
            cell = 1.1 * extent / 2 ** depth
            kit_ply, ref_ply = os.path.join(work, f"kit_{depth}.ply"), os.path.join(work, f"open3d_{depth}.ply")
            kit_cmd = [args.bench, f"--cloud={cloud}", f"--normals={nrm}", f"--out={kit_ply}", f"--depth={depth}",
                       "--boundary=2", "--scale=1.1", "--point-weight=4", "--full-depth=5",
                       f"--threads={args.threads}"] + (["--linear-fit"] if args.linear_fit else [])
            ref_cmd = ["/usr/bin/python3", os.path.join(HERE, "open3d_poisson.py"), f"--cloud={cloud}",
                       f"--normals={nrm}", f"--depth={depth}", f"--threads={args.threads}", f"--out={ref_ply}"] \
                + (["--linear-fit"] if args.linear_fit else [])
            _, kit_m, out = measured(kit_cmd)
            kit_t = sum(float(line.split()[-1]) for line in out.splitlines()
                        if line.strip() and not line.startswith("memory"))
            kit_added = added_memory(out)
            _, ref_m, out = measured(ref_cmd)
            ref_t = float(re.search(r"depth \d+: ([\d.]+) s", out).group(1))
            ref_added = added_memory(out)
            kit, ref = o3d.io.read_triangle_mesh(kit_ply), o3d.io.read_triangle_mesh(ref_ply)
            kit_up, kit_z = above_top(kit, top)
            ref_up, ref_z = above_top(ref, top)
            ab, ba, ab_near, ba_near = p95_cells(kit, ref, near, cell)
            print(f"depth {depth}: triangles kit {len(kit.triangles)} open3d {len(ref.triangles)}\n"
                  f"  above the top: kit {kit_up:.2f} m2 up to z {kit_z:.2f}, open3d {ref_up:.2f} m2 up to z {ref_z:.2f}\n"
                  f"  p95 distance kit->open3d {ab:.2f}, open3d->kit {ba:.2f} cells; near the input {ab_near:.2f} / "
                  f"{ba_near:.2f}\n"
                  f"  time kit {kit_t:.2f} s, open3d {ref_t:.2f} s (ratio {kit_t / ref_t:.2f}); "
                  f"peak memory kit {kit_m:.0f} MiB, open3d {ref_m:.0f} MiB (ratio {kit_m / ref_m:.2f}); "
                  f"added by the reconstruction kit {kit_added:.0f} MiB, open3d {ref_added:.0f} MiB "
                  f"(ratio {kit_added / ref_added:.2f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
