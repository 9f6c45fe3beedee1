#!/usr/bin/env bash
# make_seeds.sh BUILD_DIR: writes the seeds of corpus/ from a private Xvfb with
# three RandR monitors (one partly off the screen), and from the session bus of
# the tests' Wayland stack while ovc-grab takes one frame through the portal.
# Needs a build with the tests (ovc-grab, the stack's picture) and root (the
# stack runs its session as another user).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
source "$here/../../scripts/lib/xvfb.sh"
cmake --build "$build" --target ovc_fuzz_seed_dumper ovc-grab
work=$(mktemp -d)
stack=
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$stack" ] && wait "$stack" 2>/dev/null
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The portal's answers: the bus as dbus-monitor sees it during one capture.
chmod 755 "$work"
cp "$build/tools/ovc-grab/ovc-grab" "$build"/libOrvantaCapture.so* "$work/"
mkfifo "$work/in"
OVC_WAYLAND_BIN="$build/tests/wayland_support" "$here/../wayland_support/wayland-stack" \
  --picture <"$work/in" >"$work/env" &
stack=$!
exec 7>"$work/in"
for _ in $(seq 1 120); do grep -q '^ready$' "$work/env" && break; sleep 0.5; done
grep -q '^ready$' "$work/env" || { echo "the Wayland stack did not come up" >&2; exit 1; }
set -a; source <(grep '^[A-Z_]*=' "$work/env" | grep -v '^WSTACK_PIDS='); set +a
sway=$(sed -n 's/.*sway=\([0-9]*\).*/\1/p' "$work/env")
# In the session's mount namespace, as its user; without the stack's stdin.
as_session=(nsenter --target "$sway" --mount -- setpriv --reuid="$WSTACK_UID" --regid="$WSTACK_UID"
  --clear-groups -- env -i HOME=/tmp XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$WAYLAND_DISPLAY"
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"
  PIPEWIRE_RUNTIME_DIR="$PIPEWIRE_RUNTIME_DIR")
(exec "${as_session[@]}" dbus-monitor --session --binary) >"$work/bus" 7>&- &
monitor=$!
sleep 1  # dbus-monitor has no word for "listening"; a missed message fails the dumper below
"${as_session[@]}" LD_LIBRARY_PATH="$work" "$work/ovc-grab" --frames 1 >/dev/null 7>&-
sleep 1  # for the last messages to be written out
kill "$monitor"
wait "$monitor" || true
exec 7>&-
wait "$stack" || true
stack=

xvfb_start 640x480x24
export DISPLAY=$XVFB_DISPLAY
xrandr --setmonitor left 160/42x480/127+0+0 none
xrandr --setmonitor right 480/127x480/127+160+0 none
xrandr --setmonitor part 200/53x100/26+540+420 none
"$build/tests/fuzz/ovc_fuzz_seed_dumper" "$here/corpus" "$work/bus"
printf 'DP-1\n\tscreen \x1b[31mred\x1b[0m' >"$here/corpus/name_escaping/controls"
printf 'Bildschirm \xc3\xa4\xe2\x82\xac \xf0\x9f\x96\xa5 \xc2\x85 \xff\xfe\xc0\xaf' \
  >"$here/corpus/name_escaping/utf8"
