// The board access layer's full build on the simulated crate: the board
// list, registers, FPGA memory, CPLD bytes, bitstream loads, SDRAM and the
// ADC clock, and an injected failure of every driver request it makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "crate_test.h"
#include "dovove.h"
#include "dovove_internal.h"
#include "vhsadac_sim.h"

namespace {

using namespace dovove;

using dovove_test::calls;
using dovove_test::crate;

// The number is in lower case and without padding because it has to match the journal's text: 0x8C
// becomes 0x8c and 0x08 becomes 0x8.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Takes stdout from construction until the first text() or the end of the scope. gtest allows one
// stdout capture at a time, and crate() makes its own while registering boards, so a Capture has
// to be created after such a crate() call and finished before the next.
class Capture {
 public:
  Capture() { testing::internal::CaptureStdout(); }
  // The first call ends the capture and keeps the text; later calls return the kept copy. The flag
  // is set first, so the destructor doesn't try to end the capture a second time.
  std::string text() { return done ? out : (done = true, out = testing::internal::GetCapturedStdout()); }
  ~Capture() { text(); }

 private:
  bool done = false;
  std::string out;
};

HANDLE board0() { return getBoardHandle(0, 0); }

// ---- board list ------------------------------------------------------------------------

TEST(DovoveBoardList, TypesAndSlotsInDiscoveryOrder) {
  // Slots are counted separately for each type, in the order of the device numbers: boards 0, 5
  // and 64 become slots 0 to 2 of type 0, boards 2 and 9 slots 0 and 1 of type 1. Board 7, with
  // identifier 99, takes no slot.
  crate("board 0 130\nboard 2 134\nboard 5 141\nboard 7 99\nboard 9 135\nboard 64 130", false);
  Capture out;
  EXPECT_EQ(Vhsadac16_Open(), 5);
  EXPECT_EQ(out.text(), "[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n");
  // Each row holds type, slot and identifier.
  const int expected[][3] = {{0, 0, 130}, {0, 1, 141}, {0, 2, 130}, {1, 0, 134}, {1, 1, 135}};
  for (const auto& e : expected) {
    board_node* n = findBoard(getBoardHandle(e[0], e[1]));
    ASSERT_NE(n, nullptr) << e[0] << " " << e[1];
    EXPECT_EQ(n->identifier, e[2]);
    EXPECT_EQ(n->type, e[0]);
    EXPECT_EQ(n->index, e[1]);
    EXPECT_EQ(n->state, kStateIdle);
  }
  EXPECT_EQ(getBoardHandle(0, 3), kInvalidHandle);
  EXPECT_EQ(getBoardHandle(1, 2), kInvalidHandle);
  EXPECT_EQ(getBoardHandle(0, 256), getBoardHandle(0, 0)) << "the slot is taken as a byte";
  EXPECT_EQ(getBoardHandle(2, 0), kInvalidHandle);
  // The board of unknown kind was opened, asked and left open, unlisted.
  EXPECT_EQ(calls("open 7").size(), 1u);
  EXPECT_TRUE(calls("close").empty());
  // A handle that is already listed is refused with -1, and nothing is printed for it.
  EXPECT_EQ(addBoard(getBoardHandle(0, 1)), -1);
  EXPECT_EQ(findBoard(kInvalidHandle), nullptr);
}

TEST(DovoveBoardList, AddAndRemove) {
  // The boards stay unregistered so that the test can add them by hand and see each answer.
  crate("board 0 130\nboard 1 99", false);
  const HANDLE h = vhsadac::CreateFile("\\\\.\\VHSADAC_0");
  const HANDLE other = vhsadac::CreateFile("\\\\.\\VHSADAC_1");
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(addBoard(h), 0);
  EXPECT_EQ(addBoard(h), -1);
  Capture out;
  // The three refusals differ: -1 for a board already listed, -3 for an identifier of unknown
  // kind, -2 when the identifier can't be read. Error 6 in the text comes from the invalid handle;
  // injected failures print 31 by default.
  EXPECT_EQ(addBoard(other), -3);
  EXPECT_EQ(addBoard(kInvalidHandle), -2);
  EXPECT_EQ(out.text(), "[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\nIOCTL_GET_BOARD_ID failed:  6\n");
  EXPECT_EQ(removeBoard(other), -1);
  EXPECT_EQ(removeBoard(h), 0);
  EXPECT_EQ(findBoard(h), nullptr);
  EXPECT_EQ(getBoardHandle(0, 0), kInvalidHandle);
  EXPECT_EQ(removeBoard(h), -1);
}

// A board whose identification fails is not listed, not even as the first
// node of an empty list.
TEST(DovoveBoardList, FailedIdentificationLeavesNoBoard) {
  // The failure happens once, so only board 0 is lost and board 1 moves up to slot 0 of the list.
  crate("board 0 130\nfail 0 get_board_id times 1\nboard 1 131", false);
  Capture out;
  EXPECT_EQ(Vhsadac16_Open(), 1);
  EXPECT_EQ(out.text(), "IOCTL_GET_BOARD_ID failed:  31\n");
  board_node* first = findBoard(getBoardHandle(0, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->identifier, 131);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(getBoardHandle(0, 1), kInvalidHandle);

  // Without a count the failure lasts. The list stays empty, and looking up either type in it must
  // still answer with the invalid handle.
  crate("board 0 130\nfail 0 get_board_id", false);
  Capture out2;
  EXPECT_EQ(Vhsadac16_Open(), 0);
  EXPECT_EQ(getBoardHandle(0, 0), kInvalidHandle);
  EXPECT_EQ(getBoardHandle(1, 0), kInvalidHandle);
}

TEST(DovoveBoardList, OpensEveryDeviceName) {
  crate("empty", false);
  EXPECT_EQ(Vhsadac16_Open(), 0);
  const auto opens = calls("open");
  // Device numbers run from 0 to 64 inclusive, and a missing device doesn't end the search.
  ASSERT_EQ(opens.size(), 65u);
  EXPECT_EQ(opens.front(), "open 0 missing");
  EXPECT_EQ(opens.back(), "open 64 missing");
}

// ---- registers ----------------------------------------------------------------------

TEST(DovoveRegisters, ReadWriteAndFailures) {
  crate("board 0 130\nregister 0 0x40 0x12345678");
  const HANDLE h = board0();
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(h, 0x40), 0x12345678u);
  // A successful write answers the value written, so the caller compares against that and not
  // against 0.
  EXPECT_EQ(Vhsadac16_WriteFpgaReg(h, 0x44, 0xCAFE), 0xCAFE);
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(h, 0x44), 0xCAFEu);
  EXPECT_EQ(vhsadac_sim::board_register(0, 0x44), 0xCAFEu);
  Capture out;
  // A failed read answers all ones and a failed write -1, each with its own message.
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(kInvalidHandle, 0x44), 0xFFFFFFFFu);
  EXPECT_EQ(Vhsadac16_WriteFpgaReg(kInvalidHandle, 0x44, 1), -1);
  EXPECT_EQ(out.text(), "IOCTL_GET_HSREG failed:  6\nIOCTL_WRITE_SET_HSREG failed:  6\n");
  // Registers need no listed board: a handle opened aside works as well.
  const HANDLE aside = vhsadac::CreateFile("\\\\.\\VHSADAC_0");
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(aside, 0x44), 0xCAFEu);
}

// The FPGA registers behind the select and write pair at 0x74 and 0x70.
TEST(DovoveRegisters, FpgaRegistersThroughTheIndirectPair) {
  crate("board 0 130\nfpga 0 0x1000 0x77");
  const HANDLE h = board0();
  Vhsadac16_WriteFpgaReg(h, 0x74, 0x300000);
  // The reply joins the selected number and its value: register 0x30 holds 8 by default.
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(h, 0x74), 0x300008u);
  Vhsadac16_WriteFpgaReg(h, 0x74, 0x82 << 16);
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(h, 0x74), 0x820010u);
  Vhsadac16_WriteFpgaReg(h, 0x74, 0x10000000);
  EXPECT_EQ(Vhsadac16_ReadFpgaReg(h, 0x74), 0x10000077u);
  Vhsadac16_WriteFpgaReg(h, 0x70, 0x10000078);
  // The write through 0x70 names its own register, 0x1000 in the upper half, and replaces 0x77 by
  // 0x78.
  EXPECT_EQ(vhsadac_sim::fpga_register(0, 0x1000), 0x78);
}

// ---- FPGA memory and CPLD ------------------------------------------------------------

TEST(DovoveFpgaMemory, TransfersInChunks) {
  crate("board 0 130\nmemory 0 0x4000000");
  const HANDLE h = board0();
  // One request carries at most 0x3FF0000 bytes, which is 67043328. Six bytes more force a second
  // request, at 8 + 0x3FF0000 = 0x3FF0008.
  std::vector<uint8_t> data(0x3FF0000 + 6, 0);
  // The marks sit at both ends of each chunk, where a wrong offset or a lost byte at the seam
  // would show.
  data[0] = 1;
  data[0x3FEFFFF] = 2;
  data[0x3FF0000] = 3;
  data.back() = 4;
  const auto size = static_cast<uint32_t>(data.size());
  EXPECT_EQ(Vhsadac16_WriteFpgaMem(h, 8, size, data.data()), static_cast<int>(size));
  EXPECT_EQ(calls("memwrite"), (std::vector<std::string>{"memwrite 0 0x8 67043328", "memwrite 0 0x3ff0008 6"}));
  // The buffer is overwritten before reading back, so the marks can only come from the board's
  // memory. The 0 expected in data[1] shows that the fill itself was replaced.
  std::fill(data.begin(), data.end(), 0x55);
  EXPECT_EQ(Vhsadac16_ReadFpgaMem(h, 8, size, data.data()), static_cast<int>(size));
  EXPECT_EQ(calls("memread"), (std::vector<std::string>{"memread 0 0x8 67043328", "memread 0 0x3ff0008 6"}));
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], 0);
  EXPECT_EQ(data[0x3FEFFFF], 2);
  EXPECT_EQ(data[0x3FF0000], 3);
  EXPECT_EQ(data.back(), 4);
  vhsadac_sim::clear_calls();
  // A length of 0 is a success that sends no request at all.
  EXPECT_EQ(Vhsadac16_ReadFpgaMem(h, 0, 0, data.data()), 0);
  EXPECT_TRUE(vhsadac_sim::calls().empty());
}

TEST(DovoveFpgaMemory, AFailedRequestEndsTheTransfer) {
  // Two reads are let through: the four-byte check and the first chunk of the large read. The
  // second chunk then fails.
  crate("board 0 130\nmemory 0 0x4000000\nfail 0 read_fpga_mem after 2");
  const HANDLE h = board0();
  const uint8_t marker[4] = {9, 8, 7, 6};
  ASSERT_EQ(Vhsadac16_WriteFpgaMem(h, 0x10, 4, marker), 4);
  uint8_t small[4];
  ASSERT_EQ(Vhsadac16_ReadFpgaMem(h, 0x10, 4, small), 4);
  std::vector<uint8_t> data(0x3FF0000 + 4, 0);
  Capture out;
  // The answer is -1 and not the count of the chunk that arrived, though those bytes stay in the
  // buffer.
  EXPECT_EQ(Vhsadac16_ReadFpgaMem(h, 0, static_cast<uint32_t>(data.size()), data.data()), -1);
  EXPECT_EQ(out.text(), "IOCTL_READ_FPGA_MEM failed:  31\n");
  EXPECT_EQ(data[0x10], 9) << "the first chunk stays read";
  // Past the end of the memory the driver refuses.
  EXPECT_EQ(Vhsadac16_WriteFpgaMem(h, 0x3FFFFFC, 8, data.data()), -1);
}

TEST(DovoveCpld, BytesStatesAndFailures) {
  // Registration already asks board 1 for its identifier, so its failure is set to begin after
  // that one request.
  crate("board 0 130\ncpld 0 1 2 3 4 5\nboard 1 131\nfail 1 get_board_id after 1");
  uint8_t b[6] = {};
  const HANDLE h = board0();
  EXPECT_EQ(Vhsadac16_GetCpldRegs(h, b), 0);
  // The scripted bytes 4 and 5 come back in exchanged places, and the board's identifier fills the
  // sixth byte. The caller therefore has to supply six bytes.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 3, 5, 4, 130}));
  board_node* n = findBoard(h);
  // Any operation under way refuses the read with -2 and keeps its own state. Error 7 is planted
  // first, so that kErrorBusy must come from this call.
  for (int busy : {kStateRtdexRead, kStateCpldRead, kStateFpgaLoad}) {
    setBoardState(n, busy);
    setBoardError(n, 7);
    EXPECT_EQ(Vhsadac16_GetCpldRegs(h, b), -2);
    EXPECT_EQ(n->last_error, kErrorBusy);
    EXPECT_EQ(n->state, busy);
  }
  setBoardState(n, kStateIdle);
  const HANDLE aside = vhsadac::CreateFile("\\\\.\\VHSADAC_0");
  // A second handle to the same device isn't the listed one, so it gets -3; this call needs the
  // board's node, unlike the plain register access.
  EXPECT_EQ(Vhsadac16_GetCpldRegs(aside, b), -3);
  Capture out;
  board_node* second = findBoard(getBoardHandle(0, 1));
  EXPECT_EQ(Vhsadac16_GetCpldRegs(second->handle, b), -1);
  EXPECT_EQ(second->last_error, kErrorIoctl);
  // The failed request must bring the state back to idle, or later calls on the board would be
  // refused as busy.
  EXPECT_EQ(second->state, kStateIdle);
  EXPECT_EQ(out.text(), "IOCTL_GET_BOARD_ID failed:  31\n");
}

// ---- bitstreams ----------------------------------------------------------------------

class DovoveBitstreams : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/dovove_bitsXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A bitstream: the mark, header fields (key, big-endian length, value),
  // then the data field.
  static std::vector<uint8_t> make(const std::vector<std::pair<char, std::string>>& fields) {
    std::vector<uint8_t> b = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    for (const auto& [key, value] : fields) {
      b.push_back(static_cast<uint8_t>(key));
      b.push_back(0);
      // The length counts the zero byte written after the value: "4vlx100" has 7 characters and is
      // declared as 8. The high length byte is fixed at 0, so a value may have at most 254
      // characters.
      b.push_back(static_cast<uint8_t>(value.size() + 1));
      b.insert(b.end(), value.begin(), value.end());
      b.push_back(0);
    }
    // The data field has a four-byte length, here 8, and with its key takes 13 bytes.
    // FileAndHeaderTable cuts exactly these 13 bytes off the end, so the two must change together.
    b.insert(b.end(), {'e', 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66});
    return b;
  }
  static std::vector<uint8_t> good() {
    return make({{'a', "top.ncd"}, {'b', "4vlx100ff1148"}, {'c', "2012/10/09"}, {'d', "12:00:00"}});
  }

  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. The same name replaces the earlier file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string dir_;
};

TEST_F(DovoveBitstreams, PartChecks) {
  crate("board 0 130\nboard 1 141\nstatus 1 0x5a\nboard 2 138\nboard 3 143");
  const std::string bit = file("good.bit", good());
  // The answer 7 means that the bitstream's part isn't the board's, and the next check shows that
  // the driver was never asked.
  EXPECT_EQ(Vhsadac16_FpgaLoad(getBoardHandle(0, 0), bit.c_str()), 7);
  EXPECT_TRUE(calls("bitstream").empty());
  // After a successful load the answer is the driver's own status, 0x5a as scripted for this
  // board.
  EXPECT_EQ(Vhsadac16_FpgaLoad(getBoardHandle(0, 1), bit.c_str()), 0x5a);
  EXPECT_EQ(Vhsadac16_FpgaLoad(getBoardHandle(1, 0), bit.c_str()), 0) << "a VHS-DAC board of the same part";
  EXPECT_EQ(Vhsadac16_FpgaLoad(getBoardHandle(0, 2), bit.c_str()), 7);
  const std::vector<uint8_t> bytes = good();
  EXPECT_EQ(vhsadac_sim::last_bitstream(1), bytes);
  const auto loads = calls("bitstream 1");
  ASSERT_EQ(loads.size(), 1u);
  // Declared and received sizes both equal the file's size, so the length in front isn't counted.
  // Only the start of the line is compared, as far as the first four bytes.
  const std::string head = "bitstream 1 declared " + std::to_string(bytes.size()) + " received " +
                           std::to_string(bytes.size()) + " 00 09 0f f0 ";
  EXPECT_EQ(loads[0].substr(0, head.size()), head);
  EXPECT_EQ(findBoard(getBoardHandle(0, 1))->state, kStateIdle);
}

TEST_F(DovoveBitstreams, FileAndHeaderTable) {
  crate("board 0 141");
  const HANDLE h = board0();
  std::vector<uint8_t> truncated = make({{'a', "top.ncd"}});
  // A 'b' field that claims 200 bytes is put before the data field, and then the data field is cut
  // off, so the file ends after three of them.
  truncated.insert(truncated.end() - 13, {'b', 0, 200, '4', 'v', 'l'});
  truncated.resize(truncated.size() - 13);
  std::vector<uint8_t> lying = good();
  // Index 15 is the low length byte of the first field, behind the 13-byte mark, the key and the
  // high byte. It now claims 240 bytes in a file cut to 60.
  lying[13 + 2] = 0xF0;  // the 'a' field claims more bytes than the file has
  lying.resize(60);
  // The results tell the cases apart: 8 for a header that can't be parsed, 7 for one that parses
  // but names no matching part, 0 for a load. In the row with two 'b' fields the part is found
  // only because their values are joined, "4vl" and "x100".
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"ten bytes", std::vector<uint8_t>(10, 0), 8},
      {"mark only", [] { auto b = good(); b.resize(13); return b; }(), 8},
      {"wrong mark", [] { auto b = good(); b[3] = 0; return b; }(), 8},
      {"field past the end", truncated, 8},
      {"length past the end", lying, 8},
      {"two 'b' fields", make({{'b', "4vl"}, {'b', "x100"}}), 0},
      {"part in the 'a' field", make({{'a', "4vlx100"}, {'b', "2v3000"}}), 7},
      {"a length byte of 0 ends the header", [] { auto b = make({{'b', "4vlx100"}}); b[15] = 0; return b; }(), 7},
      {"no 'b' among the first four fields", make({{'a', "x"}, {'a', "y"}, {'c', "z"}, {'d', "w"}, {'b', "4vlx100"}}), 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Vhsadac16_FpgaLoad(h, file("case.bit", c.bytes).c_str()), c.result) << c.what;
    // A refusal at any stage must leave the board idle, since the next row uses the same board.
    EXPECT_EQ(findBoard(h)->state, kStateIdle) << c.what;
  }
  Capture out;
  // A file that can't be opened answers 1, whatever the board.
  EXPECT_EQ(Vhsadac16_FpgaLoad(h, (dir_ + "/none.bit").c_str()), 1);
  EXPECT_EQ(Vhsadac16_FpgaLoad(h, dir_.c_str()), 1) << "a directory";
  EXPECT_EQ(out.text(), "Error, File not found!\nError, File not found!\n");
}

// A field of 'a' whose declared 16-bit length has a high byte: only the low
// byte counts.
TEST_F(DovoveBitstreams, OnlyTheLowLengthByteCounts) {
  crate("board 0 141");
  std::vector<uint8_t> b = make({{'a', "top"}, {'b', "4vlx100"}});
  // The length bytes now read 0x7F04, or 32516, far more than the file holds. The load succeeds
  // because only the 04 is used, which is "top" and its zero byte.
  b[14] = 0x7F;
  EXPECT_EQ(Vhsadac16_FpgaLoad(board0(), file("high.bit", b).c_str()), 0);
}

TEST_F(DovoveBitstreams, LoadFailuresAndBusyBoards) {
  // Board 0 fails its first load only. Board 1 answers the identifier request of its registration
  // and fails the one made during the load.
  crate("board 0 141\nfail 0 set_fpga_bitstream times 1\nboard 1 142\nfail 1 get_board_id after 1");
  const std::string bit = file("good.bit", good());
  const HANDLE h = board0();
  Capture out;
  EXPECT_EQ(Vhsadac16_FpgaLoad(h, bit.c_str()), -1);
  EXPECT_EQ(findBoard(h)->last_error, kErrorIoctl);
  EXPECT_EQ(findBoard(h)->state, kStateIdle);
  EXPECT_EQ(Vhsadac16_FpgaLoad(h, bit.c_str()), 0) << "the next load goes through";
  // The load reads the CPLD bytes before it sends anything, and every failure of that read becomes
  // 6: a driver error here, a busy board and an unlisted handle below.
  EXPECT_EQ(Vhsadac16_FpgaLoad(getBoardHandle(0, 1), bit.c_str()), 6) << "no CPLD bytes";
  setBoardState(findBoard(h), kStateRtdexRead);
  EXPECT_EQ(Vhsadac16_FpgaLoad(h, bit.c_str()), 6) << "the CPLD read is refused on a busy board";
  setBoardState(findBoard(h), kStateIdle);
  const HANDLE aside = vhsadac::CreateFile("\\\\.\\VHSADAC_0");
  EXPECT_EQ(Vhsadac16_FpgaLoad(aside, bit.c_str()), 6);
  // The busy board and the unlisted handle add no line; only failed driver requests are printed.
  EXPECT_EQ(out.text(), "IOCTL_SET_FPGA_BITSTREAM failed:  31\nIOCTL_GET_BOARD_ID failed:  31\n");
}

TEST(DovoveFpgaReset, SendsTheBytesBehindTheirLength) {
  crate("board 0 130\nstatus 0 3\nboard 1 131\nfail 1 set_fpga_bitstream");
  const HANDLE h = board0();
  const uint8_t bytes[] = {'r', 's', 't'};
  // The 3 is the scripted status, not the number of bytes: the call with length 0 below answers 3
  // as well.
  EXPECT_EQ(Vhsadac16_FpgaReset(h, bytes, 3), 3);
  EXPECT_EQ(calls("bitstream"), (std::vector<std::string>{"bitstream 0 declared 3 received 3 72 73 74"}));
  EXPECT_EQ(Vhsadac16_FpgaReset(h, bytes, 0), 3);
  // A negative length is refused with -1, the same value that a failed driver request gives.
  EXPECT_EQ(Vhsadac16_FpgaReset(h, bytes, -1), -1);
  setBoardState(findBoard(h), kStateCpldRead);
  EXPECT_EQ(Vhsadac16_FpgaReset(h, bytes, 3), -2);
  setBoardState(findBoard(h), kStateIdle);
  EXPECT_EQ(Vhsadac16_FpgaReset(vhsadac::CreateFile("\\\\.\\VHSADAC_0"), bytes, 3), -3);
  Capture out;
  board_node* failing = findBoard(getBoardHandle(0, 1));
  EXPECT_EQ(Vhsadac16_FpgaReset(failing->handle, bytes, 3), -1);
  EXPECT_EQ(failing->last_error, kErrorIoctl);
  // Like the load, a failed reset must return the board to idle.
  EXPECT_EQ(failing->state, kStateIdle);
  EXPECT_EQ(out.text(), "IOCTL_SET_FPGA_BITSTREAM failed:  31\n");
}

TEST(DovoveBitstreamHeader, PartNameOfTheBFields) {
  const uint8_t mark[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
  std::vector<uint8_t> b(mark, mark + 13);
  for (int i = 0; i < 5; ++i) {
    // Each field declares 4 bytes, its three letters and a zero. The zeros aren't kept, so four
    // fields give twelve letters and the fifth is ignored.
    b.insert(b.end(), {'b', 0, 4, 'x', 'y', 'z', 0});
  }
  std::string part;
  // No data field follows the header, and the parse still answers 0: it stops after the fourth
  // field.
  EXPECT_EQ(detail::bitstreamPart(b, part), 0);
  EXPECT_EQ(part, "xyzxyzxyzxyz") << "four fields at most";
}

// ---- SDRAM --------------------------------------------------------------------------

std::vector<uint32_t> writes_to(uint32_t offset) {
  std::vector<uint32_t> out;
  // The space after the offset keeps 0x8 from also matching 0x80 and 0x8c. Only board 0 is
  // covered, and only the calls since the journal was last cleared.
  const std::string prefix = "write 0 " + hex(offset) + " ";
  for (const std::string& c : calls(prefix)) out.push_back(static_cast<uint32_t>(std::stoul(c.substr(prefix.size()), nullptr, 16)));
  return out;
}

TEST(DovoveSdram, ModeWord) {
  EXPECT_EQ(sdramModeWord(100000000), 0x0B061B08u);
  EXPECT_EQ(sdramModeWord(100000000) & 0xF, 8u) << "X = 2";
  // The lowest four bits hold X times 4, where X rises by one for each 50 MHz begun: 50000000
  // gives 4, one hertz more gives 8, and 100000001 gives 12.
  EXPECT_EQ(sdramModeWord(50000000) & 0xF, 4u);
  EXPECT_EQ(sdramModeWord(50000001) & 0xF, 8u);
  EXPECT_EQ(sdramModeWord(100000001) & 0xF, 12u);
}

TEST(DovoveSdram, AutoInitSequence) {
  setenv("DOVOVE_WAIT_DIVISOR", "1000", 1);
  crate("board 0 130");
  const HANDLE h = board0();
  EXPECT_EQ(Vhsadac16_Sdram_AutoInit(h), 1);
  // This is the mode word for 100 MHz checked in ModeWord; the expected writes below are built
  // from it.
  const uint32_t w = 0x0B061B08;
  // The comparison covers order and number as well as values: the power-up at 0x8C has to go
  // through these three steps.
  EXPECT_EQ(writes_to(0x8C), (std::vector<uint32_t>{0x1002, 0x1000, 0}));
  // The commands add to the upper bits of the mode word, so the first write is 0x2B061B08. The
  // last two set 0x90 in the low byte, which turns 0x08 into 0x98.
  EXPECT_EQ(writes_to(0x80), (std::vector<uint32_t>{w + 0x20000000, w + 0x30000000, w + 0x30000000,
                                                    w + 0x10000000, w, w | 0x90, w | 0x90}));
  EXPECT_EQ(calls("both-page"), (std::vector<std::string>{"both-page 0 0x0"}));
  EXPECT_EQ(Vhsadac16_Sdram_Size(h), 0x2000000);
  // The journal is emptied so that the check below sees only the second call, which must answer 1
  // without programming the memory again.
  vhsadac_sim::clear_calls();
  EXPECT_EQ(Vhsadac16_Sdram_AutoInit(h), 1) << "already initialised";
  EXPECT_TRUE(writes_to(0x80).empty());
}

TEST(DovoveSdram, PageSizes) {
  struct Case {
    int page;
    int detected;
    int size;
  } cases[] = {{10, 10, 0x2000000}, {9, 9, 0x1000000}, {8, 8, 0x400000}};
  for (const Case& c : cases) {
    // The memory is scripted as ready, so the page size can be probed without running the
    // initialisation first.
    crate("board 0 130\nsdram 0 ready\nsdram 0 page " + std::to_string(c.page));
    EXPECT_EQ(sdramDetectPageSize(board0()), c.detected) << c.page;
    EXPECT_EQ(Vhsadac16_Sdram_Size(board0()), c.size) << c.page;
  }
}

TEST(DovoveSdram, NotReadyTable) {
  setenv("DOVOVE_WAIT_DIVISOR", "1000", 1);
  // Each row keeps the memory from becoming ready in its own way. The poll count shows where the
  // call gave up: 0 means before the wait on 0x8C, 20 that the wait ran to its limit.
  struct Case {
    const char* scenario;
    size_t control_polls;  // reads of 0x8C
  } cases[] = {
      {"sdram 0 frequency 0", 0},
      {"sdram 0 none", 0},
      {"sdram 0 powerup never", 20},
      {"fail 0 get_hsreg after 2", 0},  // reads fail from the power-up's on
      {"fail 0 write_set_hsreg", 20},   // the power-up never starts
  };
  for (const Case& c : cases) {
    crate(std::string("board 0 130\n") + c.scenario);
    Capture out;
    EXPECT_EQ(Vhsadac16_Sdram_AutoInit(board0()), 0) << c.scenario;
    EXPECT_EQ(calls("read 0 0x8c").size(), c.control_polls) << c.scenario;
    // No row may get as far as the mode words at 0x80.
    EXPECT_TRUE(writes_to(0x80).empty()) << c.scenario;
  }
}

TEST(DovoveSdram, QueriesAndPageModes) {
  crate("board 0 130\nsdram 0 frequency 125000000\nboard 1 130\nsdram 1 none\n"
        "fail 1 set_single_page_mode\nfail 1 set_dual_page_mode\nfail 1 set_both_page");
  const HANDLE h = board0(), other = getBoardHandle(0, 1);
  EXPECT_EQ(Vhsadac16_Sdram_Frequency(h), 125000000);
  EXPECT_EQ(Vhsadac16_Sdram_Frequency(other), 0);
  // The register of a board without SDRAM reads as a marker value, which has to give size 0 and
  // not be decoded as a size.
  EXPECT_EQ(Vhsadac16_Sdram_Size(other), 0) << "0xDEADBEEF has no size code";
  EXPECT_EQ(Vhsadac16_Sdram_Size(h), 0x400000) << "size code 0 before initialisation";
  EXPECT_EQ(Vhsadac16_Sdram_SinglePageMode(h), 0);
  EXPECT_EQ(Vhsadac16_Sdram_DualPageMode(h), 0);
  EXPECT_EQ(Vhsadac16_Sdram_BothPage(h, 0x1234), 0);
  // One call of each mode leaves one line each; the sum doesn't tell them apart.
  EXPECT_EQ(calls("single-page").size() + calls("dual-page").size(), 2u);
  EXPECT_EQ(calls("both-page"), (std::vector<std::string>{"both-page 0 0x1234"}));
  Capture out;
  EXPECT_EQ(Vhsadac16_Sdram_SinglePageMode(other), -1);
  EXPECT_EQ(Vhsadac16_Sdram_DualPageMode(other), -1);
  EXPECT_EQ(Vhsadac16_Sdram_BothPage(other, 1), -1);
  EXPECT_EQ(out.text(),
            "IOCTL_SET_SINGLE_PAGE_MODE failed:  31\nIOCTL_SET_DUAL_PAGE_MODE failed:  31\n"
            "IOCTL_SET_BOTH_PAGE failed:  31\n");
}

TEST(DovoveSdram, TailsOfOneToThreeBytes) {
  crate("board 0 130");
  const HANDLE h = board0();
  // Twelve known bytes lie in the memory so that any byte changed beyond the ten written becomes
  // visible.
  const std::vector<uint8_t> before = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  ASSERT_EQ(Vhsadac16_WriteFpgaMem(h, 0x100, 12, before.data()), 12);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Eight bytes go as whole words. The last two share a word with 0xAA and 0xAB, so that word is
  // read, changed in part and written back.
  EXPECT_EQ(Vhsadac16_Sdram_Write(h, 0x100, data, 10), 10);
  EXPECT_EQ(vhsadac_sim::memory(0, 0x100, 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAA, 0xAB}));
  EXPECT_EQ(Vhsadac16_Sdram_Write(h, 0x108, data, 3), 3) << "a tail alone";
  EXPECT_EQ(vhsadac_sim::memory(0, 0x108, 4), (std::vector<uint8_t>{1, 2, 3, 0xAB}));
  uint8_t back[12] = {};
  EXPECT_EQ(Vhsadac16_Sdram_Read(h, 0x100, back, 10), 10);
  // Bytes 8 and 9 are 1 and 2 because the lone tail has since replaced the 9 and 10. The buffer's
  // last two bytes stay 0: a tail read must not write past the length asked for.
  EXPECT_EQ(std::vector<uint8_t>(back, back + 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 0, 0}));
  uint8_t two[4] = {};
  // The start need not lie on a word boundary: 0x109 gives the second and third byte of the word
  // at 0x108.
  EXPECT_EQ(Vhsadac16_Sdram_Read(h, 0x109, two, 2), 2);
  EXPECT_EQ(std::vector<uint8_t>(two, two + 4), (std::vector<uint8_t>{2, 3, 0, 0}));
  EXPECT_EQ(Vhsadac16_Sdram_Read(h, 0, back, 0), 0);
  EXPECT_EQ(Vhsadac16_Sdram_Write(h, 0, data, 0), 0);
}

TEST(DovoveSdram, FailedStepsAreNotCountedAsBytes) {
  // Six bytes are one whole word and a tail of two. A write therefore makes a write, a read and a
  // write, and the rows fail each of these in turn; "after 1" reaches the tail's own request.
  // Lengths 2 and 3 have a tail only.
  struct Case {
    const char* failure;
    uint32_t length;
    bool write;
  } cases[] = {
      {"fail 0 write_fpga_mem", 6, true},           {"fail 0 read_fpga_mem", 6, true},
      {"fail 0 write_fpga_mem after 1", 6, true},   {"fail 0 read_fpga_mem", 6, false},
      {"fail 0 read_fpga_mem after 1", 6, false},   {"fail 0 read_fpga_mem", 2, false},
      {"fail 0 write_fpga_mem", 3, true},
  };
  for (const Case& c : cases) {
    crate(std::string("board 0 130\n") + c.failure);
    uint8_t buffer[8] = {};
    Capture out;
    const int r = c.write ? Vhsadac16_Sdram_Write(board0(), 0, buffer, c.length)
                          : Vhsadac16_Sdram_Read(board0(), 0, buffer, c.length);
    // The answer must be -1 even if the whole word went through, not 4 and not the full length.
    EXPECT_EQ(r, -1) << c.failure << " " << c.length;
  }
}

// ---- ADC clock ----------------------------------------------------------------------

TEST(DovoveClock, SynthesiserTable) {
  uint32_t w[4];
  const std::pair<int, uint32_t> table[] = {{30, 0x00404B0A}, {45, 0x0040510C}, {85, 0x00405514},
                                            {100, 0x00404B0F}, {115, 0x00405C10}, {125, 0x00404B0C}};
  // Only the first word depends on the frequency; the other three are the same for each entry.
  for (const auto& [mhz, first] : table) {
    ASSERT_TRUE(synthesiserWords(mhz, w)) << mhz;
    EXPECT_EQ(w[0], first) << mhz;
    EXPECT_EQ(w[1], 0x2000u);
    EXPECT_EQ(w[2], 0x20u);
    EXPECT_EQ(w[3], 0x0E000000u);
  }
  // Frequencies without an entry are refused, not rounded to the nearest one: 31 isn't taken as
  // 30.
  for (int mhz : {25, 31, 33, 130, 0, -5}) EXPECT_FALSE(synthesiserWords(mhz, w)) << mhz;
}

TEST(DovoveClock, ProgramsTheSynthesiserAndRelocksTheDcm) {
  crate("board 0 130");
  const HANDLE h = board0();
  EXPECT_EQ(VHSADC_SetProgrammableCLKFrequency(h, 100), 1);
  // Each of the four words goes to its own register and is written once.
  for (uint32_t r : {0x0Cu, 0x10u, 0x14u, 0x18u}) EXPECT_EQ(writes_to(r).size(), 1u) << r;
  EXPECT_EQ(vhsadac_sim::board_register(0, 0x0C), 0x00404B0Fu);
  EXPECT_EQ(vhsadac_sim::board_register(0, 0x18), 0x0E000000u);
  EXPECT_TRUE(vhsadac_sim::dcm_locked(0));
  // Source 0 (bit 4), mode 1 (bits 4-5 = 01), the load bits 3 and 6 set,
  // and three DCM resets (bit 7 cleared, then set).
  const std::vector<uint32_t> control = writes_to(0x08);
  // This has to stop the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control.back() & 0x30, 0x10u);
  int resets = 0, loads = 0;
  // Changes are counted between neighbouring writes, so the loop starts at the second one.
  for (size_t i = 1; i < control.size(); ++i) {
    // A reset counts when bit 7 goes from 0 to 1; repeated writes with the bit unchanged add
    // nothing.
    resets += !(control[i - 1] & 0x80) && (control[i] & 0x80);
    // The load counts when bits 3 and 6 are first set together, so holding them over several
    // writes is still one load.
    loads += (control[i] & 0x48) == 0x48 && (control[i - 1] & 0x48) != 0x48;
  }
  EXPECT_EQ(resets, 3);
  EXPECT_EQ(loads, 1);
}

TEST(DovoveClock, OtherFrequenciesAndFailures) {
  // The answer tells whether the DCM is locked, not whether the frequency could be set: 33 and 31
  // have no synthesiser words, write none, and still answer 1. The four writes in the other rows
  // show how far the sequence came before the lock was missed.
  struct Case {
    const char* scenario;
    int mhz;
    int locked;
    size_t synthesiser_writes;
  } cases[] = {
      {"", 33, 1, 0},
      {"", 31, 1, 0},
      {"dcm 0 never", 100, 0, 4},
      {"dcm 0 never", 33, 0, 0},
      {"clock 0 busy", 100, 0, 4},
      {"dcm 0 delay 600", 100, 0, 4},
      {"fail 0 get_hsreg", 100, 0, 0},
      {"fail 0 write_set_hsreg", 100, 0, 0},
      {"fail 0 get_hsreg after 12", 100, 0, 4},  // while the load runs
  };
  for (const Case& c : cases) {
    crate(std::string("board 0 130\n") + c.scenario);
    Capture out;
    EXPECT_EQ(VHSADC_SetProgrammableCLKFrequency(board0(), c.mhz), c.locked) << c.scenario << " " << c.mhz;
    size_t n = 0;
    // The writes to the four synthesiser registers are added up, so the count is 4 if they were
    // all programmed and 0 if the sequence ended earlier or skipped them.
    for (uint32_t r : {0x0Cu, 0x10u, 0x14u, 0x18u}) n += writes_to(r).size();
    EXPECT_EQ(n, c.synthesiser_writes) << c.scenario << " " << c.mhz;
    EXPECT_LT(calls("fail").size(), 3u) << "a failed request ends the sequence: " << c.scenario;
  }
}

// ---- every request failing -------------------------------------------------------------

// Each request of the full build fails once at the driver; the operation
// answers its failure value and the board stays usable.
TEST(DovoveFailures, EveryRequestOfTheFullBuild) {
  setenv("DOVOVE_WAIT_DIVISOR", "1000", 1);
  // Each row pairs a driver request with an operation that depends on it. The lambdas capture
  // nothing, so they convert to plain function pointers and can stand beside the library's own
  // functions.
  struct Case {
    const char* request;
    int (*operation)(HANDLE);
    int result;
    const char* line;
  } cases[] = {
      {"get_hsreg", [](HANDLE h) { return static_cast<int>(Vhsadac16_ReadFpgaReg(h, 4)); }, -1, "IOCTL_GET_HSREG"},
      {"write_set_hsreg", [](HANDLE h) { return Vhsadac16_WriteFpgaReg(h, 4, 5); }, -1, "IOCTL_WRITE_SET_HSREG"},
      {"read_fpga_mem", [](HANDLE h) { uint8_t b[8]; return Vhsadac16_ReadFpgaMem(h, 0, 8, b); }, -1,
       "IOCTL_READ_FPGA_MEM"},
      {"write_fpga_mem", [](HANDLE h) { uint8_t b[8] = {}; return Vhsadac16_WriteFpgaMem(h, 0, 8, b); }, -1,
       "IOCTL_WRITE_FPGA_MEM"},
      {"get_board_id", [](HANDLE h) { uint8_t b[6]; return Vhsadac16_GetCpldRegs(h, b); }, -1, "IOCTL_GET_BOARD_ID"},
      {"set_fpga_bitstream", [](HANDLE h) { const uint8_t b[2] = {1, 2}; return Vhsadac16_FpgaReset(h, b, 2); }, -1,
       "IOCTL_SET_FPGA_BITSTREAM"},
      {"set_single_page_mode", Vhsadac16_Sdram_SinglePageMode, -1, "IOCTL_SET_SINGLE_PAGE_MODE"},
      {"set_dual_page_mode", Vhsadac16_Sdram_DualPageMode, -1, "IOCTL_SET_DUAL_PAGE_MODE"},
      {"set_both_page", [](HANDLE h) { return Vhsadac16_Sdram_BothPage(h, 0); }, -1, "IOCTL_SET_BOTH_PAGE"},
      {"get_hsreg", Vhsadac16_Sdram_Frequency, -1, "IOCTL_GET_HSREG"},
      {"get_hsreg", Vhsadac16_Sdram_Size, 0, "IOCTL_GET_HSREG"},
      {"get_hsreg", Vhsadac16_Sdram_AutoInit, 0, "IOCTL_GET_HSREG"},
      {"read_fpga_mem", [](HANDLE h) { uint8_t b[8]; return Vhsadac16_Sdram_Read(h, 0, b, 8); }, -1,
       "IOCTL_READ_FPGA_MEM"},
      {"write_fpga_mem", [](HANDLE h) { uint8_t b[8] = {}; return Vhsadac16_Sdram_Write(h, 0, b, 8); }, -1,
       "IOCTL_WRITE_FPGA_MEM"},
      {"get_hsreg", clockDcmLocked, 0, "IOCTL_GET_HSREG"},
      {"write_set_hsreg", clockResetDcm, 0, "IOCTL_WRITE_SET_HSREG"},
      {"get_hsreg", [](HANDLE h) { return VHSADC_SetProgrammableCLKFrequency(h, 50); }, 0, "IOCTL_GET_HSREG"},
  };
  for (const Case& c : cases) {
    // The board's registration asks for its ID once before.
    const bool id = std::string(c.request) == "get_board_id";
    // "times 1" limits the failure to one request, which is what lets the write at the end of the
    // loop succeed, even in the rows that fail register writes. The SDRAM is scripted as ready for
    // the SDRAM rows.
    crate(std::string("board 0 130\nsdram 0 ready\nfail 0 ") + c.request + (id ? " after 1" : "") + " times 1");
    // If registration had used up the failure there would be no board, and the checks below would
    // test nothing.
    ASSERT_NE(board0(), kInvalidHandle) << c.request;
    Capture out;
    EXPECT_EQ(c.operation(board0()), c.result) << c.request;
    // Only the first printed line is compared, since an operation may print more after it. Calling
    // text() twice works because the captured text is kept.
    EXPECT_EQ(out.text().substr(0, out.text().find('\n') + 1), std::string(c.line) + " failed:  31\n") << c.request;
    EXPECT_EQ(findBoard(board0())->state, kStateIdle) << c.request;
    // A write answers its own value, so 9 proves that the board still takes requests after the
    // failure.
    EXPECT_EQ(Vhsadac16_WriteFpgaReg(board0(), 0x44, 9), 9) << "usable after " << c.request;
  }
}

TEST(DovoveFailures, AnOpenThatFailsSkipsTheDevice) {
  crate("board 0 130\nfail 0 open\nboard 1 131", false);
  EXPECT_EQ(Vhsadac16_Open(), 1);
  // The failed device takes no slot, so board 1 becomes slot 0.
  EXPECT_EQ(findBoard(getBoardHandle(0, 0))->identifier, 131);
  // The failed open is tried once and not repeated.
  EXPECT_EQ(calls("fail 0 open").size(), 1u);
}

}  // namespace
