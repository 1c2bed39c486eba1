#!/usr/bin/env bash
# Installs the Python package (python/) with pip into a virtual environment under BUILD that sees
# Debian's numpy, h5py and astropy, and runs its tests with pytest against a real fit of the example
# by BUILD/cbfit (and BUILD/cbfit-prepare). Reaches no package index.
#   scripts/test-python.sh [BUILD]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
venv=$build/python-venv
rm -rf "$venv" "$build/python-package"
# Debian's python (not a python of the user's PATH), which sees Debian's packages.
/usr/bin/python3 -m venv --system-site-packages --without-pip "$venv"
# pip builds in the folder it is given: a copy keeps the source tree clean.
cp -r "$here/python" "$build/python-package"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$build/python-package"
cd "$here/python"
CBFIT=$build/cbfit CBFIT_PREPARE=$build/cbfit-prepare PYTHONDONTWRITEBYTECODE=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
