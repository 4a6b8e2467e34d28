// Fuzz entry point of the DAQ-control client's decoders (the first byte
// chooses one): a DoOption or GetLastError response as the generated code
// reads it from the network, the fault parser, and the resource-file and
// fault-detail parsers.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "daq_internal.h"
#include "daqcontrol.h"
#include "soapH.h"

namespace {

void receive(const std::string& message, bool last_error) {
  struct soap* context = DaqCreateSOAP(nullptr);
  if (!context) return;
  std::istringstream in(message);
  context->is = &in;
  int failed;
  if (last_error) {
    ns2__GetLastErrorResponse response{};
    failed = soap_recv_ns2__GetLastError(context, &response);
  } else {
    int code = 0;
    failed = soap_recv_ns2__DoOption(context, &code);
  }
  if (failed) {
    soap_sprint_fault(context, DAQErrorBuf, sizeof DAQErrorBuf);
    DaqParseErrorBuf();
  }
  context->is = nullptr;
  DaqRemoveSOAP(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (kind) {
    case 0:
    case 1:
      receive(text, kind == 1);
      break;
    case 2:
      std::snprintf(DAQErrorBuf, sizeof DAQErrorBuf, "%s", text.c_str());
      DaqParseErrorBuf();
      if (std::strlen(LastDAQErrorString) >= sizeof LastDAQErrorString) __builtin_trap();
      break;
    default: {
      std::istringstream in(text);
      std::string found;
      if (daqcontrol::find_resource(in, "daq", "/x", &found) && found.size() > 1022) __builtin_trap();
      daqcontrol::detail_of(text);
      break;
    }
  }
  return 0;
}
