#!/usr/bin/python3
"""Calibration of cbfit's intervals: draws N systems uniformly over the surrogates' validity box,
which is also the fits' prior (about a third with a spot), synthesises their light curves with
the physics synthesiser `cbfit-synth` (never with the surrogates) in 3-5 bands of 200-1000 points
with 2-10 mmag of noise and an "err" column, fits every system in both posterior modes, and
reports per free parameter the fraction of truths inside the 16-84 % interval (68 % for
calibrated intervals) and the median absolute error of the median. For full mode it also reports
the 2.5-97.5 % coverage and the joint calibration: the fits get the truths ("truths" in
data.json), and cbfit's summary.json states the rank of the truth's log-probability among the
stage-2 samples, uniform for a calibrated posterior; the script gives its histogram over ten bins,
the chi-square test's p-value, and the count of systems where the truth lies more than 5 above
every sample. The last line is "coverage(full): min = X, max = Y".

A benchmark, not a test: about 20 seconds per system on two cores.

    /usr/bin/python3 forge/bench/calibration.py --synth build/forge/synth/cbfit-synth \\
        --cbfit build/cbfit --n 60 [--work /tmp/cbfit-calibration] [--seed 11] \\
        [--steps1 5000 --steps2 2000 --walkers 0] [--full-stretch] [--data-from EARLIER_WORK]
        [--report-only [--systems M]] [--jobs N] [--models DIR] [--synth-flags "..."] [--extra JSON]

--jobs N fits N systems at once (each system draws from its own generator, so the results do not
depend on N). --models DIR calibrates another folder of surrogates (a copy of --cbfit runs beside a
link to it). The light curves are synthesised with the physics the models state in their
"cbfit.synth_physics" metadata (the default grey physics when they state none), or with
--synth-flags, cbfit-synth's physics options as given.

Results accumulate one line per system in <work>/results.jsonl, so an interrupted run can be
reported (--report-only) or continued (systems already done are skipped). t1 is fixed at its true
value, as a user with a spectrum would; q, incl, t2_t1, f and every band's third light are fitted,
and for a spotted system also the spot's colat, long, radius and relteff.

Full mode needs the surrogates' own error: the light-curve models' metadata states it when the
forge wrote it; for models without it, "model_sigma" per band is written into data.json (default:
the 99th percentile of the model's held-out flux error in O_model/ACCURACY.md divided by 2.576,
its Gaussian equivalent; --model-sigma sets one value for every band).

Full mode samples with its default mixture of differential-evolution and stretch moves; with
--full-stretch every system is also fitted in full mode with the stretch move alone ("moves":
"stretch", the sampler full mode had before the mixture), on the same data and seed, reported as
"full, stretch only".

From the stored chains the script also measures the choices made for full mode: the interval of
the pooled stage-1 walkers after their burn-in (where full mode's stage 2 starts), and full mode's
intervals with other stage-2 burn-ins (none, a quarter, a half).
"""
import argparse
import concurrent.futures
import csv
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import h5py
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "data"))
import rank_diagnostics  # noqa: E402  (the rank-normalised R-hat and ESS, written out with numpy)

BANDS = ["Johnson_B", "Johnson_V", "Johnson_R", "Johnson_I", "SDSS_g", "SDSS_r", "SDSS_i", "TESS_T", "Gaia_G"]
SHARED = ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff"]
CORE = ["q", "incl", "t2_t1", "f"]
SPOT = ["colat", "long", "radius", "relteff"]
RANGES = {"q": [0.05, 1.0], "incl": [30, 90], "t2_t1": [0.8, 1.2], "f": [0, 1], "colat": [0, 180],
          "long": [0, 360], "radius": [0, 60], "relteff": [0.7, 1.3], "l3": [0, 0.6]}


def draw(rng, bands=None):
    """A system drawn from the fit's own prior (uniform over RANGES, the validity box), about a third
    of them with a spot. Intervals are calibrated on average over their prior: a draw that favours
    the middle of a range, or one end of it, moves the coverage away from 68 % on its own."""
    count = int(rng.integers(3, 6))
    bands = sorted(rng.choice(BANDS, size=bands or count, replace=False).tolist())
    spot = bool(rng.uniform() < 1 / 3)
    u = lambda p: rng.uniform(*RANGES[p])
    truth = dict(q=u("q"), t1=rng.uniform(4300, 7700), incl=u("incl"), t2_t1=u("t2_t1"), f=u("f"),
                 colat=u("colat") if spot else 90.0, long=u("long") if spot else 90.0,
                 radius=u("radius") if spot else 0.0, relteff=u("relteff") if spot else 1.0,
                 spot=spot, bands=bands, mmag=rng.uniform(2, 10),
                 points={b: int(rng.integers(200, 1001)) for b in bands})
    truth["l3"] = {b: u("l3") for b in bands}
    return truth


def synthesise(synth, truth, band, phases_file, physics=()):
    args = [synth, "curve", "--bands", band, "--phases", str(phases_file), "--l3", repr(truth["l3"][band])]
    args += list(physics)
    for p in SHARED:
        args += [f"--{p}", repr(truth[p])]
    out = subprocess.run(["nice"] + args, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return np.array([float(line.split(",")[1]) for line in out[1:]])


def accuracy_sigma(models):
    """Per band: the 99th percentile of the light-curve model's held-out error / 2.576."""
    sigma = {}
    for line in (models / "ACCURACY.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) > 3 and cells[0] in BANDS and re.match(r"^[0-9.e+-]+$", cells[2]):
            sigma[cells[0]] = float(cells[2]) / 2.576
    return sigma


PHYSICS_FLAGS = {"atmosphere": "--atmosphere", "ld_law": "--ld-law", "ld_table": "--ld-table",
                 "total_mass": "--total-mass", "period": "--period"}


def metadata_value(onnx_file, key):
    """A metadata entry of an ONNX model file, read from its bytes: the model's metadata_props are
    StringStringEntryProto messages (field 1 the key, field 2 the value, both length-delimited)."""
    data = onnx_file.read_bytes()
    needle = key.encode()
    at = data.find(bytes([0x0A, len(needle)]) + needle)
    if at < 0:
        return None
    at += 2 + len(needle)
    if data[at] != 0x12:
        return None
    at += 1
    length, shift = 0, 0
    while True:  # a varint
        byte = data[at]
        at += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return data[at:at + length].decode()


def models_physics(models, tables):
    """The cbfit-synth physics options the light-curve models were trained with (their
    "cbfit.synth_physics" metadata, "atmosphere=...,ld_law=...,..."), or none for the default
    (grey) physics."""
    files = sorted(models.glob("*_lc.onnx"))
    stated = metadata_value(files[0], "cbfit.synth_physics") if files else None
    if not stated:
        return []
    flags = []
    for item in stated.split(","):
        name, _, value = item.partition("=")
        if name.strip() in PHYSICS_FLAGS:
            flags += [PHYSICS_FLAGS[name.strip()], value.strip()]
    if any(f in flags for f in ("wd2003", "cs2022", "ck2004")):
        flags += ["--tables", str(tables)]
    return flags


def lay_out(folder, synth, truth, rng, physics=()):
    data = folder / "Input_Data"
    data.mkdir(parents=True, exist_ok=True)
    for band in truth["bands"]:
        phases = np.sort(rng.uniform(0, 1, truth["points"][band]))
        phases_file = folder / f"phases_{band}.txt"
        phases_file.write_text("\n".join(repr(float(p)) for p in phases) + "\n")
        flux = synthesise(synth, truth, band, phases_file, physics)
        phases_file.unlink()
        sigma = flux * 0.4 * np.log(10) * truth["mmag"] / 1000
        obs = flux + rng.normal(0, sigma)
        with open(data / f"{band}.csv", "w") as f:
            f.write("Phase,Flux,err\n")
            f.writelines(f"{p:.6f},{y:.7f},{s:.7f}\n" for p, y, s in zip(phases, obs, sigma))
    (folder / "bandpass.txt").write_text("\n".join(truth["bands"]) + "\n")
    free = free_shared(truth)
    values = [(-1 if p in free else truth[p]) for p in SHARED] + [-1]
    (folder / "Par_input.csv").write_text(",".join(SHARED + ["l3"]) + "\n" + ",".join(map(str, values)) + "\n")


def reusable_data(data_from, i, truth):
    """The input folder of system i in an earlier work folder, when that run drew the same truth."""
    if data_from is None:
        return None
    earlier = pathlib.Path(data_from)
    folder = earlier / f"system_{i:03d}" / "refine"
    if not (earlier / "results.jsonl").exists() or not (folder / "Input_Data").is_dir():
        return None
    for line in (earlier / "results.jsonl").read_text().splitlines():
        record = json.loads(line)
        if record["system"] == i:
            return folder if record["truth"] == json.loads(json.dumps(truth)) else None
    return None


def free_shared(truth):
    return CORE + (SPOT if truth["spot"] else [])


def free_names(truth):
    return free_shared(truth) + [f"{b}_l3" for b in truth["bands"]]


def flat_truth(truth):
    return dict({p: truth[p] for p in SHARED}, **{f"{b}_l3": truth["l3"][b] for b in truth["bands"]})


def read_summary95(folder):
    """Per parameter (median, q2_5, q97_5) from summary.json, and its "truth" entry."""
    summary = json.loads((folder / "summary.json").read_text())
    wide = {p["name"]: (p["median"], p["q2_5"], p["q97_5"]) for p in summary["parameters"]
            if p["free"] and p["q2_5"] is not None and p["q97_5"] is not None}
    return wide, summary.get("truth")


def extra_scales(extra, bands):
    """Free parameters that the --extra keys add beyond the physical ones."""
    if not extra:
        return 0
    keys = json.loads(extra)
    added = len(bands) if "error_scale" in keys else 0
    scale = keys.get("model_error_scale")
    if scale == "fitted" or isinstance(scale, dict):
        added += len(bands)
    return added + (1 if "phase_offset" in keys else 0)


def run_cbfit(cbfit, where):
    """Runs cbfit in `where`: its exit status, its error stream and its CPU seconds (this child's
    own, so that fits running at the same time do not count each other's)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(["nice", str(cbfit)], cwd=where, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return child.returncode, err.read(), usage.ru_utime + usage.ru_stime


def read_summary(folder):
    with open(folder / "Par_output.csv", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    value, up, low = ({h: float(x) for h, x in zip(header[1:], r[1:]) if x != ""} for r in rows[1:4])
    return {p: (value[p], value[p] + low[p], value[p] + up[p]) for p in value if p in low and p in up}


def chain_interval(path, names, discard):
    with h5py.File(path, "r") as f:
        chain = f["mcmc/chain"][: int(f["mcmc"].attrs["iteration"])]
    flat = chain[discard:].reshape(-1, chain.shape[2])
    return {p: (float(np.median(flat[:, k])), float(np.percentile(flat[:, k], 16)),
                float(np.percentile(flat[:, k], 84))) for k, p in enumerate(names)}


def convergence(folder):
    with open(folder / "convergence.csv") as f:
        rows = list(csv.DictReader(f))
    out = {}
    for stage in ("1", "2"):
        spt = [float(r["steps_per_tau"]) for r in rows if r["stage"] == stage and r["steps_per_tau"]]
        tau = [float(r["tau"]) for r in rows if r["stage"] == stage and r["tau"]]
        acc = [float(r["acceptance_fraction"]) for r in rows if r["stage"] == stage]
        out[stage] = dict(min_steps_per_tau=min(spt) if spt else None, max_tau=max(tau) if tau else None,
                          acceptance=acc[0] if acc else None)
    return out


def rank_figures(path, discard):
    """Per stored chain after `discard` steps: the largest rank-normalised split-R-hat and the
    smallest bulk and tail ESS over the parameters (each walker one chain)."""
    with h5py.File(path, "r") as f:
        chain = f["mcmc/chain"][: int(f["mcmc"].attrs["iteration"])][discard:]
    figures = rank_diagnostics.diagnose(chain)
    return dict(rhat=max(r for r, _, _ in figures), ess_bulk=min(b for _, b, _ in figures),
                ess_tail=min(t for _, _, t in figures))


def run_system(i, a, rng, settings, model_sigma, work, cbfit, physics):
    truth = draw(rng, a.bands)
    record = dict(system=i, truth=truth, modes={})
    folder = work / f"system_{i:03d}"
    shutil.rmtree(folder, ignore_errors=True)
    earlier = reusable_data(a.data_from, i, truth)
    if earlier is not None:
        shutil.copytree(earlier / "Input_Data", folder / "refine" / "Input_Data")
        for name in ("bandpass.txt", "Par_input.csv"):
            shutil.copy(earlier / name, folder / "refine" / name)
    else:
        lay_out(folder / "refine", a.synth, truth, rng, physics)
    modes = ("refine", "full") + (("full_stretch",) if a.full_stretch else ())
    if a.skip_refine:
        modes = modes[1:]
    for mode in modes:
        if mode != "refine":
            shutil.copytree(folder / "refine", folder / mode)  # the same data for every fit
    free = free_shared(truth)
    base = dict(settings, **{p: RANGES[p] for p in free}, l3=RANGES["l3"], seed=1000 + i)
    if not a.walkers:  # twice the free parameters and a few more
        free_count = len(free_names(truth)) + extra_scales(a.extra, truth["bands"])
        base["MCMC1_nwalkers"] = base["MCMC2_nwalkers"] = max(20, 2 * free_count + 4)
    record["settings"] = {k: base[k] for k in ("MCMC1_nwalkers", "MCMC1_run_times", "MCMC2_nwalkers", "MCMC2_run_times")}
    names = free_names(truth)
    for mode in modes:
        where = folder / mode
        cfg = dict(base)
        if mode != "refine":
            cfg.update(posterior="full", model_sigma={b: model_sigma[b] for b in truth["bands"]})
            cfg["truths"] = {p: v for p, v in flat_truth(truth).items() if p in names}
        if mode == "full_stretch":
            cfg.update(moves="stretch")
        if mode != "refine" and a.extra:
            cfg.update(json.loads(a.extra))
        (where / "data.json").write_text(json.dumps(cfg))
        t0 = time.time()
        status, stderr, cpu_seconds = run_cbfit(cbfit, where)
        seconds = time.time() - t0
        if status != 0:
            print(f"system {i} {mode}: cbfit failed: {stderr.strip()[-400:]}", file=sys.stderr)
            record["modes"][mode] = dict(failed=True)
            continue
        entry = dict(summary=read_summary(where), seconds=seconds, cpu_seconds=cpu_seconds,
                     convergence=convergence(where),
                     warnings=[l for l in stderr.splitlines() if l.startswith("warning:")])
        if mode != "refine":
            entry["summary95"], entry["truth_rank"] = read_summary95(where)
        if mode == "full":
            s2 = settings["MCMC2_run_times"]
            entry["pooled_stage1"] = chain_interval(where / "step1.h5", names, 500)
            entry["burn_in"] = {str(d): chain_interval(where / "step2.h5", names, d) for d in (0, s2 // 4, s2 // 2)}
            entry["rank"] = {"1": rank_figures(where / "step1.h5", 500), "2": rank_figures(where / "step2.h5", s2 // 4)}
        record["modes"][mode] = entry
        # Keep the small outputs; the sample table and the stores are large.
        (where / "MCMC_result.csv").unlink(missing_ok=True)
    return record


def coverage(records, pick):
    inside, error = {}, {}
    for r in records:
        truth = flat_truth(r["truth"])
        got = pick(r)
        if got is None:
            continue
        for p in free_names(r["truth"]):
            generic = "l3" if p.endswith("_l3") else p
            m, lo, hi = got[p]
            inside.setdefault(generic, []).append(lo <= truth[p] <= hi)
            error.setdefault(generic, []).append(abs(m - truth[p]))
    return inside, error


def wilson(hits, z=1.0):
    """The Wilson score interval of a share, one standard deviation wide (about 68 %)."""
    n = len(hits)
    p = float(np.mean(hits))
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * np.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def report(records):
    order = CORE + SPOT + ["l3"]
    variants = [
        ("refine", lambda r: r["modes"].get("refine", {}).get("summary")),
        ("full", lambda r: r["modes"].get("full", {}).get("summary")),
        ("full, stretch only", lambda r: r["modes"].get("full_stretch", {}).get("summary")),
        ("pooled stage 1", lambda r: r["modes"].get("full", {}).get("pooled_stage1")),
    ]
    burn = sorted({k for r in records for k in r["modes"].get("full", {}).get("burn_in", {})}, key=int)
    for d in burn:
        variants.append((f"full burn-in {d}", lambda r, d=d: r["modes"].get("full", {}).get("burn_in", {}).get(d)))
    spotted = sum(r["truth"]["spot"] for r in records)
    print(f"systems: {len(records)} ({spotted} with a spot); cell = fraction of truths inside the 16-84 % "
          f"interval (68 % ideal), its 68 % Wilson interval in brackets, and MAE, the median absolute error "
          f"of the median")
    tables = {name: coverage(records, pick) for name, pick in variants}
    print(f"| parameter | n | " + " | ".join(name for name, _ in variants) + " |")
    print("|---" * (len(variants) + 2) + "|")
    for p in order:
        count = max(len(tables[name][0].get(p, [])) for name, _ in variants)
        if count == 0:
            continue
        cells = []
        for name, _ in variants:
            inside, error = tables[name]
            if p in inside:
                low, high = wilson(inside[p])
                cells.append(f"{100 * np.mean(inside[p]):.0f} % ({100 * low:.0f}-{100 * high:.0f}) / "
                             f"{np.median(error[p]):.3g}")
            else:
                cells.append("-")
        print(f"| {p} | {count} | " + " | ".join(cells) + " |")
    for mode in ("refine", "full", "full_stretch"):
        fits = [r["modes"][mode] for r in records if mode in r["modes"] and not r["modes"][mode].get("failed")]
        failed = sum(1 for r in records if r["modes"].get(mode, {}).get("failed"))
        if not fits:
            continue
        spt = {s: [f["convergence"][s]["min_steps_per_tau"] for f in fits
                   if f["convergence"][s]["min_steps_per_tau"] is not None] for s in ("1", "2")}
        acc = {s: [f["convergence"][s]["acceptance"] for f in fits] for s in ("1", "2")}
        tau = {s: [f["convergence"][s].get("max_tau") for f in fits
                   if f["convergence"][s].get("max_tau") is not None] for s in ("1", "2")}
        warned = sum(1 for f in fits if f["warnings"])
        ranked = [f for f in fits if "rank" in f and "cpu_seconds" in f]
        if ranked:
            per_cpu = [f["rank"]["2"]["ess_bulk"] / f["cpu_seconds"] for f in ranked]
            tail_cpu = [f["rank"]["2"]["ess_tail"] / f["cpu_seconds"] for f in ranked]
            rhat = {s: [f["rank"][s]["rhat"] for f in ranked] for s in ("1", "2")}
            unconverged = sum(1 for f in ranked if max(f["rank"][s]["rhat"] for s in "12") >= 1.01
                              or min(min(f["rank"][s]["ess_bulk"], f["rank"][s]["ess_tail"]) for s in "12") < 400)
            print(f"{mode}: stage-2 bulk ESS of the slowest parameter per CPU-second, median "
                  f"{np.median(per_cpu):.3g} (16-84 %: {np.percentile(per_cpu, 16):.3g}-{np.percentile(per_cpu, 84):.3g}), "
                  f"tail ESS per CPU-second {np.median(tail_cpu):.3g}; CPU seconds per fit median "
                  f"{np.median([f['cpu_seconds'] for f in ranked]):.0f}; largest split-R-hat median stage 1 "
                  f"{np.median(rhat['1']):.3f}, stage 2 {np.median(rhat['2']):.3f}; runs with R-hat >= 1.01 or an ESS "
                  f"below 400 in a stage: {unconverged} of {len(ranked)}")
        print(f"{mode}: {len(fits)} fits ({failed} failed), median {np.median([f['seconds'] for f in fits]):.0f} s; "
              + "; ".join(f"stage {s}: steps per tau of the slowest parameter median {np.median(spt[s]):.1f} "
                          f"(min {min(spt[s]):.1f})"
                          + (f", its tau median {np.median(tau[s]):.0f} steps" if tau[s] else "")
                          + f", acceptance median {np.median(acc[s]):.2f}"
                          for s in ("1", "2") if spt[s])
              + f"; runs with a convergence warning {warned}")
    joint_report(records)
    rates = [100 * np.mean(v) for v in tables["full"][0].values()]
    if rates:
        print(f"coverage(full): min = {min(rates):.0f} %, max = {max(rates):.0f} %")
    else:
        print("coverage(full): min = n/a, max = n/a")


def chi_square_p(statistic, dof):
    """P(X >= statistic) for X chi-square with `dof` degrees of freedom (the regularised upper
    incomplete gamma function Q(dof/2, statistic/2), by its series or continued fraction)."""
    a, x = dof / 2.0, statistic / 2.0
    if x <= 0:
        return 1.0
    if x < a + 1:
        term = total = 1.0 / a
        n = a
        while abs(term) > 1e-15 * abs(total):
            n += 1
            term *= x / n
            total += term
        return max(0.0, 1.0 - total * math.exp(-x + a * math.log(x) - math.lgamma(a)))
    b, c, d = x + 1 - a, 1e300, 1 / (x + 1 - a)
    h = d
    for i in range(1, 1000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = 1e-300 if abs(d) < 1e-300 else d
        c = b + an / c
        c = 1e-300 if abs(c) < 1e-300 else c
        d = 1 / d
        h *= d * c
        if abs(d * c - 1) < 1e-15:
            break
    return math.exp(-x + a * math.log(x) - math.lgamma(a)) * h


def joint_report(records):
    """Full mode's 2.5-97.5 % coverage beside the 16-84 % one, and the rank of the truth's
    log-probability among the stage-2 samples: a histogram over ten bins, the chi-square test
    against the uniform distribution a calibrated joint posterior gives, and the systems where the
    truth lies more than 5 above every sample (a mode the sampler missed)."""
    fits = [r for r in records if r["modes"].get("full", {}).get("summary95")]
    if not fits:
        return
    order = CORE + SPOT + ["l3"]
    narrow, wide = {}, {}
    for r in fits:
        truth = flat_truth(r["truth"])
        full = r["modes"]["full"]
        for p in free_names(r["truth"]):
            generic = "l3" if p.endswith("_l3") else p
            _, lo, hi = full["summary"][p]
            narrow.setdefault(generic, []).append(lo <= truth[p] <= hi)
            _, lo95, hi95 = full["summary95"][p]
            wide.setdefault(generic, []).append(lo95 <= truth[p] <= hi95)
    print(f"full: coverage per parameter, 16-84 % (68 % ideal) and 2.5-97.5 % (95 % ideal), {len(fits)} systems")
    print("| parameter | n | 16-84 % | 2.5-97.5 % |")
    print("|---|---|---|---|")
    for p in order:
        if p not in narrow:
            continue
        low, high = wilson(narrow[p])
        low95, high95 = wilson(wide[p])
        print(f"| {p} | {len(narrow[p])} | {100 * np.mean(narrow[p]):.0f} % ({100 * low:.0f}-{100 * high:.0f}) | "
              f"{100 * np.mean(wide[p]):.0f} % ({100 * low95:.0f}-{100 * high95:.0f}) |")
    ranked = [r["modes"]["full"]["truth_rank"] for r in fits if r["modes"]["full"].get("truth_rank")]
    if not ranked:
        return
    ranks = np.array([t["rank"] for t in ranked])
    counts = np.histogram(np.clip(ranks, 0, 1 - 1e-12), bins=10, range=(0, 1))[0]
    expected = len(ranks) / 10
    statistic = float(((counts - expected) ** 2 / expected).sum())
    above = sum(1 for t in ranked if t["above_best"] is not None and t["above_best"] > 5)
    print(f"full: rank of the truth's log-probability among the stage-2 samples, {len(ranks)} systems, ten bins "
          f"from 0 to 1 (uniform expected, {expected:.1f} each): {' '.join(str(int(c)) for c in counts)}; "
          f"chi-square {statistic:.1f} on 9 degrees of freedom, p = {chi_square_p(statistic, 9):.3g}; "
          f"top tenth {int(counts[-1])} of {len(ranks)}; truth more than 5 above every sample: {above}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--synth", required=True)
    ap.add_argument("--cbfit", required=True)
    ap.add_argument("--n", type=int, default=60)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--walkers", type=int, default=0, help="0: twice the free parameters plus 4, at least 20")
    ap.add_argument("--steps1", type=int, default=5000)
    ap.add_argument("--steps2", type=int, default=2000)
    ap.add_argument("--model-sigma", type=float, default=None, help="one value for every band")
    ap.add_argument("--work", default="/tmp/cbfit-calibration")
    ap.add_argument("--full-stretch", action="store_true", help="also fit full mode with the stretch move alone")
    ap.add_argument("--data-from", default=None,
                    help="an earlier work folder of the same --seed: its synthesised light curves are reused "
                         "for every system whose drawn truth matches, instead of synthesising them again")
    ap.add_argument("--skip-refine", action="store_true", help="fit full mode only (refine's folder holds the data)")
    ap.add_argument("--extra", default=None, help="a JSON object of further data.json keys for the full-mode fits")
    ap.add_argument("--bands", type=int, default=None,
                    help="exactly this many bands per system (default: 3-5; another draw than the default's)")
    ap.add_argument("--jobs", type=int, default=1, help="systems fitted at once (results do not depend on it)")
    ap.add_argument("--models", default=None,
                    help="the surrogates' folder to calibrate (default: the O_model beside --cbfit); the fits run "
                         "a copy of --cbfit beside a link to it")
    ap.add_argument("--tables", default=str(pathlib.Path(__file__).resolve().parents[3] / "shared" / "reference" /
                                            "atmospheres"),
                    help="the published tables for model-atmosphere physics (cbfit-synth --tables)")
    ap.add_argument("--synth-flags", default=None,
                    help="cbfit-synth physics options for the synthesised curves, e.g. \"--atmosphere wd2003 "
                         "--ld-law power2 --ld-table cs2022 --tables DIR\" (default: the models' stated physics)")
    ap.add_argument("--report-only", action="store_true")
    ap.add_argument("--systems", type=int, default=None, help="report only the systems numbered below this")
    a = ap.parse_args()
    work = pathlib.Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    results = work / "results.jsonl"
    records = [json.loads(l) for l in results.read_text().splitlines()] if results.exists() else []
    if not a.report_only:
        cbfit = pathlib.Path(a.cbfit).resolve()
        models = cbfit.parent / "O_model"
        if a.models is not None:
            # cbfit finds its models beside the executable: a copy of it beside a link to the folder.
            models = pathlib.Path(a.models).resolve()
            bin_dir = work / "bin"
            bin_dir.mkdir(exist_ok=True)
            shutil.copy2(cbfit, bin_dir / "cbfit")
            link = bin_dir / "O_model"
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to(models)
            cbfit = bin_dir / "cbfit"
        physics = a.synth_flags.split() if a.synth_flags is not None else models_physics(models, a.tables)
        print(f"models {models}; synthesiser physics: {' '.join(physics) or 'default (grey)'}", file=sys.stderr)
        model_sigma = accuracy_sigma(models)
        if a.model_sigma is not None:
            model_sigma = {b: a.model_sigma for b in BANDS}
        settings = {"phase_shift": False, "MCMC1_nwalkers": a.walkers, "MCMC1_run_times": a.steps1,
                    "MCMC2_nwalkers": a.walkers, "MCMC2_run_times": a.steps2}
        done = {r["system"] for r in records}
        seeds = np.random.default_rng(a.seed).integers(0, 2**63, size=a.n)
        lock = threading.Lock()

        def one(i):
            # Each system draws from its own generator, so the order in which they finish changes nothing.
            record = run_system(i, a, np.random.default_rng(int(seeds[i])), settings, model_sigma, work, cbfit,
                                physics)
            with lock:
                records.append(record)
                with open(results, "a") as f:
                    f.write(json.dumps(record) + "\n")
                full = record["modes"].get("full", {}).get("summary")
                truth = flat_truth(record["truth"])
                if full:
                    print(f"system {i}: " + ", ".join(f"{p} {truth[p]:.3f}->{full[p][0]:.3f}" for p in CORE),
                          file=sys.stderr, flush=True)

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            for future in [pool.submit(one, i) for i in range(a.n) if i not in done]:
                future.result()
    records.sort(key=lambda r: r["system"])
    if a.systems is not None:
        records = [r for r in records if r["system"] < a.systems]
    report(records)


if __name__ == "__main__":
    main()
