// ZQstardata: checks the *DATA section of the sort file on standard input.
// Diagnostics go to standard error, one polygon file per 2-D gate map to the
// current directory; the exit status tells whether the section is usable
// (0 clean, 4 warnings only, 8 errors, 12 both; 1 after a syntax error the
// parser could not pass).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "stardata.h"

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQstardata < sort-file\n"
                    "Checks the *DATA section of the sort file; diagnostics on standard error, one polygon\n"
                    "file per 2-D gate map in the current directory.  Status 0 clean, 4 warnings only,\n"
                    "8 errors, 12 both.\n");
  if (argc > 1) plosk::cli::refuse(8, "takes no arguments (the sort file comes on standard input): %s", argv[1]);
  plosk::cli::note_terminal_input("the sort file");
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "ZQstardata: cannot read the sort file: %s\n", strerror(errno));
      return 8;
    }
    input.append(buffer, static_cast<size_t>(n));
  }
  stardata::Options options;
  return stardata::check(input, options);
}
