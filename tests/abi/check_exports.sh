#!/usr/bin/env bash
# The library exports exactly the five C functions, each under the symbol
# version that brought it, and nothing else but the version nodes themselves.
set -euo pipefail
lib=$1
actual=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '{print $NF}' | sort)
expected=$(printf '%s\n' OVC_1.0 OVC_1.1 \
  OVC_GetLastError@@OVC_1.0 OVC_IsCapturing@@OVC_1.0 OVC_ListDisplays@@OVC_1.1 \
  OVC_StartCapture@@OVC_1.0 OVC_StopCapture@@OVC_1.0 | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libOrvantaCapture.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
readelf -d "$lib" | grep -q 'Flags:.*NODELETE' || { echo "not linked -z nodelete"; exit 1; }
echo "exports, their versions and SONAME as expected"
