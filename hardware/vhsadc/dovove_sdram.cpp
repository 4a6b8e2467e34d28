// The board SDRAM (full build): its registers, initialisation, page size
// and transfers with 1-3 byte tails.
#include "dovove.h"
#include "dovove_internal.h"

namespace dovove {

namespace {

// Brings up the board's SDRAM through its control registers and moves data to and from it. The
// auto-initialisation reads the frequency and control registers, runs the power-up sequence if the
// control register asks for it, then probes the page size and stores its code in bits 4-7 of that
// register, where the size query finds it. Transfers go in whole words, with a separate step for
// the last one to three bytes.
constexpr uint32_t kControl = 0x80, kFrequency = 0x88, kInitControl = 0x8C;
constexpr uint32_t kProbe[3] = {0x2000, 0x2400, 0x2800};

}  // namespace

int Vhsadac16_Sdram_Frequency(HANDLE handle) {
  return static_cast<int>(Vhsadac16_ReadFpgaReg(handle, kFrequency));
}

int Vhsadac16_Sdram_Size(HANDLE handle) {
  switch (Vhsadac16_ReadFpgaReg(handle, kControl) & 0xF0) {
    case 0x90: return 0x2000000;
    case 0x50: return 0x1000000;
    case 0x40: return 0x800000;
    case 0x00: return 0x400000;
    default: return 0;
  }
}

int Vhsadac16_Sdram_SinglePageMode(HANDLE handle) {
  return detail::control(handle, vhsadac::IOCTL_SET_SINGLE_PAGE_MODE, "IOCTL_SET_SINGLE_PAGE_MODE", nullptr, 0,
                         nullptr, 0)
             ? 0
             : -1;
}

int Vhsadac16_Sdram_DualPageMode(HANDLE handle) {
  return detail::control(handle, vhsadac::IOCTL_SET_DUAL_PAGE_MODE, "IOCTL_SET_DUAL_PAGE_MODE", nullptr, 0,
                         nullptr, 0)
             ? 0
             : -1;
}

int Vhsadac16_Sdram_BothPage(HANDLE handle, uint16_t value) {
  return detail::control(handle, vhsadac::IOCTL_SET_BOTH_PAGE, "IOCTL_SET_BOTH_PAGE", &value, sizeof value,
                         nullptr, 0)
             ? 0
             : -1;
}

// Packs x into bits 2-3, f / 64000 + 1 from bit 8 and f / 10000000 + 1 from bit 24; the 65537
// supplies both ones. For f = 100000000 these are 2, 1563 and 11, which gives 0x0B061B08. Bits 4-7
// stay zero for the page size code, and bits 28 and up stay free for the initialisation steps
// while f is below 150000000.
uint32_t sdramModeWord(uint32_t f) {
  const uint32_t x = f <= 50000000 ? 1 : f <= 100000000 ? 2 : 3;
  return 4 * (64 * (65536 * (f / 10000000) + f / 64000 + 65537) + x);
}

int sdramInitialise(HANDLE handle, uint32_t frequency) {
  boardSleep(handle, 1);
  Vhsadac16_ReadFpgaReg(handle, kInitControl);
  boardSleep(handle, 1);
  Vhsadac16_WriteFpgaReg(handle, kInitControl, 0x1002);
  boardSleep(handle, 100);
  Vhsadac16_WriteFpgaReg(handle, kInitControl, 0x1000);
  // A failed read ends the wait: it is no sign of the power-up's end.
  bool powered = false;
  for (int poll = 0; poll < 19 && !powered; ++poll) {
    boardSleep(handle, 50);
    uint32_t v = 0;
    if (!detail::readRegister(handle, kInitControl, v)) return 0;
    powered = (v & 1) != 0;
  }
  if (!powered) return 0;
  Vhsadac16_WriteFpgaReg(handle, kInitControl, 0);

  const uint32_t w = sdramModeWord(frequency);
  boardSleep(handle, 250);
  // The steps differ only in what is added above bit 27: 2, then 3 twice, then 1. The last write
  // leaves the plain word in the register.
  Vhsadac16_WriteFpgaReg(handle, kControl, w + 0x20000000);
  boardSleep(handle, 16);
  for (int i = 0; i < 2; ++i) {
    Vhsadac16_WriteFpgaReg(handle, kControl, w + 0x30000000);
    boardSleep(handle, 32);
  }
  Vhsadac16_WriteFpgaReg(handle, kControl, w + 0x10000000);
  boardSleep(handle, 50);
  Vhsadac16_WriteFpgaReg(handle, kControl, w);
  // Bits 4-7 are left out of the comparison because w has them clear and the page size is settled
  // only afterwards.
  if ((Vhsadac16_ReadFpgaReg(handle, kControl) & ~0xF0u) != w) return 0;
  boardSleep(handle, 50);
  return 1;
}

int sdramDetectPageSize(HANDLE handle) {
  const uint32_t r = Vhsadac16_ReadFpgaReg(handle, kControl);
  // Bits 4-7 are forced to 9, the largest setting, for the probe.
  Vhsadac16_WriteFpgaReg(handle, kControl, (r | 0x90) & ~0x60u);
  uint32_t a = Vhsadac16_ReadFpgaReg(handle, kControl);
  Vhsadac16_Sdram_BothPage(handle, 0);
  // Written from the highest address down, so that where addresses wrap onto each other the lower
  // one's value is what remains. If 0x2800 falls on 0x2000 it reads back 256 instead of 1024,
  // which means 9; if the middle value is lost too, the size stays 8 and the code 0.
  Vhsadac16_WriteFpgaReg(handle, kProbe[2], 1024);
  Vhsadac16_WriteFpgaReg(handle, kProbe[1], 512);
  Vhsadac16_WriteFpgaReg(handle, kProbe[0], 256);
  const uint32_t low = Vhsadac16_ReadFpgaReg(handle, kProbe[0]);
  const uint32_t middle = Vhsadac16_ReadFpgaReg(handle, kProbe[1]);
  const uint32_t high = Vhsadac16_ReadFpgaReg(handle, kProbe[2]);
  int size = 8;
  a &= ~0xF0u;
  if (low == 256 && middle == 512 && high == 1024) {
    size = 10;
    a |= 0x90;
  } else if (low == 256 && middle == 512 && high == 256) {
    size = 9;
    a |= 0x50;
  }
  Vhsadac16_WriteFpgaReg(handle, kControl, a);
  return size;
}

int Vhsadac16_Sdram_AutoInit(HANDLE handle) {
  // Failed reads leave the SDRAM alone, as not ready.
  uint32_t frequency = 0, r = 0;
  if (!detail::readRegister(handle, kFrequency, frequency) || frequency == 0) return 0;
  if (!detail::readRegister(handle, kControl, r) || r == 0xDEADBEEF) return 0;
  // With bit 31 clear the SDRAM counts as ready, and neither the power-up sequence nor the probe
  // is run.
  if ((r & 0x80000000) == 0) return 1;
  const int ready = sdramInitialise(handle, frequency);
  if (ready) sdramDetectPageSize(handle);
  return ready;
}

// The tail step runs after a rounded transfer that moved what it was asked
// to (nothing, for a length below 4), so that a short or failed transfer
// is never reported with its tail bytes added.
int Vhsadac16_Sdram_Read(HANDLE handle, uint32_t offset, void* buffer, uint32_t length) {
  const uint32_t rounded = length & ~3u, tail = length & 3u;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int main = rounded > 0 ? Vhsadac16_ReadFpgaMem(handle, offset, rounded, bytes) : 0;
  if (main < 0 || tail == 0 || (rounded > 0 && main == 0)) return main;
  uint8_t word[4] = {};
  // The last word goes through a scratch word, so that the caller's buffer is not written past its
  // length. A length of 10 reads 8 bytes directly and copies 2 from here.
  const int r = Vhsadac16_ReadFpgaMem(handle, offset + rounded, 4, word);
  if (r <= 0) return r;
  for (uint32_t i = 0; i < tail; ++i) bytes[rounded + i] = word[i];
  return main + static_cast<int>(tail);
}

int Vhsadac16_Sdram_Write(HANDLE handle, uint32_t offset, const void* buffer, uint32_t length) {
  const uint32_t rounded = length & ~3u, tail = length & 3u;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const int main = rounded > 0 ? Vhsadac16_WriteFpgaMem(handle, offset, rounded, bytes) : 0;
  if (main < 0 || tail == 0 || (rounded > 0 && main == 0)) return main;
  // The word that holds the tail: its low-order bytes become the tail.
  uint8_t word[4] = {};
  // Reading the word first keeps the bytes behind the tail as they were. The whole words are
  // already written by now, so a failure here returns its own result although they have reached
  // the memory.
  const int r = Vhsadac16_ReadFpgaMem(handle, offset + rounded, 4, word);
  if (r <= 0) return r;
  for (uint32_t i = 0; i < tail; ++i) word[i] = bytes[rounded + i];
  const int w = Vhsadac16_WriteFpgaMem(handle, offset + rounded, 4, word);
  if (w <= 0) return w;
  return main + static_cast<int>(tail);
}

}  // namespace dovove
