#!/usr/bin/python3
"""Table of the side-by-side runs: compare.py RESULTS.tsv TRUTH.txt
RESULTS.tsv rows: operation, cloud file, threads, system, run, seconds, peak kB, result file, and
optionally CPU seconds and the load average at the start of the run.
Agreement: outlier filters, the number of points kept by one and not the other, against ours (for
ours, against the fastest peer); normals, the share within 1 degree of PCL's, sign ignored; ICP,
rotation (degrees) and translation (mm) errors against the known motion.
Same as 1 thread (our runs on more threads): points kept differently, normals that differ in any bit,
or the largest difference of a matrix entry, against our single-thread result."""
import collections
import os
import statistics
import sys

import numpy as np


def normals_agreement(a_path, b_path):
    a = np.fromfile(a_path, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    b = np.fromfile(b_path, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    na, nb = np.linalg.norm(a, axis=1), np.linalg.norm(b, axis=1)
    ok = (na > 0.5) & (nb > 0.5)
    cos = np.abs(np.sum(a * b, axis=1)) / np.where(ok, na * nb, 1.0)
    return float(np.mean(ok & (cos >= np.cos(np.radians(1.0)))))


def icp_error(matrix_path, truth):
    m = np.loadtxt(matrix_path)
    d = truth[:3, :3].T @ m[:3, :3]
    angle = np.degrees(np.arccos(np.clip((np.trace(d) - 1.0) / 2.0, -1.0, 1.0)))
    return angle, 1000.0 * np.linalg.norm(m[:3, 3] - truth[:3, 3])


def same_as_one_thread(op, result, single):
    if op == "icp":
        return f"largest entry difference {np.max(np.abs(np.loadtxt(result) - np.loadtxt(single))):.3g}"
    a = np.fromfile(result, dtype=np.uint8 if op == "sor" else np.uint32)
    b = np.fromfile(single, dtype=a.dtype)
    if a.size != b.size:
        return "sizes differ"
    if op == "sor":
        return f"{int(np.sum(a != b))} differ"
    return f"{int(np.sum(np.any(a.reshape(-1, 3) != b.reshape(-1, 3), axis=1)))} normals differ"


def main():
    rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
    truth = np.loadtxt(sys.argv[2]) if len(sys.argv) > 2 and os.path.exists(sys.argv[2]) else None
    runs = collections.defaultdict(list)
    for row in rows:
        op, cloud, threads, system, _, seconds, peak_kb, result = row[:8]
        cpu, load = (float(row[8]), float(row[9])) if len(row) >= 10 else (float("nan"), float("nan"))
        runs[(op, cloud, int(threads), system)].append((float(seconds), int(peak_kb), result, cpu, load))
    cases = sorted({k[:3] for k in runs})
    print("| operation | cloud | points | threads | system | median s | points/s | ours / best peer | agreement "
          "| peak MB | median CPU s | load | same as 1 thread |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for op, cloud, threads in cases:
        systems = {s: runs[(op, cloud, threads, s)] for (o, c, t, s) in runs if (o, c, t) == (op, cloud, threads)}
        points = os.path.getsize(cloud.split(",")[0]) // 12
        median = {s: statistics.median(r[0] for r in v) for s, v in systems.items()}
        peers = [s for s in median if s != "ours"]
        best_peer = min(peers, key=lambda s: median[s]) if peers else None
        for system in sorted(systems, key=lambda s: (s != "ours", s)):
            result = systems[system][-1][2]
            agreement = ""
            if op == "sor":
                other = best_peer if system == "ours" else "ours"
                if other in systems:
                    a = np.fromfile(result, dtype=np.uint8)
                    b = np.fromfile(systems[other][-1][2], dtype=np.uint8)
                    agreement = f"{int(np.sum(a != b))} differ from {other}, {int(a.sum())} kept"
            elif op == "normals" and "pcl" in systems and system != "pcl":
                agreement = f"{100.0 * normals_agreement(result, systems['pcl'][-1][2]):.3f} % within 1° of PCL"
            elif op == "icp" and truth is not None:
                angle, mm = icp_error(result, truth)
                agreement = f"{angle:.4f}°, {mm:.2f} mm off"
            ratio = ""
            if system == "ours" and best_peer:
                ratio = f"{median[best_peer] / median['ours']:.2f}× ({best_peer})"
            peak = max(r[1] for r in systems[system]) / 1024.0
            cpu = statistics.median(r[3] for r in systems[system])
            load = "/".join(f"{r[4]:.0f}" for r in systems[system])
            n = points * (2 if op == "icp" else 1)
            single = runs.get((op, cloud, 1, system))
            same = ""
            if system == "ours" and threads > 1 and single and single[-1][2] != result:
                same = same_as_one_thread(op, result, single[-1][2])
            print(f"| {op} | {os.path.basename(cloud)} | {n} | {threads} | {system} | {median[system]:.3f} | "
                  f"{n / median[system]:,.0f} | {ratio} | {agreement} | {peak:.0f} | {cpu:.2f} | {load} | {same} |")


if __name__ == "__main__":
    main()
