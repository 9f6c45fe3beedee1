#!/usr/bin/env bash
# Runs an example host for real, on an X server of its own with the painter on it.
#   host_capture_test.sh CASE LIBRARY OVC_PAINT PNG_PROBE XVFB_SH EXAMPLES PYTHON MONO CSHARP_EXE
# With OVC_HOST_PRELOAD set (sanitizer builds) the Python host runs with that runtime preloaded.
set -euo pipefail
case_name=$1 library=$2 paint=$3 probe=$4
source "$5"
examples=$6 python=$7 mono=$8 csharp_host=$9

work=$(mktemp -d)
cleanup() {
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
  echo "FAIL ($case_name): $*" >&2
  for f in out err; do
    [ -f $f ] && { echo "--- $f:" >&2; head -c 4000 $f >&2; }
  done
  exit 1
}

# run CMD...: runs it with stdout in ./out and stderr in ./err, its status in $status.
run() {
  set +e
  "$@" >out 2>err
  status=$?
  set -e
}

screen() {  # WxHxD: a private X server with the animated test picture on it
  xvfb_start "$1"
  export DISPLAY=$XVFB_DISPLAY
  painter_start "$paint" --animate
}

# The frames arrived at native size and hold the painted picture: (300, 400)
# lies in tile (1, 1), away from the pointer and the moving square in the middle.
check_frames() {
  [ "$status" -eq 0 ] || fail "exit $status"
  grep -qx '5 frames of 640x480' out || fail "not 5 frames of the whole screen"
  grep -qx 'pixel 300,400: 2c9026ff' out || fail "not the painted pixel"
}

# A start that fails reaches the host as the library's own error text.
check_start_failure() {
  [ "$status" -eq 1 ] || fail "without DISPLAY: exit $status"
  reported=$(sed -n 's/^[A-Za-z_]*: 0 of 5 frames came: //p' err)
  logged=$(sed -n 's/^\[OrvantaCapture\] Start failed: //p' err)
  [ -n "$reported" ] && [ "$reported" = "$logged" ] || fail "reported '$reported', logged '$logged'"
}

case $case_name in
python)
  host=("$python" "$examples/python/capture_png.py" --library "$library")
  if [ -n "${OVC_HOST_PRELOAD:-}" ]; then
    # A sanitized library: its runtime first. What the interpreter still holds
    # at its exit is no leak of the library's.
    host=(env LD_PRELOAD="$OVC_HOST_PRELOAD" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
          "${host[@]}")
  fi
  run env -u DISPLAY "${host[@]}" shot.png
  check_start_failure
  [ ! -e shot.png ] || fail "a PNG without frames"
  screen 640x480x24
  run "${host[@]}" --frames 5 --pixel 300 400 shot.png
  check_frames
  [ "$("$probe" shot.png 300 400)" = "$(printf '640 480\n2c9026ff')" ] || fail "PNG: $("$probe" shot.png 300 400)"
  # Scaled, the aspect ratio kept: the PNG has the delivered size.
  run "${host[@]}" --max-width 320 --max-height 320 --frames 2 small.png
  [ "$status" -eq 0 ] && [ "$("$probe" small.png)" = "320 240" ] || fail "scaled: $("$probe" small.png)"
  ;;

python-strides)
  "$python" "$(dirname "$0")/python_host_test.py" "$examples/python" >out 2>err || fail "unit checks"
  ;;

csharp)
  # Mono finds the library through the host's dllmap, by the runtime's file name.
  LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export LD_LIBRARY_PATH
  run env -u DISPLAY "$mono" "$csharp_host"
  check_start_failure
  screen 640x480x24
  run "$mono" "$csharp_host" 0 5 300 400
  check_frames
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS $case_name"
