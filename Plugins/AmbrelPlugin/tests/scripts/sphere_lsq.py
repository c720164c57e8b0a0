#!/usr/bin/env python3
"""Independent geometric least-squares sphere of the given points (scipy.optimize.least_squares).

    sphere_lsq.py POINTS.txt free|RADIUS

POINTS.txt holds one point a line (x y z). With "free" the centre and the radius are fitted, otherwise
the centre of the sphere of the given radius. Prints "cx cy cz r" with 17 significant digits.
"""
import sys

import numpy as np
from scipy.optimize import least_squares


def main():
    points = np.loadtxt(sys.argv[1], dtype=np.float64).reshape(-1, 3)
    mode = sys.argv[2]
    start = points.mean(axis=0)
    if mode == "free":
        def residuals(x):
            return np.linalg.norm(points - x[:3], axis=1) - x[3]
        r0 = np.linalg.norm(points - start, axis=1).mean()
        fit = least_squares(residuals, np.append(start, r0), xtol=1e-15, ftol=1e-15, gtol=1e-15)
        centre, radius = fit.x[:3], fit.x[3]
    else:
        radius = float(mode)
        # Start behind the cap, away from the viewer at the origin, as a cap seen from there lies.
        direction = start / np.linalg.norm(start)
        def residuals(x):
            return np.linalg.norm(points - x, axis=1) - radius
        fit = least_squares(residuals, start + direction * radius * 0.5, xtol=1e-15, ftol=1e-15,
                            gtol=1e-15)
        centre = fit.x
    print("%.17g %.17g %.17g %.17g" % (centre[0], centre[1], centre[2], radius))
    return 0


if __name__ == "__main__":
    sys.exit(main())
