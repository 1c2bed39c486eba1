"""One real fit of the repository's example, shared by the tests that read a run.

The programs are $CBFIT and $CBFIT_PREPARE, else build/cbfit and build/cbfit-prepare of this
repository; the tests that need them are skipped when neither exists (the test command sets both)."""
import os
import pathlib
import shutil

import pytest

import cbfit

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "contact_binary"
SEED = 2027


def program(variable, name):
    path = os.environ.get(variable) or str(REPO / "build" / name)
    return path if os.access(path, os.X_OK) else None


@pytest.fixture(scope="session")
def cbfit_program():
    path = program("CBFIT", "cbfit")
    if path is None:
        pytest.skip("no cbfit built: set $CBFIT")
    return path


@pytest.fixture(scope="session")
def prepare_program():
    path = program("CBFIT_PREPARE", "cbfit-prepare")
    if path is None:
        pytest.skip("no cbfit-prepare built: set $CBFIT_PREPARE")
    return path


@pytest.fixture(scope="session")
def example_run(tmp_path_factory, cbfit_program):
    """The example fitted once with a fixed seed, through cbfit.fit; the folder must not be changed."""
    folder = tmp_path_factory.mktemp("run") / "contact_binary"
    shutil.copytree(EXAMPLE, folder)
    run = cbfit.fit(folder, executable=cbfit_program, seed=SEED)
    # The tests read the other outputs; a summary.json that cbfit wrote is kept aside for comparison.
    written = folder / "summary.json"
    if written.is_file():
        written.rename(folder.parent / "summary.json")
    return folder, run


@pytest.fixture
def run_copy(example_run, tmp_path):
    """A copy of the example run that a test may change."""
    folder = tmp_path / "contact_binary"
    shutil.copytree(example_run[0], folder)
    return folder
