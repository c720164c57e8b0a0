#!/usr/bin/python3
"""numpy's histogram2d of the x-ray points that inspection_bench --out=DIR writes, on the blueprint's
2000 x 2000 pixels of 0.02 m centred on whole pixel positions, timed. Outside CI; numpy runs on one
thread. Run with /usr/bin/python3.

  numpy_histogram2d.py --dir=DIR
"""
import argparse
import time

import numpy as np

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
args = parser.parse_args()

xyz = np.fromfile(f"{args.dir}/xray.f32", dtype=np.float32).reshape(-1, 3)
start = time.perf_counter()
counts, _, _ = np.histogram2d(xyz[:, 0], xyz[:, 1], bins=2000, range=[[-0.01, 39.99], [-0.01, 39.99]])
print(f"histogram2d: {time.perf_counter() - start:.3f} s for {len(xyz)} points, largest count {int(counts.max())}")
