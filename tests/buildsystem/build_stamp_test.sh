#!/usr/bin/env bash
# A small project built with the tree's build stamp (include/) and Tcl
# package rule (cmake/Plosk.cmake): configuring again with nothing changed
# rewrites neither the stamp nor a link map, so nothing is rebuilt, and a
# build then has no step to run; a changed source gives a new stamp, the time
# of that source, and a source that goes away is no error.
set -euo pipefail
: "${PLOSK_SOURCE:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/code"
cat > "$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(stampcheck LANGUAGES CXX)
set(PLOSK_TOP code)
include($PLOSK_SOURCE/cmake/Plosk.cmake)
add_subdirectory($PLOSK_SOURCE/include include)
add_executable(prog code/prog.cpp)
target_link_libraries(prog PRIVATE plosk_versiondate)
add_library(tclhw INTERFACE)
plosk_tcl_package(pkg Pkg SOURCES code/pkg.cpp)
CMAKE
printf '#include "versiondate.h"\n#include <cstdio>\nint main() { std::printf("%%lld\\n", (long long)versiondate); }\n' \
    > "$work/src/code/prog.cpp"
printf 'extern "C" int Pkg_Init(void*) { return 0; }\n' > "$work/src/code/pkg.cpp"
touch -d @1500000000 "$work/src/code/pkg.cpp" "$work/src/CMakeLists.txt"
touch -d @1600000000 "$work/src/code/prog.cpp"

fail() { echo "FAIL: $*" >&2; exit 1; }
configure() { cmake -G Ninja -S "$work/src" -B "$work/b" >/dev/null; }
build() { cmake --build "$work/b" > "$work/build.out"; }
stamp() { "$work/b/prog"; }

configure && build
[ "$(stamp)" = 1600000000 ] || fail "stamp $(stamp), not the newest source's time 1600000000"
before=$(stat -c %.9Y.%N "$work/b/prog" "$work/b/libPkg.so" "$work/b/generated/versiondate.h")

configure && build
after=$(stat -c %.9Y.%N "$work/b/prog" "$work/b/libPkg.so" "$work/b/generated/versiondate.h")
[ "$before" = "$after" ] || { cat "$work/build.out"; fail "a new configure with nothing changed rebuilt"; }
if grep -E "Linking|Building" "$work/build.out"; then fail "a new configure with nothing changed relinked"; fi
noop() { ninja -C "$work/b" -n | grep -qx 'ninja: no work to do.' || fail "$1: $(ninja -C "$work/b" -n | tail -n +2)"; }
noop "a build with nothing changed has work to do"

# (old.h, an old file, is scanned with the changed source.)
printf '// gone soon\n' > "$work/src/code/old.h"
touch -d @1500000000 "$work/src/code/old.h"
touch "$work/src/code/pkg.cpp"
changed=$(stat -c %Y "$work/src/code/pkg.cpp")
build
[ "$(stamp)" = "$changed" ] || fail "stamp $(stamp) after a source changed, not its time $changed"
noop "a build after the one for a changed source has work to do"
header=$(stat -c %.9Y.%N "$work/b/generated/versiondate.h")

# A scanned file goes away: the stamp is made again without an error, and
# its header, whose value stays, is not rewritten.
rm "$work/src/code/old.h"
build || { cat "$work/build.out"; fail "the build failed once a scanned file went away"; }
grep -q "Build stamp" "$work/build.out" || fail "the stamp was not made again once a scanned file went away"
[ "$(stat -c %.9Y.%N "$work/b/generated/versiondate.h")" = "$header" ] || fail "the stamp header was rewritten, its value unchanged"
noop "a build after a scanned file went away has work to do"
echo "build stamp: stable without changes, new with a changed source, no step in a build with nothing changed"
