#!/usr/bin/python3
"""Injection and recovery: draws N systems across the validity box, synthesises noisy three-band
light curves with the physics synthesiser, fits each with cbfit, and reports per parameter the
fraction of truths inside the fitted 16-84 % interval (68 % is ideal) and the median of
(estimate - truth) / half-width of that interval.

A benchmark, not a test: it takes minutes per system on two cores.

    /usr/bin/python3 forge/bench/injection_recovery.py --synth build/forge/synth/cbfit-synth \
        --cbfit build-release/cbfit --n 30 [--work /tmp/injection] [--seed 7]

The spot is left out (radius 0, fixed) and t1 is fixed at its true value, as a user with a
spectrum would; q, incl, t2_t1, f and the third light of every band are fitted.
"""
import argparse
import csv
import json
import pathlib
import shutil
import subprocess
import sys

import numpy as np

BANDS = ["SDSS_g", "SDSS_r", "SDSS_i"]
FREE = ["q", "incl", "t2_t1", "f"] + [f"{b}_l3" for b in BANDS]


def draw(rng):
    return dict(q=rng.uniform(0.1, 1.0), t1=rng.uniform(4500, 7500), incl=rng.uniform(55, 90),
                t2_t1=rng.uniform(0.9, 1.1), f=rng.uniform(0.05, 0.95),
                l3={b: rng.uniform(0.0, 0.3) for b in BANDS})


def synthesise(synth, truth, band, phases):
    args = [synth, "curve", "--bands", band, "--phases", ",".join(repr(float(p)) for p in phases),
            "--q", repr(truth["q"]), "--t1", repr(truth["t1"]), "--incl", repr(truth["incl"]),
            "--t2_t1", repr(truth["t2_t1"]), "--f", repr(truth["f"]), "--colat", "90", "--long", "90",
            "--radius", "0", "--relteff", "1", "--l3", repr(truth["l3"][band])]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return np.array([float(line.split(",")[1]) for line in out[1:]])


def lay_out(folder, synth, truth, rng, points=250, mmag=3.0):
    (folder / "Input_Data").mkdir(parents=True)
    for band in BANDS:
        phases = np.sort(rng.uniform(0, 1, points))
        flux = synthesise(synth, truth, band, phases)
        sigma = flux * 0.4 * np.log(10) * mmag / 1000
        obs = flux + rng.normal(0, sigma)
        with open(folder / "Input_Data" / f"{band}.csv", "w") as f:
            f.write("Phase,Flux,err\n")
            f.writelines(f"{p:.6f},{y:.6f},{s:.6f}\n" for p, y, s in zip(phases, obs, sigma))
    (folder / "bandpass.txt").write_text("\n".join(BANDS) + "\n")
    (folder / "data.json").write_text(json.dumps({
        "phase_shift": False, "q": [0.05, 1.0], "incl": [30, 90], "t2_t1": [0.8, 1.2], "f": [0, 1],
        "l3": [0, 0.6], "MCMC1_nwalkers": 24, "MCMC1_run_times": 700,
        "MCMC2_nwalkers": 24, "MCMC2_run_times": 300}))
    names = ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"]
    values = [-1, truth["t1"], -1, -1, -1, 90, 90, 0, 1, -1]
    (folder / "Par_input.csv").write_text(",".join(names) + "\n" + ",".join(map(str, values)) + "\n")


def read_summary(folder):
    with open(folder / "Par_output.csv", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    value, up, low = ({h: float(x) for h, x in zip(header[1:], r[1:]) if x != ""} for r in rows[1:4])
    return value, up, low


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--synth", required=True)
    ap.add_argument("--cbfit", required=True)
    ap.add_argument("--n", type=int, default=30)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--work", default="/tmp/cbfit-injection")
    a = ap.parse_args()
    work = pathlib.Path(a.work)
    shutil.rmtree(work, ignore_errors=True)
    rng = np.random.default_rng(a.seed)
    inside = {p: [] for p in FREE}
    zscore = {p: [] for p in FREE}
    for i in range(a.n):
        truth = draw(rng)
        folder = work / f"system_{i:03d}"
        lay_out(folder, a.synth, truth, rng)
        run = subprocess.run([str(pathlib.Path(a.cbfit).resolve())], cwd=folder, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"system {i}: cbfit failed: {run.stderr.strip()}", file=sys.stderr)
            continue
        value, up, low = read_summary(folder)
        flat = dict(truth, **{f"{b}_l3": truth["l3"][b] for b in BANDS})
        for p in FREE:
            lo, hi = value[p] + low[p], value[p] + up[p]
            inside[p].append(lo <= flat[p] <= hi)
            half = max((hi - lo) / 2, 1e-12)
            zscore[p].append((value[p] - flat[p]) / half)
        print(f"system {i}: " + ", ".join(f"{p} {flat[p]:.3f}->{value[p]:.3f}" for p in FREE[:4]), file=sys.stderr)
    print(f"{'parameter':10s} {'inside 16-84 %':>15s} {'median (est-truth)/half-width':>31s}  (N = {len(inside['q'])})")
    for p in FREE:
        print(f"{p:10s} {100 * np.mean(inside[p]):14.0f}% {np.median(zscore[p]):31.2f}")


if __name__ == "__main__":
    main()
