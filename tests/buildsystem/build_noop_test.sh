#!/usr/bin/env bash
# A build with nothing changed runs nothing: in this build tree, after its
# build, Ninja has no work to do.  When a file changed after the last build
# the test is skipped; any other due step is one that runs at every build.
#   build_noop_test.sh BUILD-DIR
set -euo pipefail
bin=${1:?build directory}
if [ ! -f "$bin/build.ninja" ]; then
  echo "not a Ninja build tree: skipped"
  exit 77
fi
out=$(ninja -C "$bin" -n -d explain 2>&1)
if grep -qx 'ninja: no work to do.' <<<"$out"; then
  echo "no-op build: no work to do"
  exit 0
fi
# A due step whose input is newer than the end of the last build that ran a
# step: the tree changed since, and nothing can be told.
last=$(stat -c %Y "$bin/.ninja_log")
while IFS= read -r line; do
  case $line in
    "ninja explain: "*" older than most recent input "*)
      input=${line##* older than most recent input }
      input=${input% (*}
      [[ $input = /* ]] || input=$bin/$input
      if [ -e "$input" ] && [ "$(stat -c %Y "$input")" -ge "$last" ]; then
        echo "$input changed since the last build: build first (skipped)"
        exit 77
      fi ;;
  esac
done <<<"$out"
echo "FAIL: a build with nothing changed has work to do:"
grep "^ninja explain: " <<<"$out" | grep -v -e " is dirty$" -e "/all of phony edge with no inputs" | head -20
grep -v '^ninja explain: ' <<<"$out" | head -20
exit 1
