"""read_run on a real fit of the example: every number against the file cbfit wrote it to."""
import csv
import json
import math
import shutil

import h5py
import numpy as np
import pytest
from astropy import units as u

import cbfit
from conftest import SEED

UNITS = {"q": u.dimensionless_unscaled, "t1": u.K, "incl": u.deg, "colat": u.deg, "long": u.deg, "radius": u.deg,
         "relteff": u.dimensionless_unscaled, "SDSS_g_l3": u.dimensionless_unscaled, "pot": u.dimensionless_unscaled}


def par_output(folder):
    with open(folder / "Par_output.csv", newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    return {name: {row[0]: row[k] for row in rows[1:]} for k, name in enumerate(rows[0]) if k}


def test_every_column_of_par_output_comes_back_by_name_with_its_unit(example_run):
    folder, _ = example_run
    run = cbfit.read_run(folder)
    assert not run.from_summary_file
    expected = par_output(folder)
    assert list(run.table["name"]) == [name for name in expected if name != "r^2"]
    assert run.r2 == float(expected["r^2"]["Value"])
    for name, cells in expected.items():
        if name == "r^2":
            continue
        p = run[name]
        # The same arithmetic as cbfit's: equal to the last bit.
        assert p.value.value == float(cells["Value"]), name
        if p.free:
            assert p.plus.value == float(cells["84%-value"]), name
            assert p.minus.value == float(cells["16%-value"]), name
            assert p.q2_5 < p.q16 < p.median < p.q84 < p.q97_5
        else:
            assert float(cells["84%-value"]) == 0 and float(cells["16%-value"]) == 0
            assert p.median is None and p.plus is None
    for name, unit in UNITS.items():
        assert run[name].value.unit == unit
        assert run.samples[name].unit == unit
    assert [run[name].free for name in ("t1", "colat", "q", "SDSS_i_l3")] == [False, False, True, True]
    assert run.bands == ["SDSS_g", "SDSS_r", "SDSS_i"]
    assert run.seed == SEED
    assert run.settings["seed"] == SEED and run.settings["MCMC2_nwalkers"] == 40
    with pytest.raises(KeyError, match="'nope': no such parameter"):
        run["nope"]


def test_chains_have_names_burn_in_and_the_stored_values(example_run):
    folder, _ = example_run
    run = cbfit.read_run(folder)
    names = ["q", "incl", "t2_t1", "f", "long", "radius", "relteff", "SDSS_g_l3", "SDSS_r_l3", "SDSS_i_l3"]
    stage1, stage2 = run.chains[1], run.chains[2]
    assert (stage1.names, stage1.burn_in, stage1.chain.shape) == (names, 500, (3000, 40, 10))
    assert (stage2.names, stage2.burn_in, stage2.chain.shape) == (names, 0, (500, 40, 10))
    assert stage2.log_prob.shape == (500, 40) and stage1.seed == stage2.seed == SEED
    with h5py.File(folder / "step1.h5", "r") as f:
        np.testing.assert_array_equal(stage1.kept, f["mcmc/chain"][500:3000])
    # MCMC_result.csv is stage 2 flattened step by step: its free columns are the flat samples.
    flat = stage2.samples()
    assert flat.colnames == names and len(flat) == 500 * 40 and flat["incl"].unit == u.deg
    for name in names:
        np.testing.assert_array_equal(np.asarray(flat[name]), np.asarray(run.samples[name]))
    assert len(stage1.samples()) == 2500 * 40 and len(stage1.samples(discard=2990)) == 10 * 40
    # tau per parameter is stage 2's of convergence.csv.
    tau = {row["parameter"]: row["tau"] for row in run.convergence if row["stage"] == 2}
    assert run["incl"].tau == tau["incl"] and run["t1"].tau is None


def test_light_curves_carry_the_fitted_points_the_model_and_the_residuals(example_run):
    folder, _ = example_run
    run = cbfit.read_run(folder)
    for band in run.bands:
        curve = run.light_curves[band]
        data = curve.data
        with open(folder / "Input_Data" / f"{band}.csv", newline="") as f:
            rows = sorted((float(r["Phase"]), float(r["Flux"]), float(r["err"])) for r in csv.DictReader(f))
        assert [tuple(map(float, row)) for row in data["phase", "flux", "err"]] == rows
        np.testing.assert_allclose(data["model"] + data["residual"], data["flux"], rtol=0, atol=1e-15)
        assert len(curve.model) == 100 and curve.model["phase"][0] == 0 and curve.model["phase"][-1] == 1
        assert data["phase"].unit == u.cycle
        fit = run.band_fit[band]
        residual, err = np.asarray(data["residual"]), np.asarray(data["err"])
        assert fit.n_points == len(rows)
        assert fit.chi2 == pytest.approx(np.sum((residual / err) ** 2), rel=1e-12)
        assert fit.rms == pytest.approx(math.sqrt(np.mean(residual ** 2)), rel=1e-12)
        # Seven free shared parameters and the band's own l3.
        assert fit.reduced_chi2 == pytest.approx(fit.chi2 / (fit.n_points - 8), rel=1e-12)
        assert 0.5 < fit.reduced_chi2 < 2  # the example's errors are its noise


def test_a_shifted_light_curve_is_matched_after_the_shift(run_copy):
    folder = run_copy
    # cbfit shifts the phases by half a cycle when phase_shift is on; the residual table then
    # lists the shifted phases, and read_run must pair them with the shifted input rows.
    band = "SDSS_g"
    with open(folder / "Input_Data" / f"{band}.csv", newline="") as f:
        rows = [(float(r["Phase"]), float(r["Flux"]), float(r["err"])) for r in csv.DictReader(f)]
    shifted = sorted((((p - 0.5) - math.floor(p - 0.5)), fl, e) for p, fl, e in rows)
    # Columns are found by name in any order; others are not read.
    with open(folder / "Input_Data" / f"{band}.csv", "w", newline="") as f:
        f.write("note,err,Flux,Phase\n" + "".join(f"v{i},{e!r},{fl!r},{p!r}\n" for i, (p, fl, e) in enumerate(rows)))
    settings = json.loads((folder / "data.json").read_text())
    settings["phase_shift"] = True
    (folder / "data.json").write_text(json.dumps(settings))
    with open(folder / f"Residual_{band}.csv", "w", newline="") as f:
        f.write("Phase,Residual\n" + "".join(f"{p!r},0.001\n" for p, _, _ in shifted))
    data = cbfit.read_run(folder).light_curves[band].data
    assert list(data["flux"]) == [fl for _, fl, _ in shifted]
    np.testing.assert_array_equal(data["model"], np.array([fl for _, fl, _ in shifted]) - 0.001)


def summary_entry(name, unit, free, median, tau=None):
    return {"name": name, "unit": unit, "free": free, "value": median,
            **{k: (median + d if free else None) for k, d in
               (("median", 0), ("q16", -1), ("q84", 1), ("q2_5", -2), ("q97_5", 2))},
            "tau": tau, "rhat": 1.01 if free else None, "ess_bulk": 400.0 if free else None, "ess_tail": None}


def test_summary_json_is_read_when_present(run_copy):
    folder = run_copy
    summary = {
        "format": "cbfit-summary", "format_version": 1, "cbfit_version": "0.2.0", "status": "ok",
        "models": {"folder": "O_model", "bands": {}, "radius": "model_r1_r2.onnx"},
        "settings": {"phase_shift": False, "seed": SEED}, "bands": ["SDSS_g", "SDSS_r", "SDSS_i"],
        "seed": SEED, "seed_drawn": False, "ephemeris": None, "convention": None,
        "parameters": [summary_entry("incl", "deg", True, 77.0, tau=50.0), summary_entry("t1", "K", False, 6200.0),
                       summary_entry("phase_offset", "cycles", True, 0.25)],
        "derived": [summary_entry("r1", "", True, 0.5)],
        "band_fit": [{"band": "SDSS_g", "n_points": 280, "chi2": 300.0, "reduced_chi2": 1.1, "rms": 0.003,
                      "error_scale": 1.2}],
        "r2": 0.99, "warnings": [{"source": "data.json", "message": "data.json: unknown key \"MCMC2_nwalker\""}],
    }
    (folder / "summary.json").write_text(json.dumps(summary))
    run = cbfit.read_run(folder)
    assert run.from_summary_file and run.summary["cbfit_version"] == "0.2.0"
    assert run["incl"].q16 == 76.0 * u.deg and run["incl"].rhat == 1.01 and run["incl"].tau == 50.0
    assert run["phase_offset"].median == 0.25 * u.cycle
    assert run["t1"].value == 6200 * u.K and run["t1"].q84 is None and run["r1"].plus == 1.0 * u.one
    assert run.band_fit["SDSS_g"].error_scale == 1.2 and run.r2 == 0.99
    assert run.warnings[0]["message"].endswith('"MCMC2_nwalker"')
    assert list(run.table["name"]) == ["incl", "t1", "phase_offset", "r1"]
    assert list(run.table["unit"]) == ["deg", "K", "cycles", ""]
    # The files beside it are read as ever.
    assert len(run.samples) == 20000 and run.chains[2].burn_in == 0

    # A summary left by an earlier run (another seed than the chain store's) is passed over.
    summary["seed"] = SEED + 1
    (folder / "summary.json").write_text(json.dumps(summary))
    with pytest.warns(UserWarning, match="is not the seed 2027 of step2.h5"):
        run = cbfit.read_run(folder)
    assert not run.from_summary_file and "q" in run and run.r2 != 0.99


def test_the_summary_cbfit_writes_agrees_with_the_other_outputs(example_run):
    folder, _ = example_run
    written = folder.parent / "summary.json"
    if not written.is_file():
        pytest.skip("this cbfit writes no summary.json")
    from_files = cbfit.read_run(folder)
    copy = folder.parent / "with_summary"
    shutil.copytree(folder, copy)
    shutil.copy(written, copy / "summary.json")
    from_summary = cbfit.read_run(copy)
    assert from_summary.from_summary_file and from_summary.seed == from_files.seed
    for name in from_files.parameters:
        a, b = from_files[name], from_summary[name]
        assert (a.free, a.unit) == (b.free, b.unit), name
        for key in ("value", "median", "q16", "q84", "q2_5", "q97_5") if a.free else ("value",):
            assert getattr(a, key).value == pytest.approx(getattr(b, key).value, rel=1e-12), (name, key)
    for band, fit in from_files.band_fit.items():
        other = from_summary.band_fit[band]
        assert other.n_points == fit.n_points and other.rms == pytest.approx(fit.rms, rel=1e-9)


def test_chain_stores_that_name_their_contents_are_taken_at_their_word(run_copy):
    with h5py.File(run_copy / "step2.h5", "r+") as f:
        f["mcmc"].attrs["parameter_names"] = np.array([f"x{k}" for k in range(10)], dtype=h5py.string_dtype())
        f["mcmc"].attrs["burn_in"] = 100
    stage2 = cbfit.read_run(run_copy).chains[2]
    assert stage2.names[:2] == ["x0", "x1"] and stage2.burn_in == 100 and stage2.kept.shape == (400, 40, 10)
    assert stage2.attrs["nwalkers"] == 40 and stage2.attrs["version"] == "cbfit"


@pytest.mark.parametrize("damage, message", [
    (lambda folder: (folder / "MCMC_result.csv").unlink(), "MCMC_result.csv: no such file"),
    (lambda folder: (folder / "Residual_SDSS_r.csv").unlink(), "Residual_SDSS_r.csv: no such file"),
    (lambda folder: (folder / "MCMC_result.csv").write_text("q,t1\n0.5,x\n"), "MCMC_result.csv: line 2: "),
    (lambda folder: (folder / "summary.json").write_text('{"format": "other"}'),
     'summary.json: not a cbfit summary \\(no "format": "cbfit-summary"\\)'),
    (lambda folder: (folder / "step2.h5").write_bytes(b"not HDF5"), "step2.h5: cannot be read as a chain store"),
])
def test_a_damaged_or_unfinished_run_names_the_file(run_copy, damage, message):
    damage(run_copy)
    with pytest.raises(cbfit.CbfitError, match=message):
        cbfit.read_run(run_copy)
