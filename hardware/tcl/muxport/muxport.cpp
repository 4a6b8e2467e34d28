// The Muxport package: registers of the MPX device, read and written as
// blocks of 16-bit words over the hand-shake of a digital-I/O board
// (mpx.h).
#include <cstdint>

#include "mpx.h"
#include "tclhw.h"

namespace {

// Turns the words of a Tcl command into an MPX exchange and the outcome into the Tcl answer. For
// Get and Set, parse fills and checks a Request, control_word packs its chip, l and p into one
// word, and ReadMPX or WriteMPX does the exchange; a non-zero code becomes a Tcl failure. The -1
// defaults make a missing chip or address fail the range check, and has_data tells a given 0 from
// no data at all. SetUp, Reset and Test instead answer the code of their mpx function as the
// result.
struct Request {
  int32_t chip = -1, address = -1, data = 0, l = 0, p = 0;
  bool has_data = false;
};

// Reads and checks the options of Get and Set; TCL_OK or the failure.
int parse(Tcl_Interp* interp, int argc, const char* argv[], bool set, const char* name, Request& r) {
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
    const int32_t v = tclhw::to_integer(value);
    switch (letter) {
      case 'a': r.address = v; break;
      case 'c': r.chip = v; break;
      case 'l': r.l = v; break;
      case 'p': r.p = v; break;
      case 'd':
        if (!set) return false;
        r.data = v;
        r.has_data = true;
        break;
      default: return false;
    }
    return true;
  });
  if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, name);
  // The chip and the address fill an 8-bit and a 16-bit field of the
  // message: wider values would reach another register.
  if (r.chip < 0 || r.chip > 0xFF || r.address < 0 || r.address > 0xFFFF || r.l < 0 || r.l > 16 || r.p < 0 ||
      r.p > 16)
    return tclhw::bad_value(interp, name);
  if (set && !r.has_data) return tclhw::no_data(interp, name);
  return TCL_OK;
}

// Packs l into bits 12-15, p into bits 8-11 and the chip into the low byte: l = 2, p = 3, chip =
// 0x15 give 0x2315. The masks turn the highest allowed l or p, 16, into 0.
uint16_t control_word(const Request& r) {
  return static_cast<uint16_t>((r.l & 0xF) << 12 | (r.p & 0xF) << 8 | (r.chip & 0xFF));
}

int MPX_GetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 5) return tclhw::wrong_count(interp, "MPX_Get");
  Request r;
  if (parse(interp, argc, argv, false, "MPX_Get", r) != TCL_OK) return TCL_ERROR;
  uint16_t value = 0;
  const int rc = mpx::ReadMPX(control_word(r), static_cast<uint16_t>(r.address), &value);
  if (rc != 0) return tclhw::returned(interp, "MPX_Get", static_cast<uint32_t>(rc));
  // The register is answered as a signed number: 0xFFFF reads -1.
  return tclhw::answer(interp, "%d", static_cast<int16_t>(value));
}

int MPX_SetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 7) return tclhw::wrong_count(interp, "MPX_Set");
  Request r;
  if (parse(interp, argc, argv, true, "MPX_Set", r) != TCL_OK) return TCL_ERROR;
  const int rc = mpx::WriteMPX(control_word(r), static_cast<uint16_t>(r.address), static_cast<uint16_t>(r.data));
  if (rc != 0) return tclhw::returned(interp, "MPX_Set", static_cast<uint32_t>(rc));
  return tclhw::answer_zero(interp);
}

int MPX_SetUpCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return tclhw::answer(interp, "%d", mpx::SetUpMPX());
}

int MPX_ResetCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  mpx::ResetBoard();
  return tclhw::answer(interp, "%d", mpx::ResetMPX());
}

int MPX_TestCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return tclhw::answer(interp, "%d", mpx::TestMPX());
}

int MPX_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, mpx::verbose);
}

constexpr tclhw::Command kCommands[] = {
    {"Muxport_SetUp", MPX_SetUpCmd}, {"Muxport_Reset", MPX_ResetCmd}, {"Muxport_Verbose", MPX_VerboseCmd},
    {"Muxport_Test", MPX_TestCmd},   {"Muxport_Get", MPX_GetCmd},     {"Muxport_Set", MPX_SetCmd},
};

// The lambda drops the code of SetUpMPX, so a missing board shows here just as printed text;
// Muxport_SetUp hands the code to the script.
tclhw::Package package{"Muxport", "Muxport package 1.0", kCommands, [] { mpx::SetUpMPX(); }};

}  // namespace

extern "C" int Muxport_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
