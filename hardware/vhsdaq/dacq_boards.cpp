// vhsdaq's boards: finding them, their FPGA registers behind the select
// (0x74) and write (0x70) board registers, configuring, starting and
// stopping their readout, and reading their RTDEx blocks into items.
#include <cstdio>

#include "harlix.h"
#include "vhsdaq_program.h"

namespace plosk::vhsdaq {

namespace {

// Finds the boards, sets them up, starts and stops them, and turns their data blocks into items.
// Setup stores the handles, configuring fills each board's reader and the shared decode options
// from registers and settings, and starting sets the run bits. After that the readiness check must
// come before each event read, since it sets the flag the read depends on. A block stays in the
// board's reader and is decoded over several calls until it is used up.
constexpr uint32_t kSelect = 0x74, kWrite = 0x70, kRunControl = 0x1C;
constexpr uint32_t kEventLength = 0x30, kReady = 0x32, kControl = 0x39, kFormat = 0x82;
constexpr unsigned kBlockBytes = 4 * 1024;  // 1024 32-bit words

int trace_of(const Board& bd) { return bd.fpga_trace; }

void write_register(Board& bd, uint32_t offset, uint32_t value) {
  if (trace_of(bd) > 3) say("Vhsadc16_WriteFpgaReg 0x%x 0x%x\n", offset, value);
  dovove::Vhsadac16_WriteFpgaReg(bd.handle, offset, value);
}

uint32_t read_register(Board& bd, uint32_t offset) {
  const uint32_t v = dovove::Vhsadac16_ReadFpgaReg(bd.handle, offset);
  if (trace_of(bd) > 3) say("Vhsadc16_ReadFpgaReg 0x%x 0x%x\n", offset, v);
  return v;
}

// The reply to a select of `selector` (the register in bits 16-31), its
// register field checked against the selector.
uint32_t select_and_read(Board& bd, uint32_t selector, uint32_t field_mask) {
  write_register(bd, kSelect, selector);
  write_register(bd, kSelect, selector);
  const uint32_t reply = read_register(bd, kSelect);
  // A mismatch is only reported and the reply is returned all the same, so a caller that must not
  // act on a wrong reply checks it again. A mask of 0 turns this check off.
  if ((reply & field_mask) != (selector & field_mask))
    say("Module %d: register read requested 0x%x but received 0x%x\n", bd.number, selector >> 16, reply);
  return reply;
}

// Keeps bd.control equal to the last value written, so that releasing a buffer can change one bit
// without reading the register back.
void write_control(Board& bd, uint32_t value) {
  if (trace_of(bd) > 2 && static_cast<int>(value) != bd.control)
    say("Set register 0x%x to value 0x%x\n", kControl, value);
  fpga_write(bd, kControl, value, 1);
  bd.control = static_cast<int>(value);
}

int read_int(const char* name) {
  // Stays 0 if the lookup stores nothing, which the setup takes as "use the default".
  int v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

}  // namespace

// Returns the whole reply with the register number still in its upper half, so callers mask out
// the value: a reply of 0x00300200 for register 0x30 holds 0x200. For the ready register only the
// low byte of that number is compared.
uint32_t fpga_read(Board& bd, uint32_t reg) {
  return select_and_read(bd, reg << 16, reg == kReady ? 0x00FF0000u : 0xFFFF0000u);
}

void fpga_write(Board& bd, uint32_t reg, uint32_t value, int times) {
  // The register number goes in the upper half and the value in the lower: 0x205 for register 0x39
  // is sent as 0x390205. The mask keeps a wide value from changing the register number.
  for (int i = 0; i < times; ++i) write_register(bd, kWrite, (reg << 16) + (value & 0xFFFF));
}

void dacq_setup_boards() {
  // Lets setup run again without opening the driver a second time.
  static bool opened = false;
  Program& p = program();
  int max = read_int("VHSADC_MaxBoards");
  if (max <= 0 || max > kBoards) max = kBoards;
  p.max_boards = max;
  if (!opened) {
    dovove::Vhsadac16_Open();
    opened = true;
  }
  int found = 0;
  for (int b = 1; b <= kBoards; ++b) {
    Board& bd = board(b);
    // Boards count from 1 here and from 0 in the driver. Those above the configured maximum get
    // the invalid handle.
    bd.handle = b <= max ? dovove::getBoardHandle(0, b - 1) : dovove::kInvalidHandle;
    if (bd.present()) {
      say("Board DOV-OVE-8/16 found -> Slot ID[%d] \n", b - 1);
      ++found;
    }
  }
  if (found == 0) say("Warning: No DOV-OVE-8/16 boards found!! \n");
  const int base = read_int("DACQ_GroupBase");
  p.group_base = base == 0 ? 1 : base;
  const int sync = read_int("DACQ_SYNCGroupBase");
  p.sync_group_base = sync == 0 ? 128 : sync;
  say("VHSADC setup complete\n");
}

void dacq_configure_boards() {
  Program& p = program();
  p.DACQ_PollTicks.set(1);
  DecodeOptions& o = p.decode;
  // Starts from the defaults because a compact board switches some of these options on below, and
  // they must not carry over to the next run.
  o = DecodeOptions{};
  o.format_option = p.format_option;
  o.group_base = p.group_base;
  p.scan_table.store(read_int("ScanTable"));
  o.plosk_word_order = read_int("DACQ_PloskWordOrder") != 0;
  p.data_option = read_int("DACQ_DataOption");
  p.permit_raw = read_int("DACQ_PermitRaw");
  p.suppress_trace = read_int("DACQ_SuppressTrace");
  o.suppress_fail_info = read_int("DACQ_SuppressFailInfo") != 0;
  o.suppress_seq_info = read_int("DACQ_SuppressSeqInfo") != 0;
  o.suppress_ts_info = read_int("DACQ_SuppressTSInfo") != 0;
  o.suppress_energy = read_int("DACQ_SuppressEnergy") != 0;
  o.suppress_baseline = read_int("DACQ_SuppressBaseLine") != 0;
  const int fourteen = read_int("DACQ_14bitMode");
  o.fourteen_bit = fourteen != 0;
  if (fourteen == 1) say("14bitMode = %d\n", fourteen);
  p.DACQ_RunControl.set(0);

  for (int b = 1; b <= kBoards; ++b) {
    Board& bd = board(b);
    if (!bd.present()) continue;
    bd.fpga_trace = p.DACQ_DebugMode3.get();
    p.stats.count(b, kRunStartsA);
    p.stats.count(b, kRunStartsB);
    bd.reader.available = 0;
    bd.reader.offset = 0;
    bd.length_warned = false;
    const int length = static_cast<int>(fpga_read(bd, kEventLength) & 0xFFF);
    const uint32_t format = fpga_read(bd, kFormat) & 0xFFFF;
    // The low byte is the channel count, with 0 standing for 16, and bits 8-11 mark the compact
    // format: 0x0208 means 8 channels, compact.
    bd.channels = (format & 0xFF) == 0 ? 16 : static_cast<int>(format & 0xFF);
    bd.reader.compact = (format >> 8 & 0xF) != 0;
    bd.reader.event_length = length;
    // These options are shared, so one compact board changes them for all boards, whatever the
    // settings say.
    if (bd.reader.compact) {
      bd.reader.event_length = 2;
      p.suppress_trace = 1;
      o.suppress_seq_info = true;
      o.suppress_baseline = true;
      o.suppress_ts_info = true;
    }
    // The channel registers: bit 0 pulsed.  Their selector has the
    // channel in bits 28-31, so there are 16 of them at most.
    for (int i = 0; i < bd.channels && i < 16; ++i) {
      const uint32_t selector = static_cast<uint32_t>(i) << 28;
      const uint32_t reply = select_and_read(bd, selector, 0xFFFF0000u);
      // The value is written back below, so a reply that belongs to another register must not be
      // used; the channel is left as it is.
      if ((reply & 0xFFFF0000u) != selector) continue;
      const uint32_t value = reply & 0xFFFF;
      write_register(bd, kWrite, selector + (value | 1));
      write_register(bd, kWrite, selector + (value | 1));
      write_register(bd, kWrite, selector + value);
      write_register(bd, kWrite, selector + value);
    }
    const uint32_t w = fpga_read(bd, kControl) & 0xFFFF;
    // Sets bits 0 and 9 with bit 5 held clear, then clears both and gives bit 5 back as it was
    // read. With w = 0x24 the writes are 0x205 and then 0x24.
    fpga_write(bd, kControl, (w & ~0x221u) + 0x201, 2);
    fpga_write(bd, kControl, w & ~0x201u, 2);
    bd.control = static_cast<int>(w & ~0x201u);
    dovove::RTDExReset(bd.handle, 1, 1);
  }
  say("VHSADC state now Going\n");
}

void dacq_start_board(int b) {
  Board& bd = board(b);
  // Bit 2 is added to the value read from the register, so its other bits survive; stopping clears
  // that bit again.
  const uint32_t d = fpga_read(bd, kControl) & 0xFFFF;
  if (trace_of(bd) > 2 && static_cast<int>(d | 4) != bd.control) say("Set register 0x%x to value 0x%x\n", kControl, d | 4);
  fpga_write(bd, kControl, d | 4, 2);
  bd.control = static_cast<int>(d | 4);
  // The run control is a board register of its own, written directly and not through the select
  // and write pair. Bit 0 rises only with the second write, after bit 3 is set.
  write_register(bd, kRunControl, 8);
  write_register(bd, kRunControl, 9);
}

void dacq_stop_boards() {
  for (int b = 1; b <= kBoards; ++b) {
    Board& bd = board(b);
    if (!bd.present()) continue;
    write_register(bd, kRunControl, 0);
    // The mask of 0 silences the check inside, as the range test below does the same job: register
    // 0x39 must be in the upper half of the reply.
    const uint32_t reply = select_and_read(bd, kControl << 16, 0);
    if (reply < 0x390000 || reply > 0x39FFFF)
      say("Module %d: register read requested 0x%x but received 0x%x\n", b, 0x390000, reply);
    fpga_write(bd, kControl, (reply & 0xFFFF) & ~4u, 2);
    bd.control = static_cast<int>((reply & 0xFFFF) & ~4u);
    dovove::RTDExReset(bd.handle, 0, 0);
    bd.started.store(false);
  }
  say("VHSADC state now Stopped\n");
}

void dacq_release_buffer(int b) {
  Board& bd = board(b);
  // Raises bit 0 of the control register and drops it again, working from the remembered value.
  // Configuring must have run first, as it gives that value its start.
  write_control(bd, static_cast<uint32_t>(bd.control) | 1);
  write_control(bd, static_cast<uint32_t>(bd.control) & ~1u);
}

void dacq_dump_registers(int b) {
  Board& bd = board(b);
  for (uint32_t r = 0x30; r <= 0x39; ++r) say("Found register 0x%x having value 0x%x\n", r, fpga_read(bd, r));
}

int dacq_board_data_ready(int b) {
  Board& bd = board(b);
  if (!bd.present()) return 0;
  // Words left over from the last block count as ready, so the register is asked only when the
  // reader is empty.
  bool ready = bd.reader.available > 0;
  if (!ready) {
    const uint32_t reply = fpga_read(bd, kReady);
    ready = (reply & 1) != 0;
    if (ready && trace_of(bd) > 2) say("Found register 0x%x having value 0x%x\n", kReady, reply);
  }
  bd.data_ready.store(ready);
  return ready ? 1 : 0;
}

int dacq_read_event(int b) {
  Program& p = program();
  Board& bd = board(b);
  // Without readout threads all boards append to board 1's event, one after another; the caller
  // zeroes event_words before each round.
  Board& target = p.readout_threads ? bd : board(1);
  bd.items = 0;
  if (!bd.present()) return 0;
  if (!bd.data_ready.load()) {
    p.stats.count(b, kNotReady);
    return 0;
  }
  p.stats.count(b, kReadAttempts);
  BlockReader& r = bd.reader;
  if (trace_of(bd) > 1) say("(#1)DataAvailable = 0x%x; DataOffset = 0x%x\n", r.available, r.offset);
  if (r.available <= 0) {
    p.stats.count(b, kRtdexBlocks);
    if (trace_of(bd) > 2) say("Reading block via RTDEX of length %d\n", kBlockBytes);
    const unsigned got = dovove::RTDExReadBuffer(bd.handle, r.words, kBlockBytes);
    if (trace_of(bd) > 2) say("Reading block via RTDEX returns %u\n", got);
    // Only a full block is accepted, since the reader is about to be told that it holds a whole
    // one.
    if (got != kBlockBytes) {
      say("Module %d: Reading block via RTDEX returns an error\n", b);
      uint32_t counts[2] = {0, 0};
      if (dovove::RTDExGetErrors(bd.handle, counts) == 0) {
        if (trace_of(bd) != 0) {
          const dovove::board_node* node = dovove::findBoard(bd.handle);
          say("RTDEx ERRORs REPORT:\n");
          say("--------------------\n");
          // The count comes from the node because the read returns 0 when it stopped early,
          // whatever had arrived by then.
          say("RTDEx  read request %d; received %d\n", node ? node->rtdex_requested : static_cast<int>(kBlockBytes),
              node ? node->rtdex_read : static_cast<int>(got));
          say("RX OVERRUN  COUNT = %u\n", counts[0]);
          say("TX UNDERRUN COUNT = %u\n", counts[1]);
          say("--------------------\n");
        }
      } else {
        say("GET_RTDEX_ERROR IOCTL ERROR!!!\n");
      }
      p.stats.count(b, kRtdexErrors);
      if (trace_of(bd) > 2) dacq_dump_registers(b);
      // A failed block is released just like a good one before the call gives up.
      dacq_release_buffer(b);
      return 0;
    }
    r.available = kBlockWords;
    r.offset = 0;
    // The board's buffer can go before decoding, as the words are already in the reader.
    dacq_release_buffer(b);
  }

  if (target.event_words + kMaxEventItemWords > kEventWords) return 0;  // never with at most 8 boards a read
  int words = 0;
  // Taken before the decoder gets the reader, so that the message names the place where the event
  // began.
  const int offset = r.offset;
  const EventResult result = decode_event(r, b, p.decode, p.stats, target.events + target.event_words, &words);
  switch (result) {
    case EventResult::kEvent: break;
    case EventResult::kBadMark: return 0;
    case EventResult::kPastBlock:
      if (trace_of(bd) > 1)
        say("Buffer abandoned at offset %d buffer %u\n", offset, p.stats.value(b, kRtdexBlocks));
      return 0;
    case EventResult::kBadLength:
      if (!bd.length_warned)
        say("Module %d: event length %d words cannot be decoded - its blocks are abandoned\n", b,
            r.event_length);
      // One warning for each board until the next configuring clears the flag, as the same length
      // would fail on block after block.
      bd.length_warned = true;
      return 0;
  }
  bd.items += words;
  target.event_words += words;
  // An event that yielded no items still returns 1; the acquisition loop tells that case by
  // event_words being 0.
  return 1;
}

}  // namespace plosk::vhsdaq
