#!/usr/bin/env bash
# Runs every step of the demo (scripts/demo-run) on the built programs; run
# inside tests/support/isolate with the test accounts.  Fails when a step
# stops or a check fails; the demo's output is shown then.
set -euo pipefail
: "${PLOSK_BIN:?}" "${PLOSK_SOURCE:?}"
export BIN=$PLOSK_BIN work
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$PLOSK_SOURCE/scripts/demo-run" > "$work/demo.out" 2>&1; then
  cat "$work/demo.out"
  exit 1
fi
tail -1 "$work/demo.out"
