#!/usr/bin/env bash
# Measures the catalogue path on this machine and prints the figures:
#   1. stars per core-hour on the example catalogue (examples/catalogue, default sampler sizes:
#      40 walkers, 3000 + 500 steps), fitted with GNU parallel and as a Slurm job array on a
#      single-node Slurm (started and stopped here; needs root, munge and slurm-wlm);
#   2. the runners' overhead per star, from catalogues of stub stars whose "cbfit" only writes a
#      Par_output.csv, so that everything measured is the runner's own work;
#   3. the storage of one star's outputs, with and without the chain stores.
#
#   throughput.sh BUILD_DIR [STUB_STARS]     (default 200 stub stars; 0 skips the overhead runs)
#
# The machine may be shared: the load average is printed before and after.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [STUB_STARS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
stubs=${2:-200}
cores=$(nproc)
work=$(mktemp -d /tmp/cbfit-throughput.XXXXXX)
slurm_state=$work/slurm
slurm_started=0
cleanup() {
  [ "$slurm_started" = 1 ] && "$here/slurm-local.sh" stop "$slurm_state" || true
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
per_core_hour() { awk -v n="$1" -v s="$2" -v c="$cores" 'BEGIN { printf "%.0f", n / (s * c / 3600) }'; }

echo "load before: $(uptime)"
echo "cores: $cores"

prepare() { CBFIT_PREPARE=$build/cbfit-prepare "$repo/examples/catalogue/prepare.sh" "$1" --threads 1 --no-plot >/dev/null; }

# 1a. GNU parallel: one stage-2 thread per fit, as many fits as cores.
prepare "$work/p"
n=$(ls -d "$work"/p/*/ | wc -l)
t0=$(now)
"$here/run.sh" --cbfit "$build/cbfit" "$work/p" >/dev/null
sp=$(elapsed "$t0")
echo "parallel: $n stars in $sp s on $cores cores: $(per_core_hour "$n" "$sp") stars per core-hour"
fit_times() {
  awk -F= '/^seconds=/ { w += $2; n++ } /^cpu_seconds=/ { c += $2 }
           END { printf "  per fit: %.1f s wall, %.1f s CPU (user + system): %.0f stars per CPU-hour\n", w / n, c / n, 3600 * n / c }' "$@"
}
fit_times "$work"/p/*/fit.status

# 1b. Slurm job array: one star per task, one core per task.
prepare "$work/s"
slurm_started=1
eval "$("$here/slurm-local.sh" start "$slurm_state")"
t0=$(now)
"$here/submit.sh" --cbfit "$build/cbfit" --wait "$work/s" >/dev/null
ss=$(elapsed "$t0")
echo "slurm: $n stars in $ss s on $cores cores: $(per_core_hour "$n" "$ss") stars per core-hour"
fit_times "$work"/s/*/fit.status

# 2. Overhead: stub stars whose fit only writes Par_output.csv (skipped when STUB_STARS is 0).
if [ "$stubs" -gt 0 ]; then
stub=$work/stub-cbfit
cat > "$stub" <<'STUB'
#!/bin/sh
printf '%s\n' ',q,r^2' 'Value,0.5,0.99' '84%-value,0.1,' '16%-value,-0.1,' > Par_output.csv
STUB
chmod +x "$stub"
make_stubs() {
  mkdir -p "$1"
  for i in $(seq -w 1 "$stubs"); do
    mkdir -p "$1/s$i/Input_Data"
    echo '{"threads": 1}' > "$1/s$i/data.json"
    echo 'Phase,Flux' > "$1/s$i/Input_Data/ZTF_g.csv"
  done
}
make_stubs "$work/o1"
t0=$(now)
"$here/run.sh" --cbfit "$stub" "$work/o1" >/dev/null
so=$(elapsed "$t0")
echo "parallel overhead: $stubs stub stars in $so s with $cores jobs: $(awk -v s="$so" -v n="$stubs" -v c="$cores" 'BEGIN { printf "%.3f", s * c / n }') core-s per star"
make_stubs "$work/o2"
t0=$(now)
"$here/submit.sh" --cbfit "$stub" --chunk 1 --wait "$work/o2" >/dev/null
so=$(elapsed "$t0")
echo "slurm overhead, one star per task: $stubs stub stars in $so s: $(awk -v s="$so" -v n="$stubs" -v c="$cores" 'BEGIN { printf "%.3f", s * c / n }') core-s per star"
make_stubs "$work/o3"
t0=$(now)
"$here/submit.sh" --cbfit "$stub" --chunk 50 --wait "$work/o3" >/dev/null
so=$(elapsed "$t0")
echo "slurm overhead, 50 stars per task: $stubs stub stars in $so s: $(awk -v s="$so" -v n="$stubs" -v c="$cores" 'BEGIN { printf "%.3f", s * c / n }') core-s per star"
t0=$(now)
/usr/bin/python3 "$here/merge.py" "$work/o1" >/dev/null
echo "merge: $stubs stars in $(elapsed "$t0") s"
fi
"$here/slurm-local.sh" stop "$slurm_state"
slurm_started=0

# 3. Storage of one real star.
star=$work/p/$(ls "$work/p" | head -n 1)
all=$(du -sk --apparent-size "$star" | cut -f1)
chains=$(du -ck --apparent-size "$star"/step1.h5 "$star"/step2.h5 | tail -n 1 | cut -f1)
samples=$(du -k --apparent-size "$star/MCMC_result.csv" | cut -f1)
pngs=$(du -ck --apparent-size "$star"/*.png | tail -n 1 | cut -f1)
echo "storage of one star: $all KiB in all; chains (step1.h5 + step2.h5) $chains KiB; MCMC_result.csv $samples KiB; figures $pngs KiB"
echo "load after: $(uptime)"
