#!/usr/bin/env bash
# The library exports exactly the four C functions, nothing else.
set -euo pipefail
lib=$1
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
expected=$(printf '%s\n' OVC_GetLastError OVC_IsCapturing OVC_StartCapture OVC_StopCapture)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libOrvantaCapture.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
readelf -d "$lib" | grep -q 'Flags:.*NODELETE' || { echo "not linked -z nodelete"; exit 1; }
echo "exports and SONAME as expected"
