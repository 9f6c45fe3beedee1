#!/bin/sh
# run_fuzzer.sh FUZZER SECONDS FOUND CORPUS: runs a libFuzzer binary for a
# bounded time over the committed corpus. What it finds (new inputs, and a
# crash's input) goes to FOUND, never into the committed corpus.
set -eu
fuzzer=$1 seconds=$2 found=$3 corpus=$4
mkdir -p "$found/inputs"
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$found/" "$found/inputs" "$corpus"
