// The DOV-OVE board access layer: the boards of a compact-PCI crate reached
// through the devices of their driver (vhsadac.h), each operation one or
// more I/O controls or reads on a board's device handle.
//
// One source, built as three libraries:
//   dovove_full          board list, registers, FPGA memory, CPLD bytes,
//                        FPGA configuration, SDRAM and the ADC clock
//                        (DOVOVE_FULL, DOVOVE_CLOCK): the VHSADC package
//                        Fastadc2;
//   dovove_full_noclock  the same without the ADC clock: Fastadc4;
//   dovove_acquisition   board list, registers and the RTDEx readout
//                        (DOVOVE_RTDEX): the acquisition program.
// Each defines the macros of its parts for its users, so that this header
// declares what the library holds.
//
// Boards are named by a device handle; callers find the handle of a board
// by its type and slot (getBoardHandle).  Every operation prints its own
// failure lines on standard output; none raises an error of another kind.
// The board list is built once per process (Vhsadac16_Open, before other
// threads use the layer) and lives until the process ends; each board's
// mutex serialises its state changes and is held for a whole RTDEx read,
// while register reads and writes take no lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "vhsadac.h"

namespace dovove {

using HANDLE = vhsadac::HANDLE;
constexpr HANDLE kInvalidHandle = vhsadac::INVALID_HANDLE_VALUE;

// Board states and last-error values of a board_node.
enum : int { kStateIdle = 1, kStateRtdexRead = 2, kStateCpldRead = 4, kStateFpgaLoad = 8 };
enum : int { kErrorBusy = 0, kErrorShortRead = 1, kErrorIoctl = 2, kErrorRead = 3 };

// One registered board.
struct board_node {
  HANDLE handle = kInvalidHandle;
  std::recursive_mutex mutex;
  int identifier = 0;
  int index = 0;  // boards of the same type registered before this one
  int state = kStateIdle;
  int last_error = 0;
  int type = 0;  // 0 DOV-OVE, 1 VHS-DAC
  int rtdex_read = 0, rtdex_requested = 0, rtdex_spare[2] = {0, 0};
  board_node* next = nullptr;
};

// The board type of an identifier (0 or 1), -1 for an unknown one; and the
// FPGA part text a bitstream for it must name (null for unknown).
int boardType(int identifier);
const char* fpgaPartText(int identifier);

// ---- board list ----------------------------------------------------------------

// Opens "\\.\VHSADAC_0" .. "\\.\VHSADAC_64" and registers every device
// that opens; the number of boards (both types) registered so far.
int Vhsadac16_Open();
// 0 registered; -1 already listed; -2 the ID request failed; -3 unknown
// identifier (the device stays open and unlisted).
int addBoard(HANDLE handle);
// 0, or -1 when the handle is not listed.
int removeBoard(HANDLE handle);
board_node* findBoard(HANDLE handle);
void setBoardState(board_node* node, int state);
void setBoardError(board_node* node, int error);
// The handle of the board of `type` at `slot` (taken as an unsigned byte)
// in discovery order, or kInvalidHandle.
HANDLE getBoardHandle(int type, int slot);
// Sleeps; the layer's own waits go through it.  The time is divided by
// the environment variable DOVOVE_WAIT_DIVISOR (read once; for tests).
void boardSleep(HANDLE handle, int milliseconds);
// For tests: forgets every board and zeroes the counters (the devices
// stay open).
void resetBoardList();

// ---- registers ------------------------------------------------------------------

// The register at a byte offset; 0xFFFFFFFF when the request failed.
uint32_t Vhsadac16_ReadFpgaReg(HANDLE handle, uint32_t offset);
// The value written, or -1.
int Vhsadac16_WriteFpgaReg(HANDLE handle, uint32_t offset, uint32_t value);

#ifdef DOVOVE_FULL
// ---- FPGA memory, CPLD, configuration ---------------------------------------------

// The byte count the driver reported, 0 for a length of 0, -1 on failure.
int Vhsadac16_ReadFpgaMem(HANDLE handle, uint32_t offset, uint32_t length, void* buffer);
int Vhsadac16_WriteFpgaMem(HANDLE handle, uint32_t offset, uint32_t length, const void* buffer);
// 0 with the six ID bytes in the order 0, 1, 2, 4, 3, 5; -1 request failed,
// -2 board busy, -3 not listed.
int Vhsadac16_GetCpldRegs(HANDLE handle, uint8_t bytes[6]);
// The driver's status after the bitstream request; -1 when the request
// failed; 1 no file, 8 not a bitstream (or its header runs past the file),
// 6 no CPLD bytes, 4 no FPGA part for the board, 7 the bitstream is for
// another part, 3 not listed, 2 busy.
int Vhsadac16_FpgaLoad(HANDLE handle, const char* path);
// The driver's status; -1 request failed (or a negative length), -2 busy,
// -3 not listed.
int Vhsadac16_FpgaReset(HANDLE handle, const uint8_t* bytes, int length);

// ---- SDRAM ----------------------------------------------------------------------

int Vhsadac16_Sdram_Frequency(HANDLE handle);
int Vhsadac16_Sdram_Size(HANDLE handle);
int Vhsadac16_Sdram_SinglePageMode(HANDLE handle);
int Vhsadac16_Sdram_DualPageMode(HANDLE handle);
int Vhsadac16_Sdram_BothPage(HANDLE handle, uint16_t value);
// 1 when the SDRAM is ready (already, or after initialising it), else 0.
int Vhsadac16_Sdram_AutoInit(HANDLE handle);
int sdramInitialise(HANDLE handle, uint32_t frequency);
int sdramDetectPageSize(HANDLE handle);
// The mode word W that sdramInitialise writes for a frequency in Hz.
uint32_t sdramModeWord(uint32_t frequency);
// `length` bytes at an SDRAM byte offset, a 1-3 byte tail through the
// 32-bit word that holds it; the bytes transferred, or the failing step's
// result (-1, or 0 when the driver moved nothing).
int Vhsadac16_Sdram_Read(HANDLE handle, uint32_t offset, void* buffer, uint32_t length);
int Vhsadac16_Sdram_Write(HANDLE handle, uint32_t offset, const void* buffer, uint32_t length);
#endif

#ifdef DOVOVE_CLOCK
// ---- ADC clock ------------------------------------------------------------------

// Source 0, mode 1, the synthesiser words of the frequency (30 to 125 MHz
// in steps of 5; another frequency programs none); the DCM-locked bit.
int VHSADC_SetProgrammableCLKFrequency(HANDLE handle, int mhz);
void clockSelectSource(HANDLE handle, int source);
void clockSetMode(HANDLE handle, int a, int b);
int clockProgramSynthesiser(HANDLE handle, const uint32_t words[4]);
int clockResetDcm(HANDLE handle);
int clockDcmLocked(HANDLE handle);
// The four words for registers 0x0C-0x18; false for a frequency without.
bool synthesiserWords(int mhz, uint32_t words[4]);
#endif

#ifdef DOVOVE_RTDEX
// ---- RTDEx readout ------------------------------------------------------------

// Reads `length` bytes of the board's stream; the bytes read when the whole
// length (less a 1-3 byte remainder, which is not read) arrived, else 0
// with the board's last error set.
unsigned RTDExReadBuffer(HANDLE handle, void* buffer, unsigned length);
// Announces a read of `length` bytes; 1 success, 0 failure.
int RTDExSetReadLength(HANDLE handle, unsigned length);
// 0, or -1.
int RTDExReset(HANDLE handle, uint8_t a, uint8_t b);
// 0 with the RX overrun and TX underrun counts, or -1.
int RTDExGetErrors(HANDLE handle, uint32_t counts[2]);
#endif

}  // namespace dovove
