// Fuzz entry point of the scheduler's SOAP service: one HTTP request as it
// arrives on a connection, decoded by the service's serialisers and handed
// to the command language.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_scheduler.h"
#include "soapH.h"
#include "soap_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::setup_once();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  struct soap soap;
  soap_init(&soap);
  zqsched::soap_decoding_limits(&soap);
  soap.is = &in;
  soap.os = &out;
  soap_serve(&soap);
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  zqfuzz::check();
  return 0;
}
