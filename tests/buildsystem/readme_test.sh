#!/usr/bin/env bash
# Types the commands of a section of the README or of a docs/ page ("Quick
# start", ...), as a newcomer would inside tests/support/isolate, and compares
# what every command prints with what the text shows.
#   readme_test.sh FILE "SECTION TITLE"   (FILE relative to the top of the tree)
# The commands run in a directory that looks like the top of
# the tree (build/ is this build, samples/ the tree's), so another build
# directory is tested alike.
set -euo pipefail
: "${PLOSK_BIN:?}" "${PLOSK_SOURCE:?}"
# In the isolation helper's directory of root's: the programs load the
# plug-ins and start the workers of build/, which the trusted load refuses
# below /tmp (writable by all).
top=$(mktemp -d "${PLOSK_TEST_TMPDIR:-${TMPDIR:-/tmp}}/readme.XXXXXX")
# build/ is the build bound in place where the private mount namespace
# allows it (a link on the way would keep the programs from running the
# workers and loading the plug-ins of this build); it is unbound before
# anything is removed.
trap 'if mountpoint -q "$top/build"; then umount "$top/build" || exit 1; fi; rm -rf "$top"' EXIT
chmod 755 "$top"
mkdir "$top/build"
if ! mount --bind "$(dirname "$PLOSK_BIN")" "$top/build" 2>/dev/null; then
  rmdir "$top/build"
  ln -s "$(dirname "$PLOSK_BIN")" "$top/build"
fi
ln -s "$PLOSK_SOURCE/samples" "$top/samples"
cd "$top"
python3 "$PLOSK_SOURCE/tests/buildsystem/readme_run.py" "$PLOSK_SOURCE/${1:?file}" "${2:?section title}"
