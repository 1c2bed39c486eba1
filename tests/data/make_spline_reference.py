#!/usr/bin/python3
"""Writes spline_reference.csv: a curve on the 100-point model grid and the values of
scipy.interpolate.CubicSpline (not-a-knot ends, extrapolating) at chosen phases.
Needs Debian's python3-scipy; the CSV is committed, so the tests do not."""
import numpy as np
from scipy.interpolate import CubicSpline

grid = np.linspace(0, 1, 100)
# A contact-binary-like curve with unequal minima, plus a kink, so every piece matters.
y = 1 - 0.25 * np.cos(2 * np.pi * grid) ** 2 - 0.05 * np.cos(2 * np.pi * grid) + 0.01 * np.abs(grid - 0.3)
t = np.concatenate([[-0.02, 0.0, 1e-9, 0.004, 0.01, 0.0101010101, 0.2, 0.25, 0.333, 0.5, 0.505, 0.77777,
                     0.99, 0.999999, 1.0, 1.03], grid[[1, 50, 98]], np.linspace(0.0005, 0.9995, 25)])
s = CubicSpline(grid, y)
with open("spline_reference.csv", "w") as f:
    f.write("kind,x,y\n")
    for g, v in zip(grid, y):
        f.write(f"knot,{g!r},{v!r}\n")
    for ti, vi in zip(t, s(t)):
        f.write(f"eval,{ti!r},{vi!r}\n")
