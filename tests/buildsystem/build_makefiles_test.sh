#!/usr/bin/env bash
# The tree builds with CMake's default generator (Unix Makefiles) as with
# Ninja.  In a new build tree, the targets whose rules use what other targets
# make (relocatable objects linked from another target's archive, generated
# protocol sources and SOAP stubs, the build stamp, the worker links) build,
# and a second build of them runs no step.
#   build_makefiles_test.sh WORK-DIR [JOBS]
set -euo pipefail
: "${PLOSK_SOURCE:?}"
work=${1:?work directory}
jobs=${2:-4}
targets=(libglint dts_relocatables dtslibGasp_check klvread daqoption VKNmain VKNFilter
         ZQsortSchedule vkneb_bindir vknpass_bindir zqhandler soap_shell_test)
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
env -u CMAKE_GENERATOR cmake -S "$PLOSK_SOURCE" -B "$work/b" > "$work/configure.log" 2>&1 \
  || { tail -20 "$work/configure.log"; fail "configure"; }
grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$work/b/CMakeCache.txt" \
  || fail "the default generator is not Unix Makefiles: $(grep '^CMAKE_GENERATOR:' "$work/b/CMakeCache.txt")"
build() { cmake --build "$work/b" -j "$jobs" --target "${targets[@]}" > "$work/$1.log" 2>&1; }
build first || { grep -B5 -A5 -m5 -e 'Error' -e 'No rule' "$work/first.log"; fail "the first build"; }
[ -f "$work/b/lib/libglint.o" ] || fail "no lib/libglint.o"
nm "$work/b/lib/libglint.o" | grep -q ' T ' || fail "lib/libglint.o defines no function"
[ -x "$work/b/bin/vkneb.d/VKNcluster" ] || fail "bin/vkneb.d/VKNcluster does not lead to the program"
build second || { tail -20 "$work/second.log"; fail "the second build"; }
if grep -v 'Built target' "$work/second.log"; then fail "the second build ran the steps above"; fi
echo "Makefiles: ${#targets[@]} targets built, a second build ran no step"
