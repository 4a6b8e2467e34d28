#!/usr/bin/env bash
# A small project built with the tree's build stamp (include/) and Tcl
# package rule (cmake/Plosk.cmake): configuring again with nothing changed
# rewrites neither the stamp nor a link map, so nothing is rebuilt; a changed
# source gives a new stamp, the time of that source.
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
before=$(stat -c %Y.%N "$work/b/prog" "$work/b/libPkg.so" "$work/b/generated/versiondate.h")

configure && build
after=$(stat -c %Y.%N "$work/b/prog" "$work/b/libPkg.so" "$work/b/generated/versiondate.h")
[ "$before" = "$after" ] || { cat "$work/build.out"; fail "a new configure with nothing changed rebuilt"; }
if grep -E "Linking|Building" "$work/build.out"; then fail "a new configure with nothing changed relinked"; fi

touch -d @1700000000 "$work/src/code/pkg.cpp"
build
[ "$(stamp)" = 1700000000 ] || fail "stamp $(stamp) after a source changed, not 1700000000"
echo "build stamp: stable without changes, new with a changed source"
