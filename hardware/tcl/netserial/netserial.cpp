// The Netserial package: request and reply access to modules behind Xport
// network-serial modules, up to 32 of them at once (one slot each of the
// link library).  Frames carry their command class in bits 5 and 6 of the
// first byte; the answer of every exchange is the module's reply, byte by
// byte, header included.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "tclhw.h"
#include "xport.h"
#include "xport_package.h"

namespace {

// Package settings, handed to the current slot by Netserial_Init.
std::string Xport_Device = "localhost";
int32_t Xport_Port = 10001;
int32_t Xport_BufferSize = 1024;  // bytes
int32_t Xport_SndBufSize = 512;   // KiB
int32_t Xport_SndTimeout = 5000;  // ms
int32_t Xport_RcvTimeout = 5000;  // ms
int32_t Xport_Verbose = 0;
int32_t Xport_CurrentUser = 0;

// Holds the request frame and afterwards the reply.
constexpr size_t kFrameBuffer = 1100;
std::array<uint8_t, kFrameBuffer> Xport_databuffer{};

constexpr int kHeader = 4;
constexpr int kDefaultTimeout = 5000;

enum FrameClass : uint8_t { kSet = 0x00, kWrite = 0x20, kGet = 0x40 };

int Xport_ConfigureCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  constexpr const char* kName = "Xport_Configure";
  std::string device = Xport_Device;
  int32_t port = Xport_Port, block = Xport_BufferSize, sndbuf = Xport_SndBufSize;
  int32_t timeout = -1;
  bool host_ok = true, port_ok = true, block_ok = true, timeout_ok = true;
  const tclhw::Options status = tclhw::parse_options(argc, argv, 1, [&](char letter, const char* value) {
    switch (letter) {
      case 'n':
        device = value;
        host_ok = device.size() <= xport_package::kMaxHost;
        return true;
      case 'p':
        port = tclhw::to_decimal(value);
        port_ok = port >= 0 && port <= 65535;
        return true;
      case 's': {
        // KiB; the reply (header and block) must fit the frame buffer.
        const int64_t bytes = int64_t{tclhw::to_decimal(value)} * 1024;
        block_ok = bytes >= 0 && bytes <= static_cast<int64_t>(kFrameBuffer) - kHeader;
        block = static_cast<int32_t>(block_ok ? bytes : 0);
        return true;
      }
      case 'w':
        sndbuf = tclhw::to_decimal(value);
        return true;
      case 't':
        timeout = tclhw::to_decimal(value);
        if (timeout == 0) timeout = kDefaultTimeout;
        timeout_ok = timeout > 0;  // no wait without a bound
        return true;
      default:
        return false;
    }
  });
  if (status != tclhw::Options::ok) return tclhw::options_failed(interp, status, kName);
  if (!host_ok || !port_ok || !block_ok || !timeout_ok) return tclhw::bad_value(interp, kName);

  Xport_Device = device;
  Xport_Port = port;
  Xport_BufferSize = block;
  Xport_SndBufSize = sndbuf;
  if (timeout > 0) {
    // Both directions, and at once for the current slot.
    Xport_SndTimeout = Xport_RcvTimeout = timeout;
    XportSndTimeout(Xport_SndTimeout);
    XportRcvTimeout(Xport_RcvTimeout);
  }
  return tclhw::answer_zero(interp);
}

int Xport_InitCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  tclhw::say("Establishing TCP connection to Xport device at %s:%d ...\n", Xport_Device.c_str(),
             Xport_Port);
  XportClose();
  XportDefaults();
  XportSetVerbose(Xport_Verbose);
  XportBlockSize(Xport_BufferSize);
  XportSndBufSize(Xport_SndBufSize);
  XportPort(Xport_Port);
  XportSndTimeout(Xport_SndTimeout);
  XportRcvTimeout(Xport_RcvTimeout);
  if (XportInit(Xport_Device.c_str()) != 0) return xport_package::init_failed(interp);
  return tclhw::answer_zero(interp);
}

int Xport_SelectCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc > 1) Xport_CurrentUser = tclhw::to_decimal(argv[1]);
  XportSetUser(Xport_CurrentUser);  // a refused slot leaves the current one
  return tclhw::answer_zero(interp);
}

int Xport_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return tclhw::verbose_command(interp, argc, argv, Xport_Verbose);
}

// One frame exchange: the byte words from word 1 form the frame, whose
// class must be `wanted`; the reply is the answer.
int exchange(Tcl_Interp* interp, int argc, const char* argv[], uint8_t wanted, const char* name) {
  const int bytes = argc - 1;
  for (int i = 0; i < bytes; ++i)
    Xport_databuffer[static_cast<size_t>(i)] = static_cast<uint8_t>(tclhw::to_integer(argv[i + 1]));
  if ((Xport_databuffer[0] & 0x60) != wanted) return tclhw::fail(interp, "Invalid command in %s", name);
  int length = bytes;
  const int rc = XportTxData(Xport_databuffer, &length);
  if (rc != 0) return tclhw::returned(interp, name, static_cast<uint32_t>(rc));
  tclhw::Answer a;
  a.bytes(std::span<const uint8_t>(Xport_databuffer.data(), static_cast<size_t>(length)));
  return a.done(interp);
}

int Xport_GetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc != 9) return tclhw::wrong_count(interp, "Xport_Get");
  return exchange(interp, argc, argv, kGet, "Xport_Get");
}

int Xport_SetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc != 9) return tclhw::wrong_count(interp, "Xport_Set");
  return exchange(interp, argc, argv, kSet, "Xport_Set");
}

int Xport_WriteCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  // No frame without a byte; no frame longer than the buffer.
  if (argc < 2) return tclhw::fail(interp, "Invalid command in Xport_Write");
  if (static_cast<size_t>(argc - 1) > kFrameBuffer) return tclhw::wrong_count(interp, "Xport_Write");
  return exchange(interp, argc, argv, kWrite, "Xport_Write");
}

constexpr tclhw::Command kCommands[] = {
    {"Netserial_Init", Xport_InitCmd},
    {"Netserial_Select", Xport_SelectCmd},
    {"Netserial_Verbose", Xport_VerboseCmd},
    {"Netserial_Configure", Xport_ConfigureCmd},
    {"Netserial_Get", Xport_GetCmd},
    {"Netserial_Set", Xport_SetCmd},
    {"Netserial_Write", Xport_WriteCmd},
};

tclhw::Package package{"Netserial", "Netserial package 1.0", kCommands, XportInitUsers};

}  // namespace

extern "C" int Netserial_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
