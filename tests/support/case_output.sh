# Sourced by the shell tests whose cases keep a command's output in $work:
# `run` keeps it, `fail` shows it. The caller sets $work and $case_name.

# fail TEXT...: the case fails, with the start of what the last command wrote
# (raw bytes, such as frames on stdout, shown as text).
fail() {
  echo "FAIL ($case_name): $*" >&2
  for f in "$work"/out "$work"/err; do
    if [ -s "$f" ]; then echo "--- $(basename "$f"):" >&2; head -c 6000 "$f" | cat -v >&2; fi
  done
  exit 1
}

# run CMD...: stdout in $work/out, stderr in $work/err, the exit status in $status.
run() {
  set +e
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
}
