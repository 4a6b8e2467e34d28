// EBformcheck: checks an event-builder format description against the
// layouts of the Euroball event format and writes the derived sort-format
// and configuration files.
//
//   EBformcheck description [sort-format-file [config-file]]
//
// The outputs default to "sort-format" and "euroball.cf" in the current
// directory.  Exit status: the number of description errors (at most 254),
// 255 when a file cannot be opened, 0 after the usage text.
#include <cstdio>

#include "plosk_cli.h"
#include "formcheck.h"

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, "Usage: arg1=filename arg2=sort-format-file arg3=config-file\n");
  if (argc < 2) {
    plosk::cli::print_usage(stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') plosk::cli::refuse(255, "unknown option %s", argv[i]);
  if (argc > 4) plosk::cli::refuse(255, "one argument too many: %s", argv[4]);
  return ebformcheck::check(argv[1], argc > 2 ? argv[2] : "sort-format", argc > 3 ? argv[3] : "euroball.cf");
}
