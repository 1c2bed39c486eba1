"""Readers of cbfit's text outputs and the statistics rule that cbfit uses (internal)."""
import csv
import json
import math
import pathlib

import numpy as np
from astropy import units as u

# The nine shared parameters, in cbfit's order, and their units.
SHARED_PARAMETERS = ("q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff")
_SHARED_UNITS = {"t1": u.K, "incl": u.deg, "colat": u.deg, "long": u.deg, "radius": u.deg}
_UNIT_TEXT = {"": u.dimensionless_unscaled, "K": u.K, "deg": u.deg, "cycles": u.cycle, "cycle": u.cycle}
FREE_MARKER = -1.0


class CbfitError(RuntimeError):
    """A run folder, a catalogue or a program run that cannot give what was asked.

    For a failed program run, `returncode`, `stdout` and `stderr` hold what it left, and the message
    ends with the last lines of its error stream."""

    def __init__(self, message, *, returncode=None, stdout=None, stderr=None, command=None):
        super().__init__(message)
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.command = command


def unit_from_text(text):
    """The astropy unit of a unit text of summary.json ("" for none, "K", "deg", "cycles")."""
    if text is None:
        return u.dimensionless_unscaled
    if text in _UNIT_TEXT:
        return _UNIT_TEXT[text]
    return u.Unit(text, parse_strict="silent")


def unit_text(unit):
    if unit is None or unit == u.dimensionless_unscaled:
        return ""
    if unit == u.cycle:
        return "cycles"
    return unit.to_string()


def unit_of(name):
    """The unit of a column of cbfit's outputs, by its name: K for t1, deg for the angles, cycles for
    a phase offset, none for everything else (ratios, light fractions, radii, the potential)."""
    if name in _SHARED_UNITS:
        return _SHARED_UNITS[name]
    if name == "phase_offset" or name.endswith("_phase_offset"):
        return u.cycle
    return u.dimensionless_unscaled


def number(text):
    """A cell of cbfit's tables: the number, NaN for an empty cell."""
    text = text.strip()
    return math.nan if text == "" else float(text)


def read_table(path, *, encoding="utf-8"):
    """A comma-separated table with a header row: (header, rows of cells); empty lines skipped."""
    try:
        with open(path, newline="", encoding=encoding) as f:
            rows = [row for row in csv.reader(f) if row]
    except OSError as e:
        raise CbfitError(f"{path}: cannot be read ({e.strerror or e})") from e
    except UnicodeDecodeError as e:
        raise CbfitError(f"{path}: not UTF-8 text ({e})") from e
    if not rows:
        raise CbfitError(f"{path}: no header line")
    return rows[0], rows[1:]


def read_number_columns(path, *, encoding="utf-8"):
    """A table of numbers: (header, dict of column name -> float array); empty cells are NaN."""
    header, rows = read_table(path, encoding=encoding)
    values = np.full((len(rows), len(header)), np.nan)
    for i, row in enumerate(rows, start=2):
        if len(row) > len(header):
            raise CbfitError(f"{path}: line {i} has {len(row)} cells, the header {len(header)}")
        try:
            values[i - 2, : len(row)] = [number(cell) for cell in row]
        except ValueError as e:
            raise CbfitError(f"{path}: line {i}: {e}") from e
    return header, {name: values[:, k] for k, name in enumerate(header)}


def read_named_columns(path, names, *, encoding="utf-8"):
    """The columns `names` of a table (found by exact name, in any order; other columns are not
    read) as float arrays, or None for a column the table lacks."""
    header, rows = read_table(path, encoding=encoding)
    result = {}
    for name in names:
        if name not in header:
            result[name] = None
            continue
        k = header.index(name)
        try:
            result[name] = np.array([number(row[k]) if k < len(row) else math.nan for row in rows], dtype=float)
        except ValueError as e:
            raise CbfitError(f"{path}: column \"{name}\": {e}") from e
    return result


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise CbfitError(f"{path}: cannot be read ({e.strerror or e})") from e
    except ValueError as e:
        raise CbfitError(f"{path}: not valid JSON ({e})") from e


def optional_json(path):
    path = pathlib.Path(path)
    return read_json(path) if path.is_file() else None


def quantile_sorted(sorted_values, q):
    """cbfit's quantile of values sorted ascending: linear between the values at q (n - 1); NaN when
    there are none. The same arithmetic as cbfit's, so the results agree to the last bit."""
    n = len(sorted_values)
    if n == 0:
        return math.nan
    h = q * float(n - 1)
    j = math.floor(h)
    if j + 1 >= n:
        return float(sorted_values[n - 1])
    frac = h - j
    if frac == 0.0:
        return float(sorted_values[j])
    return float(sorted_values[j] + frac * (sorted_values[j + 1] - sorted_values[j]))


def median_sorted(sorted_values):
    n = len(sorted_values)
    if n == 0:
        return math.nan
    if n % 2 == 1:
        return float(sorted_values[n // 2])
    return float((sorted_values[n // 2 - 1] + sorted_values[n // 2]) / 2.0)


def summarise(values):
    """median, q16, q84, q2_5, q97_5 of the values as cbfit computes them (NaN sorts last)."""
    s = np.sort(np.asarray(values, dtype=float))
    return {"median": median_sorted(s), "q16": quantile_sorted(s, 16 / 100.0), "q84": quantile_sorted(s, 84 / 100.0),
            "q2_5": quantile_sorted(s, 2.5 / 100.0), "q97_5": quantile_sorted(s, 97.5 / 100.0)}


def band_of_file(name):
    """The band name of a light-curve file: its name less the last four characters."""
    return name[:-4] if len(name) > 4 else ""


def make_table(columns, units, meta=None):
    """An astropy Table of the columns (name -> values) with the units (name -> unit) set on them."""
    from astropy.table import Table

    table = Table(columns, meta=meta)
    for name, unit in units.items():
        if unit is not None:
            table[name].unit = unit
    return table
