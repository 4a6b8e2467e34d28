// The programmable ADC clock (full build with the clock): source and mode
// of the clock control register, the synthesiser words and the DCM.
//
// A register request that fails ends the sequence it belongs to, which
// then reports the DCM as not locked: a failed read is not taken for a
// register whose bits are all 1, nor a clock left as it was for one
// programmed.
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

// The registers of one clock sequence; `ok` stays true while every request
// succeeded.
struct Access {
  HANDLE handle;
  bool ok = true;

  uint32_t read(uint32_t offset) {
    uint32_t v = 0;
    if (ok && !detail::readRegister(handle, offset, v)) ok = false;
    return ok ? v : 0;
  }
  void write(uint32_t offset, uint32_t value) {
    if (ok && !detail::writeRegister(handle, offset, value)) ok = false;
  }
};

int dcm_locked(Access& a) { return static_cast<int>((a.read(kClockControl) >> 8) & 1); }

int reset_dcm(Access& a) {
  const uint32_t c = a.read(kClockControl);
  a.write(kClockControl, c & ~0x80u);
  a.write(kClockControl, c | 0x80u);
  for (int i = 0; i < kPolls && a.ok; ++i)
    if (dcm_locked(a)) return 1;
  return 0;
}

void select_source(Access& a, int source) {
  const uint32_t bits[3] = {0x10, 0x01, 0x02};
  if (source >= 0 && source <= 2) {
    const uint32_t c = a.read(kClockControl);
    a.write(kClockControl, (c & ~0x13u) | bits[source]);
  }
  reset_dcm(a);
}

void set_mode(Access& a, int m, int n) {
  const uint32_t c = a.read(kClockControl);
  const auto field = static_cast<uint32_t>((m | 2 * n) & 3);
  a.write(kClockControl, (c & ~0x30u) | field << 4);
  if (m) reset_dcm(a);
}

int program_synthesiser(Access& a, const uint32_t words[4]) {
  const uint32_t c = a.read(kClockControl);
  a.write(kClockControl, (c & ~0x48u) | 0x10u);
  for (int i = 0; i < 4; ++i) a.write(kSynthesiser[i], words[i]);
  a.write(kClockControl, c | 0x48u);
  for (int i = 0; i < kPolls && a.ok; ++i)
    if ((a.read(kClockControl) & 0x40) == 0 && a.ok) return reset_dcm(a);
  return 0;
}

}  // namespace

bool synthesiserWords(int mhz, uint32_t words[4]) {
  if (mhz < 30 || mhz > 125 || mhz % 5 != 0) return false;
  words[0] = kFirstWord[(mhz - 30) / 5];
  words[1] = 0x00002000;
  words[2] = 0x00000020;
  words[3] = 0x0E000000;
  return true;
}

int clockDcmLocked(HANDLE handle) {
  Access a{handle};
  return dcm_locked(a);
}

int clockResetDcm(HANDLE handle) {
  Access a{handle};
  const int r = reset_dcm(a);
  return a.ok ? r : 0;
}

void clockSelectSource(HANDLE handle, int source) {
  Access a{handle};
  select_source(a, source);
}

void clockSetMode(HANDLE handle, int a, int b) {
  Access access{handle};
  set_mode(access, a, b);
}

int clockProgramSynthesiser(HANDLE handle, const uint32_t words[4]) {
  Access a{handle};
  const int r = program_synthesiser(a, words);
  return a.ok ? r : 0;
}

int VHSADC_SetProgrammableCLKFrequency(HANDLE handle, int mhz) {
  Access a{handle};
  select_source(a, 0);
  set_mode(a, 1, 0);
  uint32_t words[4];
  if (synthesiserWords(mhz, words)) program_synthesiser(a, words);
  const int locked = dcm_locked(a);
  return a.ok ? locked : 0;
}

}  // namespace dovove
