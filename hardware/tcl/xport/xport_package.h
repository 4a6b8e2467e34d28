// What the Tcl packages on the Xport link share: the refusal of a failed
// init, and (fixed-reply build) a module's connection settings with their
// Configure and Init commands.  Header-only, so that each package compiles
// it against the build of the link it links.
#pragma once

#include <cstdint>
#include <string>

#include "tclhw.h"
#include "xport.h"

namespace xport_package {

// The link keeps host texts of this many characters.
constexpr size_t kMaxHost = 79;

inline int init_failed(Tcl_Interp* interp) {
  tclhw::say("Error response returned by XportInit routine  !!!\n");
  return tclhw::fail(interp, "Error response returned by XportInit routine");
}

#if XPORT_FIXED_REPLY

struct ModuleLink {
  std::string host = "localhost";
  int32_t port = 0;  // 0: the library's 10001
  int32_t verbose = 0;

  // Configure: "-n" host, "-p" port (decimal); `name` ends the messages.
  // A refused option list changes nothing.
  int configure(Tcl_Interp* interp, int argc, const char* argv[], const char* name) {
    std::string h = host;
    int32_t p = port;
    const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
      if (letter == 'n') h = value;
      else if (letter == 'p') p = tclhw::to_decimal(value);
      else return false;
      return true;
    });
    if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, name);
    if (h.size() > kMaxHost || p < 0 || p > 65535) return tclhw::bad_value(interp, name);
    host = h;
    port = p;
    return tclhw::answer_zero(interp);
  }

  // Init: a new connection with the settings; `device` names the module in
  // the first line.
  int init(Tcl_Interp* interp, const char* device) {
    tclhw::say("Establishing TCP connection to %s device at %s:%d ...\n", device, host.c_str(), port);
    XportClose();
    XportSetVerbose(verbose);
    XportPort(port);
    if (XportInit(host.c_str()) != 0) return init_failed(interp);
    return tclhw::answer_zero(interp);
  }
};

#endif

}  // namespace xport_package
