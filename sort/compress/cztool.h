// Shared start of the two compression tools.
#pragma once

#include <cstddef>
#include <string>

namespace cz {

// Opens `in_name` for reading and creates `out_name` (mode 0644, an existing
// file replaced).  On failure reports with the system error text after
// "Input File open <name>" or "Output File open <name>", closes what it
// opened and returns false.
bool open_tool_files(const std::string& in_name, const std::string& out_name, int& in, int& out);

// Writes one whole output block; a failure is reported with the system
// error text after "Output File read" (the tools' text) and gives false.
bool write_output(int fd, const void* p, std::size_t n);

// End of a run: frees the models and prints the closing line.
void tool_finished(int blocks);

}  // namespace cz
