#!/usr/bin/python3
"""Joins training-set files of cbfit-synth into one: the finished rows of each, in order.

    /usr/bin/python3 forge/train/merge_sets.py OUT.h5 IN1.h5 IN2.h5 ...

The inputs must list the same bands in the same order. Needs Debian's python3-h5py.
"""
import sys

import h5py
import numpy as np


def main():
    out_path, inputs = sys.argv[1], sys.argv[2:]
    parts = {name: [] for name in ("inputs", "flux", "lfrac", "r1r2pot")}
    bands = None
    attrs = {}
    for path in inputs:
        with h5py.File(path, "r") as f:
            n = int(f.attrs["completed"])
            these = [b.decode() if isinstance(b, bytes) else str(b) for b in f.attrs["bands"]]
            if bands is not None and these != bands:
                sys.exit(f"{path}: its bands differ from those of {inputs[0]}")
            bands = these
            attrs = {k: f.attrs[k] for k in ("bands", "completed")}
            for name in parts:
                parts[name].append(f[name][:n])
    with h5py.File(out_path, "w") as f:
        for name, chunks in parts.items():
            f.create_dataset(name, data=np.concatenate(chunks))
        # The attributes keep the types the synthesiser writes.
        f.attrs["bands"] = attrs["bands"]
        f.attrs["completed"] = np.array(sum(len(c) for c in parts["inputs"]), dtype=np.asarray(attrs["completed"]).dtype)
    print(f"{out_path}: {sum(len(c) for c in parts['inputs'])} rows from {len(inputs)} files")


if __name__ == "__main__":
    main()
