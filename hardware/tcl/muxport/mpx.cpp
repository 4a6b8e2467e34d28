// The MPX hand-shake (mpx.h).
#include "mpx.h"

#include <cstring>

#include "edrapi.h"
#include "tclhw.h"

namespace mpx {

// Carries blocks of 16-bit words to and from a device by switching and polling lines on
// digital-I/O ports. Each exchange function builds its request in a local buffer; exchange sends
// it with WriteBlock, lets ReadBlock overwrite the same buffer with the reply, and has a test from
// the caller judge the result. The block functions work through the Set and Get line functions,
// which rest on write_port and read_port. Those use the shared board number, so SetUpMPX has to
// find a board before an exchange can reach one.
int32_t verbose = 0;
int32_t board = -1;

namespace {

using tclhw::say;

constexpr uint32_t kPortDataLow = 0, kPortDataHigh = 1, kPortLinesIn = 2;
constexpr uint32_t kPortOutLow = 3, kPortOutHigh = 4, kPortLinesOut = 5;

void write_port(const char* op, uint32_t port, uint32_t value) {
  if (verbose) say("%s: write 0x%x to port %u\n", op, value, port);
  const int32_t rc = EDRE_DioWrite(static_cast<uint32_t>(board), port, value);
  if (rc != 0) say("DioWrite in %s returned %d\n", op, rc);
}

// Reads a port; `error_op` names the operation in the error line.
bool read_port(const char* op, const char* error_op, uint32_t port, uint32_t& value) {
  value = 0;
  const int32_t rc = EDRE_DioRead(static_cast<uint32_t>(board), port, &value);
  if (rc != 0) {
    say("DioRead in %s returned %d\n", error_op, rc);
    value = 0;
    return false;
  }
  if (verbose) say("%s: read 0x%x from port %u\n", op, value, port);
  return true;
}

// Sends the message, receives the reply into the same buffer and judges it
// with `accepted` (given the buffer and the number of words received).
template <class Accept>
int exchange(const char* name, uint16_t (&buffer)[kBufferWords], int words, int max_reply, Accept accepted) {
  int rc = WriteBlock(words, buffer);
  if (rc != 0) {
    say("%s: WriteBlock returned rc=%d\n", name, rc);
    return -1;
  }
  int count = max_reply;
  rc = ReadBlock(&count, buffer);
  if (rc != 0) {
    say("%s: ReadBlock returned rc=%d\n", name, rc);
    return -1;
  }
  if (!accepted(buffer, count)) {
    say("%s returned error=0x%x\n", name, buffer[2]);
    return -2;
  }
  return 0;
}

}  // namespace

// 0x83 leaves all three lines high, that is released; 0x81 clears bit 1 and so pulls TXACTIVE low
// while the other two stay high.
void SetTXACTIVE(int b) { write_port("SetTXACTIVE", kPortLinesOut, b ? 0x83 : 0x81); }
// Both values keep bit 1 low: the port is written whole, and the strobe falls inside a block,
// where 0x83 would release TXACTIVE between words.
void SetDREADY(int b) { write_port("SetDREADY", kPortLinesOut, b ? 0x81 : 0x80); }
void SetDACCEPT(int b) { write_port("SetDACCEPT", kPortLinesOut, b ? 0x83 : 0x03); }

void SetData(uint16_t word) {
  write_port("SetData", kPortOutLow, word & 0xFFu);
  write_port("SetData", kPortOutHigh, word >> 8);
}

int GetTXACTIVE() {
  uint32_t v;
  if (!read_port("GetTXACTIVE", "GetTXACTIVE", kPortLinesIn, v)) return 0;
  const int line = (v >> 1) & 1;
  if (verbose) say("GetTXACTIVE: TXACTIVE = %d\n", line);
  return line;
}

int GetDREADY() {
  uint32_t v;
  if (!read_port("GetDREADY", "SetDREADY", kPortLinesIn, v)) return 0;
  const int line = v & 1;
  if (verbose) say("GetDREADY: DREADY = %d\n", line);
  return line;
}

uint16_t GetData() {
  uint32_t low, high;
  read_port("GetData", "GetData", kPortDataLow, low);
  read_port("GetData", "SetData", kPortDataHigh, high);
  // Each port supplies one byte: high 0x12 and low 0x34 give 0x12 * 256 + 0x34 = 0x1234.
  return static_cast<uint16_t>((high & 0xFF) * 256 + (low & 0xFF));
}

int WriteBlock(int count, const uint16_t* words) {
  SetTXACTIVE(0);
  for (int i = 0; i < count; ++i) {
    // The word has to stand on the data ports before DREADY goes low to announce it.
    SetData(words[i]);
    SetDREADY(0);
    SetDREADY(1);
  }
  SetTXACTIVE(1);
  return 0;
}

int ReadBlock(int* count, uint16_t* words) {
  const int max = *count;
  *count = 0;
  int reads = 0;
  while (GetTXACTIVE() != 0)
    if (++reads >= 100) return -2;
  for (int n = 0; n < max; ++n) {
    int waits = 0;
    while (GetDREADY() != 0) {
      // DREADY high means that the next word is still to come or that the block is over; a
      // released TXACTIVE tells the latter, and the words counted so far are the reply.
      if (GetTXACTIVE() != 0) return 0;
      if (++waits >= 10) return -1;
    }
    words[n] = GetData();
    ++*count;
    SetDACCEPT(0);
    SetDACCEPT(1);
  }
  return 0;
}

int WriteMPX(uint16_t control, uint16_t address, uint16_t data) {
  // Word 1 is twice the number of words after it: five here, so 10, and four in ReadMPX, so 8. An
  // accepted reply has the request's high byte plus one, 0x11 for 0x10.
  uint16_t buffer[kBufferWords] = {0x1000, 10, 2, 2, control, address, data};
  return exchange("WriteMPX", buffer, 7, kBufferWords,
                  [](const uint16_t* r, int) { return (r[0] >> 8) == 0x11; });
}

// A reply must hold the value word itself: words left in the buffer by the
// request are not a register's value.
int ReadMPX(uint16_t control, uint16_t address, uint16_t* value) {
  uint16_t buffer[kBufferWords] = {0x1000, 8, 8, 2, control, address};
  const int rc = exchange("ReadMPX", buffer, 6, kBufferWords,
                          [](const uint16_t* r, int n) { return (r[0] >> 8) == 0x11 && r[1] == 2 && n >= 3; });
  if (rc == 0) *value = buffer[2];
  return rc;
}

int TestMPX() {
  uint16_t buffer[kBufferWords] = {0x2000, 10, 0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
  return exchange("TestMPX", buffer, 7, kBufferWords, [](const uint16_t* r, int) { return (r[0] >> 8) == 0x21; });
}

int ResetMPX() {
  uint16_t buffer[kBufferWords] = {0x0000, 0x0000};
  return exchange("ResetMPX", buffer, 2, 8, [](const uint16_t* r, int) { return (r[0] >> 8) == 0x01; });
}

void ResetBoard() {
  say("Resetting board\n");
  say("set P5  0x%x\n", 0x83);
  int32_t rc = EDRE_DioWrite(static_cast<uint32_t>(board), kPortLinesOut, 0x83);
  if (rc != 0) say("DioWrite returned %d\n", rc);
  uint32_t p2 = 0;
  rc = EDRE_DioRead(static_cast<uint32_t>(board), kPortLinesIn, &p2);
  if (rc != 0) say("DioRead returned %d\n", rc);
  say("P2 = 0x%x\n", p2);
  say("Done\n");
}

namespace {

int FindBoard() {
  board = EDRE_Query(0, 15, 0);
  return board;
}

}  // namespace

int SetUpMPX() {
  if (FindBoard() < 0) {
    say("invalid board number\n");
    return -1;
  }
  // The port calls need the board found above, and the lines must be released before ResetMPX
  // starts its exchange. The result of ResetMPX is not passed on: 0 tells that a board was found.
  ResetBoard();
  ResetMPX();
  return 0;
}

}  // namespace mpx
