#!/usr/bin/env bash
# The Debian packages, built from the source as the release workflow builds
# them, then checked one aspect per case.
#   packages_test.sh build|lintian|contents|symbols|pkg-config|dev-closure|apt-line|maintainer|round-trip
#                    SOURCE_DIR PACKAGES_DIR VERSION
set -euo pipefail
case_name=$1 source=$2 packages=$3 version=$4
major=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
# Built as the README says, with no option: the maintainer is whoever builds.
maintainer=$(cmake -DSOURCE_DIR="$source" -P "$source/cmake/maintainer.cmake" 2>&1)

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

[ "$case_name" = build ] || [ "$case_name" = maintainer ] || [ -f "$packages/build/CPackConfig.cmake" ] ||
  fail "no packages: the test packages.build makes them"

case $case_name in
build)
  # The steps of `cmake --workflow --preset release`, in a folder of this build.
  rm -f "$packages"/*.deb "$packages"/*.ddeb
  cd "$source"
  # -U: a maintainer that an older run of this test set stays out of the cache.
  run cmake --preset release -B "$packages/build" -DCPACK_OUTPUT_FILE_PREFIX="$packages" \
    -UOVC_PACKAGE_MAINTAINER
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
  # No error and no warning, with no option of lintian's (as root it says on
  # stderr that it would rather not); what it merely notes is shown.
  run lintian "$packages"/*.deb "$packages"/*.ddeb
  if grep -E '^[EW]: ' "$work/out"; then fail "lintian reports the tags above"; fi
  [ "$status" -eq 0 ] || fail "lintian exited $status"
  cat "$work/out"
  ;;

contents)
  for deb in "$packages"/*.deb "$packages"/*.ddeb; do
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "$deb: Maintainer $(field "$deb" Maintainer)"
    # ldconfig runs through dpkg's trigger, never from a maintainer script;
    # the Python module's byte-code is made and removed by Debian's tools.
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's,^\./\(preinst\|postinst\|prerm\|postrm\)$,\1,p' | sort | xargs)
    case $deb in
    */${python}_*) [ "$scripts" = "postinst prerm" ] || fail "$deb has the scripts '$scripts'" ;;
    *) [ -z "$scripts" ] || fail "$deb has the scripts '$scripts'" ;;
    esac
  done
  unpack "$(deb_of $python all)" "$work/python"
  grep -qx "	py3compile -p $python" "$work/python/DEBIAN/postinst" || fail "no py3compile"
  grep -qx "	py3clean -p $python" "$work/python/DEBIAN/prerm" || fail "no py3clean"
  [ "$(field "$(deb_of $python all)" Suggests)" = python3-numpy ] || fail "$python suggests no NumPy"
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
  # Dated as the release, never as the build day.
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    released=$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)
  else
    released=$(date -u -d "$(sed -n 's/^ -- .*  //p' "$source/cmake/debian/changelog.in" | head -1)" +%F)
  fi
  heading=$(zcat "$packages/build/tools/ovc-grab/ovc-grab.1.gz" | grep '^\.TH')
  [ "$heading" = ".TH \"ovc-grab\" \"1\" \"$released\"" ] || fail "the manual page is dated: $heading"
  deb=$(deb_of $python all)
  [ "$(field "$deb" Architecture)" = all ] || fail "$python is not Architecture: all"
  [ "$(field "$deb" Depends)" = "$runtime (>= $version), python3" ] ||
    fail "$python depends on $(field "$deb" Depends)"
  for file in __init__.py _version.py py.typed; do
    grep -qx /usr/lib/python3/dist-packages/orvantacapture/$file <<<"$(files_of "$deb")" ||
      fail "no $file in the module orvantacapture"
  done
  ! grep -q __pycache__ <<<"$(files_of "$deb")" || fail "$python ships byte-code"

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

apt-line)
  # The README's apt line installs what the release build found: the file of
  # each pkg-config module, each file and program in its cache, and the
  # package tools cpack runs, each from a package of the line or of what the
  # line pulls in (or an essential one).
  line=$(sed -n '/^apt-get install -y cmake/,/[^\\]$/p' "$source/README.md" | tr -d '\\\n')
  line=${line#apt-get install -y }
  [ -n "$line" ] || fail "no apt line in the README"
  for package in $line; do
    dpkg-query -W "$package" >/dev/null 2>&1 || fail "the apt line names $package, which is not installed here"
  done
  closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $line | grep -v '^ ' | sed 's/:.*//' | sort -u)
  cache=$packages/build/CMakeCache.txt
  files=(/usr/bin/dpkg-shlibdeps /usr/bin/file)
  for module in $(sed -n 's/^__pkg_config_arguments_[A-Z0-9_]*:INTERNAL=//p' "$cache" | tr ';' ' '); do
    case $module in REQUIRED | QUIET | IMPORTED_TARGET | GLOBAL | NO_CMAKE_PATH | NO_CMAKE_ENVIRONMENT_PATH) continue ;; esac
    dir=$(pkg-config --variable=pcfiledir "$module") || fail "pkg-config knows no $module"
    files+=("$dir/$module.pc")
  done
  while read -r file; do
    [ -f "$file" ] && files+=("$file")
    [ -d "$file" ] && files+=("$file/$(sed -n "s|^LIBYUV_INCLUDE_DIR:PATH=$file$|libyuv.h|p" "$cache")")
  done < <(grep -v '^OVC_GIT:' "$cache" |  # git: only asked who the maintainer is
    sed -n 's/^[A-Za-z0-9_]*:\(FILEPATH\|PATH\)=\(\/usr\/.*\)/\2/p')
  missing=()
  for file in "${files[@]}"; do
    [ -f "$file" ] || continue
    owner=$(dpkg -S "$file" 2>/dev/null | head -1 | sed 's/[:,].*//') || true
    [ -n "$owner" ] || continue  # a folder or a file of no package
    grep -qx "$owner" <<<"$closure" && continue
    [ "$(dpkg-query -W -f='${Essential}' "$owner")" = yes ] && continue
    missing+=("$owner ($file)")
  done
  [ ${#missing[@]} -eq 0 ] || fail "the README's apt line lacks: ${missing[*]}"
  echo "${#files[@]} files, each from the line's packages"
  ;;

maintainer)
  # The maintainer as Debian's tools find it: the environment, then git; a
  # stand-in that lintian accepts when neither names one.
  git_home=$work/home
  mkdir -p "$git_home"
  git -C "$work" init -q repo
  while IFS='|' read -r environment git_identity expected; do
    rm -f "$git_home/.gitconfig"
    if [ -n "$git_identity" ]; then
      HOME=$git_home git config --global user.name "${git_identity% <*}"
      HOME=$git_home git config --global user.email "$(sed 's/.*<\(.*\)>/\1/' <<<"$git_identity")"
    fi
    found=$(eval "env -i PATH=\"\$PATH\" HOME=\"\$git_home\" GIT_CONFIG_NOSYSTEM=1 $environment" \
      cmake -DSOURCE_DIR="$work/repo" -P "$source/cmake/maintainer.cmake" 2>&1)
    [ "$found" = "$expected" ] || fail "with '$environment' and git '$git_identity': '$found', not '$expected'"
  done <<'CASES'
DEBFULLNAME='Ann Dev' DEBEMAIL=ann@dev.org|Git Person <git@person.org>|Ann Dev <ann@dev.org>
DEBEMAIL='Ann Dev <ann@dev.org>'||Ann Dev <ann@dev.org>
NAME='Nora N' EMAIL=nora@n.org||Nora N <nora@n.org>
DEBEMAIL=ann@dev.org|Git Person <git@person.org>|Git Person <ann@dev.org>
|Git Person <git@person.org>|Git Person <git@person.org>
||libOrvantaCapture builder <orvantacapture@example.org>
DEBFULLNAME='Ann Dev' DEBEMAIL=ann@localhost||libOrvantaCapture builder <orvantacapture@example.org>
CASES
  ;;

round-trip)
  # Installed as root: the module imports and is byte-compiled; removed, it
  # leaves nothing behind. Never over packages of the same names already there.
  [ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root"; exit 77; }
  for package in $runtime $python; do
    ! dpkg-query -W -f='${Status}' $package 2>/dev/null | grep -q 'ok installed' ||
      { echo "SKIPPED: $package is installed on this machine"; exit 77; }
  done
  module=/usr/lib/python3/dist-packages/orvantacapture
  removed=false
  remove() { $removed || dpkg --purge $python $runtime >>"$work/purge" 2>&1 || true; removed=true; }
  trap 'remove; rm -rf "$work"' EXIT
  run dpkg -i "$(deb_of $runtime)" "$(deb_of $python all)"
  [ "$status" -eq 0 ] || fail "dpkg -i exited $status"
  ls "$module"/__pycache__/__init__.cpython-*.pyc >/dev/null 2>&1 || fail "not byte-compiled"
  run env -u ORVANTACAPTURE_LIBRARY -u PYTHONPATH /usr/bin/python3 -c \
    'import orvantacapture; print(orvantacapture.__version__); orvantacapture.load_library()'
  [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "$version" ] || fail "import as root: $(cat "$work/out")"
  run dpkg --purge $python $runtime
  removed=true
  [ "$status" -eq 0 ] || fail "dpkg --purge exited $status"
  ! grep -i "not empty\|warning" "$work/out" "$work/err" || fail "dpkg warned on removal"
  [ ! -e "$module" ] || fail "left behind: $(find "$module")"
  [ -z "$(ls /usr/lib/*/libOrvantaCapture* 2>/dev/null)" ] || fail "the library is left behind"
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASSED $case_name"
