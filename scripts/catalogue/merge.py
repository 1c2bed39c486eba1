#!/usr/bin/python3
"""Gathers the results of a catalogue's stars into one table, CATALOGUE/catalogue.csv, its
self-describing twin CATALOGUE/catalogue.ecsv, and a browsable overview CATALOGUE/catalogue.html.

    merge.py CATALOGUE [--out FILE] [--no-html]

One row per star folder (a sub-folder holding a data.json), in name order, with the columns
    star      the folder's name (bytes that are not UTF-8 shown as \\xNN)
    status    ok (a complete result whose status says ok; see catalogue_state.py), failed (the last
              run failed, see fit.status, or its result cannot be read), running (a runner holds
              the star's lock), or not run (never fitted, stopped half-way, or inputs changed since)
    message   for failed: the last line of cbfit's error stream, or why the result is unreadable;
              for a stale result: why
    seconds, cpu_seconds   wall and CPU time of the last fit, from fit.status
    seed      the random seed of the run, as a decimal integer (from summary.json, else attribute
              "seed" of the group "mcmc" of step2.h5)
    r^2       goodness of fit (named as in Par_output.csv; "r2" is the radius of star 2)
then for every column X of the stars' Par_output.csv files (shared parameters, l3, l1, l2 of each
band, r1, r2, pot; the union over all stars, in order of first appearance):
    X, X_plus, X_minus   the median, its 84th percentile minus the median (>= 0), and its 16th
                         percentile minus the median (<= 0, sign kept), copied as written
and last
    period, period_error, t0, t0_error, time_system, ephemeris_method
                         the ephemeris the star was prepared with (ephemeris.json)
    convention_phase_shift, convention_probability
                         the convention the outputs follow and its posterior probability, when the
                         fit weighed both (convention.json)
    <band>_error_scale   the fitted error scale of each band, when fitted
    tau_warning, acceptance_warning
                         1 when a sampling stage warned that it had not converged (too few
                         autocorrelation times, a split R-hat of 1.01 or more, too few effective samples),
                         or that its acceptance fraction is out of range; else 0
A star's summary.json is read where the run wrote one; otherwise the seed comes from step2.h5 and
the warnings from cbfit.log. Cells that do not apply are empty. Reading step2.h5 needs
python3-h5py; without it the seed stays empty for stars without summary.json, and a note is printed.

catalogue.ecsv holds the same table with units, descriptions and types per column (the seed as
uint64, exact; the flags as bool); astropy.table.Table.read and TOPCAT read it. catalogue.html is
one static page (no network access) with a row per star, sortable and filterable, and a page per
star in CATALOGUE/catalogue_html/. Every file is written to a temporary file and renamed into
place, so a link planted under one of these names is replaced, never written through.
"""
import argparse
import csv
import fcntl
import json
import math
import os
import pathlib
import re
import sys
import tempfile

from catalogue_state import catalogue_stars, display_name, newer_than_inputs, read_status, \
    read_summary_json, regular_file_ns, star_state

try:
    import h5py
except ImportError:  # the seed is optional
    h5py = None

# A cell of Par_output.csv may be long (a whole band's values never are, but a hostile file may
# hold anything): the csv module's 128 KiB default would stop the whole merge.
csv.field_size_limit(min(sys.maxsize, 2**31 - 1))

FIXED = ["star", "status", "message", "seconds", "cpu_seconds", "seed", "r^2"]
EPHEMERIS = ["period", "period_error", "t0", "t0_error", "time_system", "ephemeris_method"]
CONVENTION = ["convention_phase_shift", "convention_probability"]
FLAGS = ["tau_warning", "acceptance_warning"]

PARAMETER_TEXT = {
    "q": ("", "mass ratio M2/M1"),
    "t1": ("K", "mean effective temperature of star 1"),
    "incl": ("deg", "orbital inclination"),
    "t2_t1": ("", "temperature ratio T2/T1"),
    "f": ("", "fill-out factor (0 inner, 1 outer contact)"),
    "colat": ("deg", "spot colatitude on star 1, from the orbital north pole"),
    "long": ("deg", "spot longitude on star 1, from the direction to star 2"),
    "radius": ("deg", "spot angular radius"),
    "relteff": ("", "spot temperature over the local temperature"),
    "l3": ("", "third light, fraction of the light at maximum (all bands)"),
    "r1": ("", "mean radius of star 1, in units of the separation"),
    "r2": ("", "mean radius of star 2, in units of the separation"),
    "pot": ("", "surface potential"),
}
BAND_PARAMETER_TEXT = {
    "l3": "third light in band {band}",
    "l1": "light fraction of star 1 in band {band}",
    "l2": "light fraction of star 2 in band {band}",
    "error_scale": "error scale in band {band}",
}
COLUMN_TEXT = {
    "star": ("", "string", "name of the star's folder"),
    "status": ("", "string", "ok, failed, running or not run"),
    "message": ("", "string", "why a fit failed, or why its result is not used"),
    "seconds": ("s", "float64", "wall time of the last fit"),
    "cpu_seconds": ("s", "float64", "CPU time (user + system) of the last fit"),
    "seed": ("", "uint64", "random seed of the fit"),
    "r^2": ("", "float64", "goodness of fit r^2 of the model over every band"),
    "period": ("d", "float64", "orbital period of the ephemeris"),
    "period_error": ("d", "float64", "uncertainty of the period"),
    "t0": ("d", "float64", "time of phase 0 (primary minimum), in the time system given"),
    "t0_error": ("d", "float64", "uncertainty of t0"),
    "time_system": ("", "string", "time system of t0 (BJD, BTJD, BKJD, HJD, unknown)"),
    "ephemeris_method": ("", "string", "how the ephemeris was found: given, refined or periodogram"),
    "convention_phase_shift": ("", "bool", "true when the outputs follow the phase-shifted convention"),
    "convention_probability": ("", "float64", "posterior probability of the convention followed"),
    "tau_warning": ("", "bool", "a sampling stage had not converged: too few autocorrelation times, a split R-hat "
                    "of 1.01 or more, or too few effective samples"),
    "acceptance_warning": ("", "bool", "a sampling stage had an acceptance fraction out of range"),
}
UMASK = os.umask(0o022)
os.umask(UMASK)
UNIT_SPELLING = {"cycles": "cycle"}  # as astropy's unit parser spells them
TAU_WARNING = re.compile(r"autocorrelation time|split R-hat|effective sample size")
ACCEPTANCE_WARNING = re.compile(r"acceptance fraction")


class Unreadable(Exception):
    """A star's result that cannot be used; the text says why."""


def read_par_output(path):
    """Par_output.csv: header (empty, columns..., r^2), then Value, 84%-value, 16%-value rows, every
    row complete and the file ending with a line end. Gives {column: [value, plus, minus]}."""
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n"):
        raise Unreadable("Par_output.csv ends inside a row (cut short)")
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise Unreadable(f"Par_output.csv is not UTF-8 text (byte {e.start})") from None
    try:
        rows = [row for row in csv.reader(text.splitlines()) if row]
    except csv.Error as e:
        raise Unreadable(f"Par_output.csv: {e}") from None
    if not rows:
        raise Unreadable("Par_output.csv is empty")
    header = rows[0]
    by_label = {row[0]: (n, row) for n, row in enumerate(rows[1:], start=2)}
    for label in ("Value", "84%-value", "16%-value"):
        if label not in by_label:
            raise Unreadable(f"Par_output.csv: no row '{label}'")
        line, row = by_label[label]
        if len(row) != len(header):
            raise Unreadable(f"Par_output.csv line {line}: {len(row)} cells, the header has {len(header)}")
        for column, cell in zip(header[1:], row[1:]):
            if cell == "" and label != "Value":
                continue  # r^2 has no interval
            try:
                float(cell)
            except ValueError:
                raise Unreadable(f"Par_output.csv line {line}, column {column}: "
                                 f"'{cell[:40]}' is not a number") from None
    return {name: [by_label[label][1][i] for label in ("Value", "84%-value", "16%-value")]
            for i, name in enumerate(header[1:], start=1)}


def read_seed(path):
    if h5py is None or regular_file_ns(path) is None:
        return ""
    try:
        with h5py.File(path, "r") as f:
            attrs = f["mcmc"].attrs if "mcmc" in f else f.attrs
            if "seed" not in attrs:
                return ""
            seed = attrs["seed"]
            return str(int(seed.item() if hasattr(seed, "item") else seed))
    except (OSError, KeyError, ValueError, TypeError):
        return ""


def read_json_file(path):
    """A small JSON file of the star as a dict, or None when there is none or it is not an object."""
    if regular_file_ns(path) is None:
        return None
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read(1 << 20).decode("utf-8-sig"))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def log_warnings(star):
    """The sampling warnings cbfit printed into cbfit.log (for runs without summary.json)."""
    path = star / "cbfit.log"
    if regular_file_ns(path) is None:
        return []
    with open(path, "rb") as f:
        text = f.read(16 << 20).decode("utf-8", errors="replace")
    return [line for line in text.splitlines() if line.startswith("warning: sampling stage")]


def number_text(value):
    """A JSON number as table text (empty for null, bools and non-numbers)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return ""
    if isinstance(value, float) and not math.isfinite(value):
        return ""
    return repr(value) if isinstance(value, float) else str(value)


def lock_held(star):
    """True when a runner holds the star's fit.lock."""
    path = star / "fit.lock"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def merge_star(star, row, columns, bands):
    """Fills `row` for one star with a complete result; Unreadable (or OSError, ValueError) when the
    result cannot be used."""
    values = read_par_output(star / "Par_output.csv")
    summary = read_summary_json(star)  # ValueError for a malformed one
    if summary is not None and summary.get("status") != "ok":
        raise Unreadable('summary.json does not say "status": "ok"')
    row["status"] = "ok"
    r2 = values.pop("r^2", None)
    row["r^2"] = r2[0] if r2 else number_text((summary or {}).get("r2"))
    for name, (value, plus, minus) in values.items():
        if name not in columns:
            columns.append(name)
        row[name], row[name + "_plus"], row[name + "_minus"] = value, plus, minus

    if summary is not None:
        seed = summary.get("seed")
        row["seed"] = str(seed) if isinstance(seed, int) and not isinstance(seed, bool) and seed >= 0 else ""
        ephemeris = summary.get("ephemeris")
        convention = summary.get("convention")
        warnings = [w.get("message", "") for w in summary.get("warnings") or [] if isinstance(w, dict)]
        for band_fit in summary.get("band_fit") or []:
            if not isinstance(band_fit, dict) or not isinstance(band_fit.get("band"), str):
                continue
            scale = number_text(band_fit.get("error_scale"))
            if scale:
                name = band_fit["band"] + "_error_scale"
                if name not in bands:
                    bands.append(name)
                row[name] = scale
        row["_units"] = {p["name"]: p.get("unit", "") for p in summary.get("parameters") or []
                         if isinstance(p, dict) and isinstance(p.get("name"), str)}
    else:
        row["seed"] = read_seed(star / "step2.h5")
        ephemeris = convention = None
        warnings = log_warnings(star)
    if not isinstance(ephemeris, dict):
        ephemeris = read_json_file(star / "ephemeris.json")
    if not isinstance(convention, dict):
        convention = read_json_file(star / "convention.json")
    if ephemeris:
        for column, key in (("period", "period"), ("period_error", "period_error"), ("t0", "t0"),
                            ("t0_error", "t0_error")):
            row[column] = number_text(ephemeris.get(key))
        for column, key in (("time_system", "time_system"), ("ephemeris_method", "method")):
            row[column] = str(ephemeris.get(key) or "")
    if convention and isinstance(convention.get("phase_shift"), bool):
        row["convention_phase_shift"] = "true" if convention["phase_shift"] else "false"
        row["convention_probability"] = number_text(convention.get("probability"))
    row["tau_warning"] = "1" if any(TAU_WARNING.search(w) for w in warnings) else "0"
    row["acceptance_warning"] = "1" if any(ACCEPTANCE_WARNING.search(w) for w in warnings) else "0"


def merge_rows(stars):
    rows, columns, bands = [], [], []
    for star in stars:
        status = read_status(star)
        row = {"star": display_name(star.name), "_odd_name": display_name(star.name) != os.fsdecode(star.name),
               "seconds": status.get("seconds", ""),
               "cpu_seconds": status.get("cpu_seconds", ""), "seed": "", "message": "", "_path": star}
        try:
            state = star_state(star)
        except OSError as e:
            state = None
            row.update(status="failed",
                       message=f"unreadable: {display_name(e.filename or star)}: {e.strerror or e}")
        if state == "ok":
            try:
                merge_star(star, row, columns, bands)
            except (Unreadable, OSError, ValueError, TypeError, AttributeError, csv.Error) as e:
                text = str(e) if isinstance(e, Unreadable) else f"{type(e).__name__}: {e}"
                for key in [k for k in row if k not in ("star", "seconds", "cpu_seconds", "_path", "_odd_name")]:
                    del row[key]
                row.update(status="failed", seed="", message=f"unreadable result: {text}")
        elif state == "failed":
            row.update(status="failed", message=status.get("message", ""))
        elif state == "pending":
            if lock_held(star):
                row["status"] = "running"
            else:
                row["status"] = "not run"
                if status.get("status") == "running":
                    row["message"] = "the last fit was stopped before it ended"
                elif newer_than_inputs(star / "summary.json", star):
                    try:
                        summary = read_summary_json(star)
                        row["message"] = f'summary.json says "status": {json.dumps(summary.get("status"))}'
                    except (OSError, ValueError) as e:
                        row["message"] = f"summary.json is unreadable: {e}"
                elif (star / "Par_output.csv").is_file():
                    if newer_than_inputs(star / "Par_output.csv", star):
                        row["message"] = "Par_output.csv has no status that says ok"
                    else:
                        row["message"] = "Par_output.csv is older than the star's inputs"
        rows.append(row)
    return rows, columns, bands


def header_of(columns, bands):
    header = list(FIXED)
    for name in columns:
        header += [name, name + "_plus", name + "_minus"]
    # A band's error scale that Par_output.csv already holds (with its interval) is not repeated.
    return header + EPHEMERIS + CONVENTION + [name for name in bands if name not in columns] + FLAGS


def write_atomically(path, text):
    """Writes `text` to `path` through a new temporary file in the same folder and a rename."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".")
    try:
        os.fchmod(fd, 0o666 & ~UMASK)  # mkstemp's 0600 would hide the tables from the other users
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class Rows:
    """A text sink for csv.writer."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def text(self):
        return "".join(self.parts)


def csv_text(header, rows):
    sink = Rows()
    writer = csv.DictWriter(sink, fieldnames=header, restval="", extrasaction="ignore", lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return sink.text()


def column_meta(name, units):
    """(unit, datatype, description) of a column."""
    if name in COLUMN_TEXT:
        return COLUMN_TEXT[name]
    if name.endswith("_error_scale"):
        return "", "float64", f"error scale fitted for band {name[:-len('_error_scale')]}"
    base, part = name, "median"
    for suffix, what in (("_plus", "plus"), ("_minus", "minus")):
        if name.endswith(suffix) and name[:-len(suffix)] in units:
            base, part = name[:-len(suffix)], what
    unit, text = units.get(base, ("", base))
    description = {"median": f"{text}: posterior median (the fixed value when not fitted)",
                   "plus": f"{text}: 84th percentile minus the median",
                   "minus": f"{text}: 16th percentile minus the median (<= 0)"}[part]
    return unit, "float64", description


def parameter_units(columns, rows):
    """{parameter: (unit, description)} from summary.json units where given, else the known ones."""
    from_summaries = {}
    for row in rows:
        for name, unit in row.get("_units", {}).items():
            from_summaries.setdefault(name, unit if isinstance(unit, str) else "")
    units = {}
    for name in columns:
        unit, text = PARAMETER_TEXT.get(name, ("", None))
        if text is None:
            band, _, quantity = name.rpartition("_")
            text = BAND_PARAMETER_TEXT.get(quantity, "{band} " + quantity).format(band=band) if band else name
        unit = from_summaries.get(name, unit)
        units[name] = (UNIT_SPELLING.get(unit, unit), text)
    return units


def yaml_text(text):
    """A YAML single-quoted scalar."""
    return "'" + str(text).replace("'", "''") + "'"


def ecsv_cell(value, datatype):
    if value == "":
        return ""
    if datatype == "bool":
        return {"1": "True", "true": "True", "0": "False", "false": "False"}.get(value, "")
    if datatype == "string":
        # One line per row: control characters (a newline in a folder name) as escapes.
        return re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m.group()):02x}", value)
    return value


def ecsv_text(header, rows, units):
    lines = ["# %ECSV 1.0", "# ---", "# delimiter: ','", "# datatype:"]
    types = []
    for name in header:
        unit, datatype, description = column_meta(name, units)
        types.append(datatype)
        entry = f"name: {yaml_text(name)}"
        if unit:
            entry += f", unit: {yaml_text(unit)}"
        entry += f", datatype: {datatype}, description: {yaml_text(description)}"
        lines.append("# - {" + entry + "}")
    lines += ["# meta: !!omap", "# - {generator: 'cbfit merge.py'}", "# schema: astropy-2.0"]
    sink = Rows()
    writer = csv.writer(sink, lineterminator="\n")
    writer.writerow(header)
    for row in rows:
        writer.writerow([ecsv_cell(row.get(name, ""), datatype) for name, datatype in zip(header, types)])
    return "\n".join(lines) + "\n" + sink.text()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("catalogue", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path, help="default: CATALOGUE/catalogue.csv (the .ecsv and "
                        ".html files go beside it)")
    parser.add_argument("--no-html", action="store_true", help="write no catalogue.html")
    args = parser.parse_args()
    catalogue = args.catalogue
    if not catalogue.is_dir():
        sys.exit(f"merge.py: {catalogue} is not a folder")
    out = args.out or catalogue / "catalogue.csv"
    stars = catalogue_stars(catalogue)
    rows, columns, bands = merge_rows(stars)
    header = header_of(columns, bands)
    units = parameter_units(columns, rows)
    write_atomically(out, csv_text(header, rows))
    ecsv = out.with_suffix(".ecsv")
    write_atomically(ecsv, ecsv_text(header, rows, units))
    written = [out, ecsv]
    if not args.no_html:
        import overview  # the HTML pages
        page = out.with_suffix(".html")
        overview.write_pages(page, catalogue, rows, columns, units, write_atomically)
        written.append(page)
    counts = {s: sum(r["status"] == s for r in rows) for s in ("ok", "failed", "running", "not run")}
    print(f"merge.py: {len(rows)} stars to " + ", ".join(str(p) for p in written) + ": "
          + ", ".join(f"{n} {s}" for s, n in counts.items() if n or s != "running"))
    odd = [r["star"] for r in rows if r.get("_odd_name")]
    if odd:
        print(f"merge.py: {len(odd)} folder name(s) are not UTF-8, shown with \\x escapes: {', '.join(odd)}",
              file=sys.stderr)
    if h5py is None:
        print("merge.py: python3-h5py is not installed; the seed column is left empty for stars without "
              "summary.json", file=sys.stderr)


if __name__ == "__main__":
    main()
