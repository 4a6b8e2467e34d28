#!/usr/bin/env bash
# scripts/setup-deps run by a user who cannot install: it names the missing
# packages and the command to install them, and fails; with nothing missing it
# succeeds and says nothing.
set -euo pipefail
: "${PLOSK_SOURCE:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# The other user runs a copy: the clone may lie where that user cannot read.
cp "$PLOSK_SOURCE/scripts/setup-deps" "$work/setup-deps"
chmod 755 "$work/setup-deps"
run() {  # run PATH PACKAGES: setup-deps' status, its output in $work/out
  local rc=0
  env PATH="$1" PLOSK_PACKAGES="$2" "${as_user[@]}" "$work/setup-deps" \
      > "$work/out" 2>&1 || rc=$?
  return $rc
}

# A sudo that refuses, as for a user not in the sudoers file.
mkdir "$work/refusing"
printf '#!/bin/sh\necho "not in the sudoers file" >&2\nexit 1\n' > "$work/refusing/sudo"
chmod 755 "$work/refusing/sudo"
# Without any sudo (only where the host has none in /usr/bin or /bin).
nosudo=/usr/bin:/bin
{ [ -x /usr/bin/sudo ] || [ -x /bin/sudo ]; } && nosudo=""

for path in "$nosudo" "$work/refusing:/usr/bin:/bin"; do
  [ -n "$path" ] || continue
  if run "$path" "bash plosk-absent-package"; then fail "succeeded with a package missing (PATH $path)"; fi
  grep -q "install them as root" "$work/out" || { cat "$work/out"; fail "no word of root (PATH $path)"; }
  grep -q "apt-get install --no-install-recommends plosk-absent-package$" "$work/out" ||
      { cat "$work/out"; fail "the missing package is not listed alone (PATH $path)"; }
done

run /usr/bin:/bin "bash coreutils" || { cat "$work/out"; fail "failed with nothing missing"; }
[ ! -s "$work/out" ] || { cat "$work/out"; fail "said something with nothing missing"; }
echo "setup-deps: lists what is missing when it cannot install, silent when nothing is"
