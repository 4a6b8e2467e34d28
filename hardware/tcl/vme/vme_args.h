// The command vocabulary both VME packages share (Vmebridge on a bridge,
// Vmewindow on the board's master windows): the options of rdVME, wtVME,
// rdblkVME and wtblkVME and their checks.
//
// An option is a word starting with "-", named by its second character
// (case-sensitive), its value the next word; words that do not start with
// "-" are skipped, and an option the command does not know takes its value
// word with it.  Values are read with the "%i" scan rule (a word without a
// number leaves the default), the width in decimal.
#pragma once

#include <cstdint>

namespace vme_args {

enum class Cycle { read, write, block_read, block_write };

struct Args {
  uint32_t address = 0;   // "-a"
  uint32_t modifier = 0;  // "-m": 0x09 single, 0x0B block unless given
  int width = 4;          // "-w" bits / 8: 1, 2 or 4 bytes
  uint32_t data = 0;      // "-d"
  bool has_data = false;
  uint32_t length = 1;    // "-l": words of a block command, 1 to 1024
};

constexpr uint32_t kMaxLength = 1024;

// Reads the command's options into `args` and checks them: a width of 1, 2
// or 4 bytes, a block length of 1 to 1024, the data of a write, and no
// option word without its value.  False refuses the command, which then
// fails with neither a result nor an error code.
bool parse(Cycle cycle, int argc, const char* const argv[], Args& args);

// The "%i" scan of a word: decimal, 0x hexadecimal or 0 octal after blanks
// and a sign, low 32 bits kept; false (and `value` unchanged) without a
// number.
bool scan_i(const char* word, uint32_t& value);

// The bits of a datum of `width` bytes.
constexpr uint32_t mask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace vme_args
