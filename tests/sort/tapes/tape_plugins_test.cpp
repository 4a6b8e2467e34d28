// The tape plug-ins and the null and native disc inputs on stand-in hosts:
// ZQsortOutputTarquenTape labels a blank tape and writes a file that
// ZQsortInputTarquenTape reads back block for block; the waits for a tape
// end with a stop; ZQsortInputNull gives empty event blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "input_entries.h"
#include "tape_fixture.h"
#include "ts_block_header.h"

// The output side of the host (sort_output_plugin.h, whose disc descriptors
// would clash with the input host's).
extern "C" {
extern int output_run_state;
extern int output_handler_type;
extern int output_deferred_close[4];
typedef int (*output_handler_init_fn)(int stream);
typedef int (*output_handler_open_fn)(int stream);
typedef int (*output_handler_write_fn)(int stream, void* buffer, int bytes);
typedef int (*output_handler_close_fn)(int stream);
typedef int (*output_handler_flush_fn)(int stream);
}

namespace {

using tapesim::Item;
using tapetest::Bytes;
using tapetest::InputEntries;
using tapetest::Plugin;
using tapetest::SimFolder;

std::string plugin_path(const char* name) { return std::string(PLOSK_PLUGIN_DIR) + "/" + name + ".so"; }

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    input_host::sortlog.clear();
    input_run_state = 5;
    output_run_state = 5;
    input_eof_reached = input_eof_code = input_restart = 0;
  }
  void TearDown() override { sort_cntl = nullptr; }
  void output_record(int stream, const char* volume, const char* file, const char* device = "st0") {
    output_stream_struct& o = sort_cntl->output[stream - 1];
    std::snprintf(o.data_record.vol_name, sizeof o.data_record.vol_name, "%s", volume);
    std::snprintf(o.data_record.file_name, sizeof o.data_record.file_name, "%s", file);
    std::snprintf(o.device, sizeof o.device, "%s", device);
  }
  void input_record(const char* volume, const char* file, int nth = 1, const char* device = "st0") {
    input_stream_struct& i = sort_cntl->input[0];
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file);
    std::snprintf(i.device, sizeof i.device, "%s", device);
    i.nth_record = nth;
  }
  bool logged(const std::string& text) const { return input_host::sortlog.find(text) != std::string::npos; }

  std::unique_ptr<sort_cntl_struct> cntl_;
  SimFolder sim;
};

struct OutputEntries {
  explicit OutputEntries(const Plugin& p)
      : init(p.entry<output_handler_init_fn>("output_handler_init")),
        open(p.entry<output_handler_open_fn>("output_handler_open")),
        write(p.entry<output_handler_write_fn>("output_handler_write")),
        close(p.entry<output_handler_close_fn>("output_handler_close")),
        flush(p.entry<output_handler_flush_fn>("output_handler_flush")) {}
  output_handler_init_fn init;
  output_handler_open_fn open;
  output_handler_write_fn write;
  output_handler_close_fn close;
  output_handler_flush_fn flush;
};


// What a native input plug-in delivers for one open record: the "BOT "
// block, the event buffers its translator fills, the read's end code.
struct NativeRead {
  std::string bot;
  std::vector<Bytes> blocks;
  int end = 99;
};

NativeRead read_native(const InputEntries& in, int stream) {
  NativeRead r;
  std::vector<char> buffer(SORT_INPUT_BLOCK_BYTES);
  int offset = -1;
  const int n = in.read(stream, buffer.data(), &offset);
  if (n == SORT_MARKER_BYTES) r.bot.assign(buffer.data(), 8);
  std::vector<char> event(TS_BLOCK_HEADER_SIZE + SORT_EVENT_DATA_BYTES);
  short* out = reinterpret_cast<short*>(event.data() + TS_BLOCK_HEADER_SIZE);
  short* outend = reinterpret_cast<short*>(event.data() + event.size());
  for (int i = 0; i < 10000; ++i) {
    const int len = in.translate(stream, out, outend);
    if (len <= 0) break;
    r.blocks.emplace_back(event.begin(), event.begin() + len);
  }
  r.end = in.read(stream, buffer.data(), &offset);
  return r;
}

TEST_F(Host, TapeOutputLabelsABlankTapeAndReadsBack) {
  sim.load({});
  Plugin out(plugin_path("ZQsortOutputTarquenTape"));
  ASSERT_TRUE(out.ok());
  OutputEntries o(out);
  ASSERT_EQ(o.init(1), 4);
  EXPECT_EQ(output_deferred_close[0], 1);
  EXPECT_EQ(output_handler_type, TAPE_HANDLER);
  output_record(1, "DATA01", "run7");
  ASSERT_EQ(o.open(1), 0);
  EXPECT_TRUE(logged("Output stream 1: Unused tape loaded on device st0..."));
  EXPECT_TRUE(logged("Output stream 1: Labelling tape: 'DATA01'..."));
  EXPECT_TRUE(logged("Output stream 1: Mounting labelled tape..."));
  std::vector<Bytes> written;
  const int lengths[] = {16384, 32768, 65536, 20024};
  for (int i = 0; i < 4; ++i) {
    Bytes b = tapetest::event_block(65560, i + 1, lengths[i] - 24, static_cast<uint16_t>(i * 3));
    ASSERT_EQ(o.write(1, b.data(), lengths[i]), 65536) << i;
    written.push_back(b);
  }
  o.close(1);
  o.flush(1);
  const tapesim::Parsed t = sim.tape();
  ASSERT_EQ(t.items.size(), 1u + 3u + 4u + 4u + 1u);
  EXPECT_EQ(tapetest::field(t.items[0].data, 0, 10), "VOL1DATA01");
  EXPECT_EQ(tapetest::field(t.items[1].data, 0, 31), "HDR1RUN7             DATA010001");
  EXPECT_EQ(tapetest::field(t.items[2].data, 0, 15), "HDR2F6553665536");
  EXPECT_TRUE(t.items[3].mark && t.items[8].mark && t.items[11].mark && t.items[12].mark);
  EXPECT_EQ(tapetest::field(t.items[9].data, 54, 6), "000004");
  EXPECT_EQ(tapetest::count(sim.journal(), "unload"), 1);

  // The tape put back into the drive reads back block for block.
  std::filesystem::rename(sim.path() + "/nst0.unloaded", sim.image());
  Plugin in(plugin_path("ZQsortInputTarquenTape"));
  ASSERT_TRUE(in.ok());
  InputEntries e(in);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(native_handler, 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_EQ(input_deferred_close, 1);
  EXPECT_TRUE(logged("Input: Starting Tarquen Tape handler ..."));
  ASSERT_EQ(e.tinit(), 0);
  input_record("DATA01", "RUN7", 3);
  ASSERT_EQ(e.open(1), 0);
  EXPECT_TRUE(logged("Input stream 1: Waiting for tape DATA01 on drive st0 ..."));
  const NativeRead r = read_native(e, 1);
  EXPECT_EQ(r.bot, "BOT 0003");
  ASSERT_EQ(r.blocks.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(r.blocks[i].size(), 65536u);
    EXPECT_TRUE(std::equal(written[i].begin(), written[i].begin() + lengths[i], r.blocks[i].begin())) << i;
  }
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(input_eof_reached, 1);
  e.close(1, 0);
  e.flush(1, 1);
}

TEST_F(Host, TapeOutputNamesAndTapesItRefuses) {
  Plugin out(plugin_path("ZQsortOutputTarquenTape"));
  OutputEntries o(out);
  ASSERT_EQ(o.init(2), 4);
  // A seven-character file name is not an ANSI name.
  sim.load({});
  output_record(2, "DATA01", "run1234");
  EXPECT_EQ(o.open(2), -1);
  EXPECT_TRUE(logged("Output stream 2: Invalid ANSI file name <RUN1234>"));
  o.flush(2);
  // A tape that holds another volume's label is never labelled again.
  std::vector<Item> other{tapetest::label(tapetest::vol1_text("OTHER"))};
  tapetest::add_file(other, "KEEP", "OTHER", {tapetest::event_block(16384, 1, 10, 0)});
  other.push_back(Item::tape_mark());
  sim.load(other);
  output_record(2, "DATA02", "run1");
  EXPECT_EQ(o.open(2), -1);
  EXPECT_EQ(sim.tape().items.size(), other.size());
  o.flush(2);
  // A record in lower case names the labelled volume in upper case.
  std::vector<Item> data{tapetest::label(tapetest::vol1_text("DATA03")), Item::tape_mark(), Item::tape_mark()};
  sim.load(data);
  output_record(2, "data03", "run2");
  ASSERT_EQ(o.open(2), 0);
  EXPECT_TRUE(logged("Output stream 2: ANSI labelled tape loaded on device st0: 'DATA03'"));
  Bytes b = tapetest::event_block(65560, 1, 100, 0);
  ASSERT_EQ(o.write(2, b.data(), 124), 65536);
  o.flush(2);
  EXPECT_EQ(tapetest::field(sim.tape().items[0].data, 0, 10), "VOL1DATA03");
  // No tape: the wait ends when the run stops, and nothing is open.
  output_run_state = 1;
  output_record(2, "DATA04", "run3");
  EXPECT_EQ(o.open(2), 1);
  EXPECT_EQ(o.write(2, b.data(), 124), 0);
}

TEST_F(Host, InputWaitsForTheTapeUntilStopped) {
  Plugin in(plugin_path("ZQsortInputTarquenTape"));
  InputEntries e(in);
  ASSERT_EQ(e.init(), 1);
  input_record("DATA01", "RUN1");
  input_run_state = 1;
  EXPECT_EQ(e.open(1), 1);
  EXPECT_TRUE(logged("Input stream 1: Waiting for tape DATA01 on drive st0 ..."));
  // A drive that comes on line after a while: the open goes on.
  input_run_state = 5;
  std::vector<Item> tape{tapetest::label(tapetest::vol1_text("DATA01"))};
  tapetest::add_file(tape, "RUN1", "DATA01", {tapetest::event_block(32768, 1, 30000, 0)});
  tape.push_back(Item::tape_mark());
  sim.load(tape);
  sim.scenario("offline 2\n");
  ASSERT_EQ(e.open(1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "status offline"), 3);  // the empty drive, then twice
  const NativeRead r = read_native(e, 1);
  EXPECT_EQ(r.blocks.size(), 1u);
  e.flush(1, 1);
}

TEST_F(Host, NativeTapeBlocksOfOtherLengthsAndOrder) {
  std::vector<Item> tape{tapetest::label(tapetest::vol1_text("V1"))};
  Bytes swapped = tapetest::event_block(16384, 1, 200, 0x0102);
  swapped[18] = 0;  // DataEndian 256: the data words of the other order
  swapped[19] = 1;
  Bytes bad = tapetest::event_block(16384, 2, 200, 0);
  bad[18] = 2;
  std::vector<Bytes> blocks{tapetest::event_block(20000, 1, 100, 0), swapped};
  tapetest::add_file(tape, "RUN1", "V1", blocks);
  tapetest::add_file(tape, "RUN2", "V1", {bad});
  tape.push_back(Item::tape_mark());
  sim.load(tape);
  Plugin in(plugin_path("ZQsortInputTarquenTape"));
  InputEntries e(in);
  ASSERT_EQ(e.init(), 1);
  input_record("V1", "RUN1");
  ASSERT_EQ(e.open(1), 0);
  NativeRead r = read_native(e, 1);
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_TRUE(logged("Input stream 1: ***warning: non-standard block length read: block 1 [20000 bytes]"));
  uint16_t w;
  std::memcpy(&w, r.blocks[1].data() + 24, 2);
  uint16_t original;
  std::memcpy(&original, swapped.data() + 24, 2);
  EXPECT_EQ(w, __builtin_bswap16(original));
  // The next record on the volume opens without a rewind.
  sim.clear_journal();
  input_eof_reached = 0;
  input_record("V1", "RUN2", 2);
  ASSERT_EQ(e.open(1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 0);
  r = read_native(e, 1);
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_TRUE(logged("***error: bad header format: stream 1 block 2"));
  EXPECT_EQ(r.end, -1);
  e.flush(1, 1);
}

TEST_F(Host, NullInputGivesEmptyEventBlocks) {
  std::vector<std::vector<char>> buffers(16, std::vector<char>(SORT_INPUT_BLOCK_BYTES));
  for (int i = 0; i < 16; ++i) input_buffer_address[i] = buffers[i].data();
  Plugin null(plugin_path("ZQsortInputNull"));
  ASSERT_TRUE(null.ok());
  InputEntries e(null);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, NULL_HANDLER);
  EXPECT_TRUE(logged("Starting Null input handler ..."));
  EXPECT_EQ(std::memcmp(buffers[5].data(), "QXEVENTD", 8), 0);
  input_record("NULL", "x");
  sort_cntl->input[0].data_record.end_block = 10;
  ASSERT_EQ(e.tinit(), 0);
  ASSERT_EQ(e.open(1), 0);
  int events = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
    int offset = 0;
    const int n = e.read(1, buf.data(), &offset);
    if (n <= 0) break;
    ASSERT_EQ(n, 4);
    ASSERT_EQ(offset, 24);
    ts_block_header h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.nbytes, 4);
    std::vector<uint64_t> block((n + 7) / 8);
    std::memcpy(block.data(), buf.data() + offset, static_cast<size_t>(n));
    input_host::queued.push_back(block);
    short out[64] = {};
    // The translator passes the end marker through as the buffer's data.
    ASSERT_EQ(e.translate(1, out, out + 64), 8);  // the host's queue holds whole 8-byte words
    EXPECT_EQ(static_cast<uint16_t>(out[0]), 0xFFFFu);
    EXPECT_EQ(out[1], 0);
    ++events;
  }
  EXPECT_EQ(events, 10);
  EXPECT_EQ(e.command(3, const_cast<char*>("text")), 1);
  for (int i = 0; i < 16; ++i) input_buffer_address[i] = nullptr;
}

TEST_F(Host, NativeDiscReadsBlockFiles) {
  char tmpl[] = "/tmp/nativedisc.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/run1";
  Bytes a = tapetest::event_block(16384, 1, 16000, 1);
  Bytes pad = tapetest::event_block(16384, 0, 0, 0);
  std::memcpy(pad.data(), "^^^^^^^^", 8);
  Bytes b = tapetest::event_block(32768, 2, 20000, 2);
  Bytes bad = tapetest::event_block(16384, 3, 100, 3);
  bad[16] = 7;  // TSEndian that names no order
  {
    std::ofstream f(file, std::ios::binary);
    for (const Bytes* x : {&a, &pad, &b, &bad}) f.write(reinterpret_cast<const char*>(x->data()), x->size());
  }
  input_host::disc_path = file;
  Plugin disc(plugin_path("ZQsortInputTarquenDisc"));
  ASSERT_TRUE(disc.ok());
  InputEntries e(disc);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_EQ(native_handler, 1);
  input_record("DISC", file.c_str(), 1);
  ASSERT_EQ(e.open(1), 0);
  const NativeRead r = read_native(e, 1);
  EXPECT_EQ(r.bot, "BOT 0001");
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.blocks[0], a);
  EXPECT_EQ(r.blocks[1], b);
  EXPECT_EQ(r.end, -1);
  EXPECT_TRUE(logged("***error: bad header format: stream 1 block"));
  e.close(1, 0);
  std::filesystem::remove_all(dir);
}

// A VKN tape block: the header and `words` 8-byte words numbered from
// `first`, the data in the other order when `data_endian` is 256.
Bytes vkn_block(int blockno, int words, uint64_t first, int16_t data_endian = 1) {
  Bytes b = tapetest::event_block(24 + 8 * words, blockno, 8 * words, 0);
  std::memcpy(b.data() + 18, &data_endian, 2);
  for (int i = 0; i < words; ++i) {
    uint64_t w = first + static_cast<uint64_t>(i);
    if (data_endian == 256) w = __builtin_bswap64(w);
    std::memcpy(b.data() + 24 + 8 * i, &w, 8);
  }
  return b;
}

TEST_F(Host, VknTapeRecordsBlocksAndPositions) {
  std::vector<Item> tape{tapetest::label(tapetest::vol1_text("VKN001"))};
  std::vector<Bytes> run1, run2;
  for (int i = 1; i <= 6; ++i) run1.push_back(vkn_block(i, 100, 1000u * i));
  run2.push_back(vkn_block(1, 10, 7, 256));
  run2.push_back(vkn_block(2, 10, 9, 2));
  tapetest::add_file(tape, "RUN1", "VKN001", run1);
  tapetest::add_file(tape, "RUN2", "VKN001", run2);
  tape.push_back(Item::tape_mark());
  sim.load(tape);
  Plugin vkn(plugin_path("ZQsortInputVKNTape"));
  ASSERT_TRUE(vkn.ok());
  InputEntries e(vkn);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_EQ(input_deferred_close, 1);
  EXPECT_TRUE(logged("Input: Starting VKN Tape handler ..."));
  input_record("VKN001", "RUN1");
  ASSERT_EQ(e.open(1), 0);
  EXPECT_TRUE(logged("Input stream 1: Tape mounted successfully"));
  EXPECT_STREQ(sort_cntl->input[0].data_record.last_file_name, "RUN1");
  // A record whose first block is 5: four blocks skipped.
  sim.clear_journal();
  ASSERT_EQ(e.setpos(1, 5), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "fsr 4"), 1);
  EXPECT_TRUE(logged("***Skipping to block 5 for file RUN1 on tape VKN001"));
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int offset = 0;
  ASSERT_EQ(e.read(1, buf.data(), &offset), 800);
  EXPECT_EQ(offset, 24);
  ts_block_header h;
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.blockno, 5);
  // The next record on the volume: no rewind, the tape goes on from there.
  sim.clear_journal();
  input_record("VKN001", "RUN2", 2);
  ASSERT_EQ(e.open(1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 0);
  ASSERT_EQ(e.read(1, buf.data(), &offset), 80);
  uint64_t w;
  std::memcpy(&w, buf.data() + 24, 8);
  EXPECT_EQ(w, 7u);  // 8-byte words of the other order turned whole
  EXPECT_EQ(e.read(1, buf.data(), &offset), -1);
  EXPECT_TRUE(logged("***error: bad header format: stream 1 block 2"));
  EXPECT_EQ(e.read(1, buf.data(), &offset), 0);
  e.close(1, 0);
  EXPECT_TRUE(logged("VKN stream 1: Closed"));
  // A file behind the tape's place is not found going on (the end of the
  // volume, -2); the open after a failed one searches from the start.
  input_record("VKN001", "RUN1", 3);
  EXPECT_EQ(e.open(1), -2);
  ASSERT_EQ(e.open(1), 0);
  // Positioning to block 1 opens the file again from the volume's start.
  ASSERT_EQ(e.read(1, buf.data(), &offset), 800);
  sim.clear_journal();
  ASSERT_EQ(e.setpos(1, 1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 2);  // the close's and the open's
  ASSERT_EQ(e.read(1, buf.data(), &offset), 800);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.blockno, 1);
  // Past the file's end a skip fails, and says so.
  EXPECT_EQ(e.setpos(1, 50), -1);
  EXPECT_TRUE(logged("***error: Stream 1, skipping to block 50 for file RUN1 on tape VKN001"));
  // A file that is not on the volume: the end of the volume (-2).
  input_record("VKN001", "RUN9", 4);
  EXPECT_EQ(e.open(1), -2);
  // An unloading flush forgets the volume: the next record mounts it again.
  e.flush(1, 1);
  std::filesystem::rename(sim.path() + "/nst0.unloaded", sim.image());
  input_record("VKN001", "RUN2", 5);
  ASSERT_EQ(e.open(1), 0);
  EXPECT_TRUE(logged("Input stream 1: Waiting for tape VKN001"));
  e.flush(1, 1);
}

}  // namespace
