// The spidev calls on the device or on the simulated SPI buses (spidev.h).
#include "spidev.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devsim.h"

namespace spidev {

namespace {

// Looked at on each call and not kept per descriptor, so a descriptor must be used under the back
// end that opened it.
Backend chosen = Backend::device;
devsim::Journal journal("spidev");

constexpr int kAdcBus = 32766, kClockBus = 32765;

struct Chip {
  // Chooses how sim_message decodes the bytes: instruction frames for an ADC, 32-bit words for a
  // clock chip.
  bool adc = true;
  int index = 0;
  std::string name;
  uint8_t mode = 0, lsb_first = 0;
  uint32_t speed = 500000;
  // One entry for each value of the 13-bit address, so a masked address is always in range.
  std::array<uint8_t, 8192> registers{};
  std::map<int, uint32_t> clock_words;  // register -> word
  bool stuck = false, failing = false;
  // Negative means no override; otherwise a set stores this value in place of the caller's. The
  // same goes for fixed_speed.
  int fixed_mode = -1;
  int64_t fixed_speed = -1;
};

struct Simulation {
  // Open descriptors point at these entries. A std::map keeps its elements in place, and chips are
  // added only while the simulation is built.
  std::map<std::string, Chip> chips;
  std::set<std::string> missing;
  devsim::Descriptors<Chip*> open_files{1000};
};

std::string adc_name(int chip) { return "/dev/spidev" + std::to_string(kAdcBus) + "." + std::to_string(chip); }
std::string clock_name(int chip) { return "/dev/spidev" + std::to_string(kClockBus) + "." + std::to_string(chip); }

Simulation& sim() {
  static Simulation* s = [] {
    auto* s = new Simulation;
    for (int i = 0; i < 8; ++i) {
      Chip& c = s->chips[adc_name(i)];
      c.index = i;
      c.name = adc_name(i);
      // Set before the scenario is read, so that a "register" item for address 0 can replace it.
      c.registers[0] = 0x18;
    }
    for (int i = 0; i < 2; ++i) {
      Chip& c = s->chips[clock_name(i)];
      c.adc = false;
      c.index = i;
      c.name = clock_name(i);
    }
    // The range is tested before the lookup because operator[] would add a chip for a name it does
    // not know.
    auto adc = [&](int64_t n) -> Chip* { return n >= 0 && n < 8 ? &s->chips[adc_name(static_cast<int>(n))] : nullptr; };
    for (const devsim::Line& line : devsim::scenario("spidev")) {
      const auto& w = line.words;
      int64_t a = 0, b = 0, v = 0;
      Chip* c = nullptr;
      if (w[0] == "missing" && w.size() == 2) {
        s->missing.insert(w[1]);
      } else if (w[0] == "register" && w.size() == 4 && devsim::number(w[1], a) && (c = adc(a)) &&
                 devsim::number(w[2], b) && b >= 0 && b < 8192 && devsim::number(w[3], v)) {
        // Keeps the low byte only: 0x118 is stored as 0x18.
        c->registers[static_cast<size_t>(b)] = static_cast<uint8_t>(v);
      } else if (w[0] == "stuck" && w.size() == 2 && devsim::number(w[1], a) && (c = adc(a))) {
        c->stuck = true;
      } else if (w[0] == "fail" && w.size() == 2 && s->chips.count(w[1])) {
        s->chips[w[1]].failing = true;
      } else if ((w[0] == "speed" || w[0] == "mode") && w.size() == 3 && s->chips.count(w[1]) &&
                 devsim::number(w[2], v)) {
        if (w[0] == "speed") s->chips[w[1]].fixed_speed = v;
        else s->chips[w[1]].fixed_mode = static_cast<int>(v);
      } else {
        devsim::refuse("spidev", line, "not understood");
      }
    }
    return s;
  }();
  return *s;
}

// One chip-select frame of an ADC: instructions and their data bytes.
struct Frame {
  // After the two instruction bytes and the counted data bytes the next byte starts another
  // instruction, so one frame can hold several.
  enum class Phase { instruction_high, instruction_low, data } phase = Phase::instruction_high;
  bool read = false;
  int count = 0;
  int address = 0;

  // Returns the value from before the bits clear, so the host sees them once: after 0x3C is
  // written to register 0, the first read gives 0x3C and the second 0x18. A stuck chip skips the
  // clearing and goes on giving 0x3C.
  uint8_t read_register(Chip& c, int a) {
    uint8_t v = c.registers[static_cast<size_t>(a)];
    if (a == 0 && !c.stuck && (v & 0x24)) c.registers[0] = 0x18;  // reset done after this read
    if (a == 0xFF && !c.stuck) c.registers[0xFF] &= 0xFE;
    return v;
  }

  // Takes one byte from the host; returns the byte the chip drives.
  uint8_t clock(Chip& c, uint8_t in) {
    switch (phase) {
      case Phase::instruction_high:
        read = (in & 0x80) != 0;
        // The two bits hold the count less one, for 1 to 4 data bytes. The instruction A1 05 is a
        // read of 2 bytes at 0x105, which gives register 0x105 and then 0x104.
        count = ((in >> 5) & 0x3) + 1;
        address = (in & 0x1F) << 8;
        phase = Phase::instruction_low;
        return 0;
      case Phase::instruction_low:
        address |= in;
        phase = Phase::data;
        return 0;
      case Phase::data: {
        uint8_t out = 0;
        if (read) out = read_register(c, address);
        else c.registers[static_cast<size_t>(address)] = in;
        // The mask wraps address 0 round to 0x1FFF, which keeps the register index valid in a long
        // transfer.
        address = (address - 1) & 0x1FFF;
        if (--count == 0) phase = Phase::instruction_high;
        return out;
      }
    }
    return 0;
  }
};

int sim_message(Chip& c, const spi_ioc_transfer* transfers, unsigned n) {
  std::string line = "message " + c.name;
  size_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    const spi_ioc_transfer& t = transfers[i];
    line += i ? " ;" : "";
    if (t.tx_buf) line += " tx " + devsim::hex_bytes(reinterpret_cast<const uint8_t*>(t.tx_buf), t.len);
    if (t.rx_buf) line += " rx " + std::to_string(t.len);
    total += t.len;
  }
  journal.note("%s", line.c_str());
  // Comes after the journal line, so a failing transfer is still recorded with its bytes, but
  // before any register changes.
  if (c.failing) {
    errno = EIO;
    return -1;
  }
  if (!c.adc) {
    // Clock chips take whole 32-bit words, most significant byte first.
    std::vector<uint8_t> bytes;
    // The bytes of all transfers are joined first, so a word may be split between two of them.
    for (unsigned i = 0; i < n; ++i)
      if (transfers[i].tx_buf) {
        const auto* p = reinterpret_cast<const uint8_t*>(transfers[i].tx_buf);
        bytes.insert(bytes.end(), p, p + transfers[i].len);
      }
    // A tail of fewer than four bytes is dropped. The bytes 00 00 01 23 make the word 0x123, kept
    // under register 3.
    for (size_t k = 0; k + 4 <= bytes.size(); k += 4) {
      const uint32_t word = static_cast<uint32_t>(bytes[k]) << 24 | bytes[k + 1] << 16 | bytes[k + 2] << 8 | bytes[k + 3];
      c.clock_words[static_cast<int>(word & 0xF)] = word;
    }
    return static_cast<int>(total);
  }
  // One frame runs across the transfers of a message: the instruction can come in a first transfer
  // and its data in a second. Only cs_change starts a new frame in between; each message starts
  // afresh.
  Frame frame;
  for (unsigned i = 0; i < n; ++i) {
    const spi_ioc_transfer& t = transfers[i];
    const auto* tx = reinterpret_cast<const uint8_t*>(t.tx_buf);
    auto* rx = reinterpret_cast<uint8_t*>(t.rx_buf);
    for (uint32_t k = 0; k < t.len; ++k) {
      // Without a transmit buffer the chip takes in zeros. The input byte is read before the
      // output is stored, so both buffers may be the same memory.
      const uint8_t out = frame.clock(c, tx ? tx[k] : 0);
      if (rx) rx[k] = out;
    }
    if (t.cs_change) frame = Frame{};
  }
  // The sum of the transfer lengths, as the SPI_IOC_MESSAGE ioctl of the kernel returns it.
  return static_cast<int>(total);
}

int sim_ioctl(Chip& c, unsigned long request, void* argument) {
  if (argument == nullptr) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case SPI_IOC_RD_MODE: *static_cast<uint8_t*>(argument) = c.mode; return 0;
    case SPI_IOC_RD_LSB_FIRST: *static_cast<uint8_t*>(argument) = c.lsb_first; return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t*>(argument) = c.speed; return 0;
    case SPI_IOC_WR_MODE:
      // The caller's value counts only without an override, so reading the mode back is how a
      // caller finds out that the device kept another.
      c.mode = c.fixed_mode >= 0 ? static_cast<uint8_t>(c.fixed_mode) : *static_cast<uint8_t*>(argument);
      // Journals the value asked for, which differs from the stored one when the scenario fixes
      // the mode; the speed below is handled alike.
      journal.note("set %s mode 0x%x", c.name.c_str(), *static_cast<uint8_t*>(argument));
      return 0;
    case SPI_IOC_WR_LSB_FIRST:
      c.lsb_first = *static_cast<uint8_t*>(argument);
      journal.note("set %s lsb %d", c.name.c_str(), c.lsb_first);
      return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ:
      c.speed = c.fixed_speed >= 0 ? static_cast<uint32_t>(c.fixed_speed) : *static_cast<uint32_t*>(argument);
      journal.note("set %s speed %u", c.name.c_str(), *static_cast<uint32_t*>(argument));
      return 0;
    default: break;
  }
  // SPI_IOC_MESSAGE(n): the size field of the request gives n.
  if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
      _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0 && _IOC_SIZE(request) > 0) {
    // The records are 32 bytes each, so a size field of 64 gives two transfers.
    return sim_message(c, static_cast<const spi_ioc_transfer*>(argument),
                       static_cast<unsigned>(_IOC_SIZE(request) / sizeof(spi_ioc_transfer)));
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace

void select(Backend backend) { chosen = backend; }

int open(const char* path, int flags) {
  if (chosen == Backend::device) return ::open(devsim::device_path(path).c_str(), flags | O_CLOEXEC);
  Simulation& s = sim();
  const auto it = s.chips.find(path);
  // A chip named as missing fails just like a path that has no chip.
  if (it == s.chips.end() || s.missing.count(path)) {
    journal.note("open %s: failed", path);
    errno = ENOENT;
    return -1;
  }
  journal.note("open %s", path);
  // The descriptor refers to the chip itself, so two opens of one device share its registers, mode
  // and speed.
  return s.open_files.add(&it->second);
}

int ioctl(int fd, unsigned long request, void* argument) {
  if (chosen == Backend::device) return ::ioctl(fd, request, argument);
  Chip** chip = sim().open_files.find(fd);
  return chip ? sim_ioctl(**chip, request, argument) : -1;
}

int close(int fd) {
  if (chosen == Backend::device) return ::close(fd);
  Chip** chip = sim().open_files.find(fd);
  if (chip == nullptr) return -1;
  // Must come before the erase: chip points into the descriptor table.
  journal.note("close %s", (*chip)->name.c_str());
  sim().open_files.erase(fd);
  return 0;
}

}  // namespace spidev
