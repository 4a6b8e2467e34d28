// The Adc9252Link package: single registers of the board's eight AD9252
// ADCs, read and written through the vesk_spi layer (vesk_spi.h), which the
// package's shared object also exports.
#include <cstdint>

#include "tclhw.h"
#include "vesk_spi.h"

namespace {

// Gives Tcl scripts one-byte access to the ADC registers. Get and Set both pass their options
// through parse, which refuses bad input before the SPI layer is called, and then make one call to
// that layer. The SPI layer opens the devices on first use, and its nonzero results are reported
// through tclhw::returned.
int32_t XAD9252Verbose = 0;  // nothing reads it

// The options of Get and Set; TCL_OK or the failure.
int parse(Tcl_Interp* interp, int argc, const char* argv[], bool set, const char* name, uint32_t& chip,
          uint32_t& address, uint32_t& data) {
  bool has_data = false;
  // Returning false refuses the letter, so "-d" is accepted by Set but not by Get.
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
    const auto v = static_cast<uint32_t>(tclhw::to_integer(value));
    if (letter == 'c') chip = v;
    else if (letter == 'a') address = v;
    else if (letter == 'd' && set) data = v, has_data = true;
    else return false;
    return true;
  });
  if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, name);
  // The values are unsigned, so the upper bounds also catch negatives: -1 becomes 0xFFFFFFFF and
  // is refused.
  if (address > 255 || chip > 7) return tclhw::bad_value(interp, name);
  if (set && !has_data) return tclhw::no_data(interp, name);
  return TCL_OK;
}

int XAD9252_GetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  // These defaults stand when an option is left out, since parse overwrites only what was given:
  // without options, Get reads register 0xFF of chip 0.
  uint32_t chip = 0, address = 0xFF, data = 0;
  if (parse(interp, argc, argv, false, "XAD9252_Get", chip, address, data) != TCL_OK) return TCL_ERROR;
  unsigned char byte = 0;
  const int rc = vesk_spi_adc_read(static_cast<int>(chip), static_cast<int>(address), 1, &byte);
  if (rc != 0) return tclhw::returned(interp, "XAD9252_Get", static_cast<uint32_t>(rc));
  return tclhw::answer(interp, "0x%x", byte);
}

int XAD9252_SetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  uint32_t chip = 0, address = 0xFF, data = 0;
  if (parse(interp, argc, argv, true, "XAD9252_Set", chip, address, data) != TCL_OK) return TCL_ERROR;
  // Only the low 8 bits are sent: 0x1FF writes 0xFF.
  const unsigned char byte = static_cast<unsigned char>(data);
  const int rc = vesk_spi_adc_write(static_cast<int>(chip), static_cast<int>(address), 1, &byte);
  if (rc != 0) return tclhw::returned(interp, "XAD9252_Set", static_cast<uint32_t>(rc));
  return tclhw::answer_zero(interp);
}

int XAD9252_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, XAD9252Verbose);
}

constexpr tclhw::Command kCommands[] = {
    {"Adc9252Link_Verbose", XAD9252_VerboseCmd},
    {"Adc9252Link_Get", XAD9252_GetCmd},
    {"Adc9252Link_Set", XAD9252_SetCmd},
};

tclhw::Package package{"Adc9252Link", "Adc9252Link package 1.0", kCommands, nullptr};

}  // namespace

// No device is opened at load.
extern "C" int Adc9252link_Init(Tcl_Interp* interp) { return tclhw::load_banner_first(interp, package); }
