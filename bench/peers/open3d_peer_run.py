#!/usr/bin/python3
"""Open3D's side of the side-by-side runs (run by run.sh with OMP_NUM_THREADS set).
  open3d_peer_run.py sor CLOUD K MULTIPLIER OUT      kept points, one byte each
  open3d_peer_run.py normals CLOUD K OUT             three float32 per point
  open3d_peer_run.py icp REFERENCE MOVING K OUT      4 x 4 matrix, text
K counts the point itself, as ours and Open3D's searches do; both take the sample deviation.
ICP is point to plane, with target normals from K neighbours computed before the clock starts,
correspondences within 1 m and then 0.1 m, as our ICP narrows its own window."""
import sys
import time

import numpy as np
import open3d as o3d


def cloud(path):
    pts = np.fromfile(path, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    pc = o3d.geometry.PointCloud()
    pc.points = o3d.utility.Vector3dVector(pts)
    return pc


def main():
    op = sys.argv[1]
    if op == "sor":
        pc = cloud(sys.argv[2])
        start = time.perf_counter()
        _, kept = pc.remove_statistical_outlier(nb_neighbors=int(sys.argv[3]), std_ratio=float(sys.argv[4]))
        s = time.perf_counter() - start
        mask = np.zeros(len(pc.points), dtype=np.uint8)
        mask[np.asarray(kept, dtype=np.int64)] = 1
        mask.tofile(sys.argv[5])
    elif op == "normals":
        pc = cloud(sys.argv[2])
        start = time.perf_counter()
        pc.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(int(sys.argv[3])), fast_normal_computation=False)
        s = time.perf_counter() - start
        np.asarray(pc.normals, dtype=np.float32).tofile(sys.argv[4])
    elif op == "icp":
        ref, mov = cloud(sys.argv[2]), cloud(sys.argv[3])
        ref.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(int(sys.argv[4])))
        start = time.perf_counter()
        method = o3d.pipelines.registration.TransformationEstimationPointToPlane()
        criteria = o3d.pipelines.registration.ICPConvergenceCriteria(max_iteration=50)
        t = np.eye(4)
        for window in (1.0, 0.1):
            t = o3d.pipelines.registration.registration_icp(mov, ref, window, t, method, criteria).transformation
        s = time.perf_counter() - start
        np.savetxt(sys.argv[5], t)
    else:
        sys.exit("unknown operation " + op)
    print(f"seconds {s:.6f}")


if __name__ == "__main__":
    main()
