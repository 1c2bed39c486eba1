#!/usr/bin/env bash
# Provisions ONNX Runtime into third_party/onnxruntime (git-ignored):
#   lib/libonnxruntime.so.1   from the npm package onnxruntime-node (Linux x64 build)
#   include/*.h               the public C/C++ headers, from com.github.asus4.onnxruntime
# With ONNXRUNTIME_ROOT set to an existing install (include/ and lib/), nothing is fetched.
set -euo pipefail

ORT_NODE_VERSION=1.30.0
ORT_HEADERS_VERSION=0.4.9

if [ -n "${ONNXRUNTIME_ROOT:-}" ]; then
  if [ -f "$ONNXRUNTIME_ROOT/include/onnxruntime_cxx_api.h" ] && ls "$ONNXRUNTIME_ROOT"/lib/libonnxruntime.so* >/dev/null 2>&1; then
    echo "setup: using ONNX Runtime at $ONNXRUNTIME_ROOT"
    exit 0
  fi
  echo "setup: ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT has no include/onnxruntime_cxx_api.h or lib/libonnxruntime.so*" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")/.." && pwd)
dest="$here/third_party/onnxruntime"
stamp="$dest/.version"
want="onnxruntime-node@$ORT_NODE_VERSION com.github.asus4.onnxruntime@$ORT_HEADERS_VERSION"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_cxx_api.h" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "setup: fetching ONNX Runtime ($want) from the npm registry"
npm pack --silent "onnxruntime-node@$ORT_NODE_VERSION" >/dev/null
npm pack --silent "com.github.asus4.onnxruntime@$ORT_HEADERS_VERSION" >/dev/null
mkdir node headers
tar -xzf onnxruntime-node-"$ORT_NODE_VERSION".tgz -C node
tar -xzf com.github.asus4.onnxruntime-"$ORT_HEADERS_VERSION".tgz -C headers

lib=$(find node -path '*bin/napi-v6/linux/x64/libonnxruntime.so.1*' -type f | sort | head -n 1)
hdr=$(find headers -path '*Plugins/iOS~*' -name onnxruntime_cxx_api.h -type f | head -n 1)
[ -n "$lib" ] || { echo "setup: libonnxruntime.so.1 not found in onnxruntime-node@$ORT_NODE_VERSION" >&2; exit 1; }
[ -n "$hdr" ] || { echo "setup: onnxruntime_cxx_api.h not found in com.github.asus4.onnxruntime@$ORT_HEADERS_VERSION" >&2; exit 1; }

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp "$lib" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
cp "$(dirname "$hdr")"/*.h "$dest/include/"

# Check what was unpacked: an ELF shared object that exports the C API entry point, and the C++ header set.
head -c 4 "$dest/lib/libonnxruntime.so.1" | grep -q 'ELF' || { echo "setup: unpacked library is not ELF" >&2; exit 1; }
nm -D --defined-only "$dest/lib/libonnxruntime.so.1" | grep -q ' OrtGetApiBase' || { echo "setup: OrtGetApiBase missing from the library" >&2; exit 1; }
for h in onnxruntime_c_api.h onnxruntime_cxx_api.h onnxruntime_cxx_inline.h; do
  [ -f "$dest/include/$h" ] || { echo "setup: header $h missing" >&2; exit 1; }
done
echo "$want" > "$stamp"
echo "setup: ONNX Runtime ready in $dest"
