// ZQrunfiles: writes the run file "rundata" of a sort in the current
// directory from its text description on standard input (see runlist.h):
// the autogain flags, the record count and one 456-byte record per run,
// every integer big-endian.
//
//   ZQrunfiles < description
//
// The file is written whole under a new name and renamed over "rundata", so
// a scheduler that has the old file mapped keeps its copy and no reader ever
// sees half a file; after any failure "rundata" is as it was.  TRACE 1 or
// more lists the records.  Exit status 0, 8 on every error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "qxtool.h"
#include "runfile.h"
#include "runlist.h"

namespace {

constexpr const char* kRunFile = "rundata";

// "***runfiles error:" and the failed step with its system error.
[[noreturn]] void setup_error(const char* step, int err) {
  std::fflush(stdout);
  std::fprintf(stderr, "***runfiles error:\n%s: %s\n", step, std::strerror(err));
  std::exit(8);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQrunfiles < run-list\n"
                    "Writes the run file \"rundata\" in the working directory from the run list: the line\n"
                    "\"AUTOGAIN T|F INIT T|F\", then \"volume file [start [end]]\" lines.  Status 0, 8 on\n"
                    "any error.\n");
  if (argc > 1) plosk::cli::refuse(8, "takes no arguments (the run list comes on standard input): %s", argv[1]);
  plosk::cli::note_terminal_input("the run list");
  const int trace = sorttools::trace_from_env("TRACE");

  std::string text;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.append(chunk, n);
  if (std::ferror(stdin)) setup_error("reading the run list", errno);

  runfiles::RunList list;
  std::string error;
  if (!runfiles::read_run_list(text, &list, &error, trace, stdout)) {
    std::fflush(stdout);
    std::fputs(error.c_str(), stderr);
    return 8;
  }

  const std::vector<uint8_t> bytes = zqrun::encode_runfile(list.flags, list.records);
  if (!zqrun::write_runfile(kRunFile, bytes, &error)) {
    const int err = errno;
    // The new file could not be made or put in place: the step of making
    // "rundata"; else writing its contents failed.
    const bool making = error.rfind("creating", 0) == 0 || error.rfind("renaming", 0) == 0;
    setup_error(making ? "fopen" : list.records.empty() ? "writing autogain info" : "writing runfiles info line", err);
  }
  return 0;
}
