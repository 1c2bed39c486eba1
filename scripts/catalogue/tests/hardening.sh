#!/usr/bin/env bash
# The catalogue tools against hostile but fair catalogues, with a stub "cbfit" (a script that
# writes what a fit would, or fails as told by the star's stub.mode), so that every case runs in
# well under a second: which result counts as done, two runners on one catalogue, odd stars,
# planted links, names with newlines, submit.sh's core count, damaged results in the merge, and
# slurm-local.sh's stop with hostile pid files (inside a pid namespace of its own).
#
#   hardening.sh        (needs GNU parallel, flock, unshare; run as root for the pid namespace)
set -Euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/cbfit-catalogue-hardening.XXXXXX)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
umask 022
failures=0 passed=0
check() {  # check "what" command...: counts a pass or reports a failure
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failures=$((failures + 1)); echo "FAILED: $what" >&2; fi
}

# The stub cbfit: behaves as stub.mode in the star's folder says (default ok).
stub=$work/stub-cbfit
cat > "$stub" <<'STUB'
#!/bin/bash
mode=$(cat stub.mode 2>/dev/null || echo ok)
echo "stub fit in $PWD" >> stub.runs
out() { printf '\xef\xbb\xbf,q,r^2\nValue,0.5,0.99\n84%%-value,0.1,\n16%%-value,-0.1,\n'; }
case "$mode" in
  ok) out > Par_output.csv ;;
  slow) sleep 4; out > Par_output.csv ;;
  full-disk) : > Par_output.csv; echo "cbfit: error: Par_output.csv: No space left on device" >&2; exit 1 ;;
  cut) out | head -c 50 > Par_output.csv ;;
  summary-bad) out > Par_output.csv; echo '{"status": "failed"}' > summary.json ;;
  summary-ok) out > Par_output.csv; echo '{"format": "cbfit-summary", "status": "ok"}' > summary.json ;;
esac
STUB
chmod +x "$stub"
export CBFIT=$stub
# make_star DIR [MODE]: a star folder with the inputs a runner looks at.
make_star() {
  mkdir -p "$1/Input_Data"
  echo '{"threads": 1}' > "$1/data.json"
  echo 'Phase,Flux,err' > "$1/Input_Data/ZTF_g.csv"
  touch -d '1 minute ago' "$1/data.json" "$1/Input_Data/ZTF_g.csv"
  [ -z "${2:-}" ] || echo "$2" > "$1/stub.mode"
}
state() { "$py" "$here/catalogue_state.py" state "$1"; }

echo "== the state after a fit, by what the fit left"
# mode | state after a run | state after run.sh --retry-failed with the stub then fixed
while IFS='|' read -r mode after retried; do
  cat=$work/status-$mode
  make_star "$cat/s" "$mode"
  "$here/run.sh" --jobs 1 --cbfit "$stub" "$cat" > "$cat.log" 2>&1
  code=$?
  check "$mode: state $after (got $(state "$cat/s"))" [ "$(state "$cat/s")" = "$after" ]
  if [ "$after" = ok ]; then
    check "$mode: run.sh exits 0" [ "$code" = 0 ]
  else
    check "$mode: run.sh exits 1 (got $code)" [ "$code" = 1 ]
    check "$mode: fit.status says failed" grep -qx 'status=failed' "$cat/s/fit.status"
  fi
  echo ok > "$cat/s/stub.mode"; rm -f "$cat/s/summary.json"
  "$here/run.sh" --jobs 1 "$cat" > /dev/null 2>&1
  check "$mode: no refit without --retry-failed" [ "$(grep -c . "$cat/s/stub.runs")" = 1 ]
  "$here/run.sh" --jobs 1 --retry-failed "$cat" > /dev/null 2>&1
  check "$mode: state $retried after --retry-failed (got $(state "$cat/s"))" [ "$(state "$cat/s")" = "$retried" ]
done <<'CASES'
ok|ok|ok
full-disk|failed|ok
cut|failed|ok
summary-bad|failed|ok
summary-ok|ok|ok
CASES
# Results that no runner recorded: a Par_output.csv alone is not a status.
cat=$work/status-unrecorded
make_star "$cat/bare"; printf ',q\nValue,1\n84%%-value,0\n16%%-value,0\n' > "$cat/bare/Par_output.csv"
make_star "$cat/summary"; cp "$cat/bare/Par_output.csv" "$cat/summary/"; echo '{"status": "ok"}' > "$cat/summary/summary.json"
make_star "$cat/running"; cp "$cat/bare/Par_output.csv" "$cat/running/"; printf 'status=running\n' > "$cat/running/fit.status"
check "a bare Par_output.csv is pending" [ "$(state "$cat/bare")" = pending ]
check "summary.json's ok counts without fit.status" [ "$(state "$cat/summary")" = ok ]
check "a fit stopped half-way is pending" [ "$(state "$cat/running")" = pending ]

echo "== two runners on one catalogue"
cat=$work/two-runners
make_star "$cat/slow" slow
"$here/run.sh" --jobs 1 "$cat" > "$work/first.log" 2>&1 &
first=$!
for _ in $(seq 100); do
  [ -e "$cat/slow/cbfit.log" ] && ! flock -n "$cat/slow/fit.lock" true && break
  sleep 0.05
done
inode=$(stat -c %i "$cat/slow/cbfit.log")
"$here/run.sh" --jobs 1 "$cat" > "$work/second.log" 2>&1
second=$?
check "the second runner skips the held star" grep -q 'being fitted by another runner, skipped' "$work/second.log"
check "the second runner exits 0" [ "$second" = 0 ]
check "the second runner left cbfit.log alone" [ "$(stat -c %i "$cat/slow/cbfit.log")" = "$inode" ]
wait "$first"
check "the first runner's fit ends ok" [ "$(state "$cat/slow")" = ok ]
check "cbfit ran once" [ "$(grep -c . "$cat/slow/stub.runs")" = 1 ]
check "cbfit.log holds no NUL bytes" [ "$(tr -cd '\0' < "$cat/slow/cbfit.log" | wc -c)" = 0 ]

echo "== one odd star does not stop the catalogue"
# case | how the odd star is made | what the runner must print about it
while IFS='|' read -r name make expect; do
  cat=$work/odd-$name
  make_star "$cat/a_good"; make_star "$cat/z_good"
  eval "$make"
  "$here/run.sh" --jobs 2 "$cat" > "$cat.log" 2>&1
  code=$?
  for s in a_good z_good; do check "$name: $s is fitted" [ "$(state "$cat/$s")" = ok ]; done
  check "$name: reported ($expect)" grep -q -- "$expect" "$cat.log"
  check "$name: exit status 1 (got $code)" [ "$code" = 1 ]
  "$py" "$here/merge.py" --no-html "$cat" > "$cat.merge.log" 2>&1
  check "$name: merged, catalogue.csv valid UTF-8" iconv -f UTF-8 -t UTF-8 "$cat/catalogue.csv" -o /dev/null
  check "$name: both good stars ok in catalogue.csv" [ "$(grep -c '^[az]_good,ok,' "$cat/catalogue.csv")" = 2 ]
done <<'CASES'
dangling-link|make_star "$cat/m_odd"; ln -s /nonexistent/x.csv "$cat/m_odd/Input_Data/ZTF_r.csv"|m_odd: unreadable, not fitted
threads-1e400|make_star "$cat/m_odd" full-disk; echo '{"threads": 1e400}' > "$cat/m_odd/data.json"|m_odd: failed
CASES
# A star that cbfit refuses at once does not make the others run one at a time.
cat=$work/odd-threads-jobs
make_star "$cat/a_good"; make_star "$cat/m_odd" full-disk; echo '{"threads": 1e400}' > "$cat/m_odd/data.json"
"$here/run.sh" "$cat" > "$cat.log" 2>&1
check "threads 1e400: the others still run $(nproc) at once" grep -q "run.sh: $(nproc) at once" "$cat.log"
# A folder name that is not UTF-8 is an ordinary star: fitted, and named with \x escapes.
cat=$work/odd-bytes
make_star "$cat/a_good"; make_star "$cat/caf$(printf '\351')"
"$here/run.sh" --jobs 2 "$cat" > "$cat.log" 2>&1
check "non-UTF-8 name: run.sh exits 0" [ $? = 0 ]
check "non-UTF-8 name: fitted" [ "$(state "$cat/caf$(printf '\351')")" = ok ]
"$py" "$here/merge.py" "$cat" > "$cat.merge.log" 2>&1
check "non-UTF-8 name: merged as caf\\xe9" grep -q '^caf\\xe9,ok,' "$cat/catalogue.csv"

echo "== planted links: replaced, never written through"
cat=$work/links
victim=$work/victim
make_star "$cat/s"
for name in cbfit.log fit.status; do
  echo "precious $name" > "$victim.$name"; ln -s "$victim.$name" "$cat/s/$name"
done
for name in catalogue.csv catalogue.ecsv catalogue.html; do
  echo "precious $name" > "$victim.$name"; ln -s "$victim.$name" "$cat/$name"
done
mkdir "$work/victim-pages"; ln -s "$work/victim-pages" "$cat/catalogue_html"
"$here/run.sh" --jobs 1 "$cat" > /dev/null 2>&1
"$py" "$here/merge.py" "$cat" > /dev/null 2>&1
for name in cbfit.log fit.status catalogue.csv catalogue.ecsv catalogue.html; do
  check "$name: the link's target is untouched" grep -qx "precious $name" "$victim.$name"
done
check "the star's logs are files of its own" [ -f "$cat/s/cbfit.log" ] && [ ! -L "$cat/s/cbfit.log" ] && [ ! -L "$cat/s/fit.status" ]
check "the merge's files are files of their own" [ ! -L "$cat/catalogue.csv" ] && [ ! -L "$cat/catalogue_html" ] && [ -f "$cat/catalogue_html/s.html" ]
check "no star page went through the link" [ -z "$(ls -A "$work/victim-pages")" ]
check "the star is ok" [ "$(state "$cat/s")" = ok ]
check "files made through temporary files keep the umask's mode" \
  [ "$(stat -c %a "$cat/s/fit.status" "$cat/catalogue.csv" "$cat/catalogue.html" | sort -u)" = 644 ]
make_star "$cat/lock"; ln -s "$victim.lock" "$cat/lock/fit.lock"
"$here/fit-star.sh" "$cat/lock" > "$work/lock.log" 2>&1
check "a linked fit.lock: the star is refused" [ $? = 1 ] && grep -q 'fit.lock is not a regular file' "$work/lock.log"
check "a linked fit.lock: its target is not created" [ ! -e "$victim.lock" ]
no_temporaries() { [ -z "$(find "$cat" -name '.*.??????' -print -quit)" ]; }
check "no temporary file is left behind" no_temporaries

echo "== a star name with a newline, and --prune"
cat=$work/newline
mkdir -p "$work/cwd/victim"; echo keep > "$work/cwd/victim/keep.png"
make_star "$cat/evil
victim"
make_star "$cat/b_star"
(cd "$work/cwd" && "$here/run.sh" --jobs 2 --prune '*.png' "$cat") > "$work/newline.log" 2>&1
check "run.sh exits 0" [ $? = 0 ]
check "the star with a newline is fitted" [ "$(state "$cat/evil
victim")" = ok ]
check "nothing runs in ./victim" [ ! -e "$work/cwd/victim/cbfit.log" ] && [ ! -e "$work/cwd/victim/stub.runs" ]
check "--prune touched nothing outside the catalogue" [ -f "$work/cwd/victim/keep.png" ]
# The Slurm task reads the same NUL-separated list.
cat=$work/newline-slurm
make_star "$cat/evil
victim"
make_star "$cat/b_star"
"$py" "$here/catalogue_state.py" pending -0 "$cat" > "$work/list" 2>/dev/null
for task in 0 1; do
  (cd "$work/cwd" && STAR_LIST=$work/list CHUNK=1 FIT_STAR=$here/fit-star.sh SLURM_ARRAY_TASK_ID=$task \
     bash "$here/array-task.sbatch") > /dev/null 2>&1
done
check "array task: both stars fitted" [ "$(state "$cat/b_star")" = ok ] && [ "$(state "$cat/evil
victim")" = ok ]
check "array task: nothing runs in ./victim" [ ! -e "$work/cwd/victim/stub.runs" ]

echo "== submit.sh: --cpus-per-task from every star's \"threads\", whatever the names"
cat=$work/"submit cat"
for s in "a star" "b  star" "c*star"; do make_star "$cat/$s"; done
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\necho 42\n' "$work/sbatch.args" > "$work/bin/sbatch"
chmod +x "$work/bin/sbatch"
PATH=$work/bin:$PATH "$here/submit.sh" --cbfit "$stub" "$cat" > /dev/null 2>&1
check "submit.sh asks for one core per task" grep -qx -- '--cpus-per-task=1' "$work/sbatch.args"
check "the list holds the three stars" [ "$(tr -cd '\0' < "$(ls "$cat"/slurm/stars-*.list)" | wc -c)" = 3 ]

echo "== merge: damaged results are failed, the rest merged"
cat=$work/merge
good='\xef\xbb\xbf,q,r^2\nValue,0.5,0.99\n84%-value,0.1,\n16%-value,-0.1,\n'  # printf %b text
# star | Par_output.csv | summary.json ('' for none) | status | message part
while IFS='|' read -r name content summary status message; do
  make_star "$cat/$name"
  printf '%b' "$content" > "$cat/$name/Par_output.csv"
  [ -z "$summary" ] || printf '%s' "$summary" > "$cat/$name/summary.json"
  printf 'status=ok\n' > "$cat/$name/fit.status"
  echo "$name|$status|$message" >> "$work/merge.expected"
done <<CASES
a_good|$good||ok|
b_long_cell|\xef\xbb\xbf,q,r^2\nValue,0.5$(head -c 200000 /dev/zero | tr '\0' 1),0.99\n84%-value,0.1,\n16%-value,-0.1,\n||ok|
c_long_junk|\xef\xbb\xbf,q,r^2\nValue,$(head -c 200000 /dev/zero | tr '\0' x),0.99\n84%-value,0.1,\n16%-value,-0.1,\n||failed|is not a number
d_cut_last_row|\xef\xbb\xbf,q,r^2\nValue,0.5,0.99\n84%-value,0.1,\n16%-value,-0.||failed|ends inside a row
e_cut_cells|\xef\xbb\xbf,q,r^2\nValue,0.5,0.99\n84%-value,0.1,\n16%-value\n||failed|cells, the header has 3
f_no_row|\xef\xbb\xbf,q,r^2\nValue,0.5,0.99\n84%-value,0.1,\n||failed|no row '16%-value'
g_not_utf8|\xef\xbb\xbf,q,r^2\nValue,0.5\xff,0.99\n84%-value,0.1,\n16%-value,-0.1,\n||failed|not UTF-8
h_bad_summary|$good|{"status": "ok"|not run|summary.json is unreadable
i_odd_summary|$good|{"status": "ok", "band_fit": 5, "warnings": 7, "ephemeris": [1], "seed": -3}|failed|TypeError
CASES
"$py" "$here/merge.py" "$cat" > "$work/merge.log" 2>&1
check "merge.py exits 0" [ $? = 0 ]
while IFS='|' read -r name status message; do
  got=$("$py" -c 'import csv, sys
csv.field_size_limit(1 << 30)
for r in csv.DictReader(open(sys.argv[1], newline="", encoding="utf-8")):
    if r["star"] == sys.argv[2]: print(r["status"] + "|" + r["message"])' "$cat/catalogue.csv" "$name")
  check "$name: $status (got ${got:0:120})" [ "${got%%|*}" = "$status" ]
  [ -z "$message" ] || check "$name: message names '$message'" grep -qF -- "$message" <<< "$got"
done < "$work/merge.expected"

echo "== slurm-local.sh stop signals only the daemons it started"
if [ "$(id -u)" = 0 ] && unshare -p -f --mount-proc true 2>/dev/null; then
  cp /bin/sleep "$work/slurmd"
  unshare -p -f --mount-proc bash -c '
    here=$1 work=$2 state=$2/slurm-state
    mkdir -p "$state"
    sleep 60 & canary=$!
    "$work/slurmd" 60 & daemon=$!
    for content in -1 0 1 "$canary" "-$canary" abc; do
      echo "$content" > "$state/slurmctld.pid"; echo "$content" > "$state/munged.pid"
      "$here/slurm-local.sh" stop "$state" 2>> "$work/stop.log"
      kill -0 "$canary" 2>/dev/null || { echo "FAILED: a pid file holding $content signalled another process" >&2; exit 1; }
    done
    echo "$daemon" > "$state/slurmd.pid"
    "$here/slurm-local.sh" stop "$state" 2>> "$work/stop.log"
    wait "$daemon" 2>/dev/null
    kill -0 "$daemon" 2>/dev/null && { echo "FAILED: the daemon itself was not stopped" >&2; exit 1; }
    kill "$canary"
    exit 0' _ "$here" "$work"
  check "stop: no stray signal, its own daemon stopped" [ $? = 0 ]
  check "stop: names the pid files it will not follow" grep -q "holds '-1', not a daemon's pid" "$work/stop.log"
else
  echo "(skipped: needs root and unshare)"
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
