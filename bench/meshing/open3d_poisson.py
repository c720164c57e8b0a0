#!/usr/bin/python3
"""Open3D's Poisson reconstruction of the float32 files poisson_bench reads, timed, for the
benchmark beside the kit. Not part of CI; run with /usr/bin/python3.

  open3d_poisson.py --cloud=FILE --normals=FILE --depth=9 --threads=8 [--linear-fit] [--out=MESH.ply]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--cloud", required=True)
parser.add_argument("--normals", required=True)
parser.add_argument("--depth", type=int, default=9)
parser.add_argument("--threads", type=int, default=-1)
parser.add_argument("--linear-fit", action="store_true")
parser.add_argument("--out", default="")
args = parser.parse_args()
pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.fromfile(args.cloud, dtype=np.float32).reshape(-1, 3).astype(np.float64)))
pcd.normals = o3d.utility.Vector3dVector(np.fromfile(args.normals, dtype=np.float32).reshape(-1, 3).astype(np.float64))

def resident_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


before = resident_mib("VmRSS")
start = time.perf_counter()
mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(pcd, depth=args.depth, scale=1.1,
                                                               linear_fit=args.linear_fit, n_threads=args.threads)
elapsed = time.perf_counter() - start
print(f"depth {args.depth}: {elapsed:.2f} s, {len(mesh.triangles)} triangles")
print(f"memory before {before:.1f} MiB, peak {resident_mib('VmHWM'):.1f} MiB")
if args.out:
    o3d.io.write_triangle_mesh(args.out, mesh)
