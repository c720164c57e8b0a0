#!/usr/bin/python3
"""Reconstructs generated clouds with the kit (through poisson_bench --out) and with Open3D's
create_from_point_cloud_poisson at the same depth, scale and fit, and compares the two surfaces and
their vertex densities. Not part of CI; run with /usr/bin/python3 (Debian's python3-open3d).

  compare_open3d.py BUILD/bin/poisson_bench [--depth 8] [--threads 8]
  compare_open3d.py - --write-room 1000000 --prefix /tmp/room   (the benchmark's input files)
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402


def sphere(n):
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    r = np.sqrt(1 - z * z)
    phi = np.pi * (3 - np.sqrt(5)) * np.arange(n)
    normals = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    return normals.copy(), normals


def plane_with_hole(n, rng):
    pts = rng.uniform(-2, 2, size=(n, 2))
    pts = pts[np.hypot(pts[:, 0], pts[:, 1]) > 0.5]
    points = np.column_stack([pts, np.zeros(len(pts))])
    normals = np.tile([0.0, 0.0, 1.0], (len(points), 1))
    return points, normals


def room_scan(n, rng):
    """Walls, floor and ceiling of a 6 x 4 x 3 m room and a 1 m box on the floor, as seen from a
    scanner at (1, 1, 1.5): rays in random directions, first hit kept, normals towards the scanner."""
    origin = np.array([1.0, 1.0, 1.5])
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    lo, hi = np.array([-3.0, -2.0, 0.0]), np.array([3.0, 2.0, 3.0])
    # Exit distance from inside the room.
    with np.errstate(divide="ignore", invalid="ignore"):
        t_hi = np.where(d > 0, (hi - origin) / d, np.where(d < 0, (lo - origin) / d, np.inf))
    t = t_hi.min(axis=1)
    axis = t_hi.argmin(axis=1)
    normals = np.zeros((n, 3))
    normals[np.arange(n), axis] = -np.sign(d[np.arange(n), axis])
    # Box [-1.5, -0.5] x [-1, 0] x [0, 1]: entry distance where the ray hits it first.
    blo, bhi = np.array([-1.5, -1.0, 0.0]), np.array([-0.5, 0.0, 1.0])
    with np.errstate(divide="ignore", invalid="ignore"):
        t1 = (blo - origin) / d
        t2 = (bhi - origin) / d
    tmin = np.minimum(t1, t2)
    tmax = np.maximum(t1, t2)
    enter = np.nanmax(tmin, axis=1)
    leave = np.nanmin(tmax, axis=1)
    hit = (enter <= leave) & (enter > 0) & (enter < t)
    t = np.where(hit, enter, t)
    baxis = np.nanargmax(tmin, axis=1)
    normals[hit] = 0
    normals[np.where(hit)[0], baxis[hit]] = -np.sign(d[hit, baxis[hit]])
    points = origin + d * t[:, None] + rng.normal(scale=0.002, size=(n, 3))
    return points, normals


def run_kit(bench, points, normals, depth, linear, threads, workdir):
    cloud = os.path.join(workdir, "points.f32")
    nrm = os.path.join(workdir, "normals.f32")
    out = os.path.join(workdir, "kit.ply")
    points.astype(np.float32).tofile(cloud)
    normals.astype(np.float32).tofile(nrm)
    cmd = [bench, f"--cloud={cloud}", f"--normals={nrm}", f"--out={out}", f"--depth={depth}", "--boundary=2",
           "--scale=1.1", "--point-weight=4", "--full-depth=5", f"--threads={threads}"]
    if linear:
        cmd.append("--linear-fit")
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    mesh = o3d.io.read_triangle_mesh(out)
    with open(out, "rb") as f:
        header = b""
        while not header.endswith(b"end_header\n"):
            header += f.read(1)
        nv = int(header.split(b"element vertex ")[1].split(b"\n")[0])
        verts = np.frombuffer(f.read(16 * nv), dtype=np.float32).reshape(nv, 4)
    return mesh, verts[:, 3].astype(np.float64), elapsed


def run_open3d(points, normals, depth, linear, threads):
    pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    pcd.normals = o3d.utility.Vector3dVector(normals)
    start = time.perf_counter()
    mesh, dens = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
        pcd, depth=depth, width=0, scale=1.1, linear_fit=linear, n_threads=threads)
    return mesh, np.asarray(dens), time.perf_counter() - start


def near_input(samples, input_tree, limit):
    keep = np.zeros(len(samples), dtype=bool)
    for i, p in enumerate(samples):
        _, _, d2 = input_tree.search_knn_vector_3d(p, 1)
        keep[i] = d2[0] <= limit * limit
    return keep


def one_way(a_samples, b_mesh):
    b = o3d.geometry.PointCloud(b_mesh.sample_points_uniformly(200000).points)
    return np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(a_samples)).compute_point_cloud_distance(b))


def spearman(x, y):
    rx = np.argsort(np.argsort(x)).astype(np.float64)
    ry = np.argsort(np.argsort(y)).astype(np.float64)
    return np.corrcoef(rx, ry)[0, 1]


def compare(name, bench, points, normals, depth, linear, threads):
    extent = (points.max(axis=0) - points.min(axis=0)).max()
    cell = 1.1 * extent / 2 ** depth
    with tempfile.TemporaryDirectory() as work:
        kit, kit_d, kit_t = run_kit(bench, points, normals, depth, linear, threads, work)
    ref, ref_d, ref_t = run_open3d(points, normals, depth, linear, threads)
    tree = o3d.geometry.KDTreeFlann(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points)))
    a = np.asarray(kit.sample_points_uniformly(200000).points)
    b = np.asarray(ref.sample_points_uniformly(200000).points)
    a = a[near_input(a, tree, 2 * cell)]
    b = b[near_input(b, tree, 2 * cell)]
    ab = one_way(a, ref)
    ba = one_way(b, kit)
    ref_tree = o3d.geometry.KDTreeFlann(ref)
    paired = []
    for i, v in enumerate(np.asarray(kit.vertices)):
        _, idx, _ = ref_tree.search_knn_vector_3d(v, 1)
        paired.append(ref_d[idx[0]])
    rho = spearman(kit_d, np.array(paired))
    p95 = max(np.percentile(ab, 95), np.percentile(ba, 95))
    ok = p95 < cell and rho >= 0.9
    print(f"{name:8s} linear={int(linear)} triangles kit {len(kit.triangles):8d} open3d {len(ref.triangles):8d}  "
          f"p95 {np.percentile(ab, 95) / cell:.3f} / {np.percentile(ba, 95) / cell:.3f} cell  "
          f"spearman {rho:.3f}  time kit {kit_t:.2f} s open3d {ref_t:.2f} s  {'ok' if ok else 'FAIL'}")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--write-room", type=int, default=0, help="only write a room scan of this many points")
    parser.add_argument("--prefix", default="room", help="file prefix for --write-room")
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    if args.write_room:
        p, n = room_scan(args.write_room, rng)
        p.astype(np.float32).tofile(args.prefix + "_points.f32")
        n.astype(np.float32).tofile(args.prefix + "_normals.f32")
        return 0
    clouds = {"sphere": sphere(50000), "plane": plane_with_hole(60000, rng), "room": room_scan(200000, rng)}
    ok = True
    for name, (p, n) in clouds.items():
        for linear in (False, True):
            ok = compare(name, args.bench, p, n, args.depth, linear, args.threads) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
