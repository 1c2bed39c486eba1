"""The catalogue's overview in the browser, written by merge.py: catalogue.html (one row per star,
sortable and filterable by column in inline JavaScript) and one page per star in catalogue_html/
beside it (every figure of the star and its summary). Static files that load nothing from the
network (a Content-Security-Policy forbids it); the figures are the star folders' own files,
linked relatively.

The main page reads its view from the URL fragment, so that a view can be bookmarked and tested:
    #sort=COLUMN or #sort=-COLUMN            sort by a column, ascending or descending
    &filter.COLUMN=TEXT                      the filter of a column, as typed in its box: text
                                             matches anywhere (any case); for numbers also
                                             <x, <=x, >x, >=x, or a..b; for the flags column one of
                                             none, tau, acceptance, any
"""
import hashlib
import html
import json
import os
import re
import stat
import urllib.parse

# The preferred order of a star's figures; others follow in name order.
FIGURE_ORDER = ("lc.png", "lc_residuals.png", "chains.png", "step2_corner.png")
BAND_COLUMN = re.compile(r".+_(l1|l2|l3)$")


def page_name(star_name_bytes):
    """A file name for a star's page: the folder name when it is plain, else a safe form of it with
    a short hash of the real name, so that two stars never share a page."""
    text = star_name_bytes.decode("utf-8", errors="replace")
    safe = re.sub(r"[^A-Za-z0-9._-]", "_", text)[:80].lstrip(".") or "star"
    if safe.encode() != star_name_bytes:
        safe += "-" + hashlib.sha1(star_name_bytes).hexdigest()[:8]
    return safe + ".html"


def url_of(path, start):
    """A relative URL from folder `start` to `path`, every name percent-encoded."""
    relative = os.path.relpath(os.fsencode(path), os.fsencode(start))
    return "/".join(urllib.parse.quote(part, safe="") for part in relative.split(b"/"))


def figures(star):
    """The star's figures (PNG, PDF and SVG regular files), in the preferred order."""
    found = []
    try:
        entries = list(os.scandir(star))
    except OSError:
        return []
    for entry in entries:
        name = os.fsdecode(entry.name)
        if not name.lower().endswith((".png", ".pdf", ".svg")):
            continue
        try:
            if stat.S_ISREG(entry.stat().st_mode):
                found.append(entry.name)
        except OSError:
            continue
    order = {name: i for i, name in enumerate(FIGURE_ORDER)}
    return sorted(found, key=lambda n: (order.get(os.fsdecode(n), len(order)),
                                        not os.fsdecode(n).startswith("prepare_"), os.fsencode(n)))


def thumbnail(star, names):
    for wanted in ("lc.png",):
        if wanted in names:
            return wanted
    pngs = [n for n in names if n.lower().endswith(".png")]
    return pngs[0] if pngs else None


CSP = ("default-src 'none'; img-src 'self' file: data:; style-src 'unsafe-inline'; "
       "script-src 'unsafe-inline'; connect-src 'none'; form-action 'none'")

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em; color: #222; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ddd; padding: 3px 6px; text-align: right; vertical-align: middle; }
th { background: #f3f3f3; position: sticky; top: 0; cursor: pointer; white-space: nowrap; }
th.sorted-asc::after { content: " \\25B2"; } th.sorted-desc::after { content: " \\25BC"; }
tr.filters th { cursor: auto; background: #fafafa; top: 1.9em; }
tr.filters input, tr.filters select { width: 6em; font-size: 12px; }
td.text, th.text { text-align: left; }
td img { height: 60px; display: block; }
.interval { color: #666; font-size: 11px; display: block; white-space: nowrap; }
td.message { min-width: 16em; max-width: 30em; font-size: 12px; color: #555; }
.flag { display: inline-block; padding: 0 4px; margin: 0 1px; border-radius: 3px; background: #fdd; color: #900; font-size: 12px; }
.st-ok { color: #060; } .st-failed { color: #b00; } .st-running { color: #a60; } .st-not-run { color: #777; }
pre { background: #f6f6f6; padding: 0.5em; overflow: auto; max-height: 40em; }
figure { margin: 1em 0; } figure img { max-width: 100%; border: 1px solid #ddd; }
"""

SCRIPT = r"""
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("catalogue-data").textContent);
  var columns = data.columns, stars = data.stars, limit = 2000;
  var body = document.getElementById("stars"), count = document.getElementById("count");
  var sortColumn = null, sortDescending = false, filters = {};

  function cellValue(star, col) {
    var v = star.cells[col.key];
    return v === undefined ? "" : v;
  }
  function asNumber(v) {
    if (v === "" || v === null || typeof v === "boolean") return NaN;
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }
  function compare(a, b) {
    var x = cellValue(a, sortColumn), y = cellValue(b, sortColumn);
    var emptyX = x === "" || (Array.isArray(x) && x.length === 0), emptyY = y === "" || (Array.isArray(y) && y.length === 0);
    if (emptyX || emptyY) return emptyX === emptyY ? 0 : (emptyX ? 1 : -1);  // empty cells last, either way
    var order;
    if (sortColumn.type === "number") order = asNumber(x) - asNumber(y);
    else if (sortColumn.type === "flags") order = x.length - y.length || String(x).localeCompare(String(y));
    else order = String(x).localeCompare(String(y));
    return sortDescending ? -order : order;
  }
  function matches(star, col, text) {
    var v = cellValue(star, col);
    if (col.type === "flags") {
      if (text === "none") return v.length === 0 && star.cells.status === "ok";
      if (text === "any") return v.length > 0;
      return v.indexOf(text) >= 0;
    }
    if (col.type === "status") return v === text;
    var m, n = asNumber(v);
    if (col.type === "number" && (m = /^\s*(<=|>=|<|>)\s*(\S+)\s*$/.exec(text))) {
      var limitValue = Number(m[2]);
      if (isNaN(n) || !isFinite(limitValue)) return false;
      return m[1] === "<" ? n < limitValue : m[1] === "<=" ? n <= limitValue : m[1] === ">" ? n > limitValue : n >= limitValue;
    }
    if (col.type === "number" && (m = /^\s*(\S+)\s*\.\.\s*(\S+)\s*$/.exec(text))) {
      return !isNaN(n) && n >= Number(m[1]) && n <= Number(m[2]);
    }
    return String(v).toLowerCase().indexOf(text.toLowerCase()) >= 0;
  }
  function format(v) {
    var n = asNumber(v);
    if (isNaN(n)) return String(v);
    if (n === 0) return "0";
    var a = Math.abs(n);
    return (a >= 1e5 || a < 1e-3) ? n.toExponential(3) : String(Number(n.toPrecision(4)));
  }
  function makeCell(star, col) {
    var td = document.createElement("td"), v = cellValue(star, col);
    td.dataset.col = col.key;
    td.dataset.value = Array.isArray(v) ? v.join(" ") : String(v);
    if (col.type !== "number") td.className = "text";
    if (col.key === "thumbnail") {
      if (star.thumbnail) {
        var link = document.createElement("a"), img = document.createElement("img");
        link.href = star.page; img.src = star.thumbnail; img.loading = "lazy"; img.alt = "lc.png of " + star.cells.star;
        link.appendChild(img); td.appendChild(link);
      }
    } else if (col.key === "star") {
      var a = document.createElement("a");
      a.href = star.page; a.textContent = v; td.appendChild(a);
    } else if (col.type === "flags") {
      v.forEach(function (flag) {
        var span = document.createElement("span");
        span.className = "flag"; span.textContent = flag === "tau" ? "\u03c4" : "acceptance";
        span.title = flag === "tau" ? "too few autocorrelation times" : "acceptance fraction out of range";
        td.appendChild(span);
      });
    } else if (col.type === "status") {
      td.textContent = v; td.className = "text st-" + String(v).replace(" ", "-");
      if (star.message) td.title = star.message;
    } else if (col.type === "number") {
      td.textContent = format(v);
      var interval = star.intervals[col.key];
      if (interval && v !== "") {
        var span = document.createElement("span");
        span.className = "interval";
        span.textContent = "+" + format(interval[0]) + " \u2212" + format(String(interval[1]).replace(/^-/, ""));
        td.appendChild(span);
      }
    } else {
      td.textContent = v;
      if (col.key === "message") td.className = "text message";
    }
    return td;
  }
  function render() {
    var shown = stars.filter(function (star) {
      return columns.every(function (col) { var f = filters[col.key]; return !f || matches(star, col, f); });
    });
    if (sortColumn) shown.sort(compare);
    var fragment = document.createDocumentFragment();
    shown.slice(0, limit).forEach(function (star) {
      var tr = document.createElement("tr");
      tr.className = "star"; tr.dataset.star = star.cells.star;
      columns.forEach(function (col) { tr.appendChild(makeCell(star, col)); });
      fragment.appendChild(tr);
    });
    body.replaceChildren(fragment);
    count.textContent = (shown.length > limit ? "showing " + limit + " of " : "") + shown.length + " of " +
      stars.length + " stars";
    count.dataset.shown = String(Math.min(shown.length, limit));
    count.dataset.matching = String(shown.length);
  }
  var head = document.getElementById("head"), filterRow = document.getElementById("filters");
  columns.forEach(function (col) {
    var th = document.createElement("th");
    th.textContent = col.label; th.title = col.description; th.dataset.col = col.key;
    if (col.type !== "number") th.className = "text";
    th.addEventListener("click", function () {
      sortDescending = sortColumn === col ? !sortDescending : false;
      sortColumn = col;
      Array.prototype.forEach.call(head.children, function (h) { h.classList.remove("sorted-asc", "sorted-desc"); });
      th.classList.add(sortDescending ? "sorted-desc" : "sorted-asc");
      render();
    });
    head.appendChild(th);
    var cell = document.createElement("th"), control;
    if (col.type === "flags" || col.type === "status") {
      control = document.createElement("select");
      var options = col.type === "flags" ? [["", "all"], ["none", "no warning"], ["any", "any warning"], ["tau", "\u03c4"], ["acceptance", "acceptance"]]
                                          : [["", "all"], ["ok", "ok"], ["failed", "failed"], ["running", "running"], ["not run", "not run"]];
      options.forEach(function (o) { var opt = document.createElement("option"); opt.value = o[0]; opt.textContent = o[1]; control.appendChild(opt); });
      control.addEventListener("change", function () { filters[col.key] = control.value; render(); });
    } else if (col.key !== "thumbnail") {
      control = document.createElement("input");
      control.type = "search"; control.placeholder = col.type === "number" ? "<, >, a..b" : "filter";
      control.addEventListener("input", function () { filters[col.key] = control.value; render(); });
    }
    if (control) { control.id = "filter-" + col.key; control.setAttribute("aria-label", "filter " + col.label); cell.appendChild(control); }
    filterRow.appendChild(cell);
  });
  render();
  // The view in the URL fragment, applied through the same controls a reader uses.
  function applyFragment() {
    var hash = decodeURIComponent(location.hash.replace(/^#/, ""));
    hash.split("&").forEach(function (part) {
      var eq = part.indexOf("="); if (eq < 0) return;
      var key = part.slice(0, eq), value = part.slice(eq + 1);
      if (key === "sort") {
        var descending = value.charAt(0) === "-", name = descending ? value.slice(1) : value;
        var th = head.querySelector('th[data-col="' + CSS.escape(name) + '"]');
        if (!th) return;
        th.click();
        if (descending !== sortDescending) th.click();
      } else if (key.indexOf("filter.") === 0) {
        var control = document.getElementById("filter-" + key.slice(7));
        if (!control) return;
        control.value = value;
        control.dispatchEvent(new Event(control.tagName === "SELECT" ? "change" : "input"));
      }
    });
  }
  applyFragment();
  window.addEventListener("hashchange", applyFragment);
  document.body.dataset.ready = "true";
})();
"""


def page_head(title):
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            f'<meta http-equiv="Content-Security-Policy" content="{CSP}">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f'<title>{html.escape(title)}</title>\n<style>{STYLE}</style></head>\n')


def star_page(row, columns, units, page_dir, index_url):
    star = row["_path"]
    names = figures(star)
    e = html.escape
    parts = [page_head(f"{row['star']}: cbfit"), "<body>",
             f'<p><a href="{e(index_url)}">&larr; catalogue</a></p>',
             f"<h1>{e(row['star'])}</h1>",
             f"<p>status: <b>{e(row['status'])}</b>{(' &mdash; ' + e(row['message'])) if row.get('message') else ''}</p>"]
    if row["status"] == "ok":
        parts.append('<table><tr><th class="text">parameter</th><th>median</th><th>+ (84 %)</th>'
                     '<th>&minus; (16 %)</th><th class="text">unit</th></tr>')
        for name in columns:
            if name in row:
                parts.append(f'<tr><td class="text">{e(name)}</td><td>{e(row[name])}</td>'
                             f'<td>{e(row.get(name + "_plus", ""))}</td><td>{e(row.get(name + "_minus", ""))}</td>'
                             f'<td class="text">{e(units.get(name, ("", ""))[0])}</td></tr>')
        parts.append("</table>")
        facts = [("r^2", row.get("r^2", "")), ("seed", row.get("seed", "")),
                 ("period (d)", row.get("period", "")), ("t0", row.get("t0", "")),
                 ("time system", row.get("time_system", "")), ("ephemeris", row.get("ephemeris_method", "")),
                 ("convention: phase shift", row.get("convention_phase_shift", "")),
                 ("convention: probability", row.get("convention_probability", "")),
                 ("warnings", ", ".join(f for f, k in (("too few autocorrelation times", "tau_warning"),
                                                       ("acceptance fraction out of range", "acceptance_warning"))
                                        if row.get(k) == "1") or "none"),
                 ("wall / CPU seconds", f"{row.get('seconds', '')} / {row.get('cpu_seconds', '')}"
                  if row.get("seconds") else "")]
        facts += [(f"error scale {k[:-len('_error_scale')]}", v) for k, v in row.items()
                  if k.endswith("_error_scale") and v != ""]
        parts.append("<table>" + "".join(f'<tr><td class="text">{e(k)}</td><td class="text">{e(str(v))}</td></tr>'
                                         for k, v in facts if v != "") + "</table>")
    for name in names:
        url = url_of(star / os.fsdecode(name), page_dir)
        text = os.fsdecode(name)
        if text.lower().endswith(".png"):
            parts.append(f'<figure><img src="{e(url)}" alt="{e(text)}" loading="lazy">'
                         f"<figcaption>{e(text)}</figcaption></figure>")
        else:
            parts.append(f'<p><a href="{e(url)}">{e(text)}</a></p>')
    for label, file_name in (("summary.json", "summary.json"), ("fit.status", "fit.status")):
        path = star / file_name
        try:
            if stat.S_ISREG(os.stat(path).st_mode):
                with open(path, "rb") as f:
                    text = f.read(1 << 20).decode("utf-8", errors="replace")
                if file_name.endswith(".json"):
                    try:
                        text = json.dumps(json.loads(text), indent=2)
                    except ValueError:
                        pass
                parts.append(f"<h2>{e(label)}</h2><pre>{e(text)}</pre>")
        except OSError:
            continue
    parts.append("</body></html>\n")
    return "\n".join(parts), names


def write_pages(page, catalogue, rows, columns, units, write_atomically):
    """Writes the main page `page` and the star pages beside it in catalogue_html/."""
    page_dir = page.parent
    star_dir = page_dir / "catalogue_html"
    if star_dir.is_symlink():
        star_dir.unlink()  # a planted link: the pages never go where it points
    if star_dir.exists() and not star_dir.is_dir():
        raise SystemExit(f"merge.py: {star_dir} is not a folder; remove it")
    star_dir.mkdir(exist_ok=True)
    main = [c for c in columns if not BAND_COLUMN.match(c)]
    table_columns = ([{"key": "thumbnail", "label": "", "type": "image", "description": "lc.png"},
                      {"key": "star", "label": "star", "type": "text", "description": "the star's folder"},
                      {"key": "status", "label": "status", "type": "status", "description": "ok, failed, running or not run"},
                      {"key": "flags", "label": "flags", "type": "flags",
                       "description": "\u03c4: too few autocorrelation times; acceptance: acceptance fraction out of range"},
                      {"key": "r^2", "label": "r\u00b2", "type": "number", "description": "goodness of fit"}]
                     + [{"key": c, "label": c + (f" ({units[c][0]})" if units.get(c, ("",))[0] else ""),
                         "type": "number", "description": units.get(c, ("", c))[1]} for c in main]
                     + [{"key": "convention", "label": "convention", "type": "text",
                         "description": "the convention followed (phase shift or not) and its probability"},
                        {"key": "period", "label": "P (d)", "type": "number", "description": "orbital period"},
                        {"key": "message", "label": "message", "type": "text",
                         "description": "why a fit failed, or why its result is not used"}])
    stars = []
    for row in rows:
        name_bytes = os.fsencode(row["_path"].name)
        star_page_name = page_name(name_bytes)
        text, names = star_page(row, columns, units, star_dir, url_of(page, star_dir))
        write_atomically(star_dir / star_page_name, text)
        thumb = thumbnail(row["_path"], [os.fsdecode(n) for n in names])
        flags = [f for f, k in (("tau", "tau_warning"), ("acceptance", "acceptance_warning")) if row.get(k) == "1"]
        convention = ""
        if row.get("convention_phase_shift"):
            convention = ("phase shift" if row["convention_phase_shift"] == "true" else "no shift")
            if row.get("convention_probability"):
                convention += f" (p = {float(row['convention_probability']):.3g})"
        cells = {"star": row["star"], "status": row["status"], "flags": flags, "r^2": row.get("r^2", ""),
                 "convention": convention, "period": row.get("period", ""), "message": row.get("message", "")}
        intervals = {}
        for c in main:
            cells[c] = row.get(c, "")
            if row.get(c + "_plus", "") != "":
                intervals[c] = [row[c + "_plus"], row.get(c + "_minus", "")]
        stars.append({"cells": cells, "intervals": intervals, "message": row.get("message", ""),
                      "page": url_of(star_dir / star_page_name, page_dir),
                      "thumbnail": url_of(row["_path"] / thumb, page_dir) if thumb else ""})
    payload = json.dumps({"columns": table_columns, "stars": stars}, ensure_ascii=False)
    payload = payload.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    counts = {s: sum(r["status"] == s for r in rows) for s in ("ok", "failed", "running", "not run")}
    summary = ", ".join(f"{n} {s}" for s, n in counts.items() if n)
    csv_url = html.escape(url_of(page.with_suffix(".csv"), page_dir))
    ecsv_url = html.escape(url_of(page.with_suffix(".ecsv"), page_dir))
    title = f"cbfit catalogue {os.fsdecode(os.path.basename(os.path.abspath(catalogue)))}"
    document = (page_head(title) + "<body>\n"
                f"<h1>{html.escape(title)}</h1>\n<p>{len(rows)} stars: {html.escape(summary)}. "
                "Click a column's name to sort by it; type in the box below it to filter "
                "(numbers also take &lt;x, &gt;x, a..b). The same table: "
                f'<a href="{csv_url}">{html.escape(page.with_suffix(".csv").name)}</a>, '
                f'<a href="{ecsv_url}">{html.escape(page.with_suffix(".ecsv").name)}</a>.</p>\n'
                '<p id="count"></p>\n<table><thead><tr id="head"></tr><tr class="filters" id="filters"></tr></thead>'
                '<tbody id="stars"></tbody></table>\n'
                f'<script type="application/json" id="catalogue-data">{payload}</script>\n'
                f"<script>{SCRIPT}</script>\n</body></html>\n")
    write_atomically(page, document)
