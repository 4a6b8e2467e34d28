// Fuzz entry point of the sort's command language: one command line, as a
// SOAP request or a queue message delivers it (handler messages included).
#include <cstddef>
#include <cstdint>

#include "fuzz_scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::setup_once();
  zqsched::run_command(reinterpret_cast<const char*>(data), size);
  zqfuzz::check();
  return 0;
}
