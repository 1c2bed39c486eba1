"""fit() and prepare(): the settings they write, the programs they find, and their failures."""
import json
import os
import shutil

import pytest

import cbfit
from cbfit.programs import prepare_arguments
from conftest import EXAMPLE, REPO, SEED


def test_fit_merges_its_settings_into_data_json_and_returns_the_run(example_run):
    folder, run = example_run
    settings = json.loads((folder / "data.json").read_text())
    assert settings == {**json.loads((EXAMPLE / "data.json").read_text()), "seed": SEED}
    assert run.seed == SEED and "Goodness-of-fit" in run.console
    assert run["incl"].median.unit == "deg"


def test_write_settings_merges_removes_and_replaces_the_file_whole(tmp_path):
    (tmp_path / "data.json").write_text('{"phase_shift": false, "seed": 1, "l3": [0, 0.5]}')
    merged = cbfit.write_settings(tmp_path, {"seed": None, "q": (0.1, 1.0), "MCMC2_run_times": 800})
    assert merged == {"phase_shift": False, "l3": [0, 0.5], "q": [0.1, 1.0], "MCMC2_run_times": 800}
    assert json.loads((tmp_path / "data.json").read_text()) == merged
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.json"]
    (tmp_path / "data.json").write_text("[1, 2]")
    with pytest.raises(cbfit.CbfitError, match="data.json: not a JSON object"):
        cbfit.write_settings(tmp_path, {"seed": 1})


def test_a_failed_fit_raises_with_the_end_of_the_error_stream(run_copy, cbfit_program):
    (run_copy / "Par_input.csv").unlink()
    with pytest.raises(cbfit.CbfitError) as caught:
        cbfit.fit(run_copy, executable=cbfit_program)
    error = caught.value
    assert error.returncode != 0 and "Par_input.csv" in error.stderr
    assert f"failed with exit status {error.returncode}; its error stream ends:" in str(error)
    assert error.stderr.strip().splitlines()[-1] in str(error)


def test_the_program_is_the_argument_then_the_variable_then_path(tmp_path, monkeypatch, cbfit_program):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("CBFIT", raising=False)
    with pytest.raises(cbfit.CbfitError, match=r"cbfit: program not found \(pass executable=..., set \$CBFIT"):
        cbfit.fit(tmp_path)
    monkeypatch.setenv("CBFIT", str(tmp_path / "nothing"))
    with pytest.raises(cbfit.CbfitError, match=r"nothing \(from \$CBFIT\) is not an executable file"):
        cbfit.fit(tmp_path)
    # A program that only fails tells which one ran.
    (tmp_path / "cbfit").symlink_to(shutil.which("false", path="/usr/bin:/bin"))
    monkeypatch.delenv("CBFIT")
    with pytest.raises(cbfit.CbfitError, match="cbfit in .*: false failed with exit status 1 and printed no error"):
        cbfit.fit(tmp_path)


def test_prepare_maps_keywords_to_flags():
    assert prepare_arguments({"input": "lc.csv", "period": 0.35, "refine_epoch": True, "no_plot": False,
                              "max_order": 8, "time_column": "btjd", "bins": None}) == [
        "--input", "lc.csv", "--period", "0.35", "--refine-epoch", "--max-order", "8", "--time-column", "btjd"]
    with pytest.raises(cbfit.CbfitError, match=r"option period: \[1, 2\] is not a number"):
        prepare_arguments({"period": [1, 2]})


def test_prepare_runs_cbfit_prepare_and_reports_its_errors(tmp_path, prepare_program):
    series = REPO / "examples" / "catalogue" / "timeseries" / "cb001_ZTF_g.csv"
    star = tmp_path / "cb001"
    done = cbfit.prepare(executable=prepare_program, input=series, band="ZTF_g", period=0.3215472,
                         epoch=58921.714152, refine_epoch=True, t1=6100, out=star, no_plot=True)
    assert done.folder == star and done.band == "ZTF_g" and done.report
    assert (star / "Input_Data" / "ZTF_g.csv").is_file() and (star / "data.json").is_file()
    assert not (star / "prepare_ZTF_g.png").exists()
    with pytest.raises(cbfit.CbfitError, match="option --epoch: needs --period") as caught:
        cbfit.prepare(executable=prepare_program, input=series, band="ZTF_g", epoch=1.0, out=star)
    assert caught.value.returncode == 1


def test_prepare_finds_cbfit_prepare_beside_cbfit(tmp_path, monkeypatch, prepare_program):
    monkeypatch.delenv("CBFIT_PREPARE", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("CBFIT", os.path.join(os.path.dirname(prepare_program), "cbfit"))
    with pytest.raises(cbfit.CbfitError, match="option --input: is required"):
        cbfit.prepare()
