#!/usr/bin/python3
"""catalogue.html in headless Chromium: the page loads, shows one row per star of catalogue.csv,
sorts by a column both ways and filters by a flag through its own controls (driven by the URL
fragment), and renders to a screenshot that is not blank. Each check reads the DOM Chromium
dumps after the page's script ran, and compares it with catalogue.csv.

    overview_browser.py CATALOGUE SORT_COLUMN

Chromium is taken from $CHROMIUM, else chromium or chromium-browser on the PATH. Exit status 0 when
every check passes.
"""
import csv
import html.parser
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import zlib

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--virtual-time-budget=10000"]


class Rows(html.parser.HTMLParser):
    """The star rows of the dumped page: [{column: data-value}], and the count line's attributes."""

    def __init__(self):
        super().__init__()
        self.rows, self.count, self.ready = [], {}, False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and "star" in (attrs.get("class") or "").split():
            self.rows.append({"_star": attrs.get("data-star")})
        elif tag == "td" and self.rows and "data-col" in attrs:
            self.rows[-1][attrs["data-col"]] = attrs.get("data-value", "")
        elif tag == "p" and attrs.get("id") == "count":
            self.count = attrs
        elif tag == "body" and attrs.get("data-ready") == "true":
            self.ready = True


def chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    sys.exit("overview_browser.py: no chromium (apt-get install chromium, or set CHROMIUM)")


def run(browser, profile, *args):
    command = [browser, *FLAGS, f"--user-data-dir={profile}", *args]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses to start as root otherwise
    done = subprocess.run(command, capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"overview_browser.py: chromium failed ({done.returncode}): {done.stderr.decode()[-2000:]}")
    return done.stdout.decode("utf-8")


def dom_rows(browser, profile, page, fragment=""):
    parser = Rows()
    parser.feed(run(browser, profile, "--dump-dom", page.as_uri() + (("#" + fragment) if fragment else "")))
    if not parser.ready:
        raise AssertionError(f"the page's script did not finish (fragment '{fragment}')")
    return parser.rows, parser.count


def png_rows_differ(path):
    """True when the PNG at `path` has more than one distinct pixel row (not a blank picture)."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4, 0: 1, 4: 2}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + width * channels * depth // 8
    # A blank picture's rows are all alike, filtered or not; a page with content has many kinds.
    rows = {raw[i * stride:(i + 1) * stride] for i in range(height)}
    return width > 0 and height > 0 and len(rows) > 10


def main():
    catalogue, sort_column = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
    page = catalogue / "catalogue.html"
    with open(catalogue / "catalogue.csv", newline="", encoding="utf-8") as f:
        table = list(csv.DictReader(f))
    browser = chromium()
    failures = []

    def check(what, condition):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as profile:
        rows, count = dom_rows(browser, profile, page)
        check(f"one row per star ({len(rows)} rows, {len(table)} stars)",
              sorted(r["_star"] for r in rows) == sorted(r["star"] for r in table))
        check("the count line says so", count.get("data-shown") == str(len(table)))
        by_star = {r["star"]: r for r in table}
        check("each row shows its star's status and r^2",
              all(r["status"] == by_star[r["_star"]]["status"] and r["r^2"] == by_star[r["_star"]]["r^2"]
                  for r in rows))
        check("each row links its star's page, and the page exists",
              all((page.parent / urllib.parse.unquote(p)).is_file() for p in star_pages(page)))

        for fragment, descending in ((f"sort={sort_column}", False), (f"sort=-{sort_column}", True)):
            rows, _ = dom_rows(browser, profile, page, fragment)
            values = [float(r[sort_column]) for r in rows if r.get(sort_column, "") != ""]
            empties_last = all(r.get(sort_column, "") == "" for r in rows[len(values):])
            check(f"#{fragment}: {len(values)} values in {'descending' if descending else 'ascending'} order, "
                  "empty cells last",
                  len(values) >= 2 and values == sorted(values, reverse=descending) and empties_last)

        for flag, column in (("tau", "tau_warning"), ("none", None)):
            rows, count = dom_rows(browser, profile, page, f"filter.flags={flag}")
            if column:
                expected = sorted(r["star"] for r in table if r[column] == "1")
            else:
                expected = sorted(r["star"] for r in table if r["status"] == "ok" and r["tau_warning"] == "0"
                                  and r["acceptance_warning"] == "0")
            check(f"#filter.flags={flag}: exactly the {len(expected)} stars with that flag",
                  sorted(r["_star"] for r in rows) == expected and 0 < len(expected) < len(table))
            check(f"#filter.flags={flag}: the count line says {len(expected)} of {len(table)}",
                  count.get("data-matching") == str(len(expected)))

        shot = pathlib.Path(profile) / "shot.png"
        run(browser, profile, "--window-size=1400,900", f"--screenshot={shot}", page.as_uri())
        check(f"the screenshot is a picture with content ({shot.stat().st_size} bytes)",
              shot.is_file() and png_rows_differ(shot))
        keep = os.environ.get("CBFIT_OVERVIEW_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)
    if failures:
        sys.exit(f"overview_browser.py: {len(failures)} check(s) failed")


def star_pages(page):
    """The star pages the main page's data links to."""
    import json
    import re
    text = page.read_text(encoding="utf-8")
    payload = re.search(r'<script type="application/json" id="catalogue-data">(.*?)</script>', text, re.S).group(1)
    return [s["page"] for s in json.loads(payload)["stars"]]


if __name__ == "__main__":
    main()
