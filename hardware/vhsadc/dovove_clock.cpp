// The programmable ADC clock (full build with the clock): source and mode
// of the clock control register, the synthesiser words and the DCM.
#include "dovove.h"
#include "dovove_internal.h"

namespace dovove {

namespace {

constexpr uint32_t kClockControl = 0x08;
constexpr uint32_t kSynthesiser[4] = {0x0C, 0x10, 0x14, 0x18};
constexpr int kPolls = 500;

// Register 0x0C of 30, 35, ... 125 MHz; the other three words are fixed.
constexpr uint32_t kFirstWord[20] = {
    0x00404B0A, 0x00404D0B, 0x00404E0D, 0x0040510C, 0x00404B0A, 0x00404D0E, 0x00404E0D,
    0x00404E0C, 0x00404D0B, 0x00404B0A, 0x00404C13, 0x00405514, 0x00405112, 0x00404C10,
    0x00404B0F, 0x00405410, 0x00404D0E, 0x00405C10, 0x00404E0D, 0x00404B0C,
};

}  // namespace

bool synthesiserWords(int mhz, uint32_t words[4]) {
  if (mhz < 30 || mhz > 125 || mhz % 5 != 0) return false;
  words[0] = kFirstWord[(mhz - 30) / 5];
  words[1] = 0x00002000;
  words[2] = 0x00000020;
  words[3] = 0x0E000000;
  return true;
}

int clockDcmLocked(HANDLE handle) { return (Vhsadac16_ReadFpgaReg(handle, kClockControl) >> 8) & 1; }

int clockResetDcm(HANDLE handle) {
  const uint32_t c = Vhsadac16_ReadFpgaReg(handle, kClockControl);
  Vhsadac16_WriteFpgaReg(handle, kClockControl, c & ~0x80u);
  Vhsadac16_WriteFpgaReg(handle, kClockControl, c | 0x80u);
  for (int i = 0; i < kPolls; ++i)
    if (clockDcmLocked(handle)) return 1;
  return 0;
}

void clockSelectSource(HANDLE handle, int source) {
  const uint32_t bits[3] = {0x10, 0x01, 0x02};
  if (source >= 0 && source <= 2) {
    const uint32_t c = Vhsadac16_ReadFpgaReg(handle, kClockControl);
    Vhsadac16_WriteFpgaReg(handle, kClockControl, (c & ~0x13u) | bits[source]);
  }
  clockResetDcm(handle);
}

void clockSetMode(HANDLE handle, int a, int b) {
  const uint32_t c = Vhsadac16_ReadFpgaReg(handle, kClockControl);
  const auto field = static_cast<uint32_t>((a | 2 * b) & 3);
  Vhsadac16_WriteFpgaReg(handle, kClockControl, (c & ~0x30u) | field << 4);
  if (a) clockResetDcm(handle);
}

int clockProgramSynthesiser(HANDLE handle, const uint32_t words[4]) {
  const uint32_t c = Vhsadac16_ReadFpgaReg(handle, kClockControl);
  Vhsadac16_WriteFpgaReg(handle, kClockControl, (c & ~0x48u) | 0x10u);
  for (int i = 0; i < 4; ++i) Vhsadac16_WriteFpgaReg(handle, kSynthesiser[i], words[i]);
  Vhsadac16_WriteFpgaReg(handle, kClockControl, c | 0x48u);
  for (int i = 0; i < kPolls; ++i)
    if ((Vhsadac16_ReadFpgaReg(handle, kClockControl) & 0x40) == 0) return clockResetDcm(handle);
  return 0;
}

int VHSADC_SetProgrammableCLKFrequency(HANDLE handle, int mhz) {
  clockSelectSource(handle, 0);
  clockSetMode(handle, 1, 0);
  uint32_t words[4];
  if (synthesiserWords(mhz, words)) clockProgramSynthesiser(handle, words);
  return clockDcmLocked(handle);
}

}  // namespace dovove
