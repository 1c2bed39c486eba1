#!/usr/bin/python3
"""The real-data benchmark: cbfit's intervals under the imperfections of real photometry.

Draws N systems as forge/bench/calibration.py does (uniformly over the surrogates' validity box,
about a third with a spot, 3-5 bands of 200-1000 points with 2-10 mmag of noise, synthesised by
`cbfit-synth`, never by the surrogates), then spoils them as real data are spoilt:
  - phase 0 at the deepest minimum, whichever star is eclipsed there (the synthesised curve's flux
    at phases 0 and 0.5 decides), so about half of the systems need the other convention;
  - an epoch error drawn uniformly in +-0.01 cycles;
  - stated errors 1-3 times smaller than the true noise (one factor per band);
  - t1 not known: a Gaussian prior of 150 K around a value drawn 150 K (1 sigma) from the truth.
Every system is fitted in full mode with "both_conventions", "phase_offset": [-0.02, 0.02],
"error_scale": [0.5, 5] and "priors": {"t1": [drawn value, 150]}. The report gives per free
parameter the share of truths inside the 16-84 % and the 2.5-97.5 % intervals (68 % and 95 %
ideal) and the median absolute error, and the share of systems whose convention was chosen right.
The last line is "coverage(real-data): min = X, max = Y" (the 16-84 % shares).

A benchmark, not a test.

    /usr/bin/python3 forge/bench/real_data.py --synth build/forge/synth/cbfit-synth \\
        --cbfit build/cbfit --n 80 [--jobs 3] [--work /tmp/cbfit-real-data] [--seed 28] \\
        [--steps1 5000 --steps2 2000] [--report-only]

Results accumulate one line per system in <work>/results.jsonl: an interrupted run is continued
(systems already done are skipped) or reported (--report-only).
"""
import argparse
import concurrent.futures
import json
import pathlib
import shutil
import subprocess
import sys
import time

import h5py
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import calibration as cal  # noqa: E402

T1_RANGE = [4000, 8000]
T1_SD = 150.0


def draw_conditions(rng, truth):
    return dict(epoch_error=float(rng.uniform(-0.01, 0.01)),
                understatement={b: float(rng.uniform(1, 3)) for b in truth["bands"]},
                t1_prior_mean=float(np.clip(truth["t1"] + T1_SD * rng.normal(), T1_RANGE[0] + 1, T1_RANGE[1] - 1)))


def deepest_at_half(synth, truth, band, folder):
    """True when the synthesised curve is fainter at phase 0.5 than at phase 0."""
    phases = folder / "probe.txt"
    phases.write_text("0\n0.5\n")
    flux = cal.synthesise(synth, truth, band, phases)
    phases.unlink()
    return bool(flux[1] < flux[0])


def lay_out(folder, synth, truth, conditions, rng):
    """The spoilt data: observed phase p_obs holds the system at true phase
    p_obs + 0.5 [deepest minimum at 0.5] - epoch_error, so that in the right convention the phase
    offset to fit is -epoch_error."""
    data = folder / "Input_Data"
    data.mkdir(parents=True, exist_ok=True)
    half = deepest_at_half(synth, truth, truth["bands"][0], folder)
    for band in truth["bands"]:
        observed = np.sort(rng.uniform(0, 1, truth["points"][band]))
        true_phase = np.mod(observed + (0.5 if half else 0.0) - conditions["epoch_error"], 1.0)
        phases_file = folder / f"phases_{band}.txt"
        phases_file.write_text("\n".join(repr(float(p)) for p in true_phase) + "\n")
        flux = cal.synthesise(synth, truth, band, phases_file)
        phases_file.unlink()
        sigma = flux * 0.4 * np.log(10) * truth["mmag"] / 1000
        obs = flux + rng.normal(0, sigma)
        stated = sigma / conditions["understatement"][band]
        with open(data / f"{band}.csv", "w") as f:
            f.write("Phase,Flux,err\n")
            f.writelines(f"{p:.6f},{y:.7f},{s:.7f}\n" for p, y, s in zip(observed, obs, stated))
    (folder / "bandpass.txt").write_text("\n".join(truth["bands"]) + "\n")
    free = cal.free_shared(truth)
    # t1 is free through its prior; the starting file fixes it at the prior's mean, as a user would.
    values = [(-1 if p in free else (conditions["t1_prior_mean"] if p == "t1" else truth[p])) for p in cal.SHARED] + [-1]
    (folder / "Par_input.csv").write_text(",".join(cal.SHARED + ["l3"]) + "\n" + ",".join(map(str, values)) + "\n")
    return half


def free_names(truth):
    return (["t1"] + cal.free_shared(truth) + [f"{b}_l3" for b in truth["bands"]] + ["phase_offset"]
            + [f"{b}_error_scale" for b in truth["bands"]])


def flat_truth(truth, conditions):
    out = cal.flat_truth(truth)
    out["phase_offset"] = -conditions["epoch_error"]
    for b, k in conditions["understatement"].items():
        out[f"{b}_error_scale"] = k
    return out


def intervals(folder, names):
    """Median, 16, 84, 2.5 and 97.5 % of every free parameter from the stage-2 chain after its
    burn-in (a quarter in full mode), and of the sample table's columns otherwise."""
    with h5py.File(folder / "step2.h5", "r") as f:
        chain = f["mcmc/chain"][: int(f["mcmc"].attrs["iteration"])]
    flat = chain[chain.shape[0] // 4:].reshape(-1, chain.shape[2])
    return {p: [float(np.percentile(flat[:, k], q)) for q in (50, 16, 84, 2.5, 97.5)] for k, p in enumerate(names)}


def chain_names(truth):
    """The free parameters in the stores' order: shared (t1 among them), third lights, offset, scales."""
    shared = [p for p in cal.SHARED if p == "t1" or p in cal.free_shared(truth)]
    return shared + [f"{b}_l3" for b in truth["bands"]] + ["phase_offset"] + [f"{b}_error_scale" for b in truth["bands"]]


def run_system(i, a, seed, settings, model_sigma, work):
    rng = np.random.default_rng(seed)
    truth = cal.draw(rng)
    conditions = draw_conditions(rng, truth)
    folder = work / f"system_{i:03d}"
    shutil.rmtree(folder, ignore_errors=True)
    half = lay_out(folder, a.synth, truth, conditions, rng)
    record = dict(system=i, truth=truth, conditions=conditions, deepest_at_half=half)
    free = cal.free_shared(truth)
    names = chain_names(truth)
    cfg = dict(settings, **{p: cal.RANGES[p] for p in free}, l3=cal.RANGES["l3"], t1=T1_RANGE, seed=2000 + i,
               posterior="full", model_sigma={b: model_sigma[b] for b in truth["bands"]},
               both_conventions=True, phase_offset=[-0.02, 0.02], error_scale=[0.5, 5],
               priors={"t1": [conditions["t1_prior_mean"], T1_SD]}, threads=1)
    cfg["MCMC1_nwalkers"] = cfg["MCMC2_nwalkers"] = max(20, 2 * len(names) + 4)
    (folder / "data.json").write_text(json.dumps(cfg))
    t0 = time.time()
    run = subprocess.run(["nice", str(pathlib.Path(a.cbfit).resolve())], cwd=folder, capture_output=True, text=True)
    record["seconds"] = time.time() - t0
    if run.returncode != 0:
        print(f"system {i}: cbfit failed: {run.stderr.strip()[-400:]}", file=sys.stderr)
        record["failed"] = True
        return record
    convention = json.loads((folder / "convention.json").read_text())
    record["convention"] = convention
    record["convention_right"] = convention["phase_shift"] == half
    record["intervals"] = intervals(folder, names)
    record["warnings"] = [l for l in run.stderr.splitlines() if l.startswith("warning:")]
    for name in ("MCMC_result.csv", "step1.h5", "step1_opposite.h5", "step2_opposite.h5"):
        (folder / name).unlink(missing_ok=True)
    return record


def generic(p):
    if p.endswith("_l3"):
        return "l3"
    if p.endswith("_error_scale"):
        return "error_scale"
    return p


def report(records):
    fits = [r for r in records if not r.get("failed")]
    inside68, inside95, error = {}, {}, {}
    for r in fits:
        truth = flat_truth(r["truth"], r["conditions"])
        for p, (m, lo, hi, lo95, hi95) in r["intervals"].items():
            g = generic(p)
            inside68.setdefault(g, []).append(lo <= truth[p] <= hi)
            inside95.setdefault(g, []).append(lo95 <= truth[p] <= hi95)
            error.setdefault(g, []).append(abs(m - truth[p]))
    spotted = sum(r["truth"]["spot"] for r in fits)
    half = sum(r["deepest_at_half"] for r in fits)
    print(f"systems: {len(fits)} fitted ({len(records) - len(fits)} failed), {spotted} with a spot, {half} with the "
          f"deepest minimum at the other star's eclipse")
    print("| parameter | n | inside 16-84 % (68 % ideal) | inside 2.5-97.5 % (95 % ideal) | median abs. error |")
    print("|---|---|---|---|---|")
    order = ["q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3", "phase_offset", "error_scale"]
    for p in order:
        if p not in inside68:
            continue
        lo, hi = cal.wilson(inside68[p])
        lo95, hi95 = cal.wilson(inside95[p])
        print(f"| {p} | {len(inside68[p])} | {100 * np.mean(inside68[p]):.0f} % ({100 * lo:.0f}-{100 * hi:.0f}) | "
              f"{100 * np.mean(inside95[p]):.0f} % ({100 * lo95:.0f}-{100 * hi95:.0f}) | {np.median(error[p]):.3g} |")
    right = [r["convention_right"] for r in fits]
    if right:
        print(f"convention right: {sum(right)} of {len(right)} ({100 * np.mean(right):.0f} %); "
              f"median probability of the chosen one {np.median([r['convention']['probability'] for r in fits]):.3f}; "
              f"median {np.median([r['seconds'] for r in fits]):.0f} s per system")
    rates = [100 * np.mean(v) for v in inside68.values()]
    if rates:
        print(f"coverage(real-data): min = {min(rates):.0f} %, max = {max(rates):.0f} %")
    else:
        print("coverage(real-data): min = n/a, max = n/a")


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    ap = argparse.ArgumentParser()
    ap.add_argument("--synth", required=True)
    ap.add_argument("--cbfit", required=True)
    ap.add_argument("--n", type=int, default=80)
    ap.add_argument("--jobs", type=int, default=1, help="systems fitted at once (one thread each)")
    ap.add_argument("--seed", type=int, default=28)
    ap.add_argument("--steps1", type=int, default=5000)
    ap.add_argument("--steps2", type=int, default=2000)
    ap.add_argument("--work", default="/tmp/cbfit-real-data")
    ap.add_argument("--report-only", action="store_true")
    a = ap.parse_args()
    work = pathlib.Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    results = work / "results.jsonl"
    records = [json.loads(l) for l in results.read_text().splitlines()] if results.exists() else []
    if not a.report_only:
        model_sigma = cal.accuracy_sigma(root)
        settings = {"phase_shift": False, "MCMC1_run_times": a.steps1, "MCMC2_run_times": a.steps2}
        done = {r["system"] for r in records}
        seeds = np.random.default_rng(a.seed).integers(0, 2**63, size=a.n)
        todo = [i for i in range(a.n) if i not in done]
        with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
            futures = {pool.submit(run_system, i, a, int(seeds[i]), settings, model_sigma, work): i for i in todo}
            for future in concurrent.futures.as_completed(futures):
                record = future.result()
                records.append(record)
                with open(results, "a") as f:
                    f.write(json.dumps(record) + "\n")
                if not record.get("failed"):
                    print(f"system {record['system']}: convention {'right' if record['convention_right'] else 'WRONG'} "
                          f"(p {record['convention']['probability']:.3f}), q {record['truth']['q']:.3f} -> "
                          f"{record['intervals']['q'][0]:.3f}, {record['seconds']:.0f} s", file=sys.stderr, flush=True)
    report(sorted(records, key=lambda r: r["system"]))


if __name__ == "__main__":
    main()
