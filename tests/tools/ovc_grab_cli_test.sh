#!/usr/bin/env bash
# Runs the built ovc-grab for real, each case on an X server of its own, or
# (the wayland-* cases) in the tests' Wayland session with the fake portal.
#   ovc_grab_cli_test.sh CASE OVC_GRAB OVC_PAINT PNG_PROBE XVFB_SH [WAYLAND_STACK_SH LIBRARY]
set -euo pipefail
case_name=$1 grab=$2 paint=$3 probe=$4
source "$5"
if [ -n "${6:-}" ]; then source "$6"; library=$7; fi

source "$(dirname "${BASH_SOURCE[0]}")/../support/case_output.sh"

work=$(mktemp -d)
cleanup() {
  xvfb_stop
  if [ -n "${6:-}" ]; then wstack_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# wait_for SECONDS CMD...: until CMD succeeds, within the time limit.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

size_of() { stat -c %s "$1"; }
at_least() { [ "$(size_of "$1")" -ge "$2" ]; }
exited() { ! kill -0 "$1" 2>/dev/null; }

screen() {  # WxHxD [painter]: a private X server, with ovc-paint animating on it
  xvfb_start "$1"
  export DISPLAY=$XVFB_DISPLAY
  if [ "${2:-}" = painter ]; then painter_start "$paint" --animate; fi
}

# The four bytes at OFFSET of FILE as hex.
bytes_at() { od -An -tx1 -j "$2" -N4 "$1" | tr -d ' \n'; }

# The number of frames of a summary line in FILE.
frames_in_summary() { sed -n 's/^\([0-9]*\) frames\? received in .*/\1/p' "$1"; }

# wayland ARGS...: the Wayland session with ovc-grab and its library where the
# stack's user reaches them; the fake portal's options follow.
wayland() {
  wstack_start --portal fake --fake-args "$*" || fail "no Wayland session"
  cp "$grab" "$library" "$WSTACK_DIR/bin/"
  chmod 0777 "$work"
  [ "$(id -u)" -ne 0 ] || chown "$WSTACK_UID" "$work"
}

# grab_as_user ARGS...: ovc-grab in the session, as its user, in the background
# (its pid in $pid), stdout in ./out and stderr in ./err. With job control on,
# so that it does not ignore SIGINT as background commands otherwise do.
grab_as_user() {
  local sanitizers=() name
  for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!name:-}" ] || sanitizers+=("$name=${!name}")
  done
  _wstack_command env LD_LIBRARY_PATH="$WSTACK_DIR/bin" XDG_STATE_HOME="$work" "${sanitizers[@]}" \
    "$WSTACK_DIR/bin/$(basename "$grab")" "$@"
  set -m
  (exec "${_wstack_argv[@]}") >out 2>err &
  pid=$!
  set +m
}

case $case_name in
wayland-interrupted)
  # Interrupted while the desktop's dialog is up: no frame came, so the run failed.
  wayland --response-delay=60000
  grab_as_user --frames 1
  wait_for 20 grep -qx "ovc-grab: waiting for the desktop's sharing dialog" err ||
    fail "no word of the dialog"
  kill -INT "$pid"
  wait_for 20 exited "$pid" || fail "still running after SIGINT"
  set +e; wait "$pid"; status=$?; set -e
  [ "$status" -eq 1 ] || fail "exit $status, not 1"
  grep -qx 'no frame received' out || fail "no summary"
  ;;

wayland-no-frame)
  # The desktop answered, and its node streams but sends nothing: the tool
  # says what it waits for (not the dialog) and ends with the library's error.
  wayland --node-file="$work/node"
  producer=$(_wstack_helper ovc-test-producer)
  _wstack_command "$producer" --silent
  (exec "${_wstack_argv[@]}") >producer 2>&1 &
  producer_pid=$!
  wait_for 20 grep -q '^node ' producer || fail "no producer: $(cat producer)"
  sed -n 's/^node //p' producer >"$work/node"
  grab_as_user --frames 1
  wait_for 60 exited "$pid" || fail "still waiting"
  set +e; wait "$pid"; status=$?; set -e
  [ "$status" -eq 1 ] || fail "exit $status, not 1"
  ! grep -q "waiting for the desktop's sharing dialog" err || fail "spoke of a dialog"
  reported=$(sed -n 's/^ovc-grab: the capture ended without a frame: //p' err)
  logged=$(sed -n 's/^\[OrvantaCapture\] \(Start failed\|Stream stopped with error\): //p' err)
  [ -n "$reported" ] || fail "no error reported"
  [ "$reported" = "$logged" ] || fail "reported '$reported', the library logged '$logged'"
  grep -q '^\[OrvantaCapture\] Capture started' err || fail "the start did not complete"
  grep -qx 'ovc-grab: the desktop shares the screen; waiting for its first frame' err ||
    fail "did not say what it waits for"
  kill "$producer_pid"
  ;;

usage-errors)
  # One line naming the fault and a pointer to --help; the usage only when asked for.
  for args in "--bogus" "--fps 0" "--frames" "--max-width -5" "--seconds 1 --frames 2" \
              "--list --fps 3" "--max 5" "--raw=yes" "stray"; do
    # shellcheck disable=SC2086
    run env -u DISPLAY "$grab" $args
    [ "$status" -eq 2 ] || fail "$args: exit $status, not 2"
    [ "$(wc -l <err)" -eq 2 ] && grep -q "^ovc-grab: " err &&
      grep -qx "Try 'ovc-grab --help' for more information." err ||
      fail "$args: not one line and the hint"
    [ ! -s out ] || fail "$args: wrote to stdout"
  done
  run "$grab" --help
  [ "$status" -eq 0 ] && grep -q '^Usage: ovc-grab' out || fail "--help"
  run "$grab" --vers
  [ "$status" -eq 0 ] && grep -qx 'ovc-grab [0-9]*\.[0-9]*\.[0-9]*' out || fail "--version"
  ;;

checked-first)
  # What is known to fail is refused before any capture: the library logs nothing.
  screen 640x480x24 painter  # something moves: frames come when the picture changes
  id=$("$grab" --list | awk 'NR == 2 {print $1}')
  run "$grab" --display $((id + 1)) --frames 1
  [ "$status" -eq 2 ] || fail "unknown display: exit $status"
  grep -qx "ovc-grab: no display has the id $((id + 1)); the X server has $id (screen)" err ||
    fail "unknown display not named with the ids there are"
  for png in missing/shot.png . /etc/hostname/shot.png; do
    run "$grab" --frames 1 --png "$png"
    [ "$status" -eq 1 ] && grep -q "^ovc-grab: cannot write the PNG: " err ||
      fail "$png: exit $status"
    ! grep -q OrvantaCapture err || fail "$png: captured although the PNG cannot be written"
  done
  # Above the library's rate the tool says what it does, and still captures.
  run "$grab" --display "$id" --fps=60 --frames 2 --png shot.png
  [ "$status" -eq 0 ] || fail "--fps 60: exit $status"
  grep -qx 'ovc-grab: --fps 60 is too high, at most 30: capturing at 30' err ||
    fail "--fps 60 not told"
  grep -q '^2 frames received in [0-9.]* s, 640x480$' out || fail "two frames give no average"
  ;;

no-display)
  # The library's own error comes through: the same text as its log line.
  run env -u DISPLAY "$grab" --frames 1 --png shot.png
  [ "$status" -ne 0 ] && [ "$status" -ne 2 ] || fail "exit $status"
  reported=$(sed -n 's/^ovc-grab: the capture did not start: //p' err)
  logged=$(sed -n 's/^\[OrvantaCapture\] Start failed: //p' err)
  [ -n "$reported" ] || fail "no error reported"
  [ "$reported" = "$logged" ] || fail "reported '$reported', the library logged '$logged'"
  [ ! -e shot.png ] || fail "wrote a PNG without a frame"
  run env -u DISPLAY "$grab" --list
  [ "$status" -eq 1 ] && grep -q 'cannot list displays' err || fail "--list: exit $status"
  ;;

list)
  screen 1600x900x24
  run "$grab" --list
  [ "$status" -eq 0 ] || fail "exit $status"
  [ "$(wc -l <out)" -eq 2 ] || fail "not one display"
  read -r id name geometry primary < <(sed -n 2p out)
  [ "$name $geometry $primary" = "screen 1600x900+0+0 no" ] || fail "$(sed -n 2p out)"

  # A primary monitor on the lower right quarter: listed first, captured by
  # default, and each id from the list captures its own display.
  xrandr --setmonitor '*quarter' 800/211x450/119+800+450 none
  run "$grab" --list
  [ "$(wc -l <out)" -eq 3 ] || fail "not two displays"
  read -r quarter name geometry primary < <(sed -n 2p out)
  [ "$name $geometry $primary" = "quarter 800x450+800+450 yes" ] || fail "$(sed -n 2p out)"
  [ "$(awk 'NR == 3 {print $1, $2, $4}' out)" = "$id screen no" ] || fail "$(sed -n 3p out)"
  for choice in "default 800 450" "$id 1600 900" "$quarter 800 450"; do
    read -r display width height <<<"$choice"
    args=(--frames 1 --png shot.png)
    [ "$display" = default ] || args+=(--display "$display")
    run "$grab" "${args[@]}"
    [ "$status" -eq 0 ] || fail "capturing display $display: exit $status"
    [ "$("$probe" shot.png)" = "$width $height" ] || fail "display $display: $("$probe" shot.png)"
  done
  ;;

png)
  screen 1920x1080x24 painter
  run "$grab" --frames 5 --max-width 640 --max-height 640 --png shot.png
  [ "$status" -eq 0 ] || fail "exit $status"
  grep -q '^5 frames received in .*, 640x360$' out || fail "summary"
  [ "$("$probe" shot.png)" = "640 360" ] || fail "PNG is $("$probe" shot.png)"
  ;;

raw)
  # At native size the painted picture is known exactly (red = x, green = y
  # within 256-pixel tiles, blue names the tile): the bytes show the order,
  # BGRA on stdout and RGBA in the PNG, opaque. Each frame once, as it came.
  screen 640x480x24 painter
  run "$grab" --frames 3 --raw --variable-rate --png shot.png
  [ "$status" -eq 0 ] || fail "exit $status"
  frame=$((640 * 480 * 4))
  [ "$(size_of out)" -eq $((3 * frame)) ] || fail "stdout holds $(size_of out) bytes"
  grep -q '^3 frames received in .*, 640x480$' err || fail "no summary on stderr"
  # Away from the pointer in the middle and the square moving along the middle row.
  for sample in "0 40 20 021428ff" "0 639 479 46df7fff" "2 300 400 26902cff"; do
    read -r n x y want <<<"$sample"
    got=$(bytes_at out $((n * frame + (y * 640 + x) * 4)))
    [ "$got" = "$want" ] || fail "frame $n pixel $x,$y: $got, not $want"
  done
  [ "$("$probe" shot.png 300 400)" = "$(printf '640 480\n2c9026ff')" ] || fail "PNG pixel"
  ;;

signals)
  # SIGTERM and SIGHUP (the terminal gone) end a capture cleanly: the summary,
  # the PNG, and every counted frame written out in full, also those queued.
  screen 1920x1080x24 painter
  frame=$((320 * 180 * 4))
  for signal in TERM HUP; do
    rm -f out err shot.png
    "$grab" --max-width 320 --max-height 320 --raw --variable-rate --png shot.png >out 2>err &
    pid=$!
    wait_for 20 at_least out $((3 * frame)) || fail "SIG$signal: no frames"
    kill -"$signal" "$pid"
    wait_for 20 exited "$pid" || fail "still running after SIG$signal"
    set +e; wait "$pid"; status=$?; set -e
    [ "$status" -eq 0 ] || fail "SIG$signal: exit $status"
    frames=$(frames_in_summary err)
    [ -n "$frames" ] || fail "SIG$signal: no summary"
    if ! grep -q dropped err; then
      [ "$(size_of out)" -eq $((frames * frame)) ] ||
        fail "SIG$signal: $(size_of out) bytes for $frames frames"
    fi
    [ "$("$probe" shot.png)" = "320 180" ] || fail "SIG$signal: PNG is $("$probe" shot.png)"
  done
  ;;

png-stdout)
  # --png - writes the PNG to stdout; the summary then goes to stderr.
  screen 640x480x24 painter
  run "$grab" --frames 2 --png -
  [ "$status" -eq 0 ] || fail "exit $status"
  [ "$("$probe" out)" = "640 480" ] || fail "stdout holds no PNG of the screen"
  grep -q '^2 frames received in .*, 640x480$' err || fail "no summary on stderr"
  # A reader that is gone is a PNG that could not be written.
  set +e
  "$grab" --frames 2 --png - 2>err | true
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 1 ] && grep -q '^ovc-grab: cannot write the PNG: stdout: ' err ||
    fail "a closed stdout: exit $status"
  ;;

still)
  # A still screen gives its first frame, then none: a --frames run says so
  # once, a second after the last frame, and carries on until it is ended.
  screen 640x480x24
  "$grab" --frames 5 >out 2>err &
  pid=$!
  notice='^ovc-grab: 1 of 5 frames so far, none new for a second: frames come only when the screen changes$'
  wait_for 20 grep -q "$notice" err || fail "no notice of the still screen"
  sleep 2.5  # two more still seconds, in which no second notice may come
  kill -TERM "$pid"
  set +e; wait "$pid"; status=$?; set -e
  [ "$status" -eq 0 ] || fail "exit $status"
  [ "$(grep -c "frames come only when" err)" -eq 1 ] || fail "the notice came more than once"
  grep -q '^1 frame received in ' out || fail "summary"
  ;;

ffmpeg)
  # The README's plain recipe: FFmpeg takes the raw stream at the rate it was
  # written at, and the video lasts as long as the capture, a still stretch in
  # the middle (the painter stopped) included.
  screen 1280x720x24 painter
  mkfifo stream
  ffmpeg -nostdin -y -f rawvideo -pix_fmt bgra -s 640x360 -r 30 -i - -pix_fmt yuv420p out.mp4 \
    <stream >ffmpeg.log 2>&1 &
  encoder=$!
  "$grab" --raw --fps 30 --max-width 640 --max-height 360 --seconds 6 >stream 2>err &
  pid=$!
  wait_for 20 grep -q "frame=" ffmpeg.log || fail "FFmpeg got no frame"
  sleep 1.5; kill -STOP "$PAINTER_PID"  # the still stretch
  sleep 2; kill -CONT "$PAINTER_PID"
  wait_for 30 exited "$pid" || fail "ovc-grab still running"
  set +e; wait "$pid"; status=$?; wait "$encoder"; encoded=$?; set -e
  [ "$status" -eq 0 ] || fail "ovc-grab exited $status"
  [ "$encoded" -eq 0 ] || { cat ffmpeg.log >&2; fail "ffmpeg exited $encoded"; }
  read -r received wall < <(sed -n 's/^\([0-9]*\) frames received in \([0-9.]*\) s.*/\1 \2/p' err)
  [ -n "$wall" ] || fail "no summary"
  video=$(ffprobe -v error -show_entries format=duration -of csv=p=0 out.mp4)
  echo "video $video s, capture $wall s, $received frames delivered"
  awk -v v="$video" -v w="$wall" 'BEGIN { d = v - w; if (d < 0) d = -d; exit !(d <= 0.02 * w) }' ||
    fail "the video lasts $video s, the capture $wall s"
  # The screen stood still: fewer frames came than the video holds.
  awk -v r="$received" -v w="$wall" 'BEGIN { exit !(r < 0.8 * 30 * w) }' ||
    fail "$received frames in $wall s: no still stretch"
  ;;

server-dies)
  screen 1920x1080x24 painter
  "$grab" --max-width 320 --max-height 320 --raw >out 2>err &
  pid=$!
  wait_for 20 at_least out $((320 * 180 * 4)) || fail "no frame"
  xvfb_stop
  wait_for 20 exited "$pid" || fail "still running without its X server"
  set +e; wait "$pid"; status=$?; set -e
  [ "$status" -eq 1 ] || fail "exit $status"
  reported=$(sed -n 's/^ovc-grab: the capture stopped: //p' err)
  logged=$(sed -n 's/^\[OrvantaCapture\] Stream stopped with error: //p' err)
  [ -n "$reported" ] && [ "$reported" = "$logged" ] || fail "reported '$reported', logged '$logged'"
  [ -n "$(frames_in_summary err)" ] || fail "no summary"
  ;;

server-frozen)
  # A server that never answers: no frame comes, and ovc-grab gives up on its own.
  screen 640x480x24
  kill -STOP "$XVFB_PID"
  run "$grab" --frames 1
  kill -CONT "$XVFB_PID"
  [ "$status" -eq 1 ] || fail "exit $status"
  grep -q '^ovc-grab: no frame within [0-9]* s' err || fail "no report of the missing frame"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS $case_name"
