#!/usr/bin/env bash
# The library as a user installs it: `cmake --install` of this build, then
# hosts built against the installed tree only.
#   install_test.sh files|find-package|pkg-config|example-c|readme BUILD_DIR SOURCE_DIR VERSION LIBDIR INCLUDEDIR BINDIR [OVC_PAINT XVFB_SH]
# CC and CFLAGS name the compiler and flags for the hosts (a sanitizer build's own).
set -euo pipefail
case_name=$1 build=$2 source=$3 version=$4 libdir=$5 includedir=$6 bindir=$7
paint=${8:-} xvfb_sh=${9:-}
CC=${CC:-cc}
read -r -a cflags <<<"${CFLAGS:-}"

work=$(mktemp -d)
cleanup() {
  if [ -n "$xvfb_sh" ]; then xvfb_stop; fi
  rm -rf "$work"
}
if [ -n "$xvfb_sh" ]; then source "$xvfb_sh"; fi
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/case_output.sh"

# Installed, then moved: whatever is found must be found relative to itself.
install_moved() {  # [component...]
  local args=()
  if [ $# -eq 0 ]; then
    args=(--prefix "$work/staging")
    run cmake --install "$build" "${args[@]}"
    [ "$status" -eq 0 ] || fail "cmake --install exited $status"
  fi
  local component
  for component in "$@"; do
    run cmake --install "$build" --prefix "$work/staging" --component "$component"
    [ "$status" -eq 0 ] || fail "cmake --install --component $component exited $status"
  done
  mv "$work/staging" "$work/prefix"
  prefix=$work/prefix
}

build_with_cmake() {  # project dir, build dir
  run cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$CC" \
      -DCMAKE_C_FLAGS="${cflags[*]} -Wall -Wextra -Werror"
  [ "$status" -eq 0 ] || fail "configuring $1 exited $status"
  run cmake --build "$2"
  [ "$status" -eq 0 ] || fail "building $1 exited $status"
}

case $case_name in
files)
  # Exactly what a host needs, with the documents each package carries, and
  # nothing of the tests, benchmarks or ovc-paint.
  install_moved
  expected=(
    "$libdir/libOrvantaCapture.so -> libOrvantaCapture.so.1"
    "$libdir/libOrvantaCapture.so.1 -> libOrvantaCapture.so.$version"
    "$libdir/libOrvantaCapture.so.$version"
    "$includedir/OrvantaCapture.h"
    "$includedir/OrvantaCapture/version.h"
    "$libdir/cmake/OrvantaCapture/OrvantaCaptureConfig.cmake"
    "$libdir/cmake/OrvantaCapture/OrvantaCaptureConfigVersion.cmake"
    "$libdir/cmake/OrvantaCapture/OrvantaCaptureTargets.cmake"
    "$libdir/pkgconfig/OrvantaCapture.pc"
  )
  packages=(liborvantacapture1 liborvantacapture-dev python3-orvantacapture)
  while read -r file; do
    expected+=("share/doc/liborvantacapture-dev/examples/$file")
  done < <(cd "$source/examples" && find . -type f -printf '%P\n')
  while read -r file; do
    expected+=("lib/python3/dist-packages/orvantacapture/$file")
  done < <(cd "$source/python/orvantacapture" && find . -name '*.py' -printf '%P\n' &&
             printf '%s\n' _version.py py.typed)  # the version written by the build
  if [ -e "$build/tools/ovc-grab/ovc-grab" ]; then
    expected+=("$bindir/ovc-grab" share/man/man1/ovc-grab.1.gz)
    packages+=(orvantacapture-tools)
  fi
  for package in "${packages[@]}"; do
    expected+=("share/doc/$package/copyright" "share/doc/$package/changelog.gz")
  done
  actual=$(cd "$prefix" && find . ! -name 'OrvantaCaptureTargets-*.cmake' \
             \( -type f -printf '%P\n' -o -type l -printf '%P -> %l\n' \) | sort)
  wanted=$(printf '%s\n' "${expected[@]}" | sort)
  [ "$actual" = "$wanted" ] || fail "installed files differ:
$(diff <(echo "$wanted") <(echo "$actual"))"
  soname=$(readelf -d "$prefix/$libdir/libOrvantaCapture.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libOrvantaCapture.so.1 ] || fail "SONAME '$soname'"
  if [ -e "$prefix/$bindir/ovc-grab" ]; then
    run "$prefix/$bindir/ovc-grab" --help
    [ "$status" -eq 0 ] || fail "the installed ovc-grab does not run from the moved prefix"
  fi
  ;;

find-package)
  install_moved runtime dev
  build_with_cmake "$source/tests/install/consumer" "$work/consumer"
  run "$work/consumer/consumer" "$version"
  [ "$status" -eq 0 ] && grep -qx "PASSED $version" "$work/out" || fail "the consumer exited $status"
  ;;

pkg-config)
  install_moved runtime dev
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --modversion OrvantaCapture)" = "$version" ] || fail "pkg-config --modversion"
  read -r -a flags <<<"$(pkg-config --cflags --libs OrvantaCapture)"
  run "$CC" "${cflags[@]}" -std=c99 -Wall -Wextra -Werror \
      "$source/tests/install/consumer/consumer.c" "${flags[@]}" -o "$work/consumer"
  [ "$status" -eq 0 ] || fail "compiling with pkg-config's flags exited $status"
  run env LD_LIBRARY_PATH="$(pkg-config --variable=libdir OrvantaCapture)" "$work/consumer" "$version"
  [ "$status" -eq 0 ] && grep -qx "PASSED $version" "$work/out" || fail "the consumer exited $status"
  ;;

readme)
  # The README's commands for a host of a staged install, as written, from a
  # folder that has this build as `build` and the examples beside it.
  block=$(sed -n '/^cmake --install build --prefix "\$PWD\/stage"$/,/^```$/p' "$source/README.md" |
    sed '$d')
  [ "$(wc -l <<<"$block")" -ge 4 ] || fail "no staged install in the README"
  mkdir "$work/tree"
  ln -s "$build" "$work/tree/build"
  ln -s "$source/examples" "$work/tree/examples"
  cd "$work/tree"
  run env -u DISPLAY CC="$CC" bash -euo pipefail -c "$block"
  # Without a display the host fails to capture, after it has loaded the library.
  grep -qx "libOrvantaCapture $version" "$work/out" || fail "the README's commands exited $status"
  grep -qx 'frames: 0' "$work/out" || fail "the host did not run"
  [ -x build-example/capture_frames ] || fail "no host built with CMake"
  ;;

example-c)
  install_moved runtime dev
  build_with_cmake "$source/examples/c" "$work/example"
  host=$work/example/capture_frames

  # Without a display the start fails, and the host says why.
  run env -u DISPLAY "$host" 0 5
  [ "$status" -eq 1 ] || fail "without DISPLAY: exit $status, not 1"
  grep -qx 'frames: 0' "$work/out" || fail "without DISPLAY: frames"
  grep -q '^last error: "Error Domain=OrvantaCapture.X11 Code=1 ".*DISPLAY' "$work/out" ||
    fail "without DISPLAY: no last error"

  # On a private screen with ovc-paint's picture: pixel (100, 50) is red 100,
  # green 50, in the first tile (blue 2), opaque.
  xvfb_start 640x480x24
  painter_start "$paint" --animate
  run env DISPLAY="$XVFB_DISPLAY" "$host" 0 10 100 50
  [ "$status" -eq 0 ] || fail "exit $status"
  for line in "libOrvantaCapture $version" 'size: 640x480' 'pixel (100,50): B=2 G=50 R=100 A=255' \
              'last error: ""'; do
    grep -qxF "$line" "$work/out" || fail "no line '$line'"
  done
  frames=$(sed -n 's/^frames: //p' "$work/out")
  [ "$frames" -ge 10 ] || fail "$frames frames"
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASSED $case_name"
