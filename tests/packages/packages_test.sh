#!/usr/bin/env bash
# The Debian packages, built from the source as the release workflow builds
# them, then checked one aspect per case.
#   packages_test.sh build|lintian|contents|symbols|pkg-config|dev-closure SOURCE_DIR PACKAGES_DIR VERSION
set -euo pipefail
case_name=$1 source=$2 packages=$3 version=$4
major=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
maintainer="Package Test <package-test@example.org>"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/case_output.sh"

runtime=liborvantacapture$major dev=liborvantacapture-dev tools=orvantacapture-tools
python=python3-orvantacapture
deb_of() { echo "$packages/${1}_${version}_${2:-$arch}.deb"; }
field() { dpkg-deb -f "$1" "$2"; }
# The files of a package, as absolute paths, links as "path -> target".
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6 ($7 == "->" ? " -> " $8 : "")}' | sort
}
unpack() {  # DEB DIR: its files and, in DIR/DEBIAN, its control files
  dpkg-deb -x "$1" "$2"
  dpkg-deb -e "$1" "$2/DEBIAN"
}

[ "$case_name" = build ] || [ -f "$packages/build/CPackConfig.cmake" ] ||
  fail "no packages: the test packages.build makes them"

case $case_name in
build)
  # The steps of `cmake --workflow --preset release`, in a folder of this build.
  rm -f "$packages"/*.deb "$packages"/*.ddeb
  cd "$source"
  run cmake --preset release -B "$packages/build" -DOVC_PACKAGE_MAINTAINER="$maintainer" \
    -DCPACK_OUTPUT_FILE_PREFIX="$packages"
  [ "$status" -eq 0 ] || fail "configuring exited $status"
  run cmake --build "$packages/build" -j4
  [ "$status" -eq 0 ] || fail "building exited $status"
  run cpack --config "$packages/build/CPackConfig.cmake" -B "$packages/cpack"
  [ "$status" -eq 0 ] || fail "cpack exited $status"
  grep -q "CMake Error" "$work/out" "$work/err" && fail "cpack reported an error"
  expected=$(printf '%s\n' "$(deb_of $runtime)" "$(deb_of $dev)" "$(deb_of $tools)" \
    "$(deb_of $python all)" "$packages/${runtime}-dbgsym_${version}_$arch.ddeb" \
    "$packages/${tools}-dbgsym_${version}_$arch.ddeb" | sort)
  actual=$(ls "$packages"/*.deb "$packages"/*.ddeb | sort)
  [ "$actual" = "$expected" ] || fail "packages made:
$(diff <(echo "$expected") <(echo "$actual"))"
  ;;

lintian)
  # No error and no warning; what lintian merely notes is shown.
  run lintian --allow-root "$packages"/*.deb "$packages"/*.ddeb
  if grep -E '^[EW]: ' "$work/out"; then fail "lintian reports the tags above"; fi
  [ "$status" -eq 0 ] || fail "lintian exited $status"
  cat "$work/out"
  ;;

contents)
  for deb in "$packages"/*.deb "$packages"/*.ddeb; do
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "$deb: Maintainer $(field "$deb" Maintainer)"
    # ldconfig runs through dpkg's trigger, never from a maintainer script.
    for script in preinst postinst prerm postrm; do
      ! grep -qx "./$script" <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)" || fail "$deb has a $script"
    done
  done
  deb=$(deb_of $runtime)
  unpack "$deb" "$work/runtime"
  [ "$(cat "$work/runtime/DEBIAN/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
  for package in $runtime $dev; do
    [ "$(field "$(deb_of $package)" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
  done

  # The -dev package: the header, the link, the find files, the examples, and
  # only the library's package to depend on.
  deb=$(deb_of $dev)
  [ "$(field "$deb" Depends)" = "$runtime (= $version)" ] || fail "$dev depends on $(field "$deb" Depends)"
  expected=(
    /usr/include/OrvantaCapture.h
    /usr/include/OrvantaCapture/version.h
    "/usr/lib/$multiarch/libOrvantaCapture.so -> libOrvantaCapture.so.$major"
    "/usr/lib/$multiarch/cmake/OrvantaCapture/OrvantaCaptureConfig.cmake"
    "/usr/lib/$multiarch/cmake/OrvantaCapture/OrvantaCaptureConfigVersion.cmake"
    "/usr/lib/$multiarch/cmake/OrvantaCapture/OrvantaCaptureTargets.cmake"
    "/usr/lib/$multiarch/cmake/OrvantaCapture/OrvantaCaptureTargets-relwithdebinfo.cmake"
    "/usr/lib/$multiarch/pkgconfig/OrvantaCapture.pc"
    /usr/share/doc/$dev/changelog.gz /usr/share/doc/$dev/copyright
  )
  while read -r example; do
    expected+=("/usr/share/doc/$dev/examples/$example")
  done < <(cd "$source/examples" && find . -type f -printf '%P\n')
  wanted=$(printf '%s\n' "${expected[@]}" | sort)
  actual=$(files_of "$deb")
  [ "$actual" = "$wanted" ] || fail "$dev holds:
$(diff <(echo "$wanted") <(echo "$actual"))"

  # The tools with their manual page; the Python module for every architecture.
  grep -qx /usr/bin/ovc-grab <<<"$(files_of "$(deb_of $tools)")" || fail "no ovc-grab"
  grep -qx /usr/share/man/man1/ovc-grab.1.gz <<<"$(files_of "$(deb_of $tools)")" ||
    fail "no manual page"
  manual=$(man -l "$packages/build/tools/ovc-grab/ovc-grab.1.gz" 2>/dev/null)
  grep -q -- '--variable-rate' <<<"$manual" || fail "the manual page does not read"
  deb=$(deb_of $python all)
  [ "$(field "$deb" Architecture)" = all ] || fail "$python is not Architecture: all"
  [ "$(field "$deb" Depends)" = "$runtime (>= $version), python3" ] ||
    fail "$python depends on $(field "$deb" Depends)"
  grep -qx /usr/lib/python3/dist-packages/orvantacapture/__init__.py <<<"$(files_of "$deb")" ||
    fail "no module orvantacapture"

  # Stripped binaries, their debug information apart, built hardened: full
  # RELRO (relro and bindnow), the stack protector, fortified calls.
  for package in $runtime $tools; do
    unpack "$(deb_of $package)" "$work/$package"
    unpack "$packages/${package}-dbgsym_${version}_$arch.ddeb" "$work/$package-dbgsym"
  done
  library=$work/$runtime/usr/lib/$multiarch/libOrvantaCapture.so.$version
  grab=$work/$tools/usr/bin/ovc-grab
  # (Whole outputs are read first: grep -q ends early, which pipefail would see.)
  for elf in "$library" "$grab"; do
    sections=$(readelf -SW "$elf") segments=$(readelf -lW "$elf")
    dynamic=$(readelf -dW "$elf") symbols=$(readelf --dyn-syms -W "$elf")
    ! grep -q '\.debug_info' <<<"$sections" || fail "$elf has its debug information"
    grep -q GNU_RELRO <<<"$segments" || fail "$elf: no RELRO"
    grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$elf: not bound now"
    grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "$elf: no stack protector"
    grep -q ' __[a-z]*_chk@' <<<"$symbols" || fail "$elf: no fortified call"
    id=$(readelf -n "$elf" | sed -n 's/.*Build ID: //p')
    for dbgsym in "$work"/*-dbgsym; do
      debug=$dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
      if [ -f "$debug" ]; then break; fi
    done
    [ -f "$debug" ] && grep -q '\.debug_info' <<<"$(readelf -SW "$debug")" ||
      fail "$elf: no debug information under its build id $id"
  done
  ;;

symbols)
  # The symbols file, made from the version script, is exactly what the
  # library exports, each name with its version.
  deb=$(deb_of $runtime)
  unpack "$deb" "$work/root"
  run dpkg-gensymbols -c4 -p$runtime -v"$version" -P"$work/root" \
    -e"$work/root/usr/lib/$multiarch/libOrvantaCapture.so.$version" \
    -I"$work/root/DEBIAN/symbols" -O"$work/generated"
  [ "$status" -eq 0 ] || fail "the symbols file differs from the library's exports"
  grep -q '^ OVC_StartCapture@' "$work/root/DEBIAN/symbols" || fail "no OVC_StartCapture"
  ;;

pkg-config)
  # Installed under /usr, pkg-config names nothing but the library, and a
  # host builds with the header from its place.
  for package in $runtime $dev; do dpkg-deb -x "$(deb_of $package)" "$work/root"; done
  pc=$work/root/usr/lib/$multiarch/pkgconfig/OrvantaCapture.pc
  ! grep -q '\.\.\|Requires\|Libs.private' "$pc" || fail "$(cat "$pc")"
  flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs OrvantaCapture)
  for flag in $flags; do
    case $flag in -I/usr/include | -lOrvantaCapture) ;; *) fail "pkg-config gives '$flags'" ;; esac
  done
  [[ " $flags " == *" -lOrvantaCapture "* ]] || fail "pkg-config gives '$flags'"
  run cc -std=c99 -Wall -Wextra -Werror -I"$work/root/usr/include" \
    "$source/tests/install/consumer/consumer.c" -L"$work/root/usr/lib/$multiarch" -lOrvantaCapture \
    -o "$work/consumer"
  [ "$status" -eq 0 ] || fail "a host does not build against the packaged header"
  ;;

dev-closure)
  # What `apt-get install ./liborvantacapture-dev_*.deb` pulls in on a machine
  # that has nothing installed yet (stricter than a fresh Debian, which has its
  # essential packages): apt's simulation against this machine's package lists
  # with an empty package database. No -dev package but the library's own.
  ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1 ||
    fail "no package lists: run apt-get update"
  : >"$work/status"
  run apt-get install -s -o Dir::State::status="$work/status" -o Debug::NoLocking=1 \
    "$(deb_of $runtime)" "$(deb_of $dev)"
  [ "$status" -eq 0 ] || fail "apt-get install -s exited $status"
  installed=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/out")
  grep -qx "$dev" <<<"$installed" || fail "apt would not install $dev"
  others=$(echo "$installed" | grep -e '-dev$' -e '-dev:' | grep -vx "$dev" || true)
  [ -z "$others" ] || fail "installing $dev pulls in:
$others"
  echo "$(echo "$installed" | wc -l) packages from nothing, no other -dev package"
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASSED $case_name"
