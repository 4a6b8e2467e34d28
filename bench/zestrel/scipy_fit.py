#!/usr/bin/env python3
"""The reference side of bench_fit: SciPy's least_squares (MINPACK's
Levenberg-Marquardt) on the problem bench_fit writes, with the same model
(Gaussians of one common width on a polynomial background), start values
and weights, and the analytic Jacobian.  Prints: seconds per fit, chi-square
per point, and the fitted area of the first peak."""
import sys
import time

import numpy as np
from scipy.optimize import least_squares


def main():
    with open(sys.argv[1]) as f:
        n, nb, npts = (int(v) for v in f.readline().split())
        start = np.array([float(v) for v in f.readline().split()])
        y = np.array([float(v) for v in f.readline().split()])
        sig = np.array([float(v) for v in f.readline().split()])
    repeats = int(sys.argv[2])
    t = np.arange(npts, dtype=float)
    powers = np.vstack([t ** k for k in range(nb)])

    def model(a):
        c, h, w = a[0:2 * n:2], a[1:2 * n:2], a[2 * n]
        u = (t[None, :] - c[:, None]) / w
        e = np.where(np.abs(u) < 10, np.exp(-u * u), 0.0)
        return u, e, h[:, None] * e, a[2 * n + 1:2 * n + 1 + nb]

    def residuals(a):
        _, _, f, b = model(a)
        return (y - f.sum(axis=0) - b @ powers) / sig

    def jacobian(a):
        u, e, f, _ = model(a)
        w = a[2 * n]
        jac = np.empty((npts, a.size))
        jac[:, 0:2 * n:2] = (2 * f * u / w).T
        jac[:, 1:2 * n:2] = e.T
        jac[:, 2 * n] = (2 * f * u * u).sum(axis=0) / w
        jac[:, 2 * n + 1:] = powers.T
        return -jac / sig[:, None]

    result = None
    began = time.perf_counter()
    for _ in range(repeats):
        result = least_squares(residuals, start, jac=jacobian, method="lm")
    per_fit = (time.perf_counter() - began) / repeats
    chisq = float(np.sum(result.fun ** 2)) / npts
    area = 1.772453851 * result.x[1] * abs(result.x[2 * n])
    print(f"{per_fit:.9f} {chisq:.6f} {area:.4f}")


if __name__ == "__main__":
    main()
