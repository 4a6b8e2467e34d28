// The Biasbox package: set-up of a 32-channel relay, gain, bias and offset
// unit over TCP.  The package keeps a table of the four settings of every
// channel; the edit commands change the table, Biasbox_Apply sends all of
// it in one frame, Biasbox_Load has the unit take it into use,
// Biasbox_Status shows the unit's 198-byte status and Biasbox_Retrieve
// reads the unit's settings back into the table.
#include <algorithm>
#include <array>
#include <cstdint>

#include "tclhw.h"
#include "xport.h"
#include "xport_package.h"

namespace {

constexpr int kChannels = 32;
xport_package::ModuleLink module;

struct Table {
  std::array<int32_t, kChannels> relay;
  std::array<int32_t, kChannels> gain;
  std::array<int32_t, kChannels> bias;
  std::array<int32_t, kChannels> offset;
};
Table table;

void load_values() {
  table.relay.fill(2);
  table.gain.fill(1);
  table.bias.fill(0);
  table.offset.fill(0);
}

// Frames: C0 A8 00 01, the count of the bytes that follow (16 bits,
// big-endian), 01 01, the function byte.
constexpr size_t kApplyLength = 207;
constexpr size_t kStatusReply = 198;
constexpr uint8_t kLoadFrame[] = {0xC0, 0xA8, 0x00, 0x01, 0x00, 0x05, 0x01, 0x01, 0x06, 0x01, 0x00};
constexpr uint8_t kStatusFrame[] = {0xC0, 0xA8, 0x00, 0x01, 0x00, 0x07, 0x01,
                                    0x01, 0x02, 0x03, 0x05, 0x01, 0x00};
constexpr size_t kRelayByte = 194;

// Holds a frame and afterwards the reply.
std::array<uint8_t, 256> buffer{};

void build_apply() {
  constexpr uint8_t head[] = {0xC0, 0xA8, 0x00, 0x01, 0x00, 0xC9, 0x01, 0x01, 0x04};
  size_t at = 0;
  for (uint8_t b : head) buffer[at++] = b;
  auto put16 = [&](int32_t v) {
    buffer[at++] = static_cast<uint8_t>(v & 0xFF);
    buffer[at++] = static_cast<uint8_t>((v >> 8) & 0xFF);
  };
  uint32_t mask = 0;
  for (int i = 0; i < kChannels; ++i) {
    put16(table.bias[i]);
    put16(table.gain[i]);
    put16(table.offset[i]);
    if (table.relay[i] & 1) mask |= 1u << i;
  }
  for (int k = 0; k < 4; ++k) buffer[at++] = static_cast<uint8_t>(mask >> (8 * k));
  buffer[at++] = 0x01;
  buffer[at++] = 0x00;
  static_assert(sizeof head + kChannels * 6 + 4 + 2 == kApplyLength);
}

// Exchanges `frame` (already in the buffer when null) with a reply of
// `reply` bytes; the library's code.
int exchange(const uint8_t* frame, size_t length, int reply, int* received) {
  if (frame != nullptr) std::copy(frame, frame + length, buffer.begin());
  int n = static_cast<int>(length);
  const int rc = XportTxData(buffer, &n, reply);
  *received = n;
  return rc;
}

int Biasbox_ConfigureCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return module.configure(interp, argc, argv, "Biasbox_Configure");
}

int Biasbox_InitCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  return module.init(interp, "Biasbox");
}

int Biasbox_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, module.verbose);
}

// Relay, Gain, Bias, Offset: "-i" index (decimal, default 0) and optionally
// "-v" value (stored; answer "0"); without "-v" the stored value.
int edit(Tcl_Interp* interp, int argc, const char* argv[], std::array<int32_t, kChannels>& column,
         const char* name) {
  if (argc != 3 && argc != 5) return tclhw::wrong_count(interp, name);
  int32_t index = 0, value = 0;
  bool has_value = false;
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* word) {
    if (letter == 'i') {
      index = tclhw::to_decimal(word);
    } else if (letter == 'v') {
      value = tclhw::to_integer(word);
      has_value = true;
    } else {
      return false;
    }
    return true;
  });
  if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, name);
  if (index < 0 || index >= kChannels) return tclhw::fail(interp, "Invalid index in %s", name);
  if (has_value) {
    column[static_cast<size_t>(index)] = value;
    return tclhw::answer_zero(interp);
  }
  return tclhw::answer(interp, "%d", column[static_cast<size_t>(index)]);
}

int Biasbox_RelayCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return edit(interp, argc, argv, table.relay, "Biasbox_Relay");
}
int Biasbox_GainCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return edit(interp, argc, argv, table.gain, "Biasbox_Gain");
}
int Biasbox_BiasCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return edit(interp, argc, argv, table.bias, "Biasbox_Bias");
}
int Biasbox_OffsetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return edit(interp, argc, argv, table.offset, "Biasbox_Offset");
}

int Biasbox_ApplyCmd(ClientData, Tcl_Interp* interp, int argc, const char*[]) {
  if (argc != 1) return tclhw::wrong_count(interp, "Biasbox_Apply");
  build_apply();
  int n = 0;
  const int rc = exchange(nullptr, kApplyLength, 0, &n);
  if (rc != 0) return tclhw::returned(interp, "Biasbox_Apply", static_cast<uint32_t>(rc));
  return tclhw::answer_zero(interp);
}

int Biasbox_LoadCmd(ClientData, Tcl_Interp* interp, int argc, const char*[]) {
  if (argc != 1) return tclhw::wrong_count(interp, "Biasbox_Load");
  int n = 0;
  const int rc = exchange(kLoadFrame, sizeof kLoadFrame, 0, &n);
  if (rc != 0) return tclhw::returned(interp, "Biasbox_Apply function 6", static_cast<uint32_t>(rc));
  return tclhw::answer_zero(interp);
}

int Biasbox_StatusCmd(ClientData, Tcl_Interp* interp, int argc, const char*[]) {
  if (argc != 1) return tclhw::wrong_count(interp, "Biasbox_Status");
  int n = 0;
  const int rc = exchange(kStatusFrame, sizeof kStatusFrame, kStatusReply, &n);
  if (rc != 0) return tclhw::returned(interp, "Biasbox_Status", static_cast<uint32_t>(rc));
  tclhw::Answer a;
  a.bytes(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  return a.done(interp);
}

int Biasbox_RetrieveCmd(ClientData, Tcl_Interp* interp, int argc, const char*[]) {
  if (argc != 1) return tclhw::wrong_count(interp, "Biasbox_Retrieve");
  int n = 0;
  const int rc = exchange(kStatusFrame, sizeof kStatusFrame, kStatusReply, &n);
  if (rc != 0) return tclhw::returned(interp, "Biasbox_Retrieve", static_cast<uint32_t>(rc));
  // The unit reports one byte per setting (b stands for the 16-bit value
  // with b in both halves) and one relay byte for every group of eight.
  for (size_t i = 0; i < kChannels; ++i) {
    table.relay[i] = (buffer[kRelayByte] >> (i % 8)) & 1;
    table.bias[i] = buffer[2 + 6 * i] * 257;
    table.gain[i] = buffer[4 + 6 * i] * 257;
    table.offset[i] = buffer[6 + 6 * i] * 257;
  }
  return tclhw::answer_zero(interp);
}

constexpr tclhw::Command kCommands[] = {
    {"Biasbox_Init", Biasbox_InitCmd},       {"Biasbox_Verbose", Biasbox_VerboseCmd},
    {"Biasbox_Configure", Biasbox_ConfigureCmd}, {"Biasbox_Relay", Biasbox_RelayCmd},
    {"Biasbox_Gain", Biasbox_GainCmd},       {"Biasbox_Bias", Biasbox_BiasCmd},
    {"Biasbox_Offset", Biasbox_OffsetCmd},   {"Biasbox_Apply", Biasbox_ApplyCmd},
    {"Biasbox_Load", Biasbox_LoadCmd},       {"Biasbox_Status", Biasbox_StatusCmd},
    {"Biasbox_Retrieve", Biasbox_RetrieveCmd},
};

tclhw::Package package{"Biasbox", "Biasbox package 1.0", kCommands, load_values};

}  // namespace

extern "C" int Biasbox_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
