#!/usr/bin/env bash
# make_seeds.sh BUILD_DIR: writes the seeds of corpus/ from a private Xvfb with
# three RandR monitors (one partly off the screen) and the pointer near a corner.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/xvfb.sh"
cmake --build "$1" --target ovc_fuzz_seed_dumper
trap xvfb_stop EXIT
xvfb_start 640x480x24
export DISPLAY=$XVFB_DISPLAY
xrandr --setmonitor left 160/42x480/127+0+0 none
xrandr --setmonitor right 480/127x480/127+160+0 none
xrandr --setmonitor part 200/53x100/26+540+420 none
"$1/tests/fuzz/ovc_fuzz_seed_dumper" "$here/corpus"
printf 'DP-1\n\tscreen \x1b[31mred\x1b[0m' >"$here/corpus/name_escaping/controls"
printf 'Bildschirm \xc3\xa4\xe2\x82\xac \xf0\x9f\x96\xa5 \xc2\x85 \xff\xfe\xc0\xaf' \
  >"$here/corpus/name_escaping/utf8"
