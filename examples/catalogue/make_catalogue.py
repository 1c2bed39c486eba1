#!/usr/bin/python3
"""Writes the catalogue example: survey-like time series of a few contact binaries.

The light curves come from the physics synthesiser (forge/synth), never from the surrogates.
Each star gets a ZTF_g and a ZTF_r series: times from three observing seasons with nightly visits
(so the series has gaps), magnitudes with Gaussian noise, a few outliers, and a catalogue epoch
that is slightly off (cbfit-prepare --refine-epoch corrects it). Three stars show what survey data
bring: cb005's deeper minimum is the eclipse of the less massive star (it is the hotter one),
cb006's second season is 0.03 mag fainter in both bands (a zero-point step), and cb007's two bands
come in one table with a filtercode column (zg, zr), with no period or epoch listed. Usage:

    /usr/bin/python3 examples/catalogue/make_catalogue.py path/to/cbfit-synth

Deterministic: a fixed seed draws the times, the noise and the outliers (the stars after cb004
draw after it, so the first four stars' files stay as they were). Writes, beside this script,
timeseries/<star>_<band>.csv (columns time, mag, mag_err; time in days, BJD - 2400000),
timeseries/<star>_mixed.csv (the same and filtercode), stars.csv (star, period, epoch, t1: the
catalogue's values, empty when it lists none), prepare_options.txt (further cbfit-prepare options
per star) and TRUTH.md.
"""
import pathlib
import subprocess
import sys

import numpy as np

BANDS = {"ZTF_g": 15.6, "ZTF_r": 15.2}  # magnitude at maximum light of the first star
# Truths: star 1 hotter (t2_t1 < 1), so the eclipse of star 1 at phase 0 is the deeper one.
STARS = [
    dict(star="cb001", period=0.3215472, q=0.28, t1=6100.0, incl=82.0, t2_t1=0.96, f=0.30, colat=90.0,
         long=90.0, radius=15.0, relteff=0.90, l3=0.05, noise=0.010, shift=0.4),
    dict(star="cb002", period=0.4012385, q=0.55, t1=5600.0, incl=71.0, t2_t1=0.95, f=0.15, colat=90.0,
         long=270.0, radius=20.0, relteff=0.85, l3=0.00, noise=0.012, shift=1.1),
    dict(star="cb003", period=0.2743019, q=0.17, t1=6500.0, incl=78.0, t2_t1=0.97, f=0.55, colat=90.0,
         long=180.0, radius=10.0, relteff=0.95, l3=0.10, noise=0.015, shift=0.0),
    dict(star="cb004", period=0.3598110, q=0.80, t1=5200.0, incl=65.0, t2_t1=0.93, f=0.10, colat=90.0,
         long=300.0, radius=25.0, relteff=0.88, l3=0.02, noise=0.012, shift=0.7),
    # Star 2 (the less massive) hotter: its eclipse, half a cycle from star 1's, is the deeper one.
    dict(star="cb005", period=0.3371562, q=0.35, t1=5900.0, incl=80.0, t2_t1=1.06, f=0.25, colat=90.0,
         long=90.0, radius=0.0, relteff=0.90, l3=0.03, noise=0.010, shift=0.2),
    # The second season 0.03 mag fainter (another camera, another comparison star).
    dict(star="cb006", period=0.3876543, q=0.45, t1=6300.0, incl=76.0, t2_t1=0.95, f=0.35, colat=90.0,
         long=200.0, radius=12.0, relteff=0.90, l3=0.00, noise=0.010, shift=0.5, season_offset=0.03,
         options="--segment-gap 100"),
    # Both bands in one table, as IRSA delivers ZTF, and no period in the catalogue.
    dict(star="cb007", period=0.2987654, q=0.22, t1=5400.0, incl=84.0, t2_t1=0.97, f=0.45, colat=90.0,
         long=60.0, radius=18.0, relteff=0.88, l3=0.05, noise=0.012, shift=0.9, mixed=True, unlisted=True),
]
FILTER_CODES = {"ZTF_g": "zg", "ZTF_r": "zr"}
PARAMS = ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"]
EPOCH0 = 58600.0  # first epoch of the catalogue, in days (BJD - 2400000)


def observation_times(rng):
    """Three seasons of about 110 nights, one visit per band on 70 % of the nights."""
    times = []
    for season in range(3):
        start = 58500.0 + 365.25 * season + rng.uniform(0, 20)
        nights = start + np.arange(110)
        keep = rng.uniform(size=nights.size) < 0.7
        times.append(nights[keep] + rng.uniform(0.15, 0.35, keep.sum()))  # hours into the night
    return np.concatenate(times)


def synthesise(synth, star, band, phases):
    args = [synth, "curve", "--bands", band, "--phases", ",".join(repr(float(p)) for p in phases)]
    for key in PARAMS:
        args += ["--" + key, repr(star[key])]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return np.array([float(line.split(",")[1]) for line in out[1:]])


def main():
    synth = sys.argv[1]
    here = pathlib.Path(__file__).resolve().parent
    (here / "timeseries").mkdir(exist_ok=True)
    rng = np.random.default_rng(20261216)
    catalogue_lines = ["star,period,epoch,t1"]
    for star in STARS:
        true_epoch = EPOCH0 + rng.uniform(0, star["period"])
        # The catalogue's epoch: off by up to 0.02 cycles, and some whole cycles away.
        listed_epoch = true_epoch + star["period"] * (rng.uniform(-0.02, 0.02) + 1000)
        star["true_epoch"] = true_epoch
        star["listed_epoch"] = listed_epoch
        mixed_rows = []
        for band, m_max in BANDS.items():
            t = observation_times(rng)
            phases = np.mod((t - true_epoch) / star["period"], 1.0)
            flux = synthesise(synth, star, band, phases)
            sigma = np.full(t.size, star["noise"])
            mag = m_max + star["shift"] - 2.5 * np.log10(flux) + rng.normal(0.0, sigma)
            outliers = rng.choice(t.size, 3, replace=False)
            mag[outliers] += rng.choice([-1, 1], 3) * rng.uniform(0.15, 0.4, 3)
            if "season_offset" in star:
                mag[(t > 58500.0 + 365.25) & (t < 58500.0 + 2 * 365.25)] += star["season_offset"]
            if star.get("mixed"):
                mixed_rows += [(ti, mi, si, FILTER_CODES[band]) for ti, mi, si in zip(t, mag, sigma)]
                continue
            with open(here / "timeseries" / f"{star['star']}_{band}.csv", "w") as f:
                f.write("time,mag,mag_err\n")
                for ti, mi, si in zip(t, mag, sigma):
                    f.write(f"{ti:.6f},{mi:.4f},{si:.4f}\n")
        if mixed_rows:
            with open(here / "timeseries" / f"{star['star']}_mixed.csv", "w") as f:
                f.write("time,mag,mag_err,filtercode\n")
                for ti, mi, si, code in sorted(mixed_rows):
                    f.write(f"{ti:.6f},{mi:.4f},{si:.4f},{code}\n")
        # The catalogue lists t1 as a photometric temperature, rounded to 100 K.
        if star.get("unlisted"):
            catalogue_lines.append(f"{star['star']},,,{round(star['t1'], -2):.0f}")
        else:
            catalogue_lines.append(f"{star['star']},{star['period']:.7f},{listed_epoch:.6f},{round(star['t1'], -2):.0f}")
    (here / "stars.csv").write_text("\n".join(catalogue_lines) + "\n")
    (here / "prepare_options.txt").write_text(
        "".join(f"{s['star']} {s['options']}\n" for s in STARS if "options" in s))
    (here / "TRUTH.md").write_text(
        "# The true parameters of the catalogue example\n\n"
        "Time series synthesised by `forge/synth` (not by the surrogates) at survey-like times: three "
        "seasons, nightly visits (so the series has gaps), Gaussian magnitude noise, three outliers per "
        "band. The epochs in `stars.csv` are off by up to 0.02 cycles; the true ones are listed here.\n\n"
        "| star | period (d) | true epoch | " + " | ".join(PARAMS) + " | noise (mag) |\n"
        "|---|---|---|" + "---|" * len(PARAMS) + "---|\n"
        + "".join(f"| {s['star']} | {s['period']} | {s['true_epoch']:.6f} | "
                  + " | ".join(str(s[k]) for k in PARAMS) + f" | {s['noise']} |\n" for s in STARS)
        + "\nThe same l3 in both bands. cb005: star 2, the less massive, is the hotter, so the deeper "
        "minimum is its eclipse; cbfit-prepare puts the deeper minimum at phase 0, so the fit needs "
        "the other convention (phase_shift true), which \"both_conventions\" finds. cb006: the second "
        "season is 0.03 mag fainter in both bands (cbfit-prepare --segment-gap 100 fits it). cb007: both "
        "bands in timeseries/cb007_mixed.csv (filtercode zg, zr) and no period listed (cbfit-prepare's "
        "periodogram finds it). Made by `make_catalogue.py`.\n")


if __name__ == "__main__":
    main()
