#!/usr/bin/python3
"""Gathers the results of a catalogue's stars into one table, CATALOGUE/catalogue.csv.

    merge.py CATALOGUE [--out FILE]

One row per star folder (a sub-folder holding a data.json), in name order, with the columns
    star      the folder's name
    status    ok (Par_output.csv newer than every input), failed (the last run failed; see
              fit.status), or not run (never fitted, stopped half-way, or inputs changed since)
    message   for failed: the last line of cbfit's error stream; for a stale result: why
    seconds, cpu_seconds   wall and CPU time of the last fit, from fit.status
    seed      the random seed of the run when its step2.h5 stores one (attribute "seed" of its group "mcmc")
    r^2       goodness of fit (named as in Par_output.csv; "r2" is the radius of star 2)
and for every column X of the stars' Par_output.csv files (shared parameters, l3, l1, l2 of each
band, r1, r2, pot; the union over all stars, in order of first appearance):
    X, X_plus, X_minus   the median, its 84th percentile minus the median (>= 0), and its 16th
                         percentile minus the median (<= 0, sign kept), copied as written.
Cells that do not apply are empty. Reading the seed needs python3-h5py; without it the seed
column stays empty and a note is printed.
"""
import argparse
import csv
import os
import pathlib
import sys

from catalogue_state import catalogue_stars, newer_than_inputs, read_status

try:
    import h5py
except ImportError:  # the seed is optional
    h5py = None


def read_summary(path):
    """Par_output.csv: header (empty, columns..., r^2), then Value, 84%-value, 16%-value rows."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    by_label = {row[0]: row for row in rows[1:] if row}
    for label in ("Value", "84%-value", "16%-value"):
        if label not in by_label:
            raise ValueError(f"{path}: no row '{label}'")
    columns = header[1:]
    values = {}
    for i, name in enumerate(columns, start=1):
        cells = [by_label[label][i] if i < len(by_label[label]) else "" for label in ("Value", "84%-value", "16%-value")]
        values[name] = cells
    return values


def read_seed(path):
    if h5py is None or not path.is_file():
        return ""
    try:
        with h5py.File(path, "r") as f:
            attrs = f["mcmc"].attrs if "mcmc" in f else f.attrs
            if "seed" not in attrs:
                return ""
            seed = attrs["seed"]
            return str(seed.item() if hasattr(seed, "item") else seed)
    except OSError:
        return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("catalogue", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path, help="default: CATALOGUE/catalogue.csv")
    args = parser.parse_args()
    catalogue = args.catalogue
    if not catalogue.is_dir():
        sys.exit(f"merge.py: {catalogue} is not a folder")
    out = args.out or catalogue / "catalogue.csv"
    stars = catalogue_stars(catalogue)

    rows, columns = [], []
    for star in stars:
        status = read_status(star)
        row = {"star": star.name, "seconds": status.get("seconds", ""), "cpu_seconds": status.get("cpu_seconds", ""),
               "seed": "", "message": ""}
        summary = star / "Par_output.csv"
        if newer_than_inputs(summary, star):
            try:
                values = read_summary(summary)
            except (OSError, ValueError, IndexError) as e:
                row.update(status="failed", message=f"unreadable Par_output.csv: {e}")
                rows.append(row)
                continue
            row["status"] = "ok"
            row["r^2"] = values.pop("r^2", ["", "", ""])[0]
            row["seed"] = read_seed(star / "step2.h5")
            for name, (value, plus, minus) in values.items():
                if name not in columns:
                    columns.append(name)
                row[name], row[name + "_plus"], row[name + "_minus"] = value, plus, minus
        elif newer_than_inputs(star / "fit.status", star) and status.get("status") == "failed":
            row.update(status="failed", message=status.get("message", ""))
        else:
            row["status"] = "not run"
            if summary.is_file():
                row["message"] = "Par_output.csv is older than the star's inputs"
        rows.append(row)

    header = ["star", "status", "message", "seconds", "cpu_seconds", "seed", "r^2"]
    for name in columns:
        header += [name, name + "_plus", name + "_minus"]
    tmp = out.with_name(out.name + ".tmp")
    with open(tmp, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=header, restval="", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    os.replace(tmp, out)
    counts = {s: sum(r["status"] == s for r in rows) for s in ("ok", "failed", "not run")}
    print(f"merge.py: {len(rows)} stars to {out}: " + ", ".join(f"{n} {s}" for s, n in counts.items()))
    if h5py is None:
        print("merge.py: python3-h5py is not installed; the seed column is left empty", file=sys.stderr)


if __name__ == "__main__":
    main()
