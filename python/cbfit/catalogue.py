"""A catalogue's merged table: `read_catalogue(folder)`."""
from __future__ import annotations

import pathlib

import numpy as np
from astropy import units as u
from astropy.table import MaskedColumn, Table

from ._files import CbfitError, number, read_table, unit_of

_TEXT_COLUMNS = {"star", "status", "message"}
_SUFFIXES = ("_plus", "_minus")


def _column_unit(name):
    """The unit of a parameter column X and of its X_plus, X_minus; none for the other columns."""
    if name in ("seconds", "cpu_seconds"):
        return u.s
    for suffix in _SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    unit = unit_of(name)
    return None if unit == u.dimensionless_unscaled else unit


def _read_csv(path):
    header, rows = read_table(path)
    table = Table(meta={"source": str(path)})
    for k, name in enumerate(header):
        cells = [row[k] if k < len(row) else "" for row in rows]
        empty = np.array([cell.strip() == "" for cell in cells], dtype=bool)
        if name in _TEXT_COLUMNS:
            table[name] = np.array(cells, dtype=str)
            continue
        if name == "seed":  # 64-bit unsigned: kept exact
            try:
                values = np.array([0 if e else int(c) for c, e in zip(cells, empty)], dtype=np.uint64)
            except ValueError:
                values = None
            if values is not None:
                table[name] = MaskedColumn(values, mask=empty)
                continue
        try:
            values = np.array([np.nan if e else number(c) for c, e in zip(cells, empty)], dtype=float)
        except ValueError:
            table[name] = np.array(cells, dtype=str)
            continue
        table[name] = MaskedColumn(values, mask=empty, unit=_column_unit(name))
    return table


def read_catalogue(folder) -> Table:
    """The catalogue table that scripts/catalogue/merge.py writes into `folder`: one row per star
    (star, status, message, seconds, cpu_seconds, seed, r^2, then X, X_plus, X_minus for every
    column X of the stars' Par_output.csv). catalogue.ecsv is read when present (with the types and
    units it states), else catalogue.csv, whose empty cells come back masked, with units on the
    parameter columns and the times. `folder` may also be the file itself."""
    path = pathlib.Path(folder)
    if path.is_dir():
        ecsv, csv_path = path / "catalogue.ecsv", path / "catalogue.csv"
        if ecsv.is_file():
            path = ecsv
        elif csv_path.is_file():
            path = csv_path
        else:
            raise CbfitError(f"{folder}: no catalogue.ecsv or catalogue.csv (run scripts/catalogue/merge.py first)")
    elif not path.is_file():
        raise CbfitError(f"{folder}: no such folder or file")
    if path.suffix == ".ecsv":
        try:
            return Table.read(path, format="ascii.ecsv")
        except (OSError, ValueError) as e:
            raise CbfitError(f"{path}: cannot be read as ECSV ({e})") from e
    return _read_csv(path)
