// A stand-in for ZQsortInput's side of the input plug-in contract, for
// tests of translators and medium handlers: blocks handed out one by one by
// input_get_next_block (each kept until it is given back through inbuf),
// files read plainly by the disc reader functions,
// sort-log lines gathered in a string; the run state starts as going.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "sort_input_plugin.h"

namespace input_host {
extern std::deque<std::vector<uint64_t>> queued;  // blocks still to come
extern std::vector<uint64_t> current;            // a copy of the block last handed out
extern std::list<std::vector<uint64_t>> held;     // blocks handed out and not given back
extern std::list<std::vector<uint64_t>> released; // the last blocks given back (overwritten)
extern std::string sortlog;
extern std::mutex sortlog_lock;                  // held by sort_message (plug-ins on other threads)
extern std::string disc_path;                    // the file discfileopen opens
// False (benchmarks): a block handed out is neither copied into `current`
// nor overwritten when given back, so that the host costs what ZQsortInput's
// hand-over does and the figures are the translator's.
extern bool checking;
// Replaces the queued blocks with those cut from fuzz input: each a 16-bit
// count of 8-byte units (little-endian), then that many bytes (fewer at the
// input's end).
void queue_blocks(const uint8_t* data, std::size_t size);
}  // namespace input_host
