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

#include "formcheck.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("Usage: arg1=filename arg2=sort-format-file arg3=config-file\n");
    return 0;
  }
  return ebformcheck::check(argv[1], argc > 2 ? argv[2] : "sort-format", argc > 3 ? argv[3] : "euroball.cf");
}
