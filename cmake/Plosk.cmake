# Helpers shared by every folder's CMakeLists.txt.

set(PLOSK_ISOLATE ${CMAKE_SOURCE_DIR}/tests/support/isolate)

# Link option of shared libraries that must resolve every symbol they use
# at link time.  Not in the fuzz preset: there the sanitizers' runtime lives
# in the program that loads the library.
set(PLOSK_NO_UNDEFINED -Wl,--no-undefined)
if(PLOSK_FUZZ)
  set(PLOSK_NO_UNDEFINED "")
endif()

# Environment of script tests: where the built programs and libraries are.
# (Test programs have these paths compiled into tests/support.)
set(PLOSK_TEST_ENV
    "PLOSK_BIN=${CMAKE_BINARY_DIR}/bin"
    "PLOSK_LIB=${CMAKE_BINARY_DIR}/lib"
    "PLOSK_SOURCE=${CMAKE_SOURCE_DIR}")

# Tests that need root (the private namespaces of tests/support/isolate)
# carry the CTest label "root"; scripts/test leaves them out when not root.
set(PLOSK_ROOT_LABEL root)

# plosk_gtest(<target> SOURCES ... [LIBS ...] [ROOT])
# A GoogleTest program whose cases are registered one by one with CTest.
# ROOT: its cases need root.
function(plosk_gtest target)
  cmake_parse_arguments(T "ROOT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} plosk_testsupport
                        GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_ROOT)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${PLOSK_ROOT_LABEL})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# plosk_isolated_gtest(<target> SOURCES ... [LIBS ...] [ACCOUNTS])
# A GoogleTest program run as one CTest test inside private network, IPC,
# mount and pid namespaces (tests/support/isolate), for tests that start
# servers on fixed ports or use global names.  ACCOUNTS mounts the test
# account files of tests/support/accounts over /etc/passwd, shadow and group.
function(plosk_isolated_gtest target)
  cmake_parse_arguments(T "ACCOUNTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} plosk_testsupport
                        GTest::gtest GTest::gtest_main Threads::Threads)
  set(_opts "")
  if(T_ACCOUNTS)
    set(_opts --accounts ${CMAKE_SOURCE_DIR}/tests/support/accounts)
  endif()
  add_test(NAME ${target}
           COMMAND ${PLOSK_ISOLATE} ${_opts} --keep ${CMAKE_BINARY_DIR}
                   --keep ${CMAKE_SOURCE_DIR} -- $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES LABELS ${PLOSK_ROOT_LABEL})
endfunction()

# plosk_isolated_script(<name> <script> [args...])
# A shell or Tcl test script run inside the same isolation.
function(plosk_isolated_script name)
  add_test(NAME ${name}
           COMMAND ${PLOSK_ISOLATE} --keep ${CMAKE_BINARY_DIR}
                   --keep ${CMAKE_SOURCE_DIR} -- ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${PLOSK_TEST_ENV}" LABELS ${PLOSK_ROOT_LABEL})
endfunction()

# plosk_find_tcl_stubs()
# Sets TCL_INCLUDE_PATH and TCL_STUB_LIBRARY (Debian's tcl8.6-dev) in the
# caller's scope; a Tcl package built against the stub library loads into any
# Tcl 8.x with stubs.  Both stay empty when the headers are not installed.
macro(plosk_find_tcl_stubs)
  find_package(TclStub QUIET)
  if(NOT TCL_INCLUDE_PATH OR NOT TCL_STUB_LIBRARY)
    find_path(TCL_INCLUDE_PATH tcl.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH)
    find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub PATHS /usr/lib/x86_64-linux-gnu)
  endif()
endmacro()

# plosk_tcl_package(<target> <package> SOURCES ... [LIBS ...] [EXPORTS ...])
# A Tcl hardware package: lib<package>.so, whose only exports are the load
# entry Tcl derives from that file name (first letter upper case, the rest
# lower case, then "_Init") and the EXPORTS, so packages loaded side by
# side keep their own copies of the link library and its state.  It links
# the conventions layer tclhw of hardware/tcl/hwpkg; folders that call it
# are built only where plosk_find_tcl_stubs() finds Tcl.
function(plosk_tcl_package target package)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
  string(SUBSTRING ${package} 0 1 _first)
  string(SUBSTRING ${package} 1 -1 _rest)
  string(TOUPPER ${_first} _first)
  string(TOLOWER ${_rest} _rest)
  set(_global "${_first}${_rest}_Init;")
  foreach(e IN LISTS P_EXPORTS)
    string(APPEND _global "\n    ${e};")
  endforeach()
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  # Rewritten only when it changes, so a new configure relinks nothing.
  file(CONFIGURE OUTPUT ${_map} CONTENT "{\n  global:\n    ${_global}\n  local:\n    *;\n};\n")
  add_library(${target} SHARED ${P_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${package} LINK_DEPENDS ${_map})
  target_link_libraries(${target} PRIVATE tclhw ${P_LIBS})
  target_link_options(${target} PRIVATE ${PLOSK_NO_UNDEFINED} -Wl,--version-script=${_map})
endfunction()

# PLOSK_TCLSH: the Tcl shell that runs Tcl test scripts and loads this
# build's packages.  A sanitized package needs the thread sanitizer's runtime
# in tclsh from the start (its thread-local block cannot be had at load
# time): a sanitize build makes tcl-shell/tclsh8.6, tclsh with the runtime
# preloaded, and PLOSK_TCL_PATH puts it first in the PATH of tests that type
# "tclsh8.6" themselves (the README's and the demo's).
set(PLOSK_TCLSH tclsh8.6)
set(PLOSK_TCL_PATH "")
if(PLOSK_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE _plosk_tsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(PLOSK_SYSTEM_TCLSH tclsh8.6 REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tcl-shell/tclsh8.6 @ONLY CONTENT [[#!/bin/sh
# tclsh with the thread sanitizer's runtime preloaded, so that the Tcl
# packages of this sanitize build load into it.
LD_PRELOAD="@_plosk_tsan@${LD_PRELOAD:+:$LD_PRELOAD}"
export LD_PRELOAD
exec "@PLOSK_SYSTEM_TCLSH@" "$@"
]])
  file(CHMOD ${CMAKE_BINARY_DIR}/tcl-shell/tclsh8.6 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(PLOSK_TCLSH ${CMAKE_BINARY_DIR}/tcl-shell/tclsh8.6)
  set(PLOSK_TCL_PATH "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/tcl-shell")
endif()

# plosk_fuzz_test(<target> SOURCES ... [LIBS ...] CORPUS <dir> [MUTATIONS n]
#                  [ISOLATED] [ACCOUNTS])
# A fuzz entry point (LLVMFuzzerTestOneInput) linked with the driver of
# tests/support/fuzz and run over its seed corpus (and n mutations of each
# seed, the driver's default without MUTATIONS) as an ordinary test;
# ISOLATED runs it under tests/support/isolate, ACCOUNTS there with the test
# accounts of tests/support/accounts.  The tests carry the label "fuzz"
# (ctest -L fuzz).  In the fuzz preset the entry point is linked with
# libFuzzer instead and the test runs the corpus once; fuzz-targets.txt in
# the build folder lists each target ("plain", "isolated" or "accounts")
# with its corpus for scripts/fuzz.
function(plosk_fuzz_test target)
  cmake_parse_arguments(F "ISOLATED;ACCOUNTS" "CORPUS;MUTATIONS" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${F_SOURCES})
  set(_args ${F_CORPUS})
  set(_isolate "")
  if(F_ACCOUNTS)
    set(F_ISOLATED TRUE)
    set(_isolate --accounts ${CMAKE_SOURCE_DIR}/tests/support/accounts)
  endif()
  if(PLOSK_FUZZ)
    target_link_libraries(${target} PRIVATE plosk_fuzz_support ${F_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(_args -runs=0 ${F_CORPUS})
    set(_kind plain)
    if(F_ACCOUNTS)
      set(_kind accounts)
    elseif(F_ISOLATED)
      set(_kind isolated)
    endif()
    set_property(GLOBAL APPEND PROPERTY PLOSK_FUZZ_TARGETS "${target} ${_kind} ${F_CORPUS}")
  else()
    target_link_libraries(${target} PRIVATE plosk_fuzz_main ${F_LIBS})
    if(F_MUTATIONS)
      set(_args --mutations ${F_MUTATIONS} ${F_CORPUS})
    endif()
  endif()
  if(F_ISOLATED)
    add_test(NAME ${target}
             COMMAND ${PLOSK_ISOLATE} ${_isolate} --keep ${CMAKE_BINARY_DIR} --keep ${CMAKE_SOURCE_DIR}
                     -- $<TARGET_FILE:${target}> ${_args})
    set_tests_properties(${target} PROPERTIES LABELS "${PLOSK_ROOT_LABEL};fuzz")
  else()
    add_test(NAME ${target} COMMAND ${target} ${_args})
    set_tests_properties(${target} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# plosk_list_programs(<programs file> <others file>)
# Writes the file names of the built programs, one a line: the programs a
# user or operator runs (every executable outside tests/ and bench/, and the
# scripts named in the global property PLOSK_PROGRAM_SCRIPTS) to the first
# file, the tests', fuzzers' and benchmarks' own to the second.  Called
# once, after every folder is added, so that a new program is listed
# without being named anywhere.
function(plosk_list_programs programs others)
  set(_dirs ${CMAKE_SOURCE_DIR})
  set(_mine "")
  set(_theirs "")
  while(_dirs)
    list(POP_FRONT _dirs _d)
    get_property(_subs DIRECTORY ${_d} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    get_property(_targets DIRECTORY ${_d} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_d})
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        if(_rel MATCHES "^(tests|bench)(/|$)")
          list(APPEND _theirs "$<TARGET_FILE_NAME:${_t}>")
        else()
          list(APPEND _mine "$<TARGET_FILE_NAME:${_t}>")
        endif()
      endif()
    endforeach()
  endwhile()
  get_property(_scripts GLOBAL PROPERTY PLOSK_PROGRAM_SCRIPTS)
  list(APPEND _mine ${_scripts})
  list(JOIN _mine "\n" _mine)
  list(JOIN _theirs "\n" _theirs)
  file(GENERATE OUTPUT ${programs} CONTENT "${_mine}\n")
  file(GENERATE OUTPUT ${others} CONTENT "${_theirs}\n")
endfunction()
