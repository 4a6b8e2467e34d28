// Shared parts of the two compression tools.
#pragma once

#include <cstddef>
#include <string>

namespace cz {

// Checks the command line: exactly one file.  -h/--help print the usage
// line; without a file, with more than one or with an option the tool says
// what is wrong, prints the usage line and ends with status 8.  Returns the
// file.
const char* tool_argument(int argc, char** argv, const char* usage);


// The output file of a run (mode 0644).  It is opened at the start, so that
// a name that cannot be written stops the run before any reading, but an
// existing file of the name is emptied only when the first block is
// written: a run that converts nothing leaves an existing file as it was
// and removes a file it made.
class OutputFile {
 public:
  explicit OutputFile(std::string name) : name_(std::move(name)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Reports with the system error text after "Output File open <name>".
  bool open();
  // Writes one whole block; a failure is reported with the system error
  // text after "Output File read" (the tools' text).
  bool write(const void* p, std::size_t n);
  bool written() const { return written_; }
  // Flushes what was written to the disc; true when nothing was written.
  bool sync();
  // Closes the file (removing it when this run made it and wrote nothing);
  // false, reported after "Output File close", when the close fails.
  bool close();

 private:
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool written_ = false;
};

// Opens `in_name` for reading and then `out`; on failure reports with the
// system error text after "Input File open <name>" (or the output's text),
// closes what it opened and returns -1, else the input's descriptor.
int open_tool_files(const std::string& in_name, OutputFile& out);

// End of a run: frees the models and prints the closing line.
void tool_finished(int blocks);

// The line of a run that converted no block: such a run fails.
void nothing_converted(const std::string& out_name);

}  // namespace cz
