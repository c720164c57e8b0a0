#!/usr/bin/python3
"""Agreement of two labellings of the same points (uint32 per point, 0xffffffff for none), as
segmentation_bench --labels=DIR and pcl_peer write them: for each side, the share of its labelled
points that lie in the other side's group holding most of their group (purity), and the numbers of
groups. Not part of CI.

  compare_labels.py OURS.u32 PEER.u32
"""
import sys

import numpy as np

ours = np.fromfile(sys.argv[1], dtype=np.uint32)
peer = np.fromfile(sys.argv[2], dtype=np.uint32)
none = np.uint32(0xFFFFFFFF)


def purity(a, b):
    keep = (a != none) & (b != none)
    pairs = a[keep].astype(np.uint64) << np.uint64(32) | b[keep].astype(np.uint64)
    keys, counts = np.unique(pairs, return_counts=True)
    groups = keys >> np.uint64(32)
    best = {}
    for g, c in zip(groups.tolist(), counts.tolist()):
        best[g] = max(best.get(g, 0), c)
    return sum(best.values()) / max(1, int((a != none).sum()))


print(f"groups: ours {len(np.unique(ours[ours != none]))}, peer {len(np.unique(peer[peer != none]))}")
print(f"labelled: ours {(ours != none).mean():.4f}, peer {(peer != none).mean():.4f}")
print(f"ours within one peer group: {purity(ours, peer):.4f}; peer within one of ours: {purity(peer, ours):.4f}")
