#!/usr/bin/python3
"""The state of a catalogue's stars, for the runners and the merge step.

A star folder is a sub-folder of the catalogue holding a data.json. Its state:
    ok        Par_output.csv is newer than every input (data.json, Par_input.csv, bandpass.txt,
              every file of Input_Data)
    failed    no complete result, and fit.status (newer than every input) says status=failed
    pending   anything else: never run, stopped half-way, or inputs changed since the last run
(star-state.sh holds the same rules for one star in the shell.)

    catalogue_state.py pending [--retry-failed] CATALOGUE
prints the star folders to fit, one per line, in name order (the failed ones only with
--retry-failed), and "N stars, M to fit" on the error stream. One process stats every file,
so a catalogue of 100,000 stars is scanned in seconds.
"""
import argparse
import pathlib
import sys

INPUT_FILES = ("data.json", "Par_input.csv", "bandpass.txt")


def catalogue_stars(catalogue):
    """The star folders of `catalogue`, sorted by name."""
    return sorted((p for p in pathlib.Path(catalogue).iterdir() if p.is_dir() and (p / "data.json").is_file()),
                  key=lambda p: p.name.encode())


def newest_input_ns(star):
    newest = 0
    for name in INPUT_FILES:
        path = star / name
        if path.exists():
            newest = max(newest, path.stat().st_mtime_ns)
    data = star / "Input_Data"
    if data.is_dir():
        for path in data.iterdir():
            if not path.is_dir():
                newest = max(newest, path.stat().st_mtime_ns)
    return newest


def newer_than_inputs(path, star, newest=None):
    if not path.is_file():
        return False
    return path.stat().st_mtime_ns > (newest_input_ns(star) if newest is None else newest)


def read_status(star):
    """fit.status as a dict (empty when there is none)."""
    status = {}
    path = star / "fit.status"
    if path.is_file():
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            key, _, value = line.partition("=")
            status[key] = value
    return status


def star_state(star):
    newest = newest_input_ns(star)
    if newer_than_inputs(star / "Par_output.csv", star, newest):
        return "ok"
    if newer_than_inputs(star / "fit.status", star, newest) and read_status(star).get("status") == "failed":
        return "failed"
    return "pending"


def main():
    parser = argparse.ArgumentParser(description="Lists the stars of a catalogue that need a fit.")
    parser.add_argument("command", choices=["pending"])
    parser.add_argument("--retry-failed", action="store_true")
    parser.add_argument("catalogue", type=pathlib.Path)
    args = parser.parse_args()
    if not args.catalogue.is_dir():
        sys.exit(f"catalogue_state.py: {args.catalogue} is not a folder")
    stars = catalogue_stars(args.catalogue.resolve())
    wanted = {"pending", "failed"} if args.retry_failed else {"pending"}
    todo = [star for star in stars if star_state(star) in wanted]
    for star in todo:
        print(star)
    print(f"{len(stars)} stars, {len(todo)} to fit", file=sys.stderr)


if __name__ == "__main__":
    main()
