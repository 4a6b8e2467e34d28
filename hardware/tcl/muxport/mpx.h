// The MPX hand-shake over the ports of a digital-I/O board: port
// operations, word blocks in both directions, and the four exchanges
// (register write and read, test, reset).  Lines are active low; port 5
// holds the package's lines (bit 0 DREADY, bit 1 TXACTIVE, bit 7 DACCEPT)
// and is always written whole, port 2 the device's.  Port errors are
// printed and the hand-shake goes on.
#pragma once

#include <cstdint>

namespace mpx {

// Non-zero: every port access prints its line.
extern int32_t verbose;
// The board of every port call, as EDRE_Query answered it.
extern int32_t board;

constexpr int kBufferWords = 20;

void SetTXACTIVE(int b);
void SetDREADY(int b);
void SetDACCEPT(int b);
void SetData(uint16_t word);
int GetTXACTIVE();
int GetDREADY();
uint16_t GetData();

// Sends `count` words; 0.
int WriteBlock(int count, const uint16_t* words);
// Receives at most *count words into `words` and sets *count to the number
// received: 0 (the device released TXACTIVE, or the maximum was reached),
// -1 (the device stopped between words), -2 (it never started).
int ReadBlock(int* count, uint16_t* words);

// The exchanges: 0, -1 (a block could not be sent or received) or -2 (the
// reply was refused).
int WriteMPX(uint16_t control, uint16_t address, uint16_t data);
int ReadMPX(uint16_t control, uint16_t address, uint16_t* value);
int TestMPX();
int ResetMPX();

// Releases the package's lines and shows the device's.
void ResetBoard();
// Finds the board and resets it and the device: 0, or -1 without a board.
int SetUpMPX();

}  // namespace mpx
