// The simulated digital-I/O board and the MPX device wired to it.
//
// Ports 0 and 1 carry the device's word, port 2 its hand-shake lines
// (bit 0 DREADY, bit 1 TXACTIVE, bit 7 DACCEPT), ports 3 and 4 the word sent
// to it and port 5 the host's lines; all lines active low.  The device takes
// a request word on each fall of the host's DREADY while the host holds
// TXACTIVE, and answers once the host releases TXACTIVE: it asserts its own
// TXACTIVE, puts each reply word on ports 0 and 1 with DREADY asserted,
// releases DREADY when the host asserts DACCEPT, moves to the next word when
// the host releases DACCEPT, and releases TXACTIVE after the last.
//
// Its natural answers: a register write (0x1000, 10, 2, 2, control,
// address, data) stores the register and answers 0x1100, 2, 0; a register
// read (0x1000, 8, 8, 2, control, address) answers 0x1100, 2, value; the
// test message answers 0x2100, 10 and its five pattern words; the reset
// message answers 0x0100, 0; anything else 0xEE00, 2, 1.
//
// The scenario file "edrapi.scenario" of the simulation folder (devsim.h),
// one item per line:
//
//   noboard                     EDRE_Query finds no board
//   board N                     the board number (default 0)
//   register CONTROL ADDRESS V  a register's value (default 0)
//   reply W...                  the next request not yet answered by an
//                               earlier line gets these words (none: the
//                               device ends its reply before any word)
//   stall K W...                ... gets the first K of these words, then
//                               the device stops with TXACTIVE held
//   silent                      ... gets no answer at all
//   delay K                     the device starts each answer only after
//                               K reads of port 2
//   fail read|write PORT CODE   that port call answers CODE
//
// The journal "edrapi.journal": "query", "request W..." (each word 0x%x)
// and "reply W..." lines.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace edrapi_sim {

struct Reply {
  std::vector<uint16_t> words;
  bool silent = false;        // never starts
  std::optional<size_t> stall;  // stops after this many words
};

// Sets the simulation to its defaults without reading the scenario (for
// tests that drive it directly); the next requests get `replies` in turn.
void reset(std::vector<Reply> replies = {}, int delay = 0);

// The requests the device has taken since the last reset, in order.
const std::vector<std::vector<uint16_t>>& requests();

}  // namespace edrapi_sim
