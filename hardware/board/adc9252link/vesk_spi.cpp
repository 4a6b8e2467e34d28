// The SPI layer of the board's ADCs and clock chips (vesk_spi.h), on
// spidev: the device, or its simulation chosen by PLOSK_SPIDEV.
#include "vesk_spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "spidev.h"
#include "tclhw.h"

namespace {

// Carries register reads and writes to the ADCs and clock chips as spidev messages. Each transfer
// function checks its arguments, has open_group open and set up the whole group if needed, builds
// the bytes in a small local buffer and sends them with one ioctl on the chip's descriptor. The
// descriptors and open flags are shared by all calls without a lock, so calls must not overlap.
// Clock initialisation and ADC reset are loops over the single-chip calls.
const char* vesk_spi_adc_path = "/dev/spidev%d.%d";
const char* vesk_spi_clk_path = "/dev/spidev%d.%d";
int vesk_spi_adcs_open = 0;
int vesk_spi_clks_open = 0;

// Indexed by chip number; the entries are valid only while the group's open flag is set.
int adc_fd[8];
int clk_fd[2];

// Describes one set of like devices, so that open_group serves both. The descriptors and flag are
// reached by pointer because the transfer functions use the same variables directly.
struct Group {
  const char* pattern;
  int bus;
  int chips;
  int* fds;
  int* open_flag;
  uint8_t mode;
  uint32_t max_speed;
};

Group adcs{vesk_spi_adc_path, 32766, 8, adc_fd, &vesk_spi_adcs_open, 0x13, 20000000};
Group clocks{vesk_spi_clk_path, 32765, 2, clk_fd, &vesk_spi_clks_open, 0, 10000000};

// The clock chips' initialisation words (register number in the low 4
// bits), written in this order.
constexpr uint32_t regInit[15] = {
    0x80000000, 0x00070500, 0x00060501, 0x00060502, 0x00060503, 0x00070504, 0x00070505, 0x00070506,
    0x00070507, 0x10000908, 0xA0022A09, 0x0082000B, 0x02B2000D, 0x0810060E, 0x0C000F0F,
};

// The back end, chosen once from PLOSK_SPIDEV ("device" or "simulated").
void choose_backend() {
  // The static flag keeps the back end from changing once devices are open; the choice must come
  // before the first spidev::open.
  static bool chosen = false;
  if (chosen) return;
  chosen = true;
  const int b = tclhw::choose_backend_or_first("PLOSK_SPIDEV", {"device", "simulated"});
  spidev::select(b == 1 ? spidev::Backend::simulated : spidev::Backend::device);
}

void read_settings(int fd, uint8_t& mode, uint8_t& lsb, uint32_t& speed) {
  if (spidev::ioctl(fd, SPI_IOC_RD_MODE, &mode) < 0) std::perror("ioctl: SPI_IOC_RD_MODE");
  if (spidev::ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) std::perror("ioctl: SPI_IOC_RD_MODE");
  if (spidev::ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) std::perror("ioctl: SPI_IOC_RD_MAX_SPEED_HZ");
}

// Opens all chips of the group or none. The flag is set only after the last chip, so a failed
// attempt is repeated from chip 0 by the next call.
int open_group(Group& g) {
  if (*g.open_flag) return 0;
  choose_backend();
  for (int chip = 0; chip < g.chips; ++chip) {
    char name[64];
    // Bus 32766 and chip 3 give "/dev/spidev32766.3".
    std::snprintf(name, sizeof name, g.pattern, g.bus, chip);
    tclhw::say("Trying to open device %d name='%s'\n", chip, name);
    const int fd = spidev::open(name, O_RDWR);
    if (fd < 0) {
      std::perror(name);
      // Only the chips before this one hold descriptors: a failure at chip 3 closes 0, 1 and 2.
      for (int k = 0; k < chip; ++k) spidev::close(g.fds[k]);
      return -1;
    }
    g.fds[chip] = fd;
    uint8_t mode = 0, lsb = 0;
    uint32_t speed = 0;
    read_settings(fd, mode, lsb, speed);
    tclhw::say("Initial settings: Device %s read: mode=%d, lsb_first=%d, max_speed=%d\n", name, mode, lsb,
               static_cast<int>(speed));
    uint8_t want_mode = g.mode, want_lsb = 0;
    uint32_t want_speed = g.max_speed;
    if (spidev::ioctl(fd, SPI_IOC_WR_MODE, &want_mode) < 0) std::perror("ioctl: SPI_IOC_WR_MODE");
    if (spidev::ioctl(fd, SPI_IOC_WR_LSB_FIRST, &want_lsb) < 0) std::perror("ioctl: SPI_IOC_WR_MODE");
    if (spidev::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &want_speed) < 0) std::perror("ioctl: SPI_IOC_WE_MAX_SPEED_HZ");
    // Cleared so that the checks below see what the driver reports now, not the first reading.
    mode = lsb = 0;
    speed = 0;
    read_settings(fd, mode, lsb, speed);
    // A setting that did not take is only reported; the device stays in use. A speed below the
    // limit is accepted.
    if (mode != g.mode) std::fprintf(stderr, "Cannot set SPI mode 0 on device %s, read mode=%d\n", name, mode);
    if (lsb != 0) std::fprintf(stderr, "Cannot set SPI MSB first on device %s, read lsb_first=%d\n", name, lsb);
    if (speed > g.max_speed)
      std::fprintf(stderr, "Cannot set SPI max speed on device %s, read max speed=%d\n", name, static_cast<int>(speed));
    else
      tclhw::say("SPI device %s, max_speed = %d\n", name, static_cast<int>(speed));
  }
  *g.open_flag = 1;
  return 0;
}

// The AD9252 instruction for `count` bytes from `address`.
void instruction(uint8_t* out, bool read, int address, int count) {
  // Reading 2 bytes from 0x105 gives 0x80 | 1 << 5 | 0x01 = 0xA1, followed by 0x05.
  out[0] = static_cast<uint8_t>((read ? 0x80 : 0) | ((count - 1) & 0x3) << 5 | ((address >> 8) & 0x1F));
  out[1] = static_cast<uint8_t>(address & 0xFF);
}

// The channel-selection write that starts a per-channel transfer.
void channel_selection(uint8_t* out, int mask) {
  // These two bytes are themselves a write instruction: count 2 (1 << 5 = 0x20) from address 0x05,
  // so the two mask bytes follow.
  out[0] = 0x20;
  out[1] = 0x05;
  // Mask bits 8 and 9 move to bits 4 and 5, beside channels 0 to 3. A mask of 0x2A5 gives 0x25
  // here and 0x0A in the next byte.
  out[2] = static_cast<uint8_t>((mask & 0x0F) | ((mask & 0x300) >> 4));
  out[3] = static_cast<uint8_t>((mask & 0xF0) >> 4);
}

// The zeroed fields leave speed and word size at the device's settings. Only the buffer's address
// is stored, so the buffer must live until the ioctl returns.
spi_ioc_transfer tx_transfer(const uint8_t* data, size_t size) {
  spi_ioc_transfer t{};
  t.tx_buf = reinterpret_cast<uintptr_t>(data);
  t.len = static_cast<uint32_t>(size);
  return t;
}

spi_ioc_transfer rx_transfer(uint8_t* data, size_t size) {
  spi_ioc_transfer t{};
  t.rx_buf = reinterpret_cast<uintptr_t>(data);
  t.len = static_cast<uint32_t>(size);
  return t;
}

// The instruction has two bits for count - 1, and the callers' buffers are sized for at most 3
// data bytes.
bool good_count(int count) { return count >= 1 && count <= 3; }
bool good_chip(int chip) { return chip >= 0 && chip <= 7; }

}  // namespace

extern "C" {

int vesk_spi_open_adcs(void) { return open_group(adcs); }
int vesk_spi_open_clks(void) { return open_group(clocks); }

int vesk_spi_close_adcs(void) {
  if (vesk_spi_adcs_open) {
    for (int fd : adc_fd) spidev::close(fd);
    // With the flag cleared, the next ADC transfer opens the group again.
    vesk_spi_adcs_open = 0;
  }
  return 0;
}

int vesk_spi_adc_write(int chip, int address, int count, const unsigned char* data) {
  if (!good_chip(chip)) {
    std::fprintf(stderr, "ERROR chip %d out of range\n", chip);
    return -1;
  }
  if (!good_count(count)) {
    std::fprintf(stderr, "../vesk_spi : vesk_spi_adc_write: expected n in range 1..3 not %d\n", count);
    return -1;
  }
  if (open_group(adcs) != 0) return -1;
  uint8_t tx[5];
  instruction(tx, false, address, count);
  std::memcpy(tx + 2, data, static_cast<size_t>(count));
  spi_ioc_transfer t = tx_transfer(tx, 2 + static_cast<size_t>(count));
  if (spidev::ioctl(adc_fd[chip], SPI_IOC_MESSAGE(1), &t) < 0) {
    std::perror("vesk_spi_adc_write : ioctl");
    return -1;
  }
  return 0;
}

int vesk_spi_adc_read(int chip, int address, int count, unsigned char* data) {
  if (!good_count(count)) {
    std::fprintf(stderr, "../vesk_spi : vesk_spi_adc_write: expected n in range 1..3 not %d\n", count);
    return -1;
  }
  if (!good_chip(chip)) {
    std::fprintf(stderr, "ERROR vesk_spi_adc_read:chip %d out of range\n", chip);
    return -1;
  }
  if (open_group(adcs) != 0) return -1;
  uint8_t tx[2];
  instruction(tx, true, address, count);
  // Both parts go in one message, which keeps the chip selected between the instruction and the
  // data it returns.
  spi_ioc_transfer t[2] = {tx_transfer(tx, 2), rx_transfer(data, static_cast<size_t>(count))};
  if (spidev::ioctl(adc_fd[chip], SPI_IOC_MESSAGE(2), t) < 0) {
    std::perror("vesk_spi_adc_read : ioctl");
    return -1;
  }
  return 0;
}

int vesk_spi_adc_write_adc_func(int chip, int address, int channel_mask, int transfer, int count,
                                const unsigned char* data) {
  if (!good_chip(chip)) {
    std::fprintf(stderr, "ERROR vesk_spi_adc_write_adc_func : chip  %d out of range\n", chip);
    return -1;
  }
  if (!good_count(count)) {
    std::fprintf(stderr, "../vesk_spi : vesk_spi_adc_write_adc_func: expected n in range 1..3 not %d\n", count);
    return -1;
  }
  if (open_group(adcs) != 0) return -1;
  // The longest case fills it exactly: 4 selection, 2 instruction, 3 data and 3 transfer bytes.
  uint8_t tx[12];
  size_t n = 0;
  channel_selection(tx, channel_mask);
  n = 4;
  instruction(tx + n, false, address, count);
  n += 2;
  std::memcpy(tx + n, data, static_cast<size_t>(count));
  n += static_cast<size_t>(count);
  if (transfer) {
    // A one-byte write of 0x01 to register 0xFF, in the same message as the settings it puts into
    // use.
    tx[n++] = 0x00;
    tx[n++] = 0xFF;
    tx[n++] = 0x01;
  }
  spi_ioc_transfer t = tx_transfer(tx, n);
  if (spidev::ioctl(adc_fd[chip], SPI_IOC_MESSAGE(1), &t) < 0) {
    std::perror(" vesk_spi_adc_write_adc_func:ioctl");
    return -1;
  }
  if (transfer) {
    // The chip clears the transfer bit once the new settings are in use.
    for (int i = 0; i < 1000; ++i) {
      // A failed read counts as one of the 1000 tries, so the wait is bounded.
      unsigned char v = 0;
      if (vesk_spi_adc_read(chip, 0xFF, 1, &v) == 0 && (v & 1) == 0) break;
    }
  }
  return 0;
}

int vesk_spi_adc_read_adc_func(int chip, int address, int channel_mask, int count, unsigned char* data) {
  if (!good_chip(chip)) {
    std::fprintf(stderr, "ERROR vesk_spi_adc_read_adc_func : chip %d out of range\n", chip);
    return -1;
  }
  if (!good_count(count)) {
    std::fprintf(stderr, "../vesk_spi : vesk_spi_adc_write_adc_func: expected n in range 1..3 not %d\n", count);
    return -1;
  }
  if (open_group(adcs) != 0) return -1;
  uint8_t tx[6];
  // The selection is sent with every read, so the result does not depend on channels chosen by an
  // earlier call.
  channel_selection(tx, channel_mask);
  instruction(tx + 4, true, address, count);
  spi_ioc_transfer t[2] = {tx_transfer(tx, 6), rx_transfer(data, static_cast<size_t>(count))};
  if (spidev::ioctl(adc_fd[chip], SPI_IOC_MESSAGE(2), t) < 0) {
    std::perror(" vesk_spi_adc_read_adc_func:ioctl");
    return -1;
  }
  return 0;
}

int vesk_spi_clk_write(int chip, unsigned int word) {
  if (chip < 0 || chip > 1) {
    std::fprintf(stderr, "ERROR vesk_spi_clk_write : chip %d out of range\n", chip);
    return -1;
  }
  if (open_group(clocks) != 0) return -1;
  // Most significant byte first, whatever the host's byte order: 0x00070500 goes out as 00 07 05
  // 00.
  const uint8_t tx[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                         static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  spi_ioc_transfer t = tx_transfer(tx, 4);
  if (spidev::ioctl(clk_fd[chip], SPI_IOC_MESSAGE(1), &t) < 0) {
    tclhw::say("path=%d\n", clk_fd[chip]);
    std::perror("vesk_spi_clk_write : ioctl");
    return -1;
  }
  return 0;
}

int vesk_spi_clk_init(void) {
  // Chip 0 receives the whole table before chip 1 gets its first word.
  for (int chip = 0; chip < 2; ++chip)
    for (uint32_t word : regInit) vesk_spi_clk_write(chip, word);
  return 0;
}

int vesk_spi_adc_reset(void) {
  const unsigned char reset = 0x3C;
  // All chips are told to reset before any is waited for, so their resets overlap.
  for (int chip = 0; chip < 8; ++chip) vesk_spi_adc_write(chip, 0, 1, &reset);
  int result = 0;
  for (int chip = 0; chip < 8; ++chip) {
    unsigned char v = 0;
    bool done = false;
    // Done when register 0 reads 0x18, which is the written 0x3C with bits 2 and 5 cleared. A chip
    // that runs out of tries makes the result -1, but the remaining chips are still checked.
    for (int i = 0; i < 1000 && !done; ++i) done = vesk_spi_adc_read(chip, 0, 1, &v) == 0 && v == 0x18;
    if (!done) {
      tclhw::say("Chip %d contiues to return status 0x%02X after 1000 reads\n", chip, v);
      result = -1;
    }
  }
  return result;
}

}
