#!/usr/bin/env bash
# The demo with a display opens the delivered newspaper in the reader, which the device starts
# (through the form provider), not the demo. On its way out the demo must end that reader, the
# orderly way, before it removes the device: no program of the demo's may outlive it.
# Run by ctest in a desktop session of its own (tests/support/gui-session).
set -uo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvi-demo-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
source_dir=${ORVI_SOURCE_DIR:?}
build=$(realpath --relative-to="$source_dir" "${ORVI_BUILD_DIR:?}")

# Into a file: a program left running keeps a pipe open, and the test would wait for it.
TMPDIR=$tmp ORVI_BUILD_DIR=$build "$source_dir/scripts/demo" </dev/null >"$tmp/demo.out" 2>&1
rc=$?
out=$(cat "$tmp/demo.out")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

((rc == 0)) || fail "the demo ended with $rc"
grep -q "^Reader: " <<<"$out" || fail "the demo opened no reader"
# Everything the demo ran lives below its temporary folder: the device's programs included.
left=$(for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) && [[ $exe == "$tmp"/* ]] && echo "${p#/proc/} $exe"
done)
if [[ -n $left ]]; then
  fail "still running after the demo: $left"
  # This test's own descendants: ended by their ids, so the session can close.
  while read -r pid _; do kill "$pid" 2>/dev/null; done <<<"$left"
fi
log=$(sed -n "s/^The service's log: //p" <<<"$out")
[[ -f $log ]] && grep -q "OrviNews client exit! " "$log" || fail "the reader did not take the exit (log: $log)"

if ((failures)); then
  echo "$out"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
