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
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
chmod 755 "$top"
ln -s "$(dirname "$PLOSK_BIN")" "$top/build"
ln -s "$PLOSK_SOURCE/samples" "$top/samples"
cd "$top"
python3 "$PLOSK_SOURCE/tests/buildsystem/readme_run.py" "$PLOSK_SOURCE/${1:?file}" "${2:?section title}"
