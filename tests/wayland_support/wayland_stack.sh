# A private headless Wayland session for the tests: sway (pixman, no input
# devices), a session bus of its own, PipeWire with WirePlumber and the
# desktop portal, sourced by the test scripts and by the wayland-stack launcher.
#
#   wstack_start [options]   brings it up; sets and exports what a client needs
#                            (WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
#                            XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, SWAYSOCK) and
#                            WSTACK_UID, WSTACK_DIR and WSTACK_PIDS (name=pid ...)
#     --portal real          xdg-desktop-portal with xdg-desktop-portal-wlr (default)
#     --portal fake          the tests' fake portal; its options follow --fake-args
#     --portal none          no portal on the bus
#     --desktop gnome        mutter (headless, one 1920x1080 virtual monitor)
#                            instead of sway, with xdg-desktop-portal-gnome and
#                            its real "Screen Share" dialog; the bus can
#                            activate only the portal, its backend and the
#                            permission store
#     --fake-args "ARGS"     options of the fake portal (word-split)
#     --picture              the test picture fullscreen; returns once it is shown
#     --animate              the same with the square moving
#     --flood                a picture of which every pixel changes every frame
#     --xwayland             only sway, with a rootless Xwayland, in a mount and
#                            network namespace of its own (root only); sets
#                            DISPLAY (:0 there) and WSTACK_NS_PID
#   wstack_in_namespace CMD  runs CMD in that namespace as the stack's user
#   wstack_stop              ends every process it started, by pid, and removes the folder
#   wstack_as_user CMD...    runs CMD as the stack's user (with its environment)
#
# Run as root, the stack runs as WSTACK_UID (65534 unless OVC_WAYLAND_UID says
# otherwise): sway refuses root, and the portal and Xwayland serve only their
# own user, so the host under test runs as that user too. The helpers'
# binaries are found through OVC_WAYLAND_BIN (the build's folder of them) and
# copied into the stack's folder, which that user can always reach.
# OVC_WLR_PORTAL_LOG sets xdg-desktop-portal-wlr's log level (INFO unless it
# says otherwise; TRACE shows each screen copy it asks sway for).
# OVC_BACKEND_BACKTRACE_DIR, a folder the stack's user may write to, runs
# xdg-desktop-portal-gnome under gdb: a crash of it leaves its threads' stacks
# there, in a file named for the stack's folder.

WSTACK_DIR=
WSTACK_UID=
WSTACK_PIDS=
WSTACK_NS_PID=
WSTACK_DESKTOP=sway
WSTACK_START_TIMEOUT=${WSTACK_START_TIMEOUT:-20}
_wstack_support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The command line that runs a process of the stack: as the stack's user,
# with the stack's environment only, ended by SIGTERM when the shell that
# started it dies. In the array _wstack_argv.
_wstack_command() {
  local user=()
  if [ "$(id -u)" -eq 0 ]; then
    user=(--reuid="$WSTACK_UID" --regid="$WSTACK_UID" --clear-groups)
  fi
  _wstack_argv=(setpriv "${user[@]}" --pdeathsig TERM -- env -i
    PATH=/usr/bin:/bin HOME="$WSTACK_DIR/home" XDG_RUNTIME_DIR="$WSTACK_DIR/runtime"
    XDG_CONFIG_HOME="$WSTACK_DIR/home/.config" XDG_DATA_HOME="$WSTACK_DIR/home/.local/share"
    XDG_SESSION_TYPE=wayland)
  if [ "$WSTACK_DESKTOP" = gnome ]; then
    _wstack_argv+=(XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=memory GTK_A11Y=none)
  else
    _wstack_argv+=(XDG_CURRENT_DESKTOP=sway)
  fi
  local name
  for name in DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY PIPEWIRE_RUNTIME_DIR SWAYSOCK DISPLAY; do
    [ -n "${!name:-}" ] && _wstack_argv+=("$name=${!name}")
  done
  _wstack_argv+=("$@")
}

wstack_as_user() {
  _wstack_command "$@"
  "${_wstack_argv[@]}"
}

# Starts a process of the stack in the background, its output in the log
# folder under `name`, and records its pid (exec: the pid is the process's own).
_wstack_spawn() {
  local name=$1; shift
  _wstack_command "$@"
  (exec "${_wstack_argv[@]}") >"$WSTACK_DIR/log/$name.log" 2>&1 </dev/null &
  WSTACK_PIDS+=" $name=$!"
}

wstack_pid() {  # name
  local entry
  for entry in $WSTACK_PIDS; do
    [ "${entry%%=*}" = "$1" ] && { echo "${entry#*=}"; return 0; }
  done
  return 1
}

# Polls `test_cmd` until it succeeds; fails, with the log of `name`, when
# that process ended or the time ran out.
_wstack_wait() {
  local name=$1; shift
  local pid deadline=$((SECONDS + WSTACK_START_TIMEOUT))
  pid=$(wstack_pid "$name")
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "wayland stack: $name did not come up:" >&2
      cat "$WSTACK_DIR/log/$name.log" >&2
      return 1
    fi
    sleep 0.02
  done
}

_wstack_bus_has() {  # well-known name
  wstack_as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null \
    | grep -q 'boolean true'
}

_wstack_helper() {  # name: a binary of the tests' support, copied where the user reaches it
  local source=${OVC_WAYLAND_BIN:?OVC_WAYLAND_BIN names the folder of the helper binaries}/$1
  if [ ! -x "$WSTACK_DIR/bin/$1" ]; then
    cp "$source" "$WSTACK_DIR/bin/$1" || return 1
  fi
  echo "$WSTACK_DIR/bin/$1"
}

_wstack_write_config() {
  local xwayland=$1 service
  cat >"$WSTACK_DIR/sway.conf" <<CONF
xwayland $xwayland
output HEADLESS-1 resolution 1920x1080 position 0 0
default_border none
default_floating_border none
focus_follows_mouse no
CONF
  mkdir -p "$WSTACK_DIR/home/.config/xdg-desktop-portal-wlr"
  cat >"$WSTACK_DIR/home/.config/xdg-desktop-portal-wlr/config" <<CONF
[screencast]
output_name=HEADLESS-1
chooser_type=none
max_fps=30
CONF
  # Only what the stack itself starts may be activated on this bus.
  cat >"$WSTACK_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$WSTACK_DIR/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$WSTACK_DIR/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  if [ "$WSTACK_DESKTOP" = gnome ]; then
    # The portal starts (and restarts) its backends through the bus.
    for service in org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome \
                   org.freedesktop.impl.portal.PermissionStore; do
      grep -v '^SystemdService=' "/usr/share/dbus-1/services/$service.service" \
        >"$WSTACK_DIR/services/$service.service"
    done
  fi
}

wstack_start() {
  local portal=real fake_args= picture=0 xwayland=0
  WSTACK_DESKTOP=sway
  while [ $# -gt 0 ]; do
    case $1 in
      --desktop) WSTACK_DESKTOP=$2; shift 2 ;;
      --portal) portal=$2; shift 2 ;;
      --fake-args) fake_args=$2; shift 2 ;;
      --picture) picture=1; shift ;;
      --animate) picture=--animate; shift ;;
      --flood) picture=--flood; shift ;;
      --xwayland) xwayland=1; shift ;;
      *) echo "wstack_start: unknown option $1" >&2; return 2 ;;
    esac
  done
  WSTACK_UID=${OVC_WAYLAND_UID:-65534}
  [ "$(id -u)" -ne 0 ] && WSTACK_UID=$(id -u)
  WSTACK_DIR=$(mktemp -d /tmp/ovc-wayland.XXXXXX)
  WSTACK_PIDS=
  chmod 0755 "$WSTACK_DIR"
  mkdir -p "$WSTACK_DIR"/{runtime,home,services,log,bin}
  chmod 0700 "$WSTACK_DIR/runtime"
  _wstack_write_config "$([ "$xwayland" = 1 ] && echo force || echo disable)"
  [ "$(id -u)" -eq 0 ] && chown -R "$WSTACK_UID:$WSTACK_UID" "$WSTACK_DIR"
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY PIPEWIRE_RUNTIME_DIR SWAYSOCK DISPLAY
  export XDG_RUNTIME_DIR=$WSTACK_DIR/runtime
  export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR

  if [ "$WSTACK_DESKTOP" = gnome ]; then
    _wstack_start_gnome "$portal" "$picture"
    return
  fi
  if [ "$xwayland" != 1 ]; then
    _wstack_spawn bus dbus-daemon --nofork --nopidfile --config-file="$WSTACK_DIR/bus.conf"
    _wstack_wait bus test -S "$XDG_RUNTIME_DIR/bus" || { wstack_stop; return 1; }
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  fi

  local wlr=(env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1)
  if [ "$xwayland" = 1 ]; then
    _wstack_start_xwayland_sway "${wlr[@]}" || { wstack_stop; return 1; }
  else
    _wstack_spawn sway "${wlr[@]}" sway -c "$WSTACK_DIR/sway.conf"
  fi
  _wstack_wait sway _wstack_sway_ready || { wstack_stop; return 1; }
  export WAYLAND_DISPLAY SWAYSOCK
  WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* | grep -v lock | head -n1)
  SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n1)
  if [ "$xwayland" = 1 ]; then
    export DISPLAY=:0
    _wstack_wait sway nsenter --target "$WSTACK_NS_PID" --mount test -S /tmp/.X11-unix/X0 \
      || { wstack_stop; return 1; }
    return 0
  fi

  _wstack_spawn pipewire pipewire
  _wstack_wait pipewire test -S "$PIPEWIRE_RUNTIME_DIR/pipewire-0" || { wstack_stop; return 1; }
  _wstack_spawn wireplumber wireplumber

  case $portal in
    real)
      local shim
      shim=$(_wstack_helper libovc_dmabuf_format_shim.so) || { wstack_stop; return 1; }
      _wstack_spawn permission-store /usr/libexec/xdg-permission-store --replace
      _wstack_spawn portal-backend env LD_PRELOAD="$shim" /usr/libexec/xdg-desktop-portal-wlr \
        -l "${OVC_WLR_PORTAL_LOG:-INFO}" -c "$WSTACK_DIR/home/.config/xdg-desktop-portal-wlr/config"
      _wstack_wait portal-backend _wstack_bus_has org.freedesktop.impl.portal.desktop.wlr \
        || { wstack_stop; return 1; }
      _wstack_spawn portal /usr/libexec/xdg-desktop-portal --verbose
      _wstack_wait portal _wstack_bus_has org.freedesktop.portal.Desktop || { wstack_stop; return 1; }
      ;;
    fake)
      local fake
      fake=$(_wstack_helper ovc-fake-portal) || { wstack_stop; return 1; }
      # shellcheck disable=SC2086
      _wstack_spawn portal "$fake" $fake_args
      _wstack_wait portal _wstack_bus_has org.freedesktop.portal.Desktop || { wstack_stop; return 1; }
      ;;
    none) ;;
    *) echo "wstack_start: unknown portal $portal" >&2; wstack_stop; return 2 ;;
  esac

  if [ "$picture" != 0 ]; then
    wstack_picture_start ${picture#1} || { wstack_stop; return 1; }
  fi
}

# mutter on a virtual monitor with the GNOME portal; the bus already carries
# the Wayland display's name (chosen here), so that what it activates finds it.
_wstack_start_gnome() {
  local portal=$1 picture=$2
  export WAYLAND_DISPLAY=wayland-ovc
  _wstack_spawn bus dbus-daemon --nofork --nopidfile --config-file="$WSTACK_DIR/bus.conf"
  _wstack_wait bus test -S "$XDG_RUNTIME_DIR/bus" || { wstack_stop; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  _wstack_spawn pipewire pipewire
  _wstack_wait pipewire test -S "$PIPEWIRE_RUNTIME_DIR/pipewire-0" || { wstack_stop; return 1; }
  _wstack_spawn wireplumber wireplumber
  _wstack_spawn mutter mutter --wayland --headless --no-x11 --sm-disable \
    --wayland-display="$WAYLAND_DISPLAY" --virtual-monitor 1920x1080
  _wstack_wait mutter _wstack_bus_has org.gnome.Mutter.ScreenCast || { wstack_stop; return 1; }
  _wstack_wait mutter test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || { wstack_stop; return 1; }
  case $portal in
    real)
      _wstack_spawn permission-store /usr/libexec/xdg-permission-store --replace
      local backend=(/usr/libexec/xdg-desktop-portal-gnome --verbose)
      if [ -n "${OVC_BACKEND_BACKTRACE_DIR:-}" ]; then
        # Under gdb, which writes every thread's stack to a file of that
        # folder when the backend crashes (and then ends, as the backend would).
        backend=(gdb -q -batch -ex "set logging file $OVC_BACKEND_BACKTRACE_DIR/${WSTACK_DIR##*/}.txt"
          -ex 'set logging on' -ex 'handle SIGTERM SIGPIPE nostop noprint pass' -ex run
          -ex 'thread apply all bt' --args "${backend[@]}")
      fi
      _wstack_spawn portal-backend "${backend[@]}"
      _wstack_wait portal-backend _wstack_bus_has org.freedesktop.impl.portal.desktop.gnome \
        || { wstack_stop; return 1; }
      _wstack_spawn portal /usr/libexec/xdg-desktop-portal --verbose
      _wstack_wait portal _wstack_bus_has org.freedesktop.portal.Desktop || { wstack_stop; return 1; }
      ;;
    none) ;;
    *) echo "wstack_start: no $portal portal with --desktop gnome" >&2; wstack_stop; return 2 ;;
  esac
  if [ "$picture" != 0 ]; then
    wstack_picture_start ${picture#1} || { wstack_stop; return 1; }
  fi
}

_wstack_sway_ready() {
  compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" >/dev/null &&
    compgen -G "$XDG_RUNTIME_DIR/wayland-[0-9]" >/dev/null
}

# wlroots takes the first free X display; in a /tmp and a network of its own
# (abstract sockets live there) that is always :0. The stack's folder is
# bound back in, so that its sockets and logs stay where the caller sees them,
# and so are the checkout and the build when they lie under /tmp (a CI clone),
# so that the tests inside still find their scripts and programs.
_wstack_start_xwayland_sway() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "wayland stack: --xwayland needs root for its namespaces" >&2
    return 1
  fi
  local keep=("$WSTACK_DIR") dir
  for dir in "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)" \
             "$(cd "$OVC_WAYLAND_BIN/../.." && pwd -P)"; do
    case $dir in /tmp/*) keep+=("$dir") ;; esac
  done
  # Each folder is held open across the new /tmp and bound back from there.
  local inner='set -e
    n=$1; shift; dirs=("${@:1:n}"); shift "$n"; fds=()
    for d in "${dirs[@]}"; do exec {fd}<"$d"; fds+=("$fd"); done
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for i in "${!dirs[@]}"; do
      mkdir -p "${dirs[$i]}"
      mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${dirs[$i]}"
      eval "exec ${fds[$i]}<&-"
    done
    exec "$@"'
  unshare --mount --net --propagation private bash -c "$inner" stack "${#keep[@]}" "${keep[@]}" \
    setpriv --reuid="$WSTACK_UID" --regid="$WSTACK_UID" --clear-groups -- env -i \
    PATH=/usr/bin:/bin HOME="$WSTACK_DIR/home" XDG_RUNTIME_DIR="$WSTACK_DIR/runtime" \
    "$@" sway -c "$WSTACK_DIR/sway.conf" >"$WSTACK_DIR/log/sway.log" 2>&1 </dev/null &
  WSTACK_PIDS+=" sway=$!"
  WSTACK_NS_PID=$!
}

# Runs CMD inside the namespace of an --xwayland stack, as its user.
wstack_in_namespace() {
  nsenter --target "$WSTACK_NS_PID" --mount --net -- \
    setpriv --reuid="$WSTACK_UID" --regid="$WSTACK_UID" --clear-groups -- "$@"
}

# The test picture, fullscreen; returns once it has been shown. Options of
# ovc-wayland-picture (--animate, --flood) follow.
wstack_picture_start() {
  local client
  client=$(_wstack_helper ovc-wayland-picture) || return 1
  _wstack_spawn picture "$client" "$@"
  _wstack_wait picture grep -q '^shown' "$WSTACK_DIR/log/picture.log"
}

wstack_stop() {
  local entry pid names=() i
  for entry in $WSTACK_PIDS; do names=("$entry" "${names[@]}"); done
  # The last started first: clients before the servers they talk to.
  for entry in "${names[@]}"; do
    pid=${entry#*=}
    kill "$pid" 2>/dev/null || true
  done
  for entry in "${names[@]}"; do
    pid=${entry#*=}
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WSTACK_PIDS=
  WSTACK_NS_PID=
  WSTACK_DESKTOP=sway
  if [ -n "$WSTACK_DIR" ] && [ -z "${OVC_WAYLAND_KEEP:-}" ]; then
    rm -rf "$WSTACK_DIR"
  fi
  WSTACK_DIR=
}
