#!/usr/bin/python3
"""The rows of filters.sh: filters_check.py RESULTS.tsv THREADS PAIR_TRUTH.txt WORK
RESULTS.tsv rows: operation, input, system, run, seconds, result file. Each row gives ours' and the
peer's accuracy against the known answer: the planted outliers and the faces' normals that
make_clouds.py writes beside each room (<input>.truth.u8), the motion make-pair writes. The bounds
are below. A row in which
ours or the peer misses a bound below starts its check with MISSES, naming who missed what."""
import collections
import os
import statistics
import sys

import numpy as np

# The bounds a sound result meets against the known answer.
# The outlier filter (k 128): the planted outliers farther than 0.2 m from every face (make_clouds.py)
# removed, the surface points kept.
SOR_OUTLIERS_REMOVED = 0.999
SOR_SURFACE_KEPT = 0.99
# Normals (k 64) against their faces' normals: on the room's 2.3 cm noise a plane's normals from 64
# neighbours lie about 4 degrees off (median); points near an edge or a corner lie farther off.
NORMALS_MEDIAN_DEGREES = 8.0
NORMALS_WITHIN_10 = 0.80  # share of the surface points within 10 degrees
ICP_DEGREES, ICP_MM = 0.1, 25.0  # rotation and translation off the known motion
MISSES = "**misses its bound**"


def fmt(n):
    return f"{n:,}".replace(",", " ")


def verdict(misses, text):
    return f"{MISSES} ({'; '.join(misses)}): {text}" if misses else text


def sor_check(truth, ours, peer):
    a, b = np.fromfile(ours, dtype=np.uint8), np.fromfile(peer, dtype=np.uint8)
    if a.size != b.size or a.size != truth.size:
        return f"{MISSES}: result sizes differ"
    differ = int(np.sum(a != b))
    kept = fmt(int(a.sum()))
    same = f"same {kept} points kept" if differ == 0 else f"{differ} points kept differently ({kept} kept by ours)"
    outlier, near, surface = truth == 3, truth == 4, truth < 3
    parts, misses = [], []
    for name, k in (("ours", a), ("peer", b)):
        removed = float(np.mean(k[outlier] == 0))
        kept = float(np.mean(k[surface] == 1))
        parts.append(f"{name} removes {100 * removed:.2f} % of the {fmt(int(outlier.sum()))} planted outliers off "
                     f"the faces ({100 * float(np.mean(k[near] == 0)):.2f} % of the {fmt(int(near.sum()))} near "
                     f"them) and keeps {100 * kept:.2f} % of the surface")
        if removed < SOR_OUTLIERS_REMOVED or kept < SOR_SURFACE_KEPT:
            misses.append(f"{name} removes under {100 * SOR_OUTLIERS_REMOVED:.1f} % or keeps under "
                          f"{100 * SOR_SURFACE_KEPT:.0f} %")
    return verdict(misses, f"{same}; " + "; ".join(parts))


def face_degrees(normals, truth):
    """Angles of the surface points' normals to their faces' normals, verse ignored; a point without
    a normal counts as 90 degrees."""
    surface = truth < 3
    n = normals[surface]
    norm = np.linalg.norm(n, axis=1)
    # The faces' normals are axes: the cosine is the normal's component along its face's axis.
    c = np.abs(n[np.arange(len(n)), truth[surface].astype(np.int64)]) / np.where(norm > 0.5, norm, np.inf)
    return np.degrees(np.arccos(np.clip(c, 0.0, 1.0)))


def normals_check(truth, ours, peer):
    a = np.fromfile(ours, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    b = np.fromfile(peer, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    if a.shape != b.shape or len(a) != truth.size:
        return f"{MISSES}: result sizes differ"
    na, nb = np.linalg.norm(a, axis=1), np.linalg.norm(b, axis=1)
    ok = (na > 0.5) & (nb > 0.5)
    cos = np.abs(np.sum(a * b, axis=1)) / np.where(ok, na * nb, 1.0)
    within = float(np.mean(ok & (cos >= np.cos(np.radians(1.0)))))
    parts, misses = [], []
    for name, n in (("ours", a), ("peer", b)):
        degrees = face_degrees(n, truth)
        share, median = float(np.mean(degrees <= 10.0)), float(np.median(degrees))
        parts.append(f"{name} {100 * share:.2f} % within 10° of the face's normal (median {median:.2f}°)")
        if share < NORMALS_WITHIN_10 or median > NORMALS_MEDIAN_DEGREES:
            misses.append(f"{name} under {100 * NORMALS_WITHIN_10:.0f} % within 10° or median over "
                          f"{NORMALS_MEDIAN_DEGREES:.0f}°")
    return verdict(misses, f"{100.0 * within:.3f} % of normals within 1° of the peer's (verse ignored); "
                   + "; ".join(parts))


def motion_error(matrix, truth):
    d = truth[:3, :3].T @ matrix[:3, :3]
    angle = np.degrees(np.arccos(np.clip((np.trace(d) - 1.0) / 2.0, -1.0, 1.0)))
    return angle, 1000.0 * np.linalg.norm(matrix[:3, 3] - truth[:3, 3])


def icp_check(truth, ours, peer):
    parts, misses = [], []
    for name, path in (("ours", ours), ("peer", peer)):
        angle, mm = motion_error(np.loadtxt(path), truth)
        parts.append(f"{name} {angle:.4f}°, {mm:.2f} mm off the motion")
        if not (angle <= ICP_DEGREES and mm <= ICP_MM):
            misses.append(f"{name} beyond {ICP_DEGREES}° or {ICP_MM:.0f} mm")
    return verdict(misses, "; ".join(parts))


def main():
    results, threads, truth_path, work = sys.argv[1:5]
    runs = collections.defaultdict(dict)  # (op, input, system) -> run -> (seconds, result file)
    for line in open(results):
        op, inp, system, run, seconds, out = line.rstrip("\n").split("\t")
        runs[(op, inp, system)][run] = (float(seconds), out)

    def truth_of(op, inp):
        if op == "icp":
            return np.loadtxt(truth_path)
        return np.fromfile(os.path.join(work, f"{inp}.truth.u8"), dtype=np.uint8)

    checks = {"sor": sor_check, "normals": normals_check, "icp": icp_check}
    order = {"sor": 0, "normals": 1, "icp": 2}
    for op, inp in sorted({(k[0], k[1]) for k in runs}, key=lambda k: (order[k[0]], k[1])):
        ours = runs.get((op, inp, "ours"))
        if not ours:
            continue
        for peer in ("pcl", "open3d"):
            theirs = runs.get((op, inp, peer))
            if not theirs:
                continue
            both = sorted((r for r in ours if r in theirs), key=int)
            if not both:
                continue
            pairs = [theirs[r][0] / ours[r][0] for r in both]
            check = checks[op](truth_of(op, inp), ours[both[-1]][1], theirs[both[-1]][1])
            label = "pcl (no threads)" if op == "sor" and peer == "pcl" else peer
            print(f"| {op} | {inp} | {threads} | {statistics.median(v[0] for v in ours.values()):.3f} | {label} | "
                  f"{statistics.median(v[0] for v in theirs.values()):.3f} | {statistics.median(pairs):.2f}× | "
                  f"{check} |")


if __name__ == "__main__":
    main()
