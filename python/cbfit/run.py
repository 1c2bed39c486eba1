"""One cbfit run folder, read whole: `read_run(folder)`."""
from __future__ import annotations

import json
import math
import pathlib
import warnings
from dataclasses import dataclass, field
from typing import Optional

import h5py
import numpy as np
from astropy import units as u
from astropy.table import Table

from ._files import (FREE_MARKER, SHARED_PARAMETERS, CbfitError, band_of_file, make_table, number, optional_json,
                     read_json, read_named_columns, read_number_columns, read_table, summarise, unit_from_text,
                     unit_of, unit_text)

SUMMARY_FORMAT = "cbfit-summary"
_QUANTILES = ("median", "q16", "q84", "q2_5", "q97_5")


@dataclass(frozen=True)
class Parameter:
    """One fitted, fixed or derived quantity of a run.

    `value` is the fixed value of a fixed parameter and the posterior median otherwise. The
    quantiles (16, 84, 2.5 and 97.5 %) are None for a fixed parameter. Numbers with a unit are
    astropy Quantities (dimensionless ones too). `tau` is the stage-2 integrated autocorrelation
    time in steps; `tau`, `rhat`, `ess_bulk` and `ess_tail` are None where the run computed none.
    """

    name: str
    unit: u.UnitBase
    free: bool
    value: u.Quantity
    median: Optional[u.Quantity] = None
    q16: Optional[u.Quantity] = None
    q84: Optional[u.Quantity] = None
    q2_5: Optional[u.Quantity] = None
    q97_5: Optional[u.Quantity] = None
    tau: Optional[float] = None
    rhat: Optional[float] = None
    ess_bulk: Optional[float] = None
    ess_tail: Optional[float] = None

    @property
    def plus(self) -> Optional[u.Quantity]:
        """q84 - median (>= 0), as the "84%-value" row of Par_output.csv; None when fixed."""
        return None if self.q84 is None or self.median is None else self.q84 - self.median

    @property
    def minus(self) -> Optional[u.Quantity]:
        """q16 - median (<= 0), as the "16%-value" row of Par_output.csv; None when fixed."""
        return None if self.q16 is None or self.median is None else self.q16 - self.median


@dataclass(frozen=True)
class BandFit:
    """The fit of one band at the best fit: its number of points, chi^2 = sum((residual / err)^2),
    reduced chi^2, the rms of the residuals (normalised flux units) and the fitted error scale
    (None unless the run fitted one)."""

    band: str
    n_points: int
    chi2: Optional[float]
    reduced_chi2: Optional[float]
    rms: Optional[float]
    error_scale: Optional[float] = None


@dataclass(repr=False)
class Chains:
    """One chain store (step1.h5 or step2.h5): every stored step of every walker.

    `chain` is (steps, walkers, parameters) and `log_prob` (steps, walkers), as emcee's
    HDFBackend.get_chain() and get_log_prob() give them; `names` name the last axis of `chain`;
    the first `burn_in` steps are the ones the run left out of its results. `attrs` holds every
    attribute of the store's group "mcmc"."""

    stage: int
    path: pathlib.Path
    names: list
    burn_in: int
    chain: np.ndarray
    log_prob: np.ndarray
    accepted: Optional[np.ndarray]
    seed: Optional[int]
    attrs: dict = field(default_factory=dict)

    def __repr__(self):
        steps, walkers, dim = self.chain.shape
        return (f"Chains(stage={self.stage}, path='{self.path}', steps={steps}, walkers={walkers}, "
                f"names={self.names}, burn_in={self.burn_in}, seed={self.seed})")

    @property
    def kept(self) -> np.ndarray:
        """The steps after the burn-in, (steps - burn_in, walkers, parameters)."""
        return self.chain[self.burn_in:]

    def samples(self, discard=None) -> Table:
        """The kept steps flattened step by step (walker 0 to W-1 of the first kept step, then the
        next step), one column per parameter with its unit; `discard` overrides the burn-in."""
        start = self.burn_in if discard is None else discard
        flat = self.chain[start:].reshape(-1, self.chain.shape[2])
        return make_table({name: flat[:, k] for k, name in enumerate(self.names)},
                          {name: unit_of(name) for name in self.names})


@dataclass(repr=False)
class LightCurve:
    """One band's light curve at the best fit.

    `data`: the observed points as cbfit fitted them (phase shifted when `phase_shift` is on,
    sorted), columns phase, flux, err, model (the best-fit model at the phase) and residual
    (flux - model), from Input_Data and Residual_<band>.csv. `model`: the best-fit model curve on
    the 100 phases of the model grid, columns phase and flux (LC_theoretical_<band>.csv)."""

    band: str
    data: Table
    model: Table

    def __repr__(self):
        return f"LightCurve(band='{self.band}', points={len(self.data)}, model phases={len(self.model)})"


@dataclass(repr=False)
class Run:
    """Everything a cbfit run left in its folder, by name.

    `parameters` (the nine shared parameters and every band's l3, in output order) and `derived`
    (every band's l1 and l2, r1, r2, pot) map names to Parameter; run[name] looks in both.
    `table` has one row per parameter and derived quantity. `summary` is the content of
    summary.json, or the same information built from the other outputs when the run wrote none
    (`from_summary_file` tells which); what the other outputs cannot give (the version, the
    warnings printed, R-hat and ESS) is None there."""

    folder: pathlib.Path
    summary: dict
    from_summary_file: bool
    bands: list
    parameters: dict
    derived: dict
    band_fit: dict
    r2: Optional[float]
    seed: Optional[int]
    settings: dict
    warnings: Optional[list]
    ephemeris: Optional[dict]
    convention: Optional[dict]
    samples: Table
    chains: dict
    light_curves: dict
    convergence: Optional[Table]
    console: Optional[str] = None

    def __repr__(self):
        return (f"Run('{self.folder}', bands={self.bands}, {len(self.parameters)} parameters, "
                f"{len(self.derived)} derived, r2={self.r2}, seed={self.seed})")

    def _repr_html_(self):  # Jupyter shows a run as its table
        return self.table._repr_html_()

    def __getitem__(self, name) -> Parameter:
        if name in self.parameters:
            return self.parameters[name]
        if name in self.derived:
            return self.derived[name]
        raise KeyError(f"{name!r}: no such parameter or derived quantity; the run has "
                       + ", ".join(list(self.parameters) + list(self.derived)))

    def __contains__(self, name):
        return name in self.parameters or name in self.derived

    @property
    def table(self) -> Table:
        """One row per parameter and derived quantity: name, unit, free, kind, value, median,
        q16, q84, q2_5, q97_5, plus, minus, tau, rhat, ess_bulk, ess_tail (numbers in the row's
        unit; NaN where there is none)."""
        rows = [(p, "parameter") for p in self.parameters.values()] + [(p, "derived") for p in self.derived.values()]

        def plain(q):
            return math.nan if q is None else float(q.value if isinstance(q, u.Quantity) else q)

        columns = {"name": [p.name for p, _ in rows], "unit": [unit_text(p.unit) for p, _ in rows],
                   "free": [p.free for p, _ in rows], "kind": [kind for _, kind in rows]}
        for key in ("value",) + _QUANTILES + ("plus", "minus", "tau", "rhat", "ess_bulk", "ess_tail"):
            columns[key] = [plain(getattr(p, key)) for p, _ in rows]
        table = Table(columns)
        for key in columns:
            if table[key].dtype.kind == "f":
                table[key].info.format = ".6g"  # display only; the values stay whole
        table.add_index("name")
        return table


def read_run(folder) -> Run:
    """Reads the run in `folder`: summary.json when there is one, else the same from
    Par_output.csv, MCMC_result.csv, convergence.csv, the chain stores, data.json, Par_input.csv,
    Input_Data and the best-fit tables. Raises CbfitError naming the file that is missing or
    unreadable (a folder without MCMC_result.csv holds no finished run)."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise CbfitError(f"{folder}: no such folder")
    settings = read_json(folder / "data.json") if (folder / "data.json").is_file() else {}
    sample_header, sample_columns = read_number_columns(_required(folder, "MCMC_result.csv"))
    samples = make_table({name: sample_columns[name] for name in sample_header},
                         {name: unit_of(name) for name in sample_header})
    bands = _bands_of(sample_header)
    convergence = _read_convergence(folder / "convergence.csv")

    summary, from_file = None, False
    if (folder / "summary.json").is_file():
        summary = read_json(folder / "summary.json")
        if not isinstance(summary, dict) or summary.get("format") != SUMMARY_FORMAT:
            raise CbfitError(f"{folder / 'summary.json'}: not a cbfit summary (no \"format\": \"{SUMMARY_FORMAT}\")")
        from_file = True
    def read_chains():
        return {stage: _read_chains(folder / f"step{stage}.h5", stage, summary, convergence, settings, sample_header)
                for stage in (1, 2) if (folder / f"step{stage}.h5").is_file()}

    chains = read_chains()
    stored_seed = chains[2].seed if 2 in chains else None
    if from_file and summary.get("seed") is not None and stored_seed is not None and summary["seed"] != stored_seed:
        warnings.warn(f"{folder / 'summary.json'}: seed {summary['seed']} is not the seed {stored_seed} of step2.h5 "
                      "(an earlier run's summary); reading the other outputs instead")
        summary, from_file = None, False
        chains = read_chains()

    light_curves = {band: _read_light_curve(folder, band, settings) for band in dict.fromkeys(bands)}
    if summary is None:
        summary = _build_summary(folder, settings, bands, samples, convergence, chains, light_curves)
    parameters = {p["name"]: _parameter(p) for p in summary.get("parameters") or []}
    derived = {p["name"]: _parameter(p) for p in summary.get("derived") or []}
    band_fit = {b["band"]: BandFit(band=b["band"], n_points=b.get("n_points"), chi2=b.get("chi2"),
                                   reduced_chi2=b.get("reduced_chi2"), rms=b.get("rms"),
                                   error_scale=b.get("error_scale"))
                for b in summary.get("band_fit") or []}
    return Run(folder=folder, summary=summary, from_summary_file=from_file, bands=list(summary.get("bands") or bands),
               parameters=parameters, derived=derived, band_fit=band_fit, r2=summary.get("r2"),
               seed=summary.get("seed", stored_seed), settings=summary.get("settings") or settings,
               warnings=summary.get("warnings"), ephemeris=summary.get("ephemeris"),
               convention=summary.get("convention"), samples=samples, chains=chains, light_curves=light_curves,
               convergence=convergence)


# ---- the parts ---------------------------------------------------------------------------------

def _required(folder, name):
    path = folder / name
    if not path.is_file():
        raise CbfitError(f"{path}: no such file (the folder holds no finished cbfit run)")
    return path


def _bands_of(sample_header):
    """The bands, in band order: the columns "<band>_l3" that follow the nine shared parameters."""
    return [name[:-3] for name in sample_header[len(SHARED_PARAMETERS):] if name.endswith("_l3")]


def _quantity(value, unit):
    return None if value is None else float(value) * unit


def _parameter(entry):
    unit = unit_from_text(entry.get("unit", ""))
    value = entry.get("value", entry.get("median"))
    return Parameter(name=entry["name"], unit=unit, free=bool(entry.get("free", True)),
                     value=_quantity(value, unit), **{k: _quantity(entry.get(k), unit) for k in _QUANTILES},
                     tau=entry.get("tau"), rhat=entry.get("rhat"), ess_bulk=entry.get("ess_bulk"),
                     ess_tail=entry.get("ess_tail"))


def _read_convergence(path):
    if not path.is_file():
        return None
    header, rows = read_table(path)
    columns = {name: [row[k] if k < len(row) else "" for row in rows] for k, name in enumerate(header)}
    table = Table()
    for name, cells in columns.items():
        if name == "parameter":
            table[name] = cells
        else:
            try:
                numbers = [number(c) for c in cells]
            except ValueError:
                table[name] = cells
                continue
            whole = all(not math.isnan(v) and v == int(v) for v in numbers)
            table[name] = np.array(numbers, dtype=int if whole and name in ("stage", "burn_in", "steps") else float)
    return table


def _convergence_rows(convergence, stage):
    if convergence is None or "stage" not in convergence.colnames:
        return []
    return [row for row in convergence if int(row["stage"]) == stage]


def _text_list(value):
    """An attribute that holds a list of texts (an array of strings or bytes, or JSON text)."""
    if isinstance(value, bytes):
        value = value.decode("utf-8")
    if isinstance(value, str):
        try:
            decoded = json.loads(value)
        except ValueError:
            return [part for part in value.split(",") if part]
        return [str(v) for v in decoded] if isinstance(decoded, list) else None
    try:
        return [v.decode("utf-8") if isinstance(v, bytes) else str(v) for v in value]
    except TypeError:
        return None


def _plain(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()] if value.dtype.kind in "OSU" else value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _free_names(settings, sample_header, folder):
    """The free parameters' names in sampling order, from Par_input.csv's free markers."""
    path = folder / "Par_input.csv"
    if not path.is_file():
        return None
    header, rows = read_table(path, encoding="utf-8-sig")
    if not rows:
        return None
    first = dict(zip(header, rows[0]))

    def is_free(cell):
        try:
            return number(cell) == FREE_MARKER
        except ValueError:
            return False

    names = [name for name in SHARED_PARAMETERS if is_free(first.get(name, ""))]
    global_l3 = first.get("l3", "-1")
    for band in _bands_of(sample_header):
        if is_free(first.get(band + "_l3", global_l3)):
            names.append(band + "_l3")
    return names


def _read_chains(path, stage, summary, convergence, settings, sample_header):
    try:
        with h5py.File(path, "r") as f:
            if "mcmc" not in f or "chain" not in f["mcmc"]:
                raise CbfitError(f"{path}: no dataset \"mcmc/chain\"")
            group = f["mcmc"]
            attrs = {key: _plain(value) for key, value in group.attrs.items()}
            steps = int(attrs.get("iteration", group["chain"].shape[0]))
            chain = group["chain"][:steps]
            log_prob = group["log_prob"][:steps] if "log_prob" in group else np.empty((steps, chain.shape[1]))
            accepted = group["accepted"][()] if "accepted" in group else None
    except OSError as e:
        raise CbfitError(f"{path}: cannot be read as a chain store ({e})") from e
    dim = chain.shape[2]
    rows = _convergence_rows(convergence, stage)
    names = None
    for key in ("parameter_names", "param_labels", "parameters", "names", "labels"):  # the first one present
        if key in attrs:
            names = _text_list(attrs[key])
            break
    if (names is None or len(names) != dim) and summary is not None:
        names = [p["name"] for p in summary.get("parameters") or [] if p.get("free")]
    if (names is None or len(names) != dim) and rows:
        names = [str(row["parameter"]) for row in rows]
    if names is None or len(names) != dim:
        names = _free_names(settings, sample_header, path.parent)
    if names is None or len(names) != dim:
        names = [f"p{k}" for k in range(dim)]
    burn_in_key = next((key for key in ("burn_in", "burnin", "discard") if key in attrs), None)
    if burn_in_key is not None:
        burn_in = int(attrs[burn_in_key])
    elif rows and "burn_in" in rows[0].colnames:
        burn_in = int(rows[0]["burn_in"])
    else:
        burn_in = 500 if stage == 1 else 0
    seed = attrs.get("seed")
    return Chains(stage=stage, path=path, names=list(names), burn_in=min(burn_in, steps), chain=chain,
                  log_prob=log_prob, accepted=accepted, seed=None if seed is None else int(seed), attrs=attrs)


def _light_curve_file(folder, band):
    data = folder / "Input_Data"
    exact = data / (band + ".csv")
    if exact.is_file():
        return exact
    if data.is_dir():
        for path in sorted(data.iterdir()):
            if not path.is_dir() and band_of_file(path.name) == band:
                return path
    return None


def _observed(path, settings):
    """The band's rows as cbfit fits them: phase (shifted by half a cycle when "phase_shift" is on),
    flux and err ("default_sigma" without an err column), sorted by phase, then flux, then err."""
    columns = read_named_columns(path, ("Phase", "Flux", "err"))
    for name in ("Phase", "Flux"):
        if columns[name] is None:
            raise CbfitError(f"{path}: no column \"{name}\"")
    phase = columns["Phase"]
    flux = columns["Flux"]
    err = columns["err"]
    if err is None:
        err = np.full(len(phase), float(settings.get("default_sigma", 0.001)))
    if settings.get("phase_shift") is True:
        shifted = phase - 0.5
        phase = shifted - np.floor(shifted)
    order = np.lexsort((err, flux, phase))
    return phase[order], flux[order], err[order]


def _read_light_curve(folder, band, settings):
    model_header, model = read_number_columns(_required(folder, f"LC_theoretical_{band}.csv"))
    residual_path = _required(folder, f"Residual_{band}.csv")
    _, residual = read_number_columns(residual_path)
    for path, columns, names in ((folder / f"LC_theoretical_{band}.csv", model, ("Phase", "Flux")),
                                 (residual_path, residual, ("Phase", "Residual"))):
        for name in names:
            if name not in columns:
                raise CbfitError(f"{path}: no column \"{name}\"")
    n = len(residual["Phase"])
    phase, flux, err = residual["Phase"], np.full(n, np.nan), np.full(n, np.nan)
    source = _light_curve_file(folder, band)
    observed = None
    if source is not None:
        try:
            observed = _observed(source, settings)
        except CbfitError as e:  # the fit's own tables are still worth having
            warnings.warn(f"{e}; the light curve of {band} has no flux and err")
    # The residual rows follow the fitted rows one for one; use those only when they match.
    if observed is not None and len(observed[0]) == n and np.array_equal(observed[0], residual["Phase"],
                                                                          equal_nan=True):
        phase, flux, err = observed
    flux_units = dict.fromkeys(("flux", "err", "model", "residual"), u.dimensionless_unscaled)
    data = make_table({"phase": phase, "flux": flux, "err": err, "model": flux - residual["Residual"],
                       "residual": residual["Residual"]}, {"phase": u.cycle, **flux_units},
                      meta={"source": None if source is None else str(source)})
    model_table = make_table({"phase": model["Phase"], "flux": model["Flux"]},
                             {"phase": u.cycle, "flux": u.dimensionless_unscaled})
    return LightCurve(band=band, data=data, model=model_table)


def _entry(name, free, column, tau=None):
    unit = unit_of(name)
    stats = summarise(column)
    entry = {"name": name, "unit": unit_text(unit), "free": free,
             "value": stats["median"] if free else float(column[0]) if len(column) else None,
             "tau": tau, "rhat": None, "ess_bulk": None, "ess_tail": None}
    entry.update({k: (stats[k] if free else None) for k in _QUANTILES})
    return entry


def _build_summary(folder, settings, bands, samples, convergence, chains, light_curves):
    """summary.json's information, from the other outputs of the run."""
    header = samples.colnames
    free = set(_free_names(settings, header, folder) or [])
    if not free and 2 in chains:
        free = set(chains[2].names)
    tau = {str(row["parameter"]): float(row["tau"]) for row in _convergence_rows(convergence, 2)
           if "tau" in row.colnames and not math.isnan(float(row["tau"]))}
    own = list(SHARED_PARAMETERS) + [band + "_l3" for band in bands]
    columns = {name: np.asarray(samples[name]) for name in header}
    parameters = [_entry(name, name in free, columns[name], tau.get(name)) for name in own if name in columns]
    derived = [_entry(name, True, columns[name]) for name in header if name not in own]

    r2 = None
    par_output = folder / "Par_output.csv"
    if par_output.is_file():
        par_header, rows = read_table(par_output, encoding="utf-8-sig")
        values = next((row for row in rows if row and row[0] == "Value"), None)
        if values is not None and "r^2" in par_header:
            k = par_header.index("r^2")
            r2 = number(values[k]) if k < len(values) else None

    free_shared = sum(1 for name in SHARED_PARAMETERS if name in free)
    band_fit = []
    for band in dict.fromkeys(bands):
        data = light_curves[band].data
        residual = np.asarray(data["residual"], dtype=float)
        err = np.asarray(data["err"], dtype=float)
        n = len(residual)
        chi2 = None if np.isnan(err).any() or n == 0 else float(np.sum((residual / err) ** 2))
        dof = n - free_shared - (1 if band + "_l3" in free else 0)
        band_fit.append({"band": band, "n_points": n, "chi2": chi2,
                         "reduced_chi2": None if chi2 is None or dof <= 0 else chi2 / dof,
                         "rms": float(np.sqrt(np.mean(residual ** 2))) if n else None, "error_scale": None})
    seed = chains[2].seed if 2 in chains else chains[1].seed if 1 in chains else None
    return {"format": SUMMARY_FORMAT, "format_version": 1, "cbfit_version": None, "status": None,
            "models": None, "settings": settings, "bands": bands, "seed": seed, "seed_drawn": None,
            "ephemeris": optional_json(folder / "ephemeris.json"),
            "convention": optional_json(folder / "convention.json"),
            "parameters": parameters, "derived": derived, "band_fit": band_fit, "r2": r2, "warnings": None}
