#!/usr/bin/python3
"""Writes the shipped example fit (examples/contact_binary/) from the physics synthesiser.

The light curves come from the synthesiser itself, never from the surrogates, so fitting them
tests the surrogates as well as the sampler. Usage:

    /usr/bin/python3 examples/make_example.py path/to/cbfit-synth [PHYSICS FLAG ...]

The flags after the synthesiser go to every `cbfit-synth curve` call: give the physics of the
models the example is fitted with (for the shipped files `--atmosphere wd2003 --ld-law power2
--ld-table cs2022 --tables ../shared/reference/atmospheres`; none for models trained on the grey
default). TRUTH.md records them.
Deterministic: a fixed seed draws the phases and the noise.
"""
import json
import pathlib
import subprocess
import sys

import numpy as np

# The true parameter set: a W UMa system of medium fill-out with a cool spot facing the observer
# near phase 0.25, and some third light in every band.
TRUTH = dict(q=0.35, t1=6200.0, incl=78.0, t2_t1=0.97, f=0.35, colat=90.0, long=270.0, radius=20.0,
             relteff=0.85)
L3 = {"SDSS_g": 0.08, "SDSS_r": 0.10, "SDSS_i": 0.12}
POINTS = {"SDSS_g": 280, "SDSS_r": 320, "SDSS_i": 300}
NOISE_MMAG = {"SDSS_g": 4.0, "SDSS_r": 3.0, "SDSS_i": 3.5}


def synthesise(synth, physics, band, phases):
    args = [synth, "curve", "--bands", band, "--phases", ",".join(repr(float(p)) for p in phases), *physics]
    for key, value in TRUTH.items():
        args += ["--" + key, repr(value)]
    args += ["--l3", repr(L3[band])]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return np.array([float(line.split(",")[1]) for line in out[1:]])


def physics_text(physics):
    """The physics flags as TRUTH.md states them: the tables' folder is where they lie on one machine."""
    kept, skip = [], False
    for arg in physics:
        if skip:
            skip = False
        elif arg == "--tables":
            skip = True
        else:
            kept.append(arg)
    return "`" + " ".join(kept) + "`" if kept else "the grey default"


def main():
    synth = sys.argv[1]
    physics = sys.argv[2:]
    here = pathlib.Path(__file__).resolve().parent / "contact_binary"
    (here / "Input_Data").mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261215)
    for band in L3:
        # Irregular phases: uniform draws, as from an unevenly sampled season.
        phases = np.sort(rng.uniform(0.0, 1.0, POINTS[band]))
        flux = synthesise(synth, physics, band, phases)
        sigma = flux * 0.4 * np.log(10.0) * NOISE_MMAG[band] / 1000.0
        observed = flux + rng.normal(0.0, sigma)
        with open(here / "Input_Data" / f"{band}.csv", "w") as f:
            f.write("Phase,Flux,err\n")
            for p, y, s in zip(phases, observed, sigma):
                f.write(f"{p:.6f},{y:.6f},{s:.6f}\n")
    settings = {
        "phase_shift": False,
        "q": [0.1, 1.0], "incl": [50, 90], "t2_t1": [0.85, 1.15], "f": [0.0, 1.0],
        "long": [0, 360], "radius": [5, 45], "relteff": [0.7, 1.0], "l3": [0.0, 0.4],
        "MCMC1_nwalkers": 40, "MCMC1_run_times": 3000,
        "MCMC2_nwalkers": 40, "MCMC2_run_times": 500,
    }
    (here / "data.json").write_text(json.dumps(settings, indent=2) + "\n")
    # t1 (known from the spectrum) and the spot's colatitude (barely constrained) are fixed.
    names = ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"]
    values = [-1, TRUTH["t1"], -1, -1, -1, TRUTH["colat"], -1, -1, -1, -1]
    (here / "Par_input.csv").write_text(",".join(names) + "\n" + ",".join(str(v) for v in values) + "\n")
    (here / "bandpass.txt").write_text("SDSS_g\nSDSS_r\nSDSS_i\n")
    (here / "TRUTH.md").write_text(
        "# The true parameters of this example\n\n"
        "Light curves synthesised by `forge/synth` (not by the surrogates), irregular phases, Gaussian noise of "
        + ", ".join(f"{NOISE_MMAG[b]} mmag in {b}" for b in L3) + ".\n\n"
        + f"Synthesiser physics: {physics_text(physics)}.\n\n"
        "| parameter | truth |\n|---|---|\n"
        + "".join(f"| {k} | {v} |\n" for k, v in TRUTH.items())
        + "".join(f"| {b}_l3 | {v} |\n" for b, v in L3.items())
        + "\nFixed in Par_input.csv: t1 and colat.\n")


if __name__ == "__main__":
    main()
