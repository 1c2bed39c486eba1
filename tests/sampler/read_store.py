#!/usr/bin/env python3
"""Checks that Python's emcee reads a cbfit chain store as one of its own.

    read_store.py <store.h5> <expected.txt>

expected.txt is written by write_sample_store beside the store. Exits 77 (a skip for CTest)
when this Python lacks emcee, h5py or numpy.
"""
import sys

try:
    import numpy as np
    import emcee
except ImportError as error:
    print(f"skipping: this Python cannot import emcee/numpy ({error})")
    sys.exit(77)


def main(store, expected_path):
    with open(expected_path) as f:
        values = np.array(f.read().split(), dtype=float)
    steps, walkers, dim = (int(v) for v in values[:3])
    at = 3
    chain = values[at:at + steps * walkers * dim].reshape(steps, walkers, dim)
    at += steps * walkers * dim
    log_prob = values[at:at + steps * walkers].reshape(steps, walkers)
    at += steps * walkers
    acceptance = values[at:at + walkers]
    assert at + walkers == values.size, "expected file has the wrong length"

    backend = emcee.backends.HDFBackend(store, read_only=True)
    assert backend.iteration == steps, (backend.iteration, steps)
    assert backend.shape == (walkers, dim), backend.shape

    got = backend.get_chain()
    assert got.shape == (steps, walkers, dim), got.shape
    assert np.array_equal(got, chain), "chain differs"
    flat = backend.get_chain(flat=True, discard=100, thin=2)
    assert flat.shape == (((steps - 100) // 2) * walkers, dim), flat.shape
    assert np.array_equal(flat, chain[101::2].reshape(-1, dim)), "flat chain differs"

    got_lnp = backend.get_log_prob()
    assert got_lnp.shape == (steps, walkers), got_lnp.shape
    assert np.array_equal(got_lnp, log_prob), "log_prob differs"

    assert np.allclose(backend.accepted / steps, acceptance, rtol=0, atol=1e-12)

    tau = backend.get_autocorr_time(quiet=True)
    assert tau.shape == (dim,) and np.all(np.isfinite(tau)) and np.all(tau > 0), tau
    print(f"ok: {steps} steps x {walkers} walkers x {dim} parameters, tau = {tau}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: read_store.py <store.h5> <expected.txt>")
    main(sys.argv[1], sys.argv[2])
