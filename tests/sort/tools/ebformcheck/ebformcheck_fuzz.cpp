// Fuzz entry point of EBformcheck's check: any description ends with an
// error count, and both derived files appear.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formcheck.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = plosk::fuzz::scratch_dir();
  const std::string description = dir + "/description";
  FILE* f = fopen(description.c_str(), "w");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  const int status = ebformcheck::check(description, dir + "/sort-format", dir + "/euroball.cf", plosk::fuzz::sink(),
                                        plosk::fuzz::sink());
  if (status < 0 || status > 254) abort();
  if (access((dir + "/sort-format").c_str(), F_OK) != 0 || access((dir + "/euroball.cf").c_str(), F_OK) != 0) abort();
  return 0;
}
