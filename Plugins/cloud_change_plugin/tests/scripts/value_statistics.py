#!/usr/bin/env python3
"""Distribution figures of value lists with numpy, as the change statistics define them.

Reads one list per input line (single-precision values as text, separated by blanks) and writes one
line per list: min max mean q1 median q3 std_dev iqr variance. The quartiles are elements of the
sorted list: q1 at n//4, the median at n//2 and q3 at n//4 + n//2. Mean and variance (population) are
computed in double precision and rounded to single precision, like the standard deviation, which is
the square root of the rounded variance.
"""
import sys

import numpy as np


def figures(values):
    a = np.sort(np.array(values, dtype=np.float32), kind="stable")
    n = a.size
    q1 = a[n // 4]
    median = a[n // 2]
    q3 = a[n // 4 + n // 2]
    wide = a.astype(np.float64)
    mean = np.float32(np.mean(wide))
    variance = np.float32(np.var(wide, ddof=0))
    std_dev = np.sqrt(variance, dtype=np.float32)
    iqr = np.float32(q3) - np.float32(q1)
    return [a[0], a[-1], mean, q1, median, q3, std_dev, iqr, variance]


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        values = [float(v) for v in line.split()]
        print(" ".join(repr(float(v)) for v in figures(values)))


if __name__ == "__main__":
    main()
