#!/usr/bin/env bash
# The stack delivers pixel-exact frames through the real portal, without the
# library: the test picture, grabbed once by ovc-portal-grab as the stack's user.
set -euo pipefail
source "$(dirname "$0")/wayland_stack.sh"
trap wstack_stop EXIT
wstack_start --picture
grab=$(_wstack_helper ovc-portal-grab)
if ! wstack_as_user "$grab"; then
  for log in portal portal-backend pipewire; do
    echo "== $log" >&2
    tail -n 20 "$WSTACK_DIR/log/$log.log" >&2
  done
  exit 1
fi
