#!/usr/bin/env bash
# Keeps the C++ sources in the project's style (.clang-format: Google style, 120 columns).
#   scripts/format.sh           rewrite every file that is not in the style
#   scripts/format.sh --check   change nothing; list the files that are not, and fail if any
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case "$mode" in
  ""|--check) ;;
  *) echo "format.sh: unknown option $mode (use --check or nothing)" >&2; exit 2 ;;
esac
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "$mode" = --check ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
      echo "format.sh: $f is not formatted (run scripts/format.sh)" >&2
      bad=1
    fi
  done
  [ "$bad" = 0 ] && echo "format: ${#files[@]} files in style"
  exit "$bad"
fi
clang-format -i -- "${files[@]}"
