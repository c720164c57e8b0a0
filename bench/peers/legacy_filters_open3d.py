#!/usr/bin/python3
"""Open3D counterparts of the legacy point filter benchmarks, outside CI, on the clouds that
`legacy_filters_bench --write-inputs=PREFIX` writes (float32 x, y, z). Run with /usr/bin/python3
(Debian's python3-open3d); OMP_NUM_THREADS sets the thread count.

  legacy_filters_open3d.py [--only=sor,radius,...] [--write=DIR] PREFIX_1M.bin [PREFIX_10M.bin ...]

--only runs the named operations (sor, radius, noise_remover, normals, spanning_tree) alone; --write
stores the nearest-neighbour distances of the last radius run as DIR/open3d_nearest.f32 (float32
per point). The statistical outlier removal prints the number of points it kept.
"""
import os
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402


def timed(name, items, run):
    start = time.perf_counter()
    result = run()
    s = time.perf_counter() - start
    print(f"{name:<58} {s * 1e3:10.1f} ms {items / s:12.3g} items/s", end="", flush=True)
    return result


def main():
    only, write, paths = None, None, []
    for arg in sys.argv[1:]:
        if arg.startswith("--only="):
            only = set(arg[7:].split(","))
        elif arg.startswith("--write="):
            write = arg[8:]
        else:
            paths.append(arg)
    wanted = lambda name: only is None or name in only  # noqa: E731
    for path in paths:
        xyz = np.fromfile(path, dtype=np.float32).reshape(-1, 3).astype(np.float64)
        n = len(xyz)
        tag = f"/{n // 1000000}M"
        pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(xyz))
        if wanted("sor"):
            _, kept = timed("cloud/sor" + tag + " (remove_statistical_outlier 16, 1.0)", n,
                            lambda: pcd.remove_statistical_outlier(16, 1.0))
            print(f" kept {len(kept)}")
        if wanted("radius"):
            nearest = timed("cloud/radius" + tag + " (compute_nearest_neighbor_distance)", n,
                            lambda: pcd.compute_nearest_neighbor_distance())
            print()
            if write:
                np.asarray(nearest, dtype=np.float32).tofile(os.path.join(write, "open3d_nearest.f32"))
        radius = 0.06 * (1e6 / n) ** 0.5  # the noise remover's search radius
        if wanted("noise_remover"):
            timed("cloud/noise_remover" + tag + " (remove_radius_outlier 4)", n,
                  lambda: pcd.remove_radius_outlier(4, radius))
            print()
        for k in (16, 64) if wanted("normals") else ():
            timed(f"cloud/normals_K{k}" + tag + " (estimate_normals)", n,
                  lambda: pcd.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(k)))
            print()
        if n <= 1000000 and wanted("spanning_tree"):
            pcd.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(16))
            timed("cloud/spanning_tree" + tag + " (orient_normals_consistent_tangent_plane 16)", n,
                  lambda: pcd.orient_normals_consistent_tangent_plane(16))
            print()


if __name__ == "__main__":
    main()
