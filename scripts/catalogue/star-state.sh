# Sourced by the catalogue scripts: the state of one star folder.
#
# star_state DIR prints ok, failed, pending or unreadable, by the rules of catalogue_state.py
# (in short: ok only when Par_output.csv is newer than every input and the fit's status says ok,
# from summary.json when the run wrote one, else from the runner's fit.status).
_star_state_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

star_state() {
  /usr/bin/python3 "$_star_state_here/catalogue_state.py" state "$1" 2>/dev/null || true
}

# The largest "threads" value in the data.json of the star folders named in file $1 (NUL-terminated
# paths). A folder without the key counts as using every core; one whose key or file is malformed
# counts as one core, since cbfit refuses it at once.
most_threads() {
  /usr/bin/python3 -c '
import json, math, os, sys
cores = os.cpu_count() or 1
most = 1
with open(sys.argv[1], "rb") as f:
    stars = [os.fsdecode(p) for p in f.read().split(b"\0") if p]
for star in stars:
    try:
        with open(os.path.join(star, "data.json"), "rb") as f:
            settings = json.loads(f.read().decode("utf-8-sig"))
    except (OSError, ValueError, RecursionError):
        continue
    if not isinstance(settings, dict):
        continue
    value = settings.get("threads", cores)
    if (isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
            and 1 <= value < 2**31 and value == int(value)):
        most = max(most, int(value))
print(most)
' "$1"
}
