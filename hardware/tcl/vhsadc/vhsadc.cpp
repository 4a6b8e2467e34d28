// The VHSADC package: the DOV-OVE boards of one crate from Tcl, each
// command one operation of the board access layer (dovove.h) on the board
// in a slot.  Built as Fastadc2, and without the clock command as Fastadc4
// (whose layer has no clock operations).
//
// Arguments are positional: the board is a decimal slot number 0-7,
// offsets, lengths and values are numbers in C notation.  Memory lengths
// are in bytes, at most the 4096 of the package's word buffer; reads answer
// length / 4 words.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dovove.h"
#include "tclhw.h"

namespace {

using dovove::HANDLE;

// Maps Tcl commands onto calls of the dovove layer, one board per command. VHSADC_Init has to run
// first: it fills the slot table with handles, and the other board commands look their handle up
// there and fail while the slot holds the invalid one. A command checks its word count, board and
// numbers through the shared helpers, makes its layer call, prints the outcome if verbose is set,
// and turns the return value into an answer or a failure. Memory data passes through the one
// static word buffer in both directions, so its contents last until the next memory command.
constexpr int kSlots = 8;
constexpr uint32_t kBufferWords = 1024;

// All eight entries are spelled out because a shorter list would leave the rest zero-initialized
// instead of set to kInvalidHandle, the value board_of tests for.
HANDLE slots[kSlots] = {dovove::kInvalidHandle, dovove::kInvalidHandle, dovove::kInvalidHandle,
                        dovove::kInvalidHandle, dovove::kInvalidHandle, dovove::kInvalidHandle,
                        dovove::kInvalidHandle, dovove::kInvalidHandle};
// Survives repeated VHSADC_Init calls, so that Vhsadac16_Open runs once while the slots are
// scanned anew each time.
int opened = 0;
int32_t verbose = 0;
int board_count = 0;
uint32_t words[kBufferWords];

int wrong_count(Tcl_Interp* interp) { return tclhw::fail(interp, "Invalid number of parameters"); }

// The board argument: its slot and handle, or the command fails.
bool board_of(Tcl_Interp* interp, const char* word, int& slot, HANDLE& handle) {
  // Base 10 takes "010" as slot 10, which is refused, and not as octal 8. The range tests stand
  // before the table lookup so that slots is never indexed outside its 8 entries.
  const long n = std::strtol(word, nullptr, 10);
  if (n < 0 || n >= kSlots || slots[n] == dovove::kInvalidHandle) {
    tclhw::fail(interp, "Invalid board ID");
    return false;
  }
  slot = static_cast<int>(n);
  handle = slots[n];
  return true;
}

uint32_t number(const char* word) { return static_cast<uint32_t>(tclhw::to_integer(word)); }

// A memory length in bytes: 0 to the word buffer's 4096.
bool length_of(Tcl_Interp* interp, const char* word, uint32_t& length, uint32_t limit = kBufferWords * 4) {
  // strtoll reports overflow through errno but does not clear it on success, so an old error would
  // otherwise refuse a good length.
  errno = 0;
  const long long n = std::strtoll(word, nullptr, 0);
  // The comparison is made in 64 bits, before the cast: 4294967300 is refused here, whereas cast
  // first it would wrap to 4 and pass.
  if (errno != 0 || n < 0 || n > limit) {
    tclhw::fail(interp, "Invalid length");
    return false;
  }
  length = static_cast<uint32_t>(n);
  return true;
}

// The command's word count, then its board; false once the command failed.
bool board_args(Tcl_Interp* interp, int argc, const char* argv[], int count, int& slot, HANDLE& handle) {
  // The count includes the command word itself: 2 stands for a command that takes the board alone.
  if (argc != count) {
    wrong_count(interp);
    return false;
  }
  return board_of(interp, argv[1], slot, handle);
}

// The memory commands' board, offset and length.
struct Memory {
  int slot = 0;
  HANDLE handle = dovove::kInvalidHandle;
  uint32_t offset = 0, length = 0;
};

// Takes board, offset and length from words 1 to 3; a write command has its data in word 4, hence
// the different counts. On false the failure is already set in the interpreter, so callers just
// return TCL_ERROR. The length is held to the word buffer here, while the offset goes to the layer
// as given.
bool memory_args(Tcl_Interp* interp, int argc, const char* argv[], int count, Memory& m) {
  if (!board_args(interp, argc, argv, count, m.slot, m.handle)) return false;
  m.offset = number(argv[2]);
  return length_of(interp, argv[3], m.length);
}

// A read's answer: length / 4 words of the buffer in `item` form; a read
// that brought fewer bytes than asked answers nothing stale.
int read_answer(Tcl_Interp* interp, int r, uint32_t length, const char* name, const char* item) {
  // The one test covers both short reads and error codes, since a checked length lies between 0
  // and 4096 and can't equal a negative return.
  if (r != static_cast<int>(length)) return tclhw::fail(interp, "%s returned 0x%x", name, r);
  tclhw::Answer a;
  // Whole words are answered: a length of 10 gives 10 / 4 = 2 words and leaves the last two bytes
  // out. The item format brings its own separator, a trailing blank for FPGA memory and a leading
  // one for SDRAM.
  for (uint32_t i = 0; i < length / 4; ++i) a.printf(item, words[i]);
  return a.done(interp);
}

// The words for `length` bytes, read one after another from the text
// (missing ones are 0).
void fill_words(const char* text, uint32_t length) {
  const char* at = text;
  // Rounds up so that a partial last word is filled too: 5 bytes need 2 words. The largest length,
  // 4096, gives 1024, exactly the buffer.
  const uint32_t count = (length + 3) / 4;
  for (uint32_t i = 0; i < count; ++i) {
    char* end = nullptr;
    const long long v = std::strtoll(at, &end, 0);
    // When no number is found, strtoll leaves end at the start, so the position stays put and all
    // later words become 0 as well. With "1 0x10 x" and 16 bytes the words are 1, 16, 0, 0. A
    // negative number wraps: -1 is stored as 0xffffffff.
    words[i] = end == at ? 0 : static_cast<uint32_t>(v);
    at = end;
  }
}

}  // namespace

extern "C" {

int VHSADC_InitCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  // Counting restarts with each call, so a repeated VHSADC_Init answers the boards found this time
  // and not a running total.
  board_count = 0;
  if (!opened) {
    dovove::Vhsadac16_Open();
    opened = 1;
  }
  for (int s = 0; s < kSlots; ++s) {
    // The handle is stored even when it is invalid: a slot found empty on a new scan thus loses
    // its former handle, and later commands refuse it.
    slots[s] = dovove::getBoardHandle(0, s);
    if (slots[s] == dovove::kInvalidHandle) continue;
    tclhw::say("Board DOV-OVE-8/16 found! -> Slot ID[%d] \n", s);
    ++board_count;
    // Each board found is left initialized and in dual page mode. The results of these two calls
    // are not looked at, so the count tells how many handles were obtained, not how the SDRAM
    // set-up went.
    dovove::Vhsadac16_Sdram_AutoInit(slots[s]);
    dovove::Vhsadac16_Sdram_DualPageMode(slots[s]);
  }
  if (board_count == 0) {
    tclhw::say("\nNo valid handle: Verify a DOV-OVE/DAC card is present in card-cage !!!\n\n");
    return tclhw::fail(interp, "No valid handle: Verify a DOV-OVE/DAC card is present in cPCI card-cage !!!");
  }
  tclhw::say("\n%d VHS boards detected!!!\n\n", board_count);
  return tclhw::answer(interp, "%d", board_count);
}

int VHSADC_VerboseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  // Without an argument the setting stays and is just printed.
  if (argc > 1) verbose = tclhw::to_decimal(argv[1]);
  tclhw::say("VHSADC_Verbose now %d\n", verbose);
  if (verbose) tclhw::say("Called Vhsadac16_Verbose\n");
  return tclhw::answer(interp, "0x%x", 0);
}

int Vhsadac16_FpgaLoadCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 3, slot, h)) return TCL_ERROR;
  if (verbose) tclhw::say("Called Vhsadac16_FpgaLoad for board %d with file %s\n", slot, argv[2]);
  const int r = dovove::Vhsadac16_FpgaLoad(h, argv[2]);
  if (verbose) tclhw::say("Vhsadac16_FpgaLoad returned 0x%x\n", r);
  // Here -1 alone counts as failure; any other return value, 0 included, is answered to the script
  // in hexadecimal.
  if (r == -1) return tclhw::fail(interp, "Vhsadac16_FpgaLoad returned 0x%x", r);
  return tclhw::answer(interp, "0x%x", r);
}

int Vhsadac16_FpgaResetCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 4, slot, h)) return TCL_ERROR;
  // The bytes sent are those of the data text: at most its length.
  uint32_t length = 0;
  // The limit is the length of the data text, since the layer is handed a pointer into that text:
  // "abc" allows 0 to 3. Capping it at INT32_MAX keeps the later cast to int from going negative.
  if (!length_of(interp, argv[3], length, static_cast<uint32_t>(std::min<size_t>(std::strlen(argv[2]), INT32_MAX))))
    return TCL_ERROR;
  const int r = dovove::Vhsadac16_FpgaReset(h, reinterpret_cast<const uint8_t*>(argv[2]), static_cast<int>(length));
  if (verbose) tclhw::say("Vhsadac16_FpgaReset returned 0x%x\n", r);
  if (r == -1) return tclhw::fail(interp, "Vhsadac16_FpgaReset returned 0x%x", r);
  return tclhw::answer(interp, "0x%x", r);
}

int Vhsadac16_ReadFpgaRegCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 3, slot, h)) return TCL_ERROR;
  const uint32_t offset = number(argv[2]);
  // The return value is the register content itself, which leaves no code to tell a failure by;
  // whatever comes back is answered as data.
  const uint32_t v = dovove::Vhsadac16_ReadFpgaReg(h, offset);
  if (verbose) tclhw::say("Vhsadac16_ReadFpgaReg board %d 0x%x returned 0x%x\n", slot, offset, v);
  return tclhw::answer(interp, "0x%x", v);
}

int Vhsadac16_WriteFpgaRegCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 4, slot, h)) return TCL_ERROR;
  const uint32_t offset = number(argv[2]), value = number(argv[3]);
  // The layer's return value is passed to the script without being judged, unlike in the memory
  // commands.
  const auto r = static_cast<uint32_t>(dovove::Vhsadac16_WriteFpgaReg(h, offset, value));
  if (verbose)
    tclhw::say("Vhsadac16_WriteFpgaReg board %d 0x%x data=0x%x returned 0x%x\n", slot, offset, value, r);
  return tclhw::answer(interp, "0x%x", r);
}

int Vhsadac16_ReadFpgaMemCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Memory m;
  if (!memory_args(interp, argc, argv, 4, m)) return TCL_ERROR;
  // The length comes before the buffer in the FPGA memory calls and after it in the SDRAM calls;
  // keep this in mind when copying one command to make another.
  const int r = dovove::Vhsadac16_ReadFpgaMem(m.handle, m.offset, m.length, words);
  if (verbose)
    tclhw::say("Vhsadac16_ReadFpgaMem board %d offset 0x%x length 0x%x returned 0x%x\n", m.slot, m.offset, m.length,
               r);
  return read_answer(interp, r, m.length, "Vhsadac16_ReadFpgaMem", "0x%x ");
}

int Vhsadac16_WriteFpgaMemCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Memory m;
  if (!memory_args(interp, argc, argv, 5, m)) return TCL_ERROR;
  // The buffer must be filled before the layer call; the byte length goes on unrounded, so a
  // partial last word is filled whole but sent with its own byte count.
  fill_words(argv[4], m.length);
  const int r = dovove::Vhsadac16_WriteFpgaMem(m.handle, m.offset, m.length, words);
  if (verbose)
    tclhw::say("Vhsadac16_WriteFpgaMem board %d offset 0x%x length 0x%x returned 0x%x\n", m.slot, m.offset, m.length,
               r);
  // Tests for -1 alone and answers the return value, while the SDRAM write requires the full
  // length and answers 0.
  if (r == -1) return tclhw::fail(interp, "Vhsadac16_WriteFpgaMem returned 0x%x", r);
  return tclhw::answer(interp, "0x%x", r);
}

int Vhsadac16_GetCpldRegsCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 2, slot, h)) return TCL_ERROR;
  uint8_t b[6] = {};
  const int r = dovove::Vhsadac16_GetCpldRegs(h, b);
  if (verbose) tclhw::say("Vhsadac16_GetCpldRegs returned 0x%x\n", r);
  // This call succeeds with 0, in contrast to Vhsadac16_Sdram_AutoInit, which succeeds with 1.
  if (r != 0) return tclhw::fail(interp, "Vhsadac16_GetCpldRegs returned 0x%x", r);
  return tclhw::answer(interp, "0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

#ifdef DOVOVE_CLOCK
int Vhsadac16_Clock_FrequencyCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 3, slot, h)) return TCL_ERROR;
  const auto mhz = static_cast<int>(number(argv[2]));
  if (verbose) tclhw::say("Programming ADC clock of board %d to %d MHz\n", slot, mhz);
  const int locked = dovove::VHSADC_SetProgrammableCLKFrequency(h, mhz);
  tclhw::say("Programmed ADC clock of board %d to %d MHz (%d)\n", slot, mhz, locked);
  // The sense is reversed against most calls here: non-zero means locked and is answered, 0 is the
  // failure. The line above is printed in both cases, whatever verbose says.
  if (locked) {
    if (verbose) tclhw::say("VHSADC_SetProgrammableCLKFrequency board %d returned 0x%x\n", slot, locked);
    return tclhw::answer(interp, "0x%x", locked);
  }
  if (verbose) tclhw::say("Error while programming clock: DCM unlocked\n");
  return tclhw::fail(interp, "Error while programming clock: DCM unlocked");
}
#endif

int Vhsadac16_Sdram_AutoInitCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 2, slot, h)) return TCL_ERROR;
  const int r = dovove::Vhsadac16_Sdram_AutoInit(h);
  if (verbose) tclhw::say("Vhsadac16_Sdram_AutoInit board %d\n", slot);
  // The layer's success value is 1, yet the script gets 0x0 for success; a failure shows the raw
  // return value.
  if (r != 1) return tclhw::fail(interp, "Vhsadac16_Sdram_AutoInit returned 0x%x", r);
  return tclhw::answer(interp, "0x%x", 0);
}

namespace {

// The four SDRAM query and mode commands: one layer call, always answered.
int sdram_query(Tcl_Interp* interp, int argc, const char* argv[], const char* name, int (*call)(HANDLE)) {
  // The caller supplies the layer function as a pointer, and the name serves the verbose line
  // alone. As the return value is answered unjudged, the script has to interpret it; a Tcl error
  // arises from the arguments only.
  int slot = 0;
  HANDLE h;
  if (!board_args(interp, argc, argv, 2, slot, h)) return TCL_ERROR;
  const int r = call(h);
  if (verbose) tclhw::say("%s board %d returned 0x%x\n", name, slot, r);
  return tclhw::answer(interp, "0x%x", r);
}

}  // namespace

int Vhsadac16_Sdram_FrequencyCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sdram_query(interp, argc, argv, "Vhsadac16_Sdram_Frequency", dovove::Vhsadac16_Sdram_Frequency);
}

int Vhsadac16_Sdram_SizeCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sdram_query(interp, argc, argv, "Vhsadac16_Sdram_Size", dovove::Vhsadac16_Sdram_Size);
}

// VHSADC_Init puts each board it finds into dual page mode, so a new VHSADC_Init undoes what this
// command selected.
int Vhsadac16_Sdram_SinglePageModeCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sdram_query(interp, argc, argv, "Vhsadac16_Sdram_SinglePageMode", dovove::Vhsadac16_Sdram_SinglePageMode);
}

int Vhsadac16_Sdram_DualPageModeCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sdram_query(interp, argc, argv, "Vhsadac16_Sdram_DualPageMode", dovove::Vhsadac16_Sdram_DualPageMode);
}

int Vhsadac16_Sdram_ReadCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Memory m;
  if (!memory_args(interp, argc, argv, 4, m)) return TCL_ERROR;
  const int r = dovove::Vhsadac16_Sdram_Read(m.handle, m.offset, words, m.length);
  if (verbose) tclhw::say("Vhsadac16_Sdram_read board %d 0x%x 0x%x returned 0x%x\n", m.slot, m.offset, m.length, r);
  return read_answer(interp, r, m.length, "Vhsadac16_Sdram_Read", " 0x%x");
}

// Success is the whole length written (the layer answers the bytes moved).
int Vhsadac16_Sdram_WriteCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Memory m;
  if (!memory_args(interp, argc, argv, 5, m)) return TCL_ERROR;
  fill_words(argv[4], m.length);
  // The same byte length that sized fill_words is passed here and compared with the return value
  // below, so a write that moved fewer bytes fails.
  const int r = dovove::Vhsadac16_Sdram_Write(m.handle, m.offset, words, m.length);
  if (verbose) tclhw::say("Vhsadac16_Sdram_Write board %d 0x%x 0x%x returned 0x%x\n", m.slot, m.offset, m.length, r);
  if (r != static_cast<int>(m.length)) return tclhw::fail(interp, "Vhsadac16_Sdram_Write returned 0x%x", r);
  return tclhw::answer(interp, "0x%x", 0);
}

}  // extern "C"

namespace {

// The clock entry stands under the same condition as its function, since without DOVOVE_CLOCK
// there is no Vhsadac16_Clock_FrequencyCmd to name.
constexpr tclhw::Command kCommands[] = {
    {"VHSADC_Init", VHSADC_InitCmd},
    {"VHSADC_Verbose", VHSADC_VerboseCmd},
    {"Vhsadac16_FpgaLoad", Vhsadac16_FpgaLoadCmd},
    {"Vhsadac16_FpgaReset", Vhsadac16_FpgaResetCmd},
    {"Vhsadac16_ReadFpgaReg", Vhsadac16_ReadFpgaRegCmd},
    {"Vhsadac16_WriteFpgaReg", Vhsadac16_WriteFpgaRegCmd},
    {"Vhsadac16_ReadFpgaMem", Vhsadac16_ReadFpgaMemCmd},
    {"Vhsadac16_WriteFpgaMem", Vhsadac16_WriteFpgaMemCmd},
    {"Vhsadac16_GetCpldRegs", Vhsadac16_GetCpldRegsCmd},
#ifdef DOVOVE_CLOCK
    {"Vhsadac16_Clock_Frequency", Vhsadac16_Clock_FrequencyCmd},
#endif
    {"Vhsadac16_Sdram_AutoInit", Vhsadac16_Sdram_AutoInitCmd},
    {"Vhsadac16_Sdram_Frequency", Vhsadac16_Sdram_FrequencyCmd},
    {"Vhsadac16_Sdram_Size", Vhsadac16_Sdram_SizeCmd},
    {"Vhsadac16_Sdram_SinglePageMode", Vhsadac16_Sdram_SinglePageModeCmd},
    {"Vhsadac16_Sdram_DualPageMode", Vhsadac16_Sdram_DualPageModeCmd},
    {"Vhsadac16_Sdram_Read", Vhsadac16_Sdram_ReadCmd},
    {"Vhsadac16_Sdram_Write", Vhsadac16_Sdram_WriteCmd},
};

// The last member is null, so no set-up function is given: a script calls VHSADC_Init itself, and
// until then board commands answer "Invalid board ID".
tclhw::Package package{"VHSADC", "VHSADC package 1.0.1", kCommands, nullptr};

}  // namespace

extern "C" int Vhsadc_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
