// The driver calls on the simulated crate (vhsadac.h, vhsadac_sim.h).
#include "vhsadac.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "devsim.h"
#include "vhsadac_sim.h"

namespace vhsadac {

namespace {

// Each thread keeps its own code, so boards served in parallel do not overwrite each other's
// errors. A control, read or close that succeeds leaves the old code in place; it means something
// only right after a failure.
thread_local uint32_t last_error = ERROR_SUCCESS;

// Sets the code and yields false, so that a request can end with a single return statement.
bool failed(uint32_t code) {
  last_error = code;
  return false;
}

// Goes byte by byte, so p needs no alignment and the host's byte order does not matter: 78 56 34
// 12 gives 0x12345678. The top byte is widened first because shifting it by 24 as an int could
// reach the sign bit.
uint32_t le32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void put_le32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr int kDevices = 65;
constexpr uint32_t kBlockBytes = vhsadac_sim::kBlockWords * 2;
// The unit in which board memory is allocated; it has nothing to do with Board::page.
constexpr uint32_t kMemoryPage = 0x10000;

// An injected failure of one request of one board.
struct Failure {
  // Calls let through before the failures begin: with after 2 and times 1, calls 1 and 2 pass,
  // call 3 fails and call 4 passes again.
  uint64_t after = 0;
  int64_t times = -1;  // -1: always
  uint32_t code = ERROR_GEN_FAILURE;
  uint64_t calls = 0;
};

// The names that a "fail" line may use. "open" and "read" are no I/O controls; the others must be
// spelled as in request_name, because inject looks failures up by that string.
const char* const kRequests[] = {
    "open",           "read",          "set_fpga_bitstream",  "get_board_id",      "get_hsreg",
    "write_set_hsreg", "read_fpga_mem", "write_fpga_mem",      "get_rtdex_error",   "rtdex_reset",
    "set_single_page_mode", "set_dual_page_mode", "set_both_page", "rtdex_read_length",
};

// Null marks a code that the driver does not know, which control reports as ERROR_NOT_SUPPORTED.
const char* request_name(uint32_t code) {
  switch (code) {
    case IOCTL_SET_FPGA_BITSTREAM: return "set_fpga_bitstream";
    case IOCTL_GET_BOARD_ID: return "get_board_id";
    case IOCTL_GET_HSREG: return "get_hsreg";
    case IOCTL_WRITE_SET_HSREG: return "write_set_hsreg";
    case IOCTL_READ_FPGA_MEM: return "read_fpga_mem";
    case IOCTL_WRITE_FPGA_MEM: return "write_fpga_mem";
    case IOCTL_GET_RTDEX_ERROR: return "get_rtdex_error";
    case IOCTL_RTDEX_RESET: return "rtdex_reset";
    case IOCTL_SET_SINGLE_PAGE_MODE: return "set_single_page_mode";
    case IOCTL_SET_DUAL_PAGE_MODE: return "set_dual_page_mode";
    case IOCTL_SET_BOTH_PAGE: return "set_both_page";
    case IOCTL_RTDEX_READ_LENGTH: return "rtdex_read_length";
    default: return nullptr;
  }
}

// The mutex makes a board neither copyable nor movable, so boards are built in place in the map.
// The defaults describe a board with a locked clock and with SDRAM that is present but still has
// to be powered up.
struct Board {
  std::mutex lock;  // the board's state, for one request at a time
  int device = 0;
  int identifier = 130;
  uint8_t cpld[5] = {0x44, 0x4f, 0x56, 0x01, 0x02};
  // Looked up with operator[], here and in fpga, so a register that was never set reads as 0.
  std::map<uint32_t, uint32_t> registers;
  std::map<uint16_t, uint16_t> fpga;
  // The FPGA register that a read of 0x74 returns.
  uint16_t selected = 0;

  // Clock control (0x08).
  uint32_t clock = 0;
  // synth_stuck keeps synth_busy from clearing once a start has set it.
  bool synth_busy = false, synth_stuck = false;
  // Reads of 0x08 left until the busy bit clears. The simulation has no clock of its own: delays
  // are counted in polls.
  int synth_left = 0;
  bool locked = true, lock_pending = false, never_lock = false;
  // lock_left counts down reads of 0x08 in the same way, starting from dcm_delay.
  int lock_left = 0, dcm_delay = 2;

  // SDRAM.
  bool sdram_present = true, sdram_ready = false;
  // 8, 9 or 10; sets both the memory size and which probe addresses coincide.
  int page = 10;
  int powerup_polls = 2;  // -1: never
  bool powerup_started = false, powerup_done = false;
  int powerup_reads = 0;
  uint32_t mode = 0;  // 0x80 as written, bit 31 aside
  std::unordered_map<uint32_t, std::vector<uint8_t>> memory;  // pages of kMemoryPage bytes

  uint32_t load_status = 0;
  std::vector<uint8_t> bitstream;

  // RTDEx.
  uint32_t overrun = 0, underrun = 0;
  uint32_t announced = 0;  // bytes a read may still deliver
  uint32_t short_reads = 0;  // at most this many bytes per read (0: any)
  bool has_block = false;
  std::vector<uint8_t> block;
  // Bytes of the block already delivered. A block read to its end still counts as present until an
  // RTDEx reset or a rising bit in FPGA register 0x39 drops it.
  uint32_t block_pos = 0;
  uint64_t blocks_made = 0;
  // Blocks the board may make in all; negative for no limit.
  int64_t block_quota = -1;
  // Blocks given word by word in the scenario, used up before any block is generated.
  std::deque<std::vector<uint16_t>> scripted;
  vhsadac_sim::DataSettings data;
  std::unique_ptr<vhsadac_sim::EventSource> source;

  // Keyed by request name, so a later "fail" line for the same request replaces the earlier one.
  std::map<std::string, Failure> failures;

  // Events of 2 * 8 = 16 words on 16 channels, in the long format, unless the scenario or a
  // register write changes that.
  Board() {
    registers[0x88] = 100000000;
    fpga[0x30] = 8;
    fpga[0x82] = 16;
  }

  uint32_t memory_bytes = 0;  // 0: by the page size
  // 32 MiB for page size 10, 16 MiB for 9 and 4 MiB for 8.
  uint32_t memory_size() const {
    if (memory_bytes) return memory_bytes;
    return page == 10 ? 0x2000000 : page == 9 ? 0x1000000 : 0x400000;
  }

  // Data flows only while both bits are set. Not const, because operator[] may insert the
  // registers.
  bool running() {
    return (fpga[0x39] & 0x4) != 0 && (registers[0x1C] & 0x1) != 0;
  }
};

// The crate's boards and handles change only under the unique lock;
// requests take it shared and then their board's lock, so that boards
// answer in parallel.
class Simulation {
 public:
  std::shared_mutex lock;
  // Separate from lock, because requests on different boards add notes while they hold that one
  // only shared.
  std::mutex log_lock;
  std::map<int, Board> boards;
  // Maps to the device number, not to a pointer; several handles may be open on one board.
  std::map<HANDLE, int> handles;
  // Never set back, not even by reset, so a handle from before a reset cannot match a later one.
  HANDLE next_handle = 0x100;
  // Leaves only register reads and writes out of the notes.
  bool quiet = false;
  bool recording = false;
  std::vector<std::string> log;

  // The format attribute counts the implicit this as argument 1. A line beyond 511 characters is
  // cut.
  void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    journal.note("%s", line);
    std::lock_guard<std::mutex> guard(log_lock);
    if (recording) log.emplace_back(line);
  }

  // The caller must hold lock, shared or unique, for as long as it uses the pointer, since a reset
  // destroys the boards.
  Board* board_of(HANDLE h) {
    const auto it = handles.find(h);
    if (it == handles.end()) return nullptr;
    const auto b = boards.find(it->second);
    return b == boards.end() ? nullptr : &b->second;
  }

  // True (and the last-error code set) when the request is to fail now.
  bool inject(Board& b, const char* request) {
    const auto it = b.failures.find(request);
    if (it == b.failures.end()) return false;
    Failure& f = it->second;
    // Counts the call before deciding, so calls that pass move the count on too. A times of 0
    // means the failures are used up.
    if (++f.calls <= f.after || f.times == 0) return false;
    // A negative count is left alone and so never runs out.
    if (f.times > 0) --f.times;
    note("fail %d %s", b.device, request);
    last_error = f.code;
    return true;
  }

  // ---- registers ----

  uint16_t fpga_read(Board& b, uint16_t r) {
    // Bit 0 tells whether a block is waiting, and it is computed rather than stored. Polling it
    // also produces the block, so a caller that waits for the bit needs no other trigger.
    if (r == 0x32) {
      ensure_block(b);
      return static_cast<uint16_t>((b.fpga[0x32] & ~1u) | (b.has_block ? 1u : 0u));
    }
    return b.fpga[r];
  }

  void fpga_write(Board& b, uint16_t r, uint16_t v) {
    if (r == 0x39) {
      // Only a rising bit 0 or bit 9 drops the current block; writing the same value again does
      // nothing. The old value must be taken before the store below. The next poll or read then
      // makes a new block if the board is running.
      const uint16_t before = b.fpga[0x39];
      const bool release = !(before & 0x1) && (v & 0x1);
      const bool setup = !(before & 0x200) && (v & 0x200);
      if (release || setup) b.has_block = false;
    }
    b.fpga[r] = v;
  }

  // Reads have side effects: those of 0x08 and 0x8C advance the countdowns, and one of 0x74 may
  // create a data block.
  uint32_t register_read(Board& b, uint32_t offset) {
    switch (offset) {
      case 0x08: {
        // Built before the countdowns move, so the read that ends a wait still reports the old
        // state. With synth_left at 2, two reads show busy and the third shows it clear.
        const uint32_t v = (b.clock & ~0x140u) | (b.synth_busy ? 0x40u : 0u) | (b.locked ? 0x100u : 0u);
        if (b.synth_busy && !b.synth_stuck && --b.synth_left <= 0) b.synth_busy = false;
        // Counts only after bit 0x80 has risen; with a delay of 2, two reads show no lock and the
        // third shows it.
        if (!b.locked && b.lock_pending && --b.lock_left <= 0) {
          b.locked = true;
          b.lock_pending = false;
        }
        return v;
      }
      // The selected number comes back in the upper half and that register's value in the lower.
      case 0x74: return static_cast<uint32_t>(b.selected) << 16 | fpga_read(b, b.selected);
      case 0x80:
        if (!b.sdram_present) return 0xDEADBEEF;
        // Bit 31 set means not ready; the other bits are the mode as last written.
        return b.mode | (b.sdram_ready ? 0u : 0x80000000u);
      case 0x8C:
        // Here the count moves before the value is formed: with powerup_polls at 2 the first read
        // gives 0 in bit 0 and the second gives 1. Reads before a start are not counted.
        if (b.powerup_started && !b.powerup_done && b.powerup_polls >= 0 && ++b.powerup_reads >= b.powerup_polls)
          b.powerup_done = true;
        return (b.registers[0x8C] & ~1u) | (b.powerup_done ? 1u : 0u);
      case 0x2000:
      case 0x2400:
      case 0x2800: return b.registers[probe_cell(b, offset)];
      default: return b.registers[offset];
    }
  }

  // Drops the address bits that a smaller page size ignores, so that probe writes overwrite each
  // other. With page size 10 the three addresses stay apart, with 9 0x2800 falls on 0x2000, and
  // with 8 all three do.
  static uint32_t probe_cell(const Board& b, uint32_t offset) {
    const uint32_t ignored = b.page == 10 ? 0 : b.page == 9 ? 0x800 : 0xC00;
    return offset & ~ignored;
  }

  void register_write(Board& b, uint32_t offset, uint32_t v) {
    switch (offset) {
      case 0x08: {
        const uint32_t before = b.clock;
        b.clock = v;
        // Acts only when bits 0x08 and 0x40 become set together, so repeating the value does not
        // restart the wait. The lock is lost and stays lost until bit 0x80 rises.
        if ((v & 0x48) == 0x48 && (before & 0x48) != 0x48) {
          b.synth_busy = true;
          b.synth_left = 2;
          b.locked = false;
          b.lock_pending = false;
        }
        // The bit must be written as 0 before a second rise can count. With never_lock nothing
        // becomes pending, so the lock never returns.
        if (!(before & 0x80) && (v & 0x80)) {
          b.locked = false;
          b.lock_pending = !b.never_lock;
          b.lock_left = b.dcm_delay;
          // A delay of zero locks at once; left to the countdown in register_read, the first read
          // would still show it unlocked.
          if (b.lock_pending && b.lock_left <= 0) {
            b.locked = true;
            b.lock_pending = false;
          }
        }
        return;
      }
      // The register number is in the upper half and the value in the lower: 0x00390205 writes
      // 0x0205 to register 0x39.
      case 0x70: fpga_write(b, static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)); return;
      // Only selects; the lower half is ignored.
      case 0x74: b.selected = static_cast<uint16_t>(v >> 16); return;
      case 0x80:
        if (!b.sdram_present) return;
        b.mode = v & 0x7FFFFFFF;
        // The SDRAM becomes ready only by a write with the top four bits clear that comes after
        // power-up is seen to be done. An earlier write stores the mode but does not make it
        // ready.
        if ((v >> 28) == 0 && b.powerup_done) b.sdram_ready = true;
        return;
      case 0x8C:
        b.registers[0x8C] = v;
        // Bit 1 starts power-up, and writing it again starts the poll count anew.
        if (v & 0x2) {
          b.powerup_started = true;
          b.powerup_done = false;
          b.powerup_reads = 0;
        }
        return;
      case 0x2000:
      case 0x2400:
      case 0x2800: b.registers[probe_cell(b, offset)] = v; return;
      default: b.registers[offset] = v;
    }
  }

  // ---- data blocks ----

  void ensure_block(Board& b) {
    if (b.has_block || !b.running()) return;
    if (b.block_quota >= 0 && b.blocks_made >= static_cast<uint64_t>(b.block_quota)) return;
    // Zeros pad a scripted block shorter than kBlockWords; parse_line refuses a longer one, so the
    // copy fits.
    std::vector<uint16_t> words(vhsadac_sim::kBlockWords, 0);
    size_t events = 0;
    if (!b.scripted.empty()) {
      std::copy(b.scripted.front().begin(), b.scripted.front().end(), words.begin());
      b.scripted.pop_front();
    } else {
      // Created at the first generated block, when the scenario has already filled in data.
      if (!b.source) b.source = std::make_unique<vhsadac_sim::EventSource>(b.data, b.device);
      const uint16_t format = b.fpga[0x82];
      // Any of bits 8 to 11 selects the compact format. The low byte is the channel count, where 0
      // means 16 and more than 16 is cut to 16.
      const bool compact = (format & 0xF00) != 0;
      const int channels = (format & 0xFF) == 0 ? 16 : std::min(format & 0xFF, 16);
      // The length register counts pairs of words, hence the factor of 2: 8 stands for 16 words.
      events = b.source->fill(words.data(), 2u * (b.fpga[0x30] & 0xFFFu), compact, channels).size();
    }
    b.block.resize(kBlockBytes);
    for (size_t i = 0; i < words.size(); ++i) {
      // Words are delivered low byte first, whatever the host's byte order.
      b.block[2 * i] = static_cast<uint8_t>(words[i]);
      b.block[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    b.block_pos = 0;
    b.has_block = true;
    // A scripted block is noted with 0 events, since its words are not interpreted.
    note("block %d %llu events %zu", b.device, static_cast<unsigned long long>(b.blocks_made), events);
    ++b.blocks_made;
  }

  // ---- memory ----

  void memory_copy(Board& b, uint32_t offset, uint8_t* to, const uint8_t* from, uint32_t size) {
    while (size > 0) {
      const uint32_t page = offset / kMemoryPage, at = offset % kMemoryPage;
      const uint32_t n = std::min(size, kMemoryPage - at);
      auto it = b.memory.find(page);
      if (from != nullptr) {
        // Pages come into being only when written; a read of an absent one gives zeros and
        // allocates nothing.
        if (it == b.memory.end()) it = b.memory.emplace(page, std::vector<uint8_t>(kMemoryPage, 0)).first;
        std::memcpy(it->second.data() + at, from, n);
        from += n;
      } else {
        if (it == b.memory.end()) std::memset(to, 0, n);
        else std::memcpy(to, it->second.data() + at, n);
        to += n;
      }
      offset += n;
      size -= n;
    }
  }

  // ---- the I/O controls ----

  bool control(Board& b, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
               uint32_t* returned) {
    const char* name = request_name(code);
    if (name == nullptr) return failed(ERROR_NOT_SUPPORTED);
    *returned = 0;
    // Comes before the size checks, so a wrongly sized call also counts towards an injected
    // failure.
    if (inject(b, name)) return false;
    const int d = b.device;
    switch (code) {
      case IOCTL_GET_BOARD_ID: {
        if (out_size < 6) return failed(ERROR_INSUFFICIENT_BUFFER);
        auto* o = static_cast<uint8_t*>(out);
        // The five CPLD bytes come first, then the low byte of the identifier.
        std::memcpy(o, b.cpld, 5);
        o[5] = static_cast<uint8_t>(b.identifier);
        *returned = 6;
        note("id %d", d);
        return true;
      }
      case IOCTL_GET_HSREG: {
        if (in_size != 4) return failed(ERROR_INVALID_PARAMETER);
        if (out_size < 4) return failed(ERROR_INSUFFICIENT_BUFFER);
        const uint32_t offset = le32(in);
        const uint32_t v = register_read(b, offset);
        put_le32(out, v);
        *returned = 4;
        if (!quiet) note("read %d 0x%x 0x%x", d, offset, v);
        return true;
      }
      case IOCTL_WRITE_SET_HSREG: {
        if (in_size != 8) return failed(ERROR_INVALID_PARAMETER);
        if (out_size < 4) return failed(ERROR_INSUFFICIENT_BUFFER);
        const uint32_t offset = le32(in), v = le32(static_cast<const uint8_t*>(in) + 4);
        if (!quiet) note("write %d 0x%x 0x%x", d, offset, v);
        register_write(b, offset, v);
        // Echoes the value sent, not what a read of the register would give.
        put_le32(out, v);
        *returned = 4;
        return true;
      }
      case IOCTL_READ_FPGA_MEM:
      case IOCTL_WRITE_FPGA_MEM: {
        // The output buffer is the data in both directions: for a write it is the source. Its size
        // is the length of the transfer, and of the eight input bytes only the first four, the
        // offset, are used.
        if (in_size != 8 || out_size == 0) return failed(ERROR_INVALID_PARAMETER);
        const uint32_t offset = le32(in);
        const bool write = code == IOCTL_WRITE_FPGA_MEM;
        note("%s %d 0x%x %u", write ? "memwrite" : "memread", d, offset, out_size);
        // Compares with the room left, because offset + out_size could wrap in 32 bits. In a
        // memory of 0x400000 bytes, offset 0x3FFFF0 leaves 0x10, so a size of 0x20 is refused.
        if (offset > b.memory_size() || out_size > b.memory_size() - offset) return failed(ERROR_INVALID_PARAMETER);
        if (write) memory_copy(b, offset, nullptr, static_cast<const uint8_t*>(out), out_size);
        else memory_copy(b, offset, static_cast<uint8_t*>(out), nullptr, out_size);
        *returned = out_size;
        return true;
      }
      case IOCTL_SET_FPGA_BITSTREAM: {
        if (in_size < 4) return failed(ERROR_INVALID_PARAMETER);
        if (out_size < 4) return failed(ERROR_INSUFFICIENT_BUFFER);
        const uint32_t declared = le32(in);
        const auto* bytes = static_cast<const uint8_t*>(in) + 4;
        // Noted before the length check, so a refused load appears in the log too; at most the
        // first 32 bytes are shown.
        note("bitstream %d declared %u received %u %s", d, declared, in_size - 4,
             devsim::hex_bytes(bytes, std::min<uint32_t>(in_size - 4, 32)).c_str());
        // Declaring fewer bytes than were sent is accepted, and all the bytes received are kept.
        if (declared > in_size - 4) return failed(ERROR_INVALID_PARAMETER);
        b.bitstream.assign(bytes, bytes + (in_size - 4));
        // A load that fails on the board is still a successful call; the caller must look at this
        // status.
        put_le32(out, b.load_status);
        *returned = 4;
        return true;
      }
      case IOCTL_GET_RTDEX_ERROR: {
        if (out_size < 8) return failed(ERROR_INSUFFICIENT_BUFFER);
        // Reading the counters does not clear them.
        put_le32(out, b.overrun);
        put_le32(static_cast<uint8_t*>(out) + 4, b.underrun);
        *returned = 8;
        note("rtdex-errors %d", d);
        return true;
      }
      case IOCTL_RTDEX_RESET: {
        if (in_size != 2) return failed(ERROR_INVALID_PARAMETER);
        const auto* i = static_cast<const uint8_t*>(in);
        note("rtdex-reset %d %u %u", d, i[0], i[1]);
        // Drops the waiting block and the rest of the announced length. The block count goes on,
        // so a reset does not renew the quota.
        b.has_block = false;
        b.announced = 0;
        return true;
      }
      case IOCTL_SET_SINGLE_PAGE_MODE: note("single-page %d", d); return true;
      case IOCTL_SET_DUAL_PAGE_MODE: note("dual-page %d", d); return true;
      case IOCTL_SET_BOTH_PAGE: {
        if (in_size != 2) return failed(ERROR_INVALID_PARAMETER);
        const auto* i = static_cast<const uint8_t*>(in);
        note("both-page %d 0x%x", d, static_cast<unsigned>(i[0] | i[1] << 8));
        return true;
      }
      case IOCTL_RTDEX_READ_LENGTH: {
        if (in_size != 4) return failed(ERROR_INVALID_PARAMETER);
        const uint32_t words = le32(in);
        note("rtdex-length %d %u", d, words);
        // Replaces any earlier length instead of adding to it. The cap is needed because
        // 0x40000000 words times 4 would wrap to 0.
        b.announced = words > UINT32_MAX / 4 ? UINT32_MAX : words * 4;
        return true;
      }
    }
    return failed(ERROR_NOT_SUPPORTED);
  }

  // Delivers the least of the size asked, the announced bytes, the short-read limit and the rest
  // of the block. With 1000 bytes announced, a limit of 512 and enough data, two reads of 4096
  // give 512 and 488. Getting 0 bytes is a success, not an error.
  bool read(Board& b, uint8_t* buffer, uint32_t size, uint32_t* got) {
    *got = 0;
    if (inject(b, "read")) return false;
    // Comes before the length is looked at, so even a read with nothing announced may create a
    // block.
    ensure_block(b);
    uint32_t n = std::min(size, b.announced);
    if (b.short_reads > 0) n = std::min(n, b.short_reads);
    n = b.has_block ? std::min(n, kBlockBytes - b.block_pos) : 0;
    if (n > 0) std::memcpy(buffer, b.block.data() + b.block_pos, n);
    b.block_pos += n;
    b.announced -= n;
    *got = n;
    note("rtdex-read %d %u got %u", b.device, size, n);
    return true;
  }

 private:
  devsim::Journal journal{"vhsadac"};
};

// ---- the scenario ----

bool parse_failure(const std::vector<std::string>& w, Failure& f) {
  if (w.size() < 3 || std::find(std::begin(kRequests), std::end(kRequests), w[2]) == std::end(kRequests))
    return false;
  for (size_t i = 3; i < w.size(); i += 2) {
    int64_t v = 0;
    if (i + 1 >= w.size() || !devsim::number(w[i + 1], v) || v < 0) return false;
    if (w[i] == "after") f.after = static_cast<uint64_t>(v);
    else if (w[i] == "times") f.times = v;
    else if (w[i] == "code") f.code = static_cast<uint32_t>(v);
    else return false;
  }
  return true;
}

bool parse_events(const std::vector<std::string>& w, Board& b) {
  // Three words cannot be right, and an odd count leaves a key without its number: "events 0 seed
  // 7" has four.
  if (w.size() < 4 || w.size() % 2 != 0) return false;
  for (size_t i = 2; i + 1 < w.size(); i += 2) {
    int64_t v = 0;
    if (!devsim::number(w[i + 1], v) || v < 0) return false;
    const auto u32 = static_cast<uint32_t>(v);
    const std::string& k = w[i];
    vhsadac_sim::DataSettings& s = b.data;
    // Most keys fill the generator's settings, but length, channels and compact write FPGA
    // registers 0x30 and 0x82. The last two keep each other's bits: channels 8 and compact 1 on
    // the default 0x0010 give 0x0108.
    if (k == "seed") s.seed = static_cast<uint64_t>(v);
    else if (k == "start") s.start = static_cast<uint64_t>(v);
    else if (k == "interval") s.interval = u32;
    else if (k == "dac") s.dac = u32;
    else if (k == "f0") s.f0 = u32;
    else if (k == "f1") s.f1 = u32;
    else if (k == "f2") s.f2 = u32;
    else if (k == "under") s.under = u32;
    else if (k == "over") s.over = u32;
    else if (k == "blocks") b.block_quota = v;
    else if (k == "length") b.fpga[0x30] = static_cast<uint16_t>(v);
    else if (k == "channels") b.fpga[0x82] = static_cast<uint16_t>((b.fpga[0x82] & 0xFF00) | (v & 0xFF));
    else if (k == "compact") b.fpga[0x82] = static_cast<uint16_t>((b.fpga[0x82] & 0xF0FF) | (v & 0xF) << 8);
    else return false;
  }
  return true;
}

// Needs at least one word. False means that the line is not understood, which includes a line for
// a board that was not declared.
bool parse_line(Simulation& s, const std::vector<std::string>& w) {
  if (w[0] == "quiet" && w.size() == 1) return s.quiet = true;
  if (w[0] == "empty" && w.size() == 1) return true;
  int64_t d = -1;
  if (w.size() < 2 || !devsim::number(w[1], d) || d < 0 || d >= kDevices) return false;
  if (w[0] == "board") return w.size() == 3;  // taken in the first pass
  const auto it = s.boards.find(static_cast<int>(d));
  if (it == s.boards.end()) return false;
  Board& b = it->second;
  // Indexed like w, so n[2] is the number in word 2.
  std::vector<int64_t> n(w.size(), 0);
  bool numbers = true;
  // number comes first in the condition so that every word is converted, even after one has
  // failed.
  for (size_t i = 2; i < w.size(); ++i) numbers = devsim::number(w[i], n[i]) && numbers;
  if (w[0] == "register" && w.size() == 4 && numbers) {
    b.registers[static_cast<uint32_t>(n[2])] = static_cast<uint32_t>(n[3]);
  } else if (w[0] == "fpga" && w.size() == 4 && numbers) {
    b.fpga[static_cast<uint16_t>(n[2])] = static_cast<uint16_t>(n[3]);
  } else if (w[0] == "cpld" && w.size() == 7 && numbers) {
    for (int i = 0; i < 5; ++i) b.cpld[i] = static_cast<uint8_t>(n[2 + i]);
  } else if (w[0] == "status" && w.size() == 3 && numbers) {
    b.load_status = static_cast<uint32_t>(n[2]);
  } else if (w[0] == "sdram" && w.size() == 3 && w[2] == "none") {
    b.sdram_present = false;
    b.registers[0x88] = 0;
  } else if (w[0] == "sdram" && w.size() == 3 && w[2] == "ready") {
    b.sdram_ready = true;
    b.powerup_done = true;
    // Uses the page size known at this point, so a "page" line must come before the "ready" line
    // to affect the mode.
    b.mode = b.page == 10 ? 0x90 : b.page == 9 ? 0x50 : 0x00;
  } else if (w[0] == "sdram" && w.size() == 4 && w[2] == "page" && devsim::number(w[3], n[3]) && n[3] >= 8 &&
             n[3] <= 10) {
    b.page = static_cast<int>(n[3]);
  } else if (w[0] == "sdram" && w.size() == 4 && w[2] == "frequency" && devsim::number(w[3], n[3])) {
    b.registers[0x88] = static_cast<uint32_t>(n[3]);
  } else if (w[0] == "sdram" && w.size() == 4 && w[2] == "powerup") {
    if (w[3] == "never") b.powerup_polls = -1;
    else if (devsim::number(w[3], n[3]) && n[3] >= 0) b.powerup_polls = static_cast<int>(n[3]);
    else return false;
  } else if (w[0] == "memory" && w.size() == 3 && numbers && n[2] > 0 && n[2] <= UINT32_MAX) {
    b.memory_bytes = static_cast<uint32_t>(n[2]);
  } else if (w[0] == "clock" && w.size() == 3 && w[2] == "busy") {
    b.synth_stuck = true;
  } else if (w[0] == "dcm" && w.size() == 3 && w[2] == "never") {
    b.never_lock = true;
    // Unlocked from the start, not only after the first clock write.
    b.locked = false;
  } else if (w[0] == "dcm" && w.size() == 4 && w[2] == "delay" && devsim::number(w[3], n[3]) && n[3] >= 0) {
    b.dcm_delay = static_cast<int>(n[3]);
  } else if (w[0] == "rtdex" && w.size() == 4 && numbers) {
    b.overrun = static_cast<uint32_t>(n[2]);
    b.underrun = static_cast<uint32_t>(n[3]);
  } else if (w[0] == "events") {
    return parse_events(w, b);
  } else if (w[0] == "block" && w.size() <= 2 + vhsadac_sim::kBlockWords && numbers) {
    std::vector<uint16_t> words;
    for (size_t i = 2; i < w.size(); ++i) words.push_back(static_cast<uint16_t>(n[i]));
    b.scripted.push_back(std::move(words));
  } else if (w[0] == "short" && w.size() == 3 && numbers && n[2] > 0) {
    b.short_reads = static_cast<uint32_t>(n[2]);
  } else if (w[0] == "fail") {
    Failure f;
    if (!parse_failure(w, f)) return false;
    b.failures[w[2]] = f;
  } else {
    return false;
  }
  return true;
}

void add_board(Simulation& s, int device, int identifier) {
  Board& b = s.boards[device];
  b.device = device;
  b.identifier = identifier;
}

// Boards are created in a first pass, so a setting may stand above the line that declares its
// board. With neither a "board" nor an "empty" line there is one board, device 0 with identifier
// 130; "empty" alone gives a crate without boards.
void build(Simulation& s, const std::vector<devsim::Line>& lines) {
  bool any = false;
  for (const devsim::Line& line : lines) {
    const auto& w = line.words;
    int64_t d = 0, id = 0;
    if (w[0] == "empty" && w.size() == 1) {
      any = true;
    } else if (w[0] == "board" && w.size() == 3 && devsim::number(w[1], d) && d >= 0 && d < kDevices &&
               devsim::number(w[2], id)) {
      any = true;
      add_board(s, static_cast<int>(d), static_cast<int>(id));
    }
  }
  if (!any) add_board(s, 0, 130);
  for (const devsim::Line& line : lines)
    if (!parse_line(s, line.words)) devsim::refuse("vhsadac", line, "not understood");
}

Simulation* the_sim = nullptr;
std::once_flag made;

// The first caller builds the simulation while any others wait. The object is never deleted, so it
// stays usable while the process exits.
Simulation& sim() {
  std::call_once(made, [] {
    if (the_sim == nullptr) {
      the_sim = new Simulation;
      build(*the_sim, devsim::scenario("vhsadac"));
    }
  });
  return *the_sim;
}

// A device name "\\.\VHSADAC_N" with N from 0 to 64; -1 for any other.
int device_number(const char* name) {
  static const char kPrefix[] = "\\\\.\\VHSADAC_";
  if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* p = name + sizeof kPrefix - 1;
  // Leading zeros are refused, so each board has exactly one name: "0" and "7" are accepted, "07"
  // is not.
  if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != '\0')) return -1;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    // Checked at each digit, so a long run of digits cannot overflow n.
    if (n >= kDevices) return -1;
  }
  return *p == '\0' ? n : -1;
}

}  // namespace

HANDLE CreateFile(const char* name) {
  Simulation& s = sim();
  // Unique because the handle table changes; it also keeps all requests out, so inject needs no
  // board lock here.
  std::unique_lock<std::shared_mutex> guard(s.lock);
  const int d = device_number(name);
  const auto it = d < 0 ? s.boards.end() : s.boards.find(d);
  if (it == s.boards.end()) {
    // Only a well-formed name of an absent board is noted; other names fail silently.
    if (d >= 0) s.note("open %d missing", d);
    last_error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (s.inject(it->second, "open")) return INVALID_HANDLE_VALUE;
  const HANDLE h = s.next_handle;
  s.next_handle += 4;
  s.handles[h] = d;
  s.note("open %d", d);
  last_error = ERROR_SUCCESS;
  return h;
}

bool CloseHandle(HANDLE handle) {
  Simulation& s = sim();
  std::unique_lock<std::shared_mutex> guard(s.lock);
  const auto it = s.handles.find(handle);
  if (it == s.handles.end()) return failed(ERROR_INVALID_HANDLE);
  s.note("close %d", it->second);
  // Ends this handle only; others open on the same board stay valid.
  s.handles.erase(it);
  return true;
}

bool DeviceIoControl(HANDLE handle, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned) {
  Simulation& s = sim();
  // Held shared for the whole request, so no reset can destroy the board under it. The board's own
  // lock is always taken second.
  std::shared_lock<std::shared_mutex> guard(s.lock);
  uint32_t ignored = 0;
  // The count is optional; a local stands in for it so that the code below can write to it
  // unconditionally.
  if (returned == nullptr) returned = &ignored;
  *returned = 0;
  Board* b = s.board_of(handle);
  if (b == nullptr) return failed(ERROR_INVALID_HANDLE);
  if ((in_size > 0 && in == nullptr) || (out_size > 0 && out == nullptr)) return failed(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> board_guard(b->lock);
  return s.control(*b, code, in, in_size, out, out_size, returned);
}

bool ReadFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* read) {
  Simulation& s = sim();
  std::shared_lock<std::shared_mutex> guard(s.lock);
  uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  Board* b = s.board_of(handle);
  if (b == nullptr) return failed(ERROR_INVALID_HANDLE);
  if (size > 0 && buffer == nullptr) return failed(ERROR_INVALID_PARAMETER);
  // Taken only after the handle and buffer checks; requests on other boards carry on meanwhile.
  std::lock_guard<std::mutex> board_guard(b->lock);
  return s.read(*b, static_cast<uint8_t*>(buffer), size, read);
}

uint32_t GetLastError() { return last_error; }

std::string ErrorText(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

}  // namespace vhsadac

// ---- the generator and the test interface --------------------------------------------

namespace vhsadac_sim {

// Mixes the device number into the seed, so boards with equal settings give different streams
// while each stream repeats from run to run. The + 1 lets device 0 contribute as well.
EventSource::EventSource(const DataSettings& settings, int device)
    : settings_(settings),
      state_(settings.seed * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(device) + 1) * 0xBF58476D1CE4E5B9ull),
      clock_(settings.start) {}

// The splitmix64 generator: a counter with a fixed step whose value is then scrambled. Each call
// advances the state, so adding or removing a draw in next changes every event after it.
uint64_t EventSource::random() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Event EventSource::next(int channels) {
  const DataSettings& s = settings_;
  // Zero turns the feature off without using a draw, 1 makes it happen each time, and n once in n
  // on average.
  auto once_in = [this](uint32_t n) { return n != 0 && random() % n == 0; };
  Event ev;
  // Moves on by at least 1, so events never share a clock value: an interval of 100 adds 1 to 200.
  // The timestamp keeps the low 48 bits of the clock.
  clock_ += 1 + (s.interval > 0 ? random() % (2ull * s.interval) : 0);
  ev.timestamp = clock_ & 0xFFFFFFFFFFFFull;
  if (once_in(s.dac)) {
    ev.dac = true;
    ev.channel = static_cast<int>(random() % 3);
    // A DAC event ends here, with no energy, baseline or flags drawn.
    return ev;
  }
  // The clamp also keeps the divisor from being zero.
  ev.channel = static_cast<int>(random() % static_cast<uint64_t>(std::clamp(channels, 1, 16)));
  // Three events in five fall within 12 of 4000 or 4540; the rest spread evenly from 200 to 4599.
  if (random() % 5 < 3) ev.e = static_cast<uint16_t>((random() % 2 ? 4540 : 4000) + random() % 25 - 12);
  else ev.e = static_cast<uint16_t>(200 + random() % 4400);
  ev.v = static_cast<uint16_t>(300 + random() % 4);
  if (once_in(s.f0)) ev.f |= 1;
  if (once_in(s.f1)) ev.f |= 2;
  if (once_in(s.f2)) ev.f |= 4;
  // Replaces the energy by one with bit 15 set. The over case comes after it and wins when both
  // occur, with values from 0x4000 to 0x7FFE.
  if (once_in(s.under)) ev.e = static_cast<uint16_t>(0x8000 | random() % 0x100);
  if (once_in(s.over)) ev.e = static_cast<uint16_t>(0x4000 + random() % 0x3FFF);
  return ev;
}

// Writes exactly four words in the compact format and n in the long one, where n must be at least
// 8 for the four leading and four closing words.
void EventSource::encode(const Event& ev, uint16_t* w, size_t n, bool compact) {
  const uint64_t t = ev.timestamp;
  // The channel fills the top four bits above the marker: channel 5 gives 0x5EAD, or 0x5DAC for a
  // DAC event.
  w[0] = static_cast<uint16_t>((ev.dac ? 0xDAC : 0xEAD) | (ev.channel & 0xF) << 12);
  w[1] = static_cast<uint16_t>(t);
  if (compact) {
    if (ev.dac) {
      w[2] = static_cast<uint16_t>(t >> 16);
      w[3] = static_cast<uint16_t>(t >> 32);
    } else {
      w[2] = ev.e;
      // The flags share this word, so only time bits 16 to 27 fit and the compact event carries 28
      // bits of its time. A compact DAC event keeps all 48.
      w[3] = static_cast<uint16_t>((t >> 16 & 0xFFF) | (ev.f & 0xF) << 12);
    }
    return;
  }
  w[2] = static_cast<uint16_t>(t >> 16);
  w[3] = static_cast<uint16_t>(t >> 32);
  // Trace samples: a pulse of a quarter of the energy on the baseline,
  // rising over two samples and halving every two after.
  const uint32_t amplitude = ev.dac ? 0 : (ev.e & 0x7FFFu) / 4;
  // Written as k + 8 < n so that nothing is subtracted from an unsigned n; 16 words leave room for
  // 8 samples.
  for (size_t k = 0; k + 8 < n; ++k) {
    // An energy of 4000 gives an amplitude of 1000 and pulses of 500, 1000, 1000, 500, 500, 250.
    // The shift stops at 31 because shifting a 32-bit value by 32 or more is undefined.
    const uint32_t pulse = k < 2 ? amplitude * static_cast<uint32_t>(k + 1) / 2 : amplitude >> std::min<size_t>((k - 1) / 2, 31);
    w[4 + k] = ev.dac ? 0 : static_cast<uint16_t>(std::min<uint32_t>(ev.v + pulse, 0xFFFF));
  }
  w[n - 4] = ev.dac ? 0 : ev.e;
  w[n - 3] = ev.dac ? 0 : ev.v;
  w[n - 2] = ev.dac ? 0 : ev.f;
  w[n - 1] = 0;
}

// The block must have room for kBlockWords words. Only whole events are written, and what is left
// at the end stays zero.
std::vector<Event> EventSource::fill(uint16_t* block, size_t event_words, bool compact, int channels) {
  // Raises a shorter length to the 8 words that encode needs; this also keeps the loop from
  // standing still at 0.
  const size_t n = compact ? 4 : std::max<size_t>(event_words, 8);
  std::fill(block, block + kBlockWords, uint16_t{0});
  std::vector<Event> events;
  for (size_t at = 0; at + n <= kBlockWords; at += n) {
    events.push_back(next(channels));
    encode(events.back(), block + at, n, compact);
  }
  return events;
}

void reset(const std::string& scenario, bool record) {
  using vhsadac::Simulation;
  std::vector<devsim::Line> lines;
  size_t start = 0;
  // The <= lets a last line without a newline through and ends the loop once start has passed the
  // end. Blank lines count towards the number, so that a refused line is reported at its place in
  // the text.
  for (int number = 1; start <= scenario.size(); ++number) {
    size_t end = scenario.find('\n', start);
    if (end == std::string::npos) end = scenario.size();
    std::string text = scenario.substr(start, end - start);
    const size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    devsim::Line line{number, {}};
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) line.words.push_back(text.substr(i, j - i));
      i = j;
    }
    // Dropping lines without words keeps the rule that w[0] exists in build and parse_line.
    if (!line.words.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  // Fetched before the lock: a first call builds the simulation from devsim's own scenario, which
  // is then replaced.
  Simulation& s = vhsadac::sim();
  std::unique_lock<std::shared_mutex> guard(s.lock);
  // Destroying the boards needs the unique lock, since no request may be holding a board's mutex.
  // Handles opened earlier stop working.
  s.boards.clear();
  s.handles.clear();
  s.quiet = false;
  vhsadac::build(s, lines);
  // Taken after build, so that the new log starts empty. The order, lock before log_lock, is the
  // one that requests use.
  std::lock_guard<std::mutex> log_guard(s.log_lock);
  s.recording = record;
  s.log.clear();
}

namespace {

// Runs f under the locks that a request takes. An unknown device gives an empty result: 0, false
// or an empty vector. The callers' lambdas return by value, so nothing refers to the board once
// the locks are released.
template <class F>
auto with_board(int device, F&& f) -> decltype(f(std::declval<vhsadac::Board&>())) {
  vhsadac::Simulation& s = vhsadac::sim();
  std::shared_lock<std::shared_mutex> guard(s.lock);
  const auto it = s.boards.find(device);
  if (it == s.boards.end()) return {};
  std::lock_guard<std::mutex> board_guard(it->second.lock);
  return f(it->second);
}

}  // namespace

std::vector<std::string> calls() {
  vhsadac::Simulation& s = vhsadac::sim();
  std::lock_guard<std::mutex> guard(s.log_lock);
  return s.log;
}

void clear_calls() {
  vhsadac::Simulation& s = vhsadac::sim();
  std::lock_guard<std::mutex> guard(s.log_lock);
  s.log.clear();
}

// Looks at the stored value without register_read, so no countdown moves. State kept in fields of
// its own, such as the clock word written to 0x08, does not show here.
uint32_t board_register(int device, uint32_t offset) {
  return with_board(device, [&](vhsadac::Board& b) { return b.registers[offset]; });
}

// Reading 0x32 this way neither creates a block nor reports one.
uint16_t fpga_register(int device, uint16_t reg) {
  return with_board(device, [&](vhsadac::Board& b) { return b.fpga[reg]; });
}

// Bytes never written come back as zeros, and the offset is not held against the board's memory
// size.
std::vector<uint8_t> memory(int device, uint32_t offset, size_t size) {
  return with_board(device, [&](vhsadac::Board& b) {
    std::vector<uint8_t> out(size);
    vhsadac::the_sim->memory_copy(b, offset, out.data(), nullptr, static_cast<uint32_t>(size));
    return out;
  });
}

std::vector<uint8_t> last_bitstream(int device) {
  return with_board(device, [](vhsadac::Board& b) { return b.bitstream; });
}

// Counts the blocks made since the scenario was set, including those already read or dropped.
uint64_t blocks_ready(int device) {
  return with_board(device, [](vhsadac::Board& b) { return b.blocks_made; });
}

DataSettings data_settings(int device) {
  return with_board(device, [](vhsadac::Board& b) { return b.data; });
}

// Unlike a read of 0x08, this does not move the lock countdown.
bool dcm_locked(int device) {
  return with_board(device, [](vhsadac::Board& b) { return b.locked; });
}

}  // namespace vhsadac_sim
