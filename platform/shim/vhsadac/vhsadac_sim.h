// The simulated crate behind the driver calls of vhsadac.h.
//
// The crate holds boards at device numbers 0 to 64, each with its
// identifier (130-143 are DOV-OVE and VHS-DAC boards; any other number
// stands for a board of another kind).  A board has:
//
// * board registers (IOCTL_GET_HSREG / IOCTL_WRITE_SET_HSREG, byte offsets),
//   reading 0 until written, except:
//   0x08  clock control: bit 6 reads 1 while a synthesiser load runs (a
//         write with bits 3 and 6 set, when the last write did not have
//         both, starts one; it ends after 2 reads of 0x08 and leaves the
//         DCM unlocked); bit 7 going from 0 to 1 resets the DCM, which
//         locks again after 2 reads of 0x08; bit 8 reads 1 while the DCM
//         is locked (it is at power-up).
//   0x70  FPGA register write: value r << 16 | v sets FPGA register r to v.
//   0x74  FPGA register select: a write selects register value >> 16; a
//         read answers r << 16 | the value of the selected register r.
//   0x80  SDRAM control: reads what was last written, with bit 31 set
//         until the SDRAM is initialised, which happens at the first
//         write with bits 28-31 clear after the power-up sequence ended;
//         0xDEADBEEF for a board without SDRAM.
//   0x88  SDRAM clock frequency in Hz (100000000; 0 without SDRAM).
//   0x8C  SDRAM initialisation: a write of 0x1002 starts the power-up
//         sequence; bit 0 reads 1 from the 2nd read after that on.
//   0x2000, 0x2400, 0x2800  SDRAM probe words: with a page size of 9
//         (column address bits) 0x2800 is the same word as 0x2000, with 8
//         0x2400 and 0x2800 both are; with 10 (the default) all differ.
// * FPGA registers (16-bit, reached through 0x70 and 0x74), 0 until
//   written, except 0x30 (event length in 32-bit words, 8), 0x82 (bits 0-7
//   the channel count, 16; bits 8-11 the compact-event flag, 0) and 0x32
//   (bit 0 reads 1 while a data block is ready).  Writing 0x39 (control):
//   bit 0 going to 1 releases the current data block, bit 9 going to 1 (the
//   set-up pulse) drops it; bit 2 is the run enable.
// * memory (IOCTL_READ_FPGA_MEM / _WRITE_FPGA_MEM, also the SDRAM): 32 MiB
//   (16 MiB with page size 9, 4 MiB with 8), reading 0 until written; a
//   request that reaches past the end fails (ERROR_INVALID_PARAMETER).
// * a bitstream load (IOCTL_SET_FPGA_BITSTREAM) answers status 0 and is
//   kept (declared length and bytes) for inspection.
// * ID bytes: IOCTL_GET_BOARD_ID answers 0x44 0x4f 0x56 0x01 0x02 and the
//   identifier.
// * the RTDEx stream: while the board runs (FPGA register 0x39 bit 2 and
//   board register 0x1C bit 0 set) it has one data block of 4096 bytes
//   ready at a time; a read (after IOCTL_RTDEX_READ_LENGTH announced up to
//   how many words may come) delivers the block's next bytes, never more
//   than announced and never past the block's end (nothing ready or left:
//   the read succeeds with 0 bytes); releasing the block (FPGA 0x39 bit 0)
//   makes the next one ready.  IOCTL_RTDEX_RESET drops the current block
//   and the announcement.  IOCTL_GET_RTDEX_ERROR answers the counts of the
//   scenario (0, 0).
//
// Data blocks.  A block is 2048 16-bit little-endian words of events one
// after another, as many whole events as fit (the rest of the block 0).
// The event format follows the board's FPGA registers when the block is
// made: compact events (0x82 bits 8-11 non-zero) are 4 words; full events
// are 2 × (0x30 bits 0-11) words, at least 8.
//
//   word 0    bits 0-11 the mark 0xEAD (ADC event) or 0xDAC (DAC event),
//             bits 12-15 the channel (ADC) or the sub-kind 0-2 (DAC)
//   full:     words 1-3 timestamp bits 0-15, 16-31, 32-47; then trace
//             samples (a pulse on the baseline); the last four words E
//             (energy), V (baseline), F (flags, bits 0-2) and 0; a DAC
//             event has E, V and F 0 and samples 0
//   compact:  word 1 timestamp bits 0-15; ADC: word 2 E, word 3 timestamp
//             bits 16-27 in bits 0-11 and F in bits 12-15; DAC: words 2
//             and 3 timestamp bits 16-31 and 32-47
//
// The events come from a seeded generator (EventSource) that each board
// runs from its first block on, so a test that knows a board's settings
// can make the same events again: timestamps rise by 1 to 2 × interval
// ticks per event from the start value; channels are spread evenly over
// the channel count at random; a DAC event comes once in `dac` events
// (sub-kinds 0-2 in turn at random); an ADC event's E is one of two lines
// (4000 and 4540, spread ±12) in 3 of 5 events and otherwise flat from 200
// to 4599, V is 300 to 303, and F bit k is set once in fk events; `under`
// gives once in so many events an E with bit 15 set, `over` one above
// 0x3FFF.  A rate of 0 means never.
//
// Scenario "vhsadac.scenario" of the simulation folder (devsim.h), one item
// per line; D is a device number.  Without any "board" line the crate holds
// one DOV-OVE board (identifier 130) as device 0.
//
//   board D ID                 a board at device D with identifier ID
//   empty                      no boards at all
//   register D OFFSET VALUE    a board register's value
//   fpga D REGISTER VALUE      an FPGA register's value
//   cpld D B0 B1 B2 B3 B4      ID bytes 0-4
//   status D VALUE             the status a bitstream load answers
//   sdram D none|ready|page N|frequency HZ|powerup never|powerup N
//   memory D BYTES             the memory's size, whatever the page size
//   clock D busy               a synthesiser load never ends
//   dcm D never|delay N        the DCM never locks / locks N reads after a reset
//   rtdex D OVERRUN UNDERRUN   the RTDEx error counts
//   events D KEY VALUE ...     data settings: seed, start, interval, dac,
//                              f0, f1, f2, under, over, blocks (the blocks
//                              the board delivers in all, scripted ones
//                              included; default no limit), length and
//                              channels (FPGA 0x30 and 0x82 bits 0-7),
//                              compact (0x82 bits 8-11)
//   block D WORD ...           the board's next block holds these 16-bit
//                              words (up to 2048, the rest 0), before any
//                              generated one
//   short D BYTES              each RTDEx read delivers at most BYTES
//   fail D REQUEST [after K] [times N] [code C]
//                              the request fails (after K calls that did
//                              not, N times or always, with last-error C,
//                              default ERROR_GEN_FAILURE); REQUEST is open,
//                              read (the RTDEx read) or an I/O control:
//                              set_fpga_bitstream, get_board_id, get_hsreg,
//                              write_set_hsreg, read_fpga_mem,
//                              write_fpga_mem, get_rtdex_error,
//                              rtdex_reset, set_single_page_mode,
//                              set_dual_page_mode, set_both_page,
//                              rtdex_read_length
//   quiet                      no register-access lines in the journal
//
// Journal "vhsadac.journal", one line per call: "open D" (or "open D
// missing"), "close D", "id D", "read D 0xOFF 0xVALUE", "write D 0xOFF
// 0xVALUE", "memread D 0xOFF N", "memwrite D 0xOFF N", "bitstream D
// declared N received M HH ..." (the first 32 bytes), "single-page D",
// "dual-page D", "both-page D 0xV", "rtdex-length D WORDS", "rtdex-read D
// N got M", "rtdex-reset D A B", "rtdex-errors D", "fail D REQUEST" for an
// injected failure, and "block D N events E" when block N (from 0) of the
// board becomes ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vhsadac_sim {

constexpr size_t kBlockWords = 2048;  // 16-bit words of a data block

// The generator's settings (the "events" keys).
struct DataSettings {
  uint64_t seed = 1;
  uint64_t start = 0;
  uint32_t interval = 1000;
  uint32_t dac = 0, f0 = 0, f1 = 0, f2 = 0, under = 0, over = 0;
};

struct Event {
  bool dac = false;
  int channel = 0;  // the ADC channel or the DAC sub-kind
  uint64_t timestamp = 0;  // 48 bits
  uint16_t e = 0, v = 0, f = 0;
};

// The events of one board, in the order the board delivers them.
class EventSource {
 public:
  EventSource(const DataSettings& settings, int device);
  Event next(int channels);
  // Fills a block of kBlockWords words with events of `event_words` words
  // (compact: 4; full: at least 8); returns the events written.
  std::vector<Event> fill(uint16_t* block, size_t event_words, bool compact, int channels);
  // The words of one event.
  static void encode(const Event& event, uint16_t* words, size_t event_words, bool compact);

 private:
  uint64_t random();
  DataSettings settings_;
  uint64_t state_;
  uint64_t clock_;
};

// ---- for tests that drive the crate in their own process ---------------------------

// Replaces the crate by one made from `scenario` (the scenario file's
// language); with `record`, every journal line is kept in memory from now
// on (calls()).
void reset(const std::string& scenario, bool record = true);
// The journal lines since the last reset, and the board's state.
std::vector<std::string> calls();
void clear_calls();
uint32_t board_register(int device, uint32_t offset);
uint16_t fpga_register(int device, uint16_t reg);
std::vector<uint8_t> memory(int device, uint32_t offset, size_t size);
std::vector<uint8_t> last_bitstream(int device);  // the bytes after the length word
uint64_t blocks_ready(int device);  // blocks made ready so far
// The board's generator settings: a test that makes the crate from the
// same scenario in its own process gets those of another's.
DataSettings data_settings(int device);
bool dcm_locked(int device);

}  // namespace vhsadac_sim
