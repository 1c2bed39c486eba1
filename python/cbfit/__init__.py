"""cbfit from Python: read a run folder or a catalogue, run a fit, prepare a star.

    run = cbfit.read_run("my_star")      # every number of the run, by name and with units
    run.table                            # one row per parameter and derived quantity
    run["incl"].median, run["incl"].q16  # astropy Quantities
    run.samples                          # MCMC_result.csv as an astropy Table with units
    run.chains[2].kept                   # stage 2 after its burn-in, (steps, walkers, parameters)
    run.light_curves["SDSS_g"].data      # phase, flux, err, model, residual
    cat = cbfit.read_catalogue("catalogue")
    run = cbfit.fit("my_star", seed=1, MCMC2_run_times=1000)
    cbfit.prepare(input="lc.csv", band="TESS_T", period=0.35, epoch=2459000.1, out="my_star")
"""
from ._files import CbfitError
from .catalogue import read_catalogue
from .programs import Prepared, fit, prepare, write_settings
from .run import BandFit, Chains, LightCurve, Parameter, Run, read_run

__version__ = "0.1.0"
__all__ = ["BandFit", "CbfitError", "Chains", "LightCurve", "Parameter", "Prepared", "Run", "fit", "prepare",
           "read_catalogue", "read_run", "write_settings"]
