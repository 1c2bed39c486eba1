#!/usr/bin/python3
"""Measures cbfit-prepare's period search on synthetic contact binaries (forge synthesiser).

For N stars with parameters drawn across the models' box (spots on half of them, minima from
nearly equal to clearly unequal, inclinations down to 40 degrees so that some amplitudes are
small), four samplings each: ZTF-like (three seasons, about 230 nightly points, 0.01 mag noise),
Gaia-like (60 points over three seasons, 0.03 mag), sparse (about 30 points, 0.04 mag) and
TESS-like (27 days, 3000 points, 1 mmag). cbfit-prepare runs without
--period, once per periodogram (--period-search ls and pdm), and the periods found are compared
with the truth: right (within 1e-3 relative), half, double, or other.

    /usr/bin/python3 bench/prepare/period_search.py BUILD_DIR [N] [WORK_DIR]

Deterministic (fixed seed). Prints one line per method and sampling, then the stars' details.
"""
import pathlib
import re
import subprocess
import sys
import time

import numpy as np

build = pathlib.Path(sys.argv[1]).resolve()
n_stars = int(sys.argv[2]) if len(sys.argv) > 2 else 30
work = pathlib.Path(sys.argv[3] if len(sys.argv) > 3 else "/tmp/cbfit-period-search")
work.mkdir(parents=True, exist_ok=True)
synth = build / "forge" / "synth" / "cbfit-synth"
prepare = build / "cbfit-prepare"
rng = np.random.default_rng(20270101)
grid = np.arange(400) / 400.0


def shape(star, band):
    args = [str(synth), "curve", "--bands", band, "--phases", ",".join(repr(float(p)) for p in grid)]
    for key in ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"]:
        args += ["--" + key, repr(float(star[key]))]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return np.array([float(line.split(",")[1]) for line in out[1:]])


def flux_at(curve, phase):
    return np.interp(np.mod(phase, 1.0), np.append(grid, 1.0), np.append(curve, curve[0]))


def ztf_times(fraction=0.7):
    t = []
    for season in range(3):
        nights = 58500.0 + 365.25 * season + rng.uniform(0, 20) + np.arange(110)
        keep = rng.uniform(size=nights.size) < fraction
        t.append(nights[keep] + rng.uniform(0.15, 0.35, keep.sum()))
    return np.concatenate(t)


results = {}
timing = {}
details = []
for k in range(n_stars):
    star = dict(q=rng.uniform(0.1, 1.0), t1=rng.uniform(5000, 6800), incl=rng.uniform(40, 90),
                t2_t1=rng.uniform(0.9, 1.05), f=rng.uniform(0.05, 0.7), colat=90.0,
                long=rng.uniform(0, 360), radius=rng.choice([0.0, rng.uniform(5, 25)]),
                relteff=rng.uniform(0.85, 0.98), l3=rng.uniform(0, 0.1))
    period = rng.uniform(0.22, 0.6)
    epoch = 58600.0 + rng.uniform(0, period)
    for sampling, band in (("ztf", "ZTF_g"), ("gaia", "Gaia_G"), ("sparse", "Gaia_G"), ("tess", "TESS_T")):
        curve = shape(star, band)
        if sampling in ("ztf", "gaia", "sparse"):
            t = ztf_times({"ztf": 0.7, "gaia": 0.18, "sparse": 0.09}[sampling])
            sigma = {"ztf": 0.01, "gaia": 0.03, "sparse": 0.04}[sampling]
            mag = 15.0 - 2.5 * np.log10(flux_at(curve, (t - epoch) / period)) + rng.normal(0, sigma, t.size)
            rows = "time,mag,mag_err\n" + "".join(f"{a:.6f},{b:.5f},{sigma}\n" for a, b in zip(t, mag))
            extra = []
        else:
            t = np.sort(1400.0 + rng.uniform(0, 27, 3000))
            sigma = 0.001
            flux = flux_at(curve, (t - epoch + 2400000 - 2457000) / period) + rng.normal(0, sigma, t.size)
            t = t  # BTJD-like times; the epoch above is shifted accordingly
            rows = "time,flux,flux_err\n" + "".join(f"{a:.6f},{b:.6f},{sigma}\n" for a, b in zip(t, flux))
            extra = ["--flux"]
        path = work / f"s{k:03d}_{sampling}.csv"
        path.write_text(rows)
        depth = 1 - curve.min()
        second = 1 - np.roll(curve, -int(np.argmin(curve)))[160:240].min()
        for method in ("ls", "pdm"):
            out_dir = work / f"s{k:03d}_{sampling}_{method}"
            subprocess.run(["rm", "-rf", str(out_dir)], check=True)
            start = time.perf_counter()
            p = subprocess.run([str(prepare), "--input", str(path), "--band", band, "--out", str(out_dir),
                                "--no-plot", "--period-search", method] + extra,
                               capture_output=True, text=True)
            seconds = time.perf_counter() - start
            m = re.search(r"ephemeris: periodogram, P = ([0-9.eE+-]+)", p.stdout)
            found = float(m.group(1)) if m else float("nan")
            ratio = found / period
            verdict = ("right" if abs(ratio - 1) < 1e-3 else "half" if abs(ratio - 0.5) < 1e-3
                       else "double" if abs(ratio - 2) < 2e-3 else "other")
            results.setdefault((method, sampling), []).append(verdict)
            timing.setdefault((method, sampling), []).append(seconds)
            details.append(f"s{k:03d} {sampling:6s} {method:3s} P={period:.7f} found={found:.7f} {verdict:6s} "
                           f"q={star['q']:.2f} incl={star['incl']:.0f} t2_t1={star['t2_t1']:.3f} "
                           f"spot={star['radius']:.0f} depths={depth:.3f},{second:.3f}")

for (method, sampling), v in sorted(results.items()):
    counts = {x: v.count(x) for x in ("right", "half", "double", "other")}
    print(f"{method:3s} {sampling:6s}: {counts['right']}/{len(v)} right, {counts['half']} half, "
          f"{counts['double']} double, {counts['other']} other; "
          f"median {np.median(timing[(method, sampling)]):.3f} s per star")
print()
print("\n".join(details))
