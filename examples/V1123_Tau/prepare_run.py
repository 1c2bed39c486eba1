#!/usr/bin/env python3
"""Lays out a cbfit run folder for V1123 Tau (Johnson B and V) from the shared light curves.

    python3 examples/V1123_Tau/prepare_run.py RUN_FOLDER [--data DIR] [--seed N]
        [--steps1 5000] [--steps2 2000] [--walkers 40] [--threads 1]

The curves are read where they lie (../shared/data/real/V1123_Tau by default) and never copied
into the project. Their phases (0.72 .. 1.65) are wrapped into [0, 1); they carry no errors, so
each band's error is estimated from the point-to-point scatter of its flux in phase order
(1.4826 x the median absolute difference / sqrt 2) and the fit then scales it ("error_scale").
The settings are the ones recommended for a real star: full mode, both phase conventions, a free
phase offset, per-band error scales, and t1 = 5920 +- 150 K as a prior (the colour temperature
of the reference solution; q, incl, f are left to the data).
"""
import argparse
import json
import math
import os
import statistics


def read_band(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            phase, flux = float(parts[0]), float(parts[1])
            rows.append((phase - math.floor(phase), flux))
    rows.sort()
    diffs = [abs(rows[i + 1][1] - rows[i][1]) for i in range(len(rows) - 1)]
    sigma = 1.4826 * statistics.median(diffs) / math.sqrt(2.0)
    peak = max(flux for _, flux in rows)
    return [(p, fl / peak) for p, fl in rows], sigma / peak


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("run_folder")
    parser.add_argument("--data", default=os.path.join(here, "..", "..", "..", "..", "shared", "data", "real", "V1123_Tau"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps1", type=int, default=5000)
    parser.add_argument("--steps2", type=int, default=2000)
    parser.add_argument("--walkers", type=int, default=40)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--l3", action="store_true", help="also fit a third light in each band")
    parser.add_argument("--spot", action="store_true", help="also fit a spot on star 1 (its colatitude at 90 deg)")
    args = parser.parse_args()
    data = args.data if os.path.isdir(args.data) else "/work/shared/data/real/V1123_Tau"

    os.makedirs(os.path.join(args.run_folder, "Input_Data"), exist_ok=True)
    for band, name in (("Johnson_B", "V1123Tau_B.dat"), ("Johnson_V", "V1123Tau_V.dat")):
        rows, sigma = read_band(os.path.join(data, name))
        with open(os.path.join(args.run_folder, "Input_Data", band + ".csv"), "w") as out:
            out.write("Phase,Flux,err\n")
            for p, fl in rows:
                out.write(f"{p:.6f},{fl:.6f},{sigma:.6f}\n")
        print(f"{band}: {len(rows)} points, err {sigma:.5f} from the scatter")
    with open(os.path.join(args.run_folder, "bandpass.txt"), "w") as out:
        out.write("Johnson_B\nJohnson_V\n")
    settings = {
        "phase_shift": False,
        "both_conventions": True,
        "phase_offset": [-0.02, 0.02],
        "error_scale": [0.5, 5],
        "priors": {"t1": [5920, 150]},
        "posterior": "full",
        "q": [0.05, 1.0], "t1": [4000, 8000], "incl": [30, 90], "t2_t1": [0.8, 1.2], "f": [0.0, 1.0],
        "long": [0, 360], "radius": [0, 60], "relteff": [0.7, 1.3], "l3": [0.0, 0.6],
        "MCMC1_nwalkers": args.walkers, "MCMC1_run_times": args.steps1,
        "MCMC2_nwalkers": args.walkers, "MCMC2_run_times": args.steps2,
        "threads": args.threads, "seed": args.seed,
    }
    with open(os.path.join(args.run_folder, "data.json"), "w") as out:
        json.dump(settings, out, indent=2)
        out.write("\n")
    # t1 carries the prior (and is therefore free); no third light; without --spot no spot (the
    # reference solution has none), with it a spot on the equator.
    spot = "90,-1,-1,-1" if args.spot else "90,90,0,1"
    with open(os.path.join(args.run_folder, "Par_input.csv"), "w") as out:
        out.write("q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,-1,-1,-1,-1," + spot + (",-1\n" if args.l3 else ",0\n"))


if __name__ == "__main__":
    main()
