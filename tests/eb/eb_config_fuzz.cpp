// Fuzz entry point of VKNmain's configuration file "Linux64_eb.cf": the
// input is the file, read into the settings table and applied as at the
// master's start-up, against a control block of the process's own.  An
// applied file leaves every pool count and size inside its row's bounds,
// every buffer and block of the output pool with room for a block's 32-byte
// head, the handlers among the four names and the texts ended in their
// fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ebcommon.h"
#include "fuzz_support.h"
#include "settings.h"
#include "shared.h"

namespace {

[[noreturn]] void fail(const char* what, const char* name = "") {
  std::fprintf(stderr, "eb_config_fuzz: %s %s\n", what, name);
  std::abort();
}

template <size_t N>
bool ended(const char (&field)[N]) {
  return strnlen(field, N) < N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<EBshared> block(new EBshared{});
  eb::ebsh = block.get();
  // What the reader leaves as it was when the file does not give it (the
  // block is too large to clear for every input).
  block->basedir[0] = block->bindir[0] = block->libdir[0] = '\0';
  block->outputblocksize = 0;
  static const std::string path = plosk::fuzz::scratch_dir() + "/Linux64_eb.cf";
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  bool usable = false;
  {
    plosk::fuzz::QuietStdout quiet;
    eb::init_config_variables();
    if (eb::read_configfile(path.c_str(), eb::eb_settings(), size % 2 == 1) != 0) fail("the file was not read");
    eb::set_config_variables("/base");
    usable = eb::apply_pool_settings();
  }
  EBshared* b = block.get();
  if (b->InChannel.handler < 0 || b->InChannel.handler > 3 || b->OutChannel[0].handler < 0 ||
      b->OutChannel[0].handler > 3)
    fail("a handler of no name");
  if (!ended(b->basedir) || !ended(b->bindir) || !ended(b->libdir)) fail("a directory without its end");
  if (!usable) return 0;
  for (const eb::Setting& s : eb::eb_settings()) {
    if ((s.use & eb::POOL) == 0) continue;
    const int v = *s.word();
    if (v < s.lo || v > s.hi) fail("a pool setting outside its bounds:", s.name);
    if ((s.use & eb::SIZES_POOL) != 0 && v < 1) fail("a pool of no buffers or bytes:", s.name);
  }
  if (b->maxoutputbuffersize <= 32 || b->outputblocksize <= 32) fail("an output block without room for its head");
  const eb::Setting* block_size = eb::find_setting(eb::eb_settings(), "outputblocksize", eb::OPTION);
  if (block_size == nullptr || b->outputblocksize < block_size->lo || b->outputblocksize > block_size->hi)
    fail("an output block size the service would refuse");
  return 0;
}
