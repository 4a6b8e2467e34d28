/*
 * Runs scanner and parser once over a private copy of the input, with the Checker as their shared
 * state, and folds parser result, condition code or thrown Stop into one status.
 */
#include "stardata.h"

#include <string>

#include "parser.hpp"
#define YYSTYPE SDSTYPE
#include "scanner.hpp"

namespace stardata {

namespace {
FILE* trace_stream = stderr;
}

FILE* parser_trace_stream() { return trace_stream; }

int check(std::string_view input, const Options& options) {
  // The scanner works in place on a copy that ends in two NULs.
  std::string text(input);
  // sd_scan_buffer accepts only a buffer whose last two bytes are NUL; the size passed counts
  // them.
  text.append(2, '\0');
  Checker checker(options);
  checker.start_input(text.data());
  trace_stream = options.out;
  sddebug = 0;
  yyscan_t scanner = nullptr;
  if (sdlex_init_extra(&checker, &scanner) != 0) return 8;
  sd_scan_buffer(text.data(), text.size(), scanner);
  int status;
  try {
    const int rc = sdparse(scanner, checker);
    status = rc == 0 ? checker.condcode : rc;
  } catch (const Stop& stop) {
    status = stop.status;
  }
  fflush(options.out);
  sdlex_destroy(scanner);
  sddebug = 0;
  trace_stream = stderr;
  return status;
}

}  // namespace stardata
