#!/usr/bin/python3
"""The state of a catalogue's stars, for the runners and the merge step.

A star folder is a sub-folder of the catalogue holding a data.json. Its state:
    ok        Par_output.csv is newer than every input (data.json, Par_input.csv, bandpass.txt,
              every entry of Input_Data) and the fit's status says ok: summary.json (when the run
              wrote one newer than the inputs) has "status": "ok", otherwise fit.status (the
              runner's record, newer than every input) says status=ok. A fit.status newer than the
              inputs that says status=failed always wins: a failed run may leave an old or a
              half-written Par_output.csv behind.
    failed    fit.status (newer than every input) says status=failed
    pending   anything else: never run, stopped half-way, or inputs changed since the last run
    unreadable  the star's files cannot be examined (a dangling link, a permission); reported,
              never fitted, and counted as an error
star-state.sh asks this script about single stars, so the rules live here only.

    catalogue_state.py pending [--retry-failed] [-0] CATALOGUE
prints the absolute paths of the star folders to fit, in name order (the failed ones only with
--retry-failed), one per line, or NUL-terminated with -0 (the form the runners use: a folder name
may hold a newline), and "N stars, M to fit" on the error stream, with one line per unreadable
star. Exit status 0, or 1 when some star was unreadable (the list is complete otherwise).
    catalogue_state.py state STAR
prints the state of one star folder.
    catalogue_state.py complete STAR
exits 0 when the star's outputs form a complete result (fit.status aside: fit-star.sh asks this
before it writes the status), else prints why and exits 1.
One process stats every file, so a catalogue of 100,000 stars is scanned in seconds. Paths are
handled as bytes, so folder names that are not UTF-8 work too.
"""
import argparse
import json
import os
import pathlib
import stat
import sys

INPUT_FILES = ("data.json", "Par_input.csv", "bandpass.txt")


def display_name(path):
    """A path as printable text, whatever bytes its name holds (invalid UTF-8 as \\x escapes)."""
    return os.fsencode(path).decode("utf-8", errors="backslashreplace")


def catalogue_stars(catalogue):
    """The star folders of `catalogue`, sorted by name."""
    stars = []
    for p in pathlib.Path(catalogue).iterdir():
        try:
            if p.is_dir() and (p / "data.json").is_file():
                stars.append(p)
        except OSError:
            continue
    return sorted(stars, key=lambda p: os.fsencode(p.name))


def newest_input_ns(star):
    """The newest modification time of the star's inputs; OSError for an entry that cannot be read
    (a dangling link in Input_Data, say)."""
    newest = 0
    for name in INPUT_FILES:
        path = star / name
        if path.exists() or path.is_symlink():
            newest = max(newest, path.stat().st_mtime_ns)
    data = star / "Input_Data"
    if data.is_dir():
        for path in data.iterdir():
            st = path.stat()  # follows links: a dangling one raises FileNotFoundError
            if not stat.S_ISDIR(st.st_mode):
                newest = max(newest, st.st_mtime_ns)
    return newest


def regular_file_ns(path):
    """The modification time of `path` when it is a regular file (links followed), else None."""
    try:
        st = path.stat()
    except OSError:
        return None
    return st.st_mtime_ns if stat.S_ISREG(st.st_mode) else None


def newer_than_inputs(path, star, newest=None):
    mtime = regular_file_ns(path)
    if mtime is None:
        return False
    return mtime > (newest_input_ns(star) if newest is None else newest)


def read_status(star):
    """fit.status as a dict (empty when there is none, or it is not a regular file)."""
    status = {}
    path = star / "fit.status"
    if regular_file_ns(path) is not None:
        with open(path, "rb") as f:
            text = f.read(1 << 20).decode("utf-8", errors="replace")
        for line in text.splitlines():
            key, _, value = line.partition("=")
            status[key] = value
    return status


def read_summary_json(star):
    """The star's summary.json as a dict, or None when there is none. ValueError when it is there
    but is not a JSON object."""
    path = star / "summary.json"
    if regular_file_ns(path) is None:
        return None
    with open(path, "rb") as f:
        summary = json.loads(f.read().decode("utf-8"))
    if not isinstance(summary, dict):
        raise ValueError("summary.json: not a JSON object")
    return summary


def summary_says_ok(star, newest):
    """True/False when summary.json newer than the inputs gives the status, None when there is none."""
    if not newer_than_inputs(star / "summary.json", star, newest):
        return None
    try:
        summary = read_summary_json(star)
    except (OSError, ValueError):
        return False
    return summary is not None and summary.get("status") == "ok"


def result_complete(star, newest=None):
    """Whether the outputs of the last run form a complete result, ignoring fit.status: Par_output.csv
    newer than every input and ending with a full line, and summary.json, when the run wrote one,
    saying "status": "ok". Gives (True, "") or (False, why)."""
    newest = newest_input_ns(star) if newest is None else newest
    path = star / "Par_output.csv"
    if not newer_than_inputs(path, star, newest):
        return False, "no Par_output.csv newer than the inputs"
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        if f.tell() == 0:
            return False, "Par_output.csv is empty"
        f.seek(-1, os.SEEK_END)
        if f.read(1) != b"\n":
            return False, "Par_output.csv ends inside a row"
    if summary_says_ok(star, newest) is False:
        return False, 'summary.json does not say "status": "ok"'
    return True, ""


def star_state(star):
    """ok, failed or pending (see the head of this file); OSError when the star cannot be examined."""
    newest = newest_input_ns(star)
    status_current = newer_than_inputs(star / "fit.status", star, newest)
    status = read_status(star) if status_current else {}
    if status.get("status") == "failed":
        return "failed"
    if newer_than_inputs(star / "Par_output.csv", star, newest):
        by_summary = summary_says_ok(star, newest)
        if by_summary is True or (by_summary is None and status.get("status") == "ok"):
            return "ok"
    return "pending"


def main():
    parser = argparse.ArgumentParser(description="Lists the stars of a catalogue that need a fit.")
    parser.add_argument("command", choices=["pending", "state", "complete"])
    parser.add_argument("--retry-failed", action="store_true")
    parser.add_argument("-0", dest="nul", action="store_true", help="NUL-terminated output")
    parser.add_argument("path", type=os.fsencode)
    args = parser.parse_args()
    path = pathlib.Path(os.fsdecode(args.path))
    if not path.is_dir():
        sys.exit(f"catalogue_state.py: {display_name(path)} is not a folder")
    out = sys.stdout.buffer
    if args.command == "complete":
        try:
            complete, why = result_complete(path.absolute())
        except OSError as e:
            complete, why = False, f"{display_name(e.filename or path)}: {e.strerror or e}"
        print("complete" if complete else why)
        sys.exit(0 if complete else 1)
    if args.command == "state":
        try:
            state = star_state(path.absolute())
        except OSError as e:
            print(f"catalogue_state.py: {display_name(path)}: {e.strerror or e}", file=sys.stderr)
            state = "unreadable"
        out.write(state.encode() + b"\n")
        sys.exit(0 if state != "unreadable" else 1)

    stars = catalogue_stars(path.absolute())
    wanted = {"pending", "failed"} if args.retry_failed else {"pending"}
    end = b"\0" if args.nul else b"\n"
    todo, unreadable = 0, 0
    for star in stars:
        try:
            state = star_state(star)
        except OSError as e:
            unreadable += 1
            where = display_name(e.filename) if e.filename else display_name(star)
            print(f"catalogue_state.py: {display_name(star)}: unreadable, not fitted: {where}: {e.strerror or e}",
                  file=sys.stderr)
            continue
        if state in wanted:
            todo += 1
            out.write(os.fsencode(star) + end)
    out.flush()
    print(f"{len(stars)} stars, {todo} to fit" + (f", {unreadable} unreadable" if unreadable else ""),
          file=sys.stderr)
    sys.exit(1 if unreadable else 0)


if __name__ == "__main__":
    main()
