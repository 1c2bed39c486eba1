# Sourced by the catalogue scripts: the state of one star folder.
#
# star_state DIR prints
#   ok       Par_output.csv is newer than every input (data.json, Par_input.csv, bandpass.txt,
#            every file of Input_Data)
#   failed   no complete result, and fit.status (newer than every input) says status=failed
#   pending  anything else: never run, stopped half-way, or inputs changed since the last run
# (catalogue_state.py holds the same rules for whole catalogues.)

# True when file $1 exists and is newer than every input of star folder $2.
newer_than_inputs() {
  local file=$1 dir=$2
  [ -f "$file" ] || return 1
  local input
  for input in "$dir/data.json" "$dir/Par_input.csv" "$dir/bandpass.txt"; do
    [ -e "$input" ] && [ ! "$file" -nt "$input" ] && return 1
  done
  if [ -d "$dir/Input_Data" ]; then
    [ -z "$(find "$dir/Input_Data" -mindepth 1 -maxdepth 1 -newer "$file" -print -quit)" ] || return 1
  fi
  return 0
}

star_state() {
  local dir=$1
  if newer_than_inputs "$dir/Par_output.csv" "$dir"; then
    echo ok
  elif newer_than_inputs "$dir/fit.status" "$dir" && grep -qx 'status=failed' "$dir/fit.status"; then
    echo failed
  else
    echo pending
  fi
}

# The largest "threads" value in the data.json of the star folders given; a folder without the key
# (or with a malformed file, which cbfit reports itself) counts as using every core.
most_threads() {
  /usr/bin/python3 - "$@" <<'PY'
import json, os, sys
cores = os.cpu_count() or 1
most = 1
for star in sys.argv[1:]:
    try:
        with open(os.path.join(star, "data.json"), encoding="utf-8-sig") as f:
            value = json.load(f).get("threads", cores)
        ok = isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 1
        most = max(most, int(value) if ok else cores)
    except (OSError, ValueError):
        most = max(most, cores)
print(most)
PY
}
