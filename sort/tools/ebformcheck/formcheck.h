// EBformcheck's check, callable in-process: reads an event-builder format
// description (subdetector and format blocks, Detector statements), checks
// every detector's format against the layouts the Euroball event format
// allows for its type, writes the sort-format and configuration files and
// prints the verdict.
#pragma once

#include <cstdio>
#include <string>

namespace ebformcheck {

// The exit status of EBformcheck: the number of description errors (at most
// 254), 255 when a file cannot be opened or written.  Messages and the
// verdict go to `out`, system errors to `err`.
int check(const std::string& description, const std::string& sort_file, const std::string& config_file,
          FILE* out = stdout, FILE* err = stderr);

}  // namespace ebformcheck
