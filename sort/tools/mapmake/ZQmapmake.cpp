// ZQmapmake: the sort's map-description stream on standard input made into
// map spectra.
//
//   ZQmapmake [-d<path>] ...
//
// Exit status 0 when the stream ends, 8 on every error.
#include "mapmake.h"
#include "qxtool.h"

int main(int argc, char** argv) {
  zqmapmake::Spectra spectra;
  return zqmapmake::run(argc, argv, stdin, sorttools::trace_from_env("TRACE"), spectra);
}
