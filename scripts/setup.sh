#!/usr/bin/env bash
# Installs everything cbfit needs to build, test and run on a fresh Debian 12 machine.
# Idempotent: packages already present and an ONNX Runtime already unpacked are left alone.
#   --with-forge   also install what training the surrogates needs (LibTorch, ONNX protobuf)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
with_forge=0
for arg in "$@"; do
  case "$arg" in
    --with-forge) with_forge=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake pkg-config ninja-build
  clang-format clang-tidy  # the style and lint checks of the test command
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-openmp-dev
  libhdf5-dev nlohmann-json3-dev
  libcfitsio-dev
  libplplot-dev plplot-driver-cairo libcairo2-dev libpng-dev fonts-dejavu-core
  python3 python3-numpy python3-h5py python3-emcee
  python3-astropy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv
  parallel slurm-wlm munge
  python3-astropy chromium  # the catalogue stage: catalogue.ecsv read back, catalogue.html in a browser
  ca-certificates
)
# npm: the machine's Node.js may already bring its own npm (a nodesource build conflicts with Debian's npm).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "$with_forge" = 1 ]; then
  packages+=(libtorch-dev libonnx-dev libprotobuf-dev protobuf-compiler libopenblas0-openmp)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/scripts/fetch-onnxruntime.sh"
