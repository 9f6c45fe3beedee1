# A private X server for the demo and the tests, sourced by both.
#
#   xvfb_start [WxHxD]       starts Xvfb on a free display number; sets XVFB_DISPLAY (":N")
#                            and XVFB_PID
#   xvfb_stop                stops it again, and the painter if one runs
#   painter_start BIN ARGS   runs the test painter on XVFB_DISPLAY and returns once it has
#                            printed "ready"; sets PAINTER_PID
#   painter_stop
#
# The caller stops what it started, typically with `trap xvfb_stop EXIT`.

XVFB_PID=
XVFB_DISPLAY=
PAINTER_PID=
_painter_fd=
XVFB_START_TIMEOUT=${XVFB_START_TIMEOUT:-15}

# Starts "$@" in the background with stdout on a pipe and waits, within the
# time limit, for its first line; stores it in the variable named $1, the pid
# in _bg_pid and the pipe's reading end in _bg_fd (still open).
_start_and_read_line() {
  local var=$1; shift
  local dir line= part=
  dir=$(mktemp -d)
  mkfifo "$dir/fifo"
  # Opened for reading and writing, so that neither side blocks in open().
  exec {_bg_fd}<>"$dir/fifo"
  # A session of its own: a Ctrl-C meant for the caller's foreground job must
  # not take the X server down under it.
  setsid "$@" >&"$_bg_fd" &
  _bg_pid=$!
  rm -rf "$dir"
  # We hold the writing end too, so a child that dies gives no end of file:
  # look after it while waiting.
  local deadline=$((SECONDS + XVFB_START_TIMEOUT))
  while :; do
    if read -r -t 0.2 -u "$_bg_fd" part; then
      line+=$part
      break
    fi
    line+=$part  # a read that times out keeps what it got so far
    if ! kill -0 "$_bg_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
  done
  printf -v "$var" '%s' "$line"
}

xvfb_start() {
  local screen=${1:-1920x1080x24} log number
  log=$(mktemp)
  # -displayfd: the server picks a free display number and writes it once it accepts clients.
  _start_and_read_line number Xvfb -displayfd 1 -screen 0 "$screen" -noreset -nolisten tcp \
    2>"$log"
  XVFB_PID=$_bg_pid
  exec {_bg_fd}<&-
  if ! [[ $number =~ ^[0-9]+$ ]]; then
    echo "Xvfb did not start:" >&2
    cat "$log" >&2
    rm -f "$log"
    xvfb_stop
    return 1
  fi
  rm -f "$log"
  XVFB_DISPLAY=:$number
}

xvfb_stop() {
  painter_stop
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  XVFB_PID=
  XVFB_DISPLAY=
}

painter_start() {
  local ready
  _start_and_read_line ready env DISPLAY="$XVFB_DISPLAY" "$@"
  PAINTER_PID=$_bg_pid
  # Kept open while the painter runs: whatever else it prints must not kill it.
  _painter_fd=$_bg_fd
  if [ "$ready" != ready ]; then
    echo "the painter did not get ready: $*" >&2
    painter_stop
    return 1
  fi
}

painter_stop() {
  if [ -n "$PAINTER_PID" ]; then
    kill "$PAINTER_PID" 2>/dev/null || true
    wait "$PAINTER_PID" 2>/dev/null || true
  fi
  if [ -n "$_painter_fd" ]; then
    exec {_painter_fd}<&-
  fi
  PAINTER_PID=
  _painter_fd=
}
