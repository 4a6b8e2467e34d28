// ZQmapmake: the sort's map-description stream on standard input made into
// map spectra.
//
//   ZQmapmake [-d<path>] ...
//
// Exit status 0 when the stream ends, 8 on every error.
#include "mapmake.h"
#include "plosk_cli.h"
#include "qxtool.h"

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQmapmake [-d<path>] < map-description\n"
                    "Makes the map spectra of the sort's map-description stream (standard input) in the\n"
                    "spectrum path (-d, default PWD).  Status 0, 8 on any error.\n");
  sorttools::check_prefix_options(argc, argv, {"-d"});
  plosk::cli::note_terminal_input("the map-description stream");
  zqmapmake::Spectra spectra;
  return zqmapmake::run(argc, argv, stdin, sorttools::trace_from_env("TRACE"), spectra);
}
