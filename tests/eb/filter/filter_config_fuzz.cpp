// Fuzz entry point of VKNFilter's configuration file "Linux64_filter.cf":
// the input is the file, read and applied as at start-up against a control
// block of the process's own.  Whatever the file holds, an applied file
// leaves every count and size inside the tables the pools are made from,
// the handlers among the four names and the texts ended in their fields.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter.h"
#include "fuzz_support.h"

namespace {

using vknfilter::sd;

bool inside(int v, int lo, int hi) { return v >= lo && v <= hi; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "filter_config_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sd == nullptr) {
    void* p = mmap(nullptr, sizeof(Serverdata), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    sd = static_cast<Serverdata*>(p);
  }
  static const std::string path = plosk::fuzz::scratch_dir() + "/Linux64_filter.cf";
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  bool usable = false;
  {
    plosk::fuzz::QuietStdout quiet;
    sd->debug = size % 2;  // the echoing reader too
    vknfilter::init_config_variables();
    if (vknfilter::read_configfile(path.c_str()) != 0) fail("the file was not read");
    usable = vknfilter::set_config_variables();
  }
  if (!usable) return 0;
  if (!inside(sd->maxinputbuffers, 1, FILTER_MAX_INPUT_BUFFERS)) fail("input buffers outside the table");
  if (!inside(sd->maxoutputbuffers, 1, FILTER_MAX_OUTPUT_PER_QUEUE)) fail("output buffers outside the table");
  if (!inside(sd->inputbuffersize, 1, 65536)) fail("input buffer size outside its bounds");
  if (!inside(sd->outputbuffersize, 33, 65536)) fail("output buffer size without room for its head");
  if (!inside(sd->InChannel.handler, 0, 3) || !inside(sd->OutChannel[0].handler, 0, 3)) fail("handler of no name");
  if (strnlen(sd->basedir, sizeof sd->basedir) == sizeof sd->basedir ||
      strnlen(sd->inputhandler, sizeof sd->inputhandler) == sizeof sd->inputhandler ||
      strnlen(sd->outputhandler, sizeof sd->outputhandler) == sizeof sd->outputhandler)
    fail("text without its end");
  return 0;
}
