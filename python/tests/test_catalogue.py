"""read_catalogue on the merge step's own output and on small tables that show each rule."""
import shutil
import subprocess
import sys

import numpy as np
import pytest
from astropy import units as u
from astropy.table import Table

import cbfit
from conftest import REPO, SEED
from test_read_run import par_output


def test_the_merged_table_of_a_fitted_and_an_unfitted_star(example_run, tmp_path):
    folder, _ = example_run
    catalogue = tmp_path / "catalogue"
    shutil.copytree(folder, catalogue / "star_a")
    (catalogue / "star_a" / "fit.status").write_text("status=ok\n")  # as the catalogue runners record a fit
    (catalogue / "star_b").mkdir()
    shutil.copy(folder / "data.json", catalogue / "star_b")
    subprocess.run([sys.executable, str(REPO / "scripts" / "catalogue" / "merge.py"), str(catalogue)], check=True,
                   capture_output=True)
    table = cbfit.read_catalogue(catalogue)
    assert list(table["star"]) == ["star_a", "star_b"]
    a, b = table[0], table[1]
    assert a["status"] == "ok" and b["status"] != "ok"
    expected = par_output(folder)
    assert a["incl"] == float(expected["incl"]["Value"]) and a["incl_minus"] == float(expected["incl"]["16%-value"])
    assert table["incl"].unit == u.deg and table["t1_plus"].unit == u.K
    assert int(a["seed"]) == SEED
    assert np.ma.is_masked(b["incl"]) or np.isnan(b["incl"])


def test_csv_cells_keep_their_meaning(tmp_path):
    (tmp_path / "catalogue.csv").write_text(
        "star,status,message,seconds,cpu_seconds,seed,r^2,t1,t1_plus,t1_minus,SDSS_g_l3\n"
        "a,ok,,3.5,12.25,18446744073709551615,0.99,6200,10.5,-9.5,0.1\n"
        "b,failed,\"data.json: no key \"\"l3\"\"\",1,1,,,,,,\n")
    table = cbfit.read_catalogue(tmp_path)
    assert table["seed"][0] == 2**64 - 1 and table["seed"].dtype == np.uint64
    assert table["message"][1] == 'data.json: no key "l3"'
    assert table["t1"].unit == u.K and table["t1_minus"].unit == u.K and table["seconds"].unit == u.s
    assert table["SDSS_g_l3"].unit is None and table["r^2"][0] == 0.99
    assert [np.ma.is_masked(table[name][1]) for name in ("seed", "r^2", "t1", "SDSS_g_l3")] == [True] * 4
    assert not np.ma.is_masked(table["t1"][0])


def test_the_ecsv_wins_over_the_csv_and_a_catalogue_needs_one(tmp_path):
    Table({"star": ["x"], "q": [0.4]}).write(tmp_path / "catalogue.ecsv", format="ascii.ecsv")
    (tmp_path / "catalogue.csv").write_text("star,q\ny,0.5\n")
    assert list(cbfit.read_catalogue(tmp_path)["star"]) == ["x"]
    assert list(cbfit.read_catalogue(tmp_path / "catalogue.csv")["star"]) == ["y"]
    (tmp_path / "empty").mkdir()
    with pytest.raises(cbfit.CbfitError, match="no catalogue.ecsv or catalogue.csv"):
        cbfit.read_catalogue(tmp_path / "empty")
