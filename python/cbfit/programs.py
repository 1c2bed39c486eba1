"""Running cbfit and cbfit-prepare: `fit(folder, **settings)` and `prepare(**options)`."""
from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
from dataclasses import dataclass
from typing import Optional

from ._files import CbfitError, optional_json, read_json
from .run import Run, read_run

_STDERR_TAIL_LINES = 20


def find_program(name, executable=None, variable=None, beside=None):
    """The program to run: `executable` when given, else the environment variable `variable`, else
    `name` beside the program `beside`, else `name` on PATH. Raises CbfitError when none is found."""
    candidates = []
    if executable is not None:
        candidates.append(("the argument executable", os.fspath(executable)))
    elif variable and os.environ.get(variable):
        candidates.append((f"${variable}", os.environ[variable]))
    else:
        if beside is not None:
            sibling = pathlib.Path(beside).parent / name
            if sibling.is_file():
                candidates.append((f"beside {beside}", str(sibling)))
        found = shutil.which(name)
        if found:
            candidates.append(("PATH", found))
    for _, path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return str(pathlib.Path(path).resolve())
        resolved = shutil.which(path)
        if resolved:
            return resolved
    if candidates:
        where, path = candidates[0]
        raise CbfitError(f"{name}: {path} (from {where}) is not an executable file")
    how = f"pass executable=..., set ${variable}, or put {name} on PATH" if variable else f"put {name} on PATH"
    raise CbfitError(f"{name}: program not found ({how})")


def _run(command, cwd, what):
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              encoding="utf-8", errors="replace")
    except OSError as e:
        raise CbfitError(f"{what}: cannot start {command[0]} ({e.strerror or e})", command=command) from e
    if done.returncode != 0:
        tail = "\n".join(done.stderr.rstrip("\n").splitlines()[-_STDERR_TAIL_LINES:])
        raise CbfitError(f"{what}: {pathlib.Path(command[0]).name} failed with exit status {done.returncode}"
                         + (f"; its error stream ends:\n{tail}" if tail else " and printed no error"),
                         returncode=done.returncode, stdout=done.stdout, stderr=done.stderr, command=command)
    return done


def write_settings(folder, settings):
    """Writes `settings` into folder/data.json, merged over the keys already there (a key given as
    None is removed). The file is replaced whole, never left half-written. Returns the merged
    settings."""
    path = pathlib.Path(folder) / "data.json"
    merged = read_json(path) if path.is_file() else {}
    if not isinstance(merged, dict):
        raise CbfitError(f"{path}: not a JSON object")
    for key, value in settings.items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = list(value) if isinstance(value, tuple) else value
    tmp = path.with_name(path.name + ".tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(merged, f, indent=2, ensure_ascii=False)
            f.write("\n")
        os.replace(tmp, path)
    except (OSError, TypeError, ValueError) as e:
        tmp.unlink(missing_ok=True)
        raise CbfitError(f"{path}: cannot be written ({e})") from e
    return merged


def fit(folder, *, executable=None, **settings) -> Run:
    """Fits the star in `folder`: writes the keyword arguments into its data.json (merged over what
    is there; None removes a key; tuples become lists), runs cbfit in the folder and returns
    read_run(folder), with cbfit's standard output as `console`.

    The program is `executable`, else $CBFIT, else cbfit on PATH. A run that fails raises CbfitError
    with the exit status and the last lines of cbfit's error stream; the folder keeps what the run
    wrote. The folder needs the other inputs (Par_input.csv, Input_Data; see cbfit's README)."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise CbfitError(f"{folder}: no such folder")
    program = find_program("cbfit", executable, "CBFIT")
    if settings:
        write_settings(folder, settings)
    done = _run([program], folder, f"cbfit in {folder}")
    run = read_run(folder)
    run.console = done.stdout
    return run


@dataclass
class Prepared:
    """What cbfit-prepare made: the star folder, the band, the report it printed, and the
    ephemeris.json of the folder when there is one."""

    folder: pathlib.Path
    band: str
    report: str
    ephemeris: Optional[dict]


def prepare_arguments(options):
    """cbfit-prepare's command-line arguments for keyword options: name_with_underscores=value
    gives --name-with-underscores VALUE; True gives the flag alone; False and None give nothing."""
    arguments = []
    for key, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + key.replace("_", "-")
        if value is True:
            arguments.append(flag)
        elif isinstance(value, (int, float, str, os.PathLike)):
            arguments += [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
        else:
            raise CbfitError(f"cbfit-prepare: option {key}: {value!r} is not a number, text, path or flag")
    return arguments


def prepare(*, executable=None, **options) -> Prepared:
    """Runs cbfit-prepare with the keyword options mapped to its flags (input="lc.csv",
    band="TESS_T", period=0.35, epoch=2459000.1, out="star", refine_epoch=True,
    time_column="btjd", no_plot=True, ...; see `cbfit-prepare --help`), in the working directory.

    The program is `executable`, else $CBFIT_PREPARE, else cbfit-prepare beside $CBFIT, else on
    PATH. A failure raises CbfitError with the exit status and the end of its error stream."""
    program = find_program("cbfit-prepare", executable, "CBFIT_PREPARE", beside=os.environ.get("CBFIT"))
    done = _run([program] + prepare_arguments(options), None, "cbfit-prepare")
    folder = pathlib.Path(options.get("out") or ".")
    return Prepared(folder=folder, band=str(options.get("band", "")), report=done.stdout,
                    ephemeris=optional_json(folder / "ephemeris.json"))
