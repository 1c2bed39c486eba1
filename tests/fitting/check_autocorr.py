#!/usr/bin/env python3
"""Checks cbfit's integrated autocorrelation times against Python emcee's get_autocorr_time
(c = 5) on the same stored chain, for each burn-in listed.

    check_autocorr.py <store.h5> <expected.txt>

expected.txt is written by write_autocorr_store: lines "discard tau_1 ... tau_dim". Exits 77 (a
skip for CTest) when this Python lacks emcee, h5py or numpy.
"""
import sys

try:
    import numpy as np
    import emcee
except ImportError as error:
    print(f"skipping: this Python cannot import emcee/numpy ({error})")
    sys.exit(77)


def main(store, expected_path):
    backend = emcee.backends.HDFBackend(store, read_only=True)
    with open(expected_path) as f:
        lines = [line.split() for line in f if line.strip()]
    assert lines, "no expected figures"
    for fields in lines:
        discard = int(fields[0])
        ours = np.array(fields[1:], dtype=float)
        theirs = backend.get_autocorr_time(discard=discard, c=5, quiet=True)
        assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
        assert np.allclose(ours, theirs, rtol=1e-9, atol=0), f"discard {discard}: cbfit {ours}, emcee {theirs}"
        print(f"ok: discard {discard}: tau = {theirs}")
    # The figures differ between parameters and burn-ins, so the comparison is not trivial.
    assert len({float(fields[1]) for fields in lines}) == len(lines)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: check_autocorr.py <store.h5> <expected.txt>")
    main(sys.argv[1], sys.argv[2])
