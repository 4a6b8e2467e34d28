# Makes the build stamp header: the time (seconds since 1970) of the newest
# source file of the build (cmake -P).  The header is rewritten only when the
# stamp changes, so programs are recompiled only then; the files scanned go
# to a depfile, so the rule runs again only when one of them changes (or goes
# away), and STAMP, touched at every run, is its output.
#   -DSOURCE_DIR=<root> -DDIRS=<dir,dir,...> -DTEMPLATE=<.h.in> -DOUTPUT=<.h>
#   -DSTAMP=<file> -DDEPFILE=<file>
set(_newest 0)
set(_deps "")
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
    string(REPLACE " " "\\ " f "${f}")
    string(APPEND _deps " \\\n  ${f}")
  endforeach()
endforeach()
set(PLOSK_VERSIONDATE ${_newest})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
string(REPLACE " " "\\ " _target "${STAMP}")
file(WRITE ${DEPFILE} "${_target}:${_deps}\n")
file(TOUCH ${STAMP})
