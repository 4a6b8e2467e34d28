#!/usr/bin/env bash
# Runs every step of the demo (scripts/demo-run) on the built programs, as
# root and then as a user without root (the steps that need no root); run
# inside tests/support/isolate with the test accounts.  Fails when a step
# stops or a check fails; the demo's output is shown then.
set -euo pipefail
: "${PLOSK_BIN:?}" "${PLOSK_SOURCE:?}"
export BIN=$PLOSK_BIN work
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
chmod 755 "$top"

run() {  # run NAME [COMMAND-PREFIX...]: the demo with its own work directory
  local name=$1; shift
  work=$top/$name
  mkdir "$work"
  chmod 777 "$work"
  if ! "$@" "$PLOSK_SOURCE/scripts/demo-run" > "$top/$name.out" 2>&1; then
    cat "$top/$name.out"
    echo "FAIL: the demo run $name" >&2
    exit 1
  fi
  echo "$name: $(tail -1 "$top/$name.out")"
}

run root
run user setpriv --reuid=sasuser --regid=sasuser --clear-groups env DEMO_NO_ROOT=1
grep -q "Step .*Vastrel" "$top/user.out" && ! grep -q "Vastrel.*left out" "$top/user.out" ||
    { cat "$top/user.out"; echo "FAIL: Vastrel's step did not run without root" >&2; exit 1; }
# Without root the peak fit reads the disc file, and the summary names what
# was left out and why.
grep -q "^12  Peak fitting: .*(3 of 3 checks passed)" "$top/user.out" ||
    { cat "$top/user.out"; echo "FAIL: the peak fit did not run without root" >&2; exit 1; }
grep -q "left out: needs root for Pellorin's fixed UDP port" "$top/user.out" &&
    grep -q "^All [0-9]* checks passed. Left out, as they need root: steps [0-9 ]*\.$" "$top/user.out" ||
    { cat "$top/user.out"; echo "FAIL: the summary does not say what was left out" >&2; exit 1; }
