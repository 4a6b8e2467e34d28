// ZQstardata's check of a sort file's *DATA section, callable in-process.
#pragma once

#include <string_view>

#include "checker.h"

namespace stardata {

// Checks the data section of the sort file `input` and gives ZQstardata's
// exit status: the condition code (0 clean, 4 warnings, 8 errors, 12 both)
// after a complete parse, also when there is no data section; 1 when the
// parser gave up after a syntax error; 2 after a parser stack overflow; 8
// after too many messages.  Polygon files go to options.polygon_dir.
int check(std::string_view input, const Options& options);

}  // namespace stardata
