# Makes the build stamp header: the time (seconds since 1970) of the newest
# source file of the build.  Run at every build (cmake -P); the header is
# rewritten only when the stamp changes, so a build with nothing changed
# recompiles and relinks nothing.
#   -DSOURCE_DIR=<root> -DDIRS=<dir,dir,...> -DTEMPLATE=<.h.in> -DOUTPUT=<.h>
set(_newest 0)
string(REPLACE "," ";" _dirs "${DIRS}")
set(_patterns *.c *.cc *.cpp *.h *.hpp *.in *.x *.y *.l *.map *.cmake CMakeLists.txt)
foreach(d IN LISTS _dirs)
  set(_globs "")
  foreach(p IN LISTS _patterns)
    list(APPEND _globs "${SOURCE_DIR}/${d}/${p}")
  endforeach()
  file(GLOB_RECURSE _files LIST_DIRECTORIES false ${_globs})
  foreach(f IN LISTS _files)
    file(TIMESTAMP "${f}" _t "%s" UTC)
    if(_t GREATER _newest)
      set(_newest ${_t})
    endif()
  endforeach()
endforeach()
set(PLOSK_VERSIONDATE ${_newest})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
