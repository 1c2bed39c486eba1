#!/usr/bin/python3
"""Writes rank_diagnostics_reference.csv: a small fixed ensemble chain (101 steps, an odd count,
of 6 walkers and 4 parameters) and its rank-normalised split-R-hat and bulk and tail ESS per
parameter, from rank_diagnostics.py (numpy only). The parameters: an AR(1) series (phi 0.8);
the same with one walker offset by 1.5 (a stuck walker: R-hat well above 1); values rounded to
one decimal (many ties); a slow drift with a heavy tail. The chain comes from numpy's
default_rng(2021); the CSV is committed, so the tests need no Python."""
import numpy as np

import rank_diagnostics

steps, walkers = 101, 6
rng = np.random.default_rng(2021)
chain = np.zeros((steps, walkers, 4))
for w in range(walkers):
    x = y = 0.0
    for s in range(steps):
        x = 0.8 * x + rng.normal()
        y = 0.97 * y + rng.standard_t(3)
        chain[s, w, 0] = x
        chain[s, w, 1] = x + (1.5 if w == 2 else 0.0)
        chain[s, w, 2] = np.round(rng.normal(), 1)
        chain[s, w, 3] = y + 0.01 * s
figures = rank_diagnostics.diagnose(chain)
with open("rank_diagnostics_reference.csv", "w") as f:
    f.write("kind,step,walker,parameter,value\n")
    for s in range(steps):
        for w in range(walkers):
            for k in range(chain.shape[2]):
                f.write(f"chain,{s},{w},{k},{chain[s, w, k]!r}\n")
    for k, (rhat, bulk, tail) in enumerate(figures):
        f.write(f"rhat,,,{k},{rhat!r}\n")
        f.write(f"ess_bulk,,,{k},{bulk!r}\n")
        f.write(f"ess_tail,,,{k},{tail!r}\n")
