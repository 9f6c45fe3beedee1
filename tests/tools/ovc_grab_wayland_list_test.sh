#!/usr/bin/env bash
# `ovc-grab --list` in a real Wayland session (the tests' headless sway, no X
# server): with the desktop portal it says the dialog chooses; without one, or
# with one that offers no ScreenCast, it says what is missing and fails, as the
# capture would.
#   ovc_grab_wayland_list_test.sh CASE OVC_GRAB LIBRARY     CASE: none|no-screencast|portal
set -euo pipefail
case_name=$1 grab=$2 library=$3
source "$(dirname "$0")/../wayland_support/wayland_stack.sh"
trap wstack_stop EXIT

case $case_name in
none) wstack_start --portal none ;;
no-screencast) wstack_start --portal fake --fake-args --no-screencast ;;
portal) wstack_start --portal fake ;;
*) echo "unknown case $case_name" >&2; exit 2 ;;
esac
# Where the stack's user reaches them.
cp "$grab" "$library" "$WSTACK_DIR/bin/"
set +e
wstack_as_user env LD_LIBRARY_PATH="$WSTACK_DIR/bin" "$WSTACK_DIR/bin/ovc-grab" --list \
  >"$WSTACK_DIR/out" 2>"$WSTACK_DIR/err"
status=$?
set -e
out=$(cat "$WSTACK_DIR/out") err=$(cat "$WSTACK_DIR/err")
fail() { printf 'FAIL (%s): %s\nstdout: %s\nstderr: %s\n' "$case_name" "$1" "$out" "$err" >&2; exit 1; }

case $case_name in
none | no-screencast)
  [ "$status" -eq 1 ] || fail "exit $status, not 1"
  [[ $err == "ovc-grab: cannot list displays: this Wayland session's bus offers no desktop portal with ScreenCast (org.freedesktop.portal.Desktop): "* ]] ||
    fail "the missing portal is not said"
  [ -z "$out" ] || fail "something listed"
  ;;
portal)
  [ "$status" -eq 0 ] || fail "exit $status"
  [[ $out == "This is a Wayland session: the display is chosen in the desktop's screen sharing dialog"* ]] ||
    fail "the dialog is not said"
  ;;
esac
printf "%s\n%s\n" "$out" "$err"
echo "PASSED $case_name"
