#!/usr/bin/env bash
# Runs an example host for real, on an X server of its own with the painter on
# it, once moving and once still (where the first frame is the only one).
#   host_capture_test.sh CASE LIBRARY OVC_PAINT PNG_PROBE XVFB_SH EXAMPLES PYTHON MONO CSHARP_EXE
#                        C_HOST PYTHON_MODULE_DIR
# With OVC_HOST_PRELOAD set (sanitizer builds) the Python host runs with that runtime preloaded.
set -euo pipefail
case_name=$1 library=$2 paint=$3 probe=$4
source "$5"
examples=$6 python=$7 mono=$8 csharp_host=$9 c_host=${10} python_module=${11}

source "$(dirname "${BASH_SOURCE[0]}")/../support/case_output.sh"

work=$(mktemp -d)
cleanup() {
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

screen() {  # WxHxD [moving|still]: a private X server with the test picture on it
  xvfb_stop
  xvfb_start "$1"
  export DISPLAY=$XVFB_DISPLAY
  if [ "${2:-moving}" = moving ]; then
    painter_start "$paint" --animate
  else
    painter_start "$paint"
  fi
}

# The display list came first, then the frames at native size holding the
# painted picture: (300, 400) lies in tile (1, 1), away from the pointer and
# the moving square in the middle. A still screen gives fewer frames than
# asked for, and the host says why.
check_frames() {  # moving|still
  [ "$status" -eq 0 ] || fail "$1: exit $status"
  grep -qx 'display [0-9]*: screen 640x480+0+0' out || fail "$1: no display list"
  if [ "$1" = moving ]; then
    grep -qx '5 frames of 640x480' out || fail "moving: not 5 frames of the whole screen"
    ! grep -q 'stood still' out || fail "moving: said the screen stood still"
  else
    grep -qx 'the screen stood still for 1 s: [1-4] of 5 frames came (frames come when the picture changes)' out ||
      fail "still: not said"
    grep -qx '[1-4] frames* of 640x480' out || fail "still: not the frames that came"
  fi
  grep -qx 'pixel 300,400: 2c9026ff' out || fail "$1: not the painted pixel"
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
  run env -u DISPLAY "${host[@]}" --png shot.png
  check_start_failure
  [ ! -e shot.png ] || fail "a PNG without frames"
  for picture in moving still; do
    screen 640x480x24 $picture
    rm -f shot.png
    run "${host[@]}" --png shot.png 0 5 300 400
    check_frames $picture
    [ "$("$probe" shot.png 300 400)" = "$(printf '640 480\n2c9026ff')" ] ||
      fail "$picture: PNG: $("$probe" shot.png 300 400)"
  done
  # Scaled, the aspect ratio kept: the PNG has the delivered size.
  run "${host[@]}" --max-width 320 --max-height 320 --png small.png 0 2
  [ "$status" -eq 0 ] && [ "$("$probe" small.png)" = "320 240" ] || fail "scaled: $("$probe" small.png)"
  ;;

python-module)
  # The module's own tests (python/tests), with their private X server.
  module_test=("$python" -m pytest -p no:cacheprovider -q "$python_module/tests")
  if [ -n "${OVC_HOST_PRELOAD:-}" ]; then
    module_test=(env LD_PRELOAD="$OVC_HOST_PRELOAD"
                 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "${module_test[@]}")
  fi
  run env ORVANTACAPTURE_LIBRARY="$library" "${module_test[@]}"
  [ "$status" -eq 0 ] || fail "the module's tests failed"
  ;;

c)
  run env -u DISPLAY "$c_host" 0 5
  [ "$status" -eq 1 ] && grep -qx 'frames: 0' out || fail "without DISPLAY: exit $status"
  reported=$(sed -n 's/^last error: "\(.*\)"$/\1/p' out)
  logged=$(sed -n 's/^\[OrvantaCapture\] Start failed: //p' err)
  [ -n "$reported" ] && [ "$reported" = "$logged" ] || fail "reported '$reported', logged '$logged'"
  grep -q '^displays: cannot list them: Error Domain=OrvantaCapture.X11 Code=1 ' out ||
    fail "without DISPLAY: the listing's failure not said"
  for picture in moving still; do
    screen 640x480x24 $picture
    run "$c_host" 0 5 300 400
    [ "$status" -eq 0 ] || fail "$picture: exit $status"
    grep -qx 'display [0-9]*: screen 640x480+0+0' out || fail "$picture: no display list"
    grep -qx 'size: 640x480' out && grep -qx 'pixel (300,400): B=38 G=144 R=44 A=255' out ||
      fail "$picture: not the painted frame"
    if [ $picture = moving ]; then
      grep -qx 'frames: 5' out && ! grep -q 'stood still' out || fail "moving: not 5 frames"
    else
      grep -qx 'frames: [1-4]' out || fail "still: not the frames that came"
      grep -qx 'the screen stood still for 1 s: [1-4] of 5 frames came (frames come when the picture changes)' out ||
        fail "still: not said"
    fi
  done
  ;;

csharp)
  # Mono finds the library through the host's dllmap, by the runtime's file name.
  LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export LD_LIBRARY_PATH
  run env -u DISPLAY "$mono" "$csharp_host"
  check_start_failure
  for picture in moving still; do
    screen 640x480x24 $picture
    run "$mono" "$csharp_host" 0 5 300 400
    check_frames $picture
  done
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS $case_name"
