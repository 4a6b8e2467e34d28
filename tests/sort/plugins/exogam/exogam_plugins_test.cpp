// The EXOGAM and IN2P3 plug-ins as the input host loads them:
// ZQsortInputExogamTape and ZQsortInputIn2p3Tape over IN2P3-header tape
// images of the tape simulator (records of other types reported and passed
// over, scalers printed, records of the other byte order), and
// ZQsortInputExogamOnline over a Glint stream file; what each exports.
// The stream files live in /var/tmp: the test runs isolated.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exogam/exogam_gen.h"
#include "glint_stream.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

namespace {

using exogam_gen::Bytes;
using exogam_gen::Words;
using tapesim::Item;
using tapetest::Plugin;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Resolves a loaded plug-in's functions by name, so the tests call that plug-in's own copies
// although the handlers share the same function names. The positioning and command functions are
// not looked up here.
struct Entries {
  explicit Entries(const Plugin& p)
      : init(p.entry<input_handler_init_fn>("input_handler_init")),
        tinit(p.entry<tarquen_translator_init_fn>("tarquen_translator_init")),
        open(p.entry<input_handler_open_fn>("input_handler_open")),
        read(p.entry<input_handler_read_fn>("input_handler_read")),
        close(p.entry<input_handler_close_fn>("input_handler_close")),
        flush(p.entry<input_handler_flush_fn>("input_handler_flush")),
        translate(p.entry<tarquen_translator_fn>("tarquen_translator")) {}
  input_handler_init_fn init;
  tarquen_translator_init_fn tinit;
  input_handler_open_fn open;
  input_handler_read_fn read;
  input_handler_close_fn close;
  input_handler_flush_fn flush;
  tarquen_translator_fn translate;
};

// The test plays the host: it fills the globals the plug-ins work with (sort_cntl, basedir, the
// input pointers, the run state), then calls init, translator init, open, read, translate and
// close through Entries. Each test gets a new fixture, and with it a new directory and control
// structure.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    setenv("SORTSLEEPTIME", "5", 1);
    // The previous test's structure went with its fixture, so sort_cntl has to be pointed at the
    // new one before any plug-in call.
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    // The tests write their .zqsort.cf into this directory before they call tinit, which reads it
    // there.
    std::snprintf(basedir, sizeof basedir, "%s", dir_.path().c_str());
    input_host::sortlog.clear();
    input_host::queued.clear();
    // Null pointers leave the translator no rest of an earlier test's block to go on with.
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    // The online test leaves the state at HS_STOPPED; without this store a later test would start
    // with a stopped run.
    __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);
  }
  void TearDown() override { unsetenv("SORTSLEEPTIME"); }
  // Describes the wanted volume and file to the tape handlers, and must run before open. Index 0
  // is the stream that the handler calls name as 1.
  void input_record(const char* volume, const char* file) {
    input_stream_struct& i = sort_cntl->input[0];
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file);
    std::snprintf(i.device, sizeof i.device, "st0");
    i.nth_record = 1;
  }
  struct Read {
    // The offset starts at -1, so a read that never sets it cannot pass for one that returned
    // offset 0.
    int result = 0, offset = -1;
    Words data;
  };
  // Reads one block on stream 1 and copies out its data. `result` is a byte count and `offset` is
  // where the data starts behind the record header; `data` stays empty at the end of the file or
  // on an error.
  static Read read(const Entries& e) {
    std::vector<uint64_t> buf(SORT_INPUT_BLOCK_BYTES / 8);
    Read r;
    r.result = e.read(1, buf.data(), &r.offset);
    if (r.result > 0) {
      r.data.resize(static_cast<std::size_t>(r.result) / 2);
      std::memcpy(r.data.data(), reinterpret_cast<char*>(buf.data()) + r.offset, 2 * r.data.size());
    }
    return r;
  }
  // The events the plug-in's translator makes of the data read.
  static std::vector<tarquen_test::Event> translate(const Entries& e, const std::vector<Words>& blocks) {
    for (const Words& w : blocks) {
      // Queued blocks are whole 8-byte units, so the tail is filled with zeros: 9 words are 18
      // bytes, which take 3 units with 6 zero bytes at the end.
      std::vector<uint64_t> b((2 * w.size() + 7) / 8, 0);
      std::memcpy(b.data(), w.data(), 2 * w.size());
      input_host::queued.push_back(b);
    }
    std::vector<tarquen_test::Event> all;
    std::vector<uint16_t> out(SORT_EVENT_DATA_BYTES / 2);
    // The translator is called until it returns 0 or less; the limit ends the loop even if it
    // never does.
    for (int calls = 0; calls < 1000; ++calls) {
      const int r = e.translate(1, reinterpret_cast<short*>(out.data()), reinterpret_cast<short*>(out.data()) + out.size());
      if (r <= 0) break;
      const auto parsed = tarquen_test::read_buffer(out.data(), static_cast<size_t>(r));
      // An ASSERT would not compile in a function that returns a value, so a malformed buffer is
      // recorded as a failure and the loop goes on.
      EXPECT_EQ(parsed.error, "");
      all.insert(all.end(), parsed.events.begin(), parsed.events.end());
    }
    return all;
  }
  // Compares whole sets, so an extra exported symbol fails the test just as a missing one does.
  static void expect_contract(const std::string& name) {
    const std::set<std::string> want = {"input_handler_init", "input_handler_open", "input_handler_read",
                                        "input_handler_close", "input_handler_setpos", "input_handler_flush",
                                        "input_handler_command", "tarquen_translator_init", "tarquen_translator"};
    EXPECT_EQ(plugin_test::symbols(plosk::test::lib_path(name + ".so"), true), want) << name;
  }

  plosk::test::TempDir dir_;
  std::unique_ptr<sort_cntl_struct> cntl_;
};

using tapetest::add_in2p3_file;

TEST_F(Plugins, ExportOnlyTheContract) {
  for (const char* p : {"ZQsortInputExogamTape", "ZQsortInputIn2p3Tape", "ZQsortInputExogamDisc", "ZQsortInputExogamOnline"})
    expect_contract(p);
}

TEST_F(Plugins, ExogamTapeRecordsOfEitherOrderAndOtherTypes) {
  tapetest::SimFolder sim;
  std::ofstream(dir_.file(".zqsort.cf")) << "group 4 10 11\n";
  const std::vector<Words> evs = {exogam_gen::simple_event({{10, 0x0123}, {11, 0x0456}})};
  Bytes bad_length = exogam_gen::block(evs);
  const uint32_t huge = 0x7000;
  // The header's length word, at byte 28, counts 16-bit words: 0x7000 stands for 57344 bytes,
  // while this block carries a single event.
  std::memcpy(bad_length.data() + 28, &huge, 4);
  Bytes other(200, 'y');
  std::memcpy(other.data(), " COMMENT", 8);
  std::vector<Item> tape;
  // Four records: a good block, a record of another type, the good block in the other byte order,
  // and the block with the bad length. The other type does not advance the block count, so the
  // last is reported as block 3.
  add_in2p3_file(tape, 3, {exogam_gen::block(evs), other, exogam_gen::block(evs, 0, true), bad_length});
  tape.push_back(Item::tape_mark());
  sim.load(tape);
  Plugin plugin(plosk::test::lib_path("ZQsortInputExogamTape.so"));
  ASSERT_TRUE(plugin.ok());
  Entries e(plugin);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_TRUE(has(input_host::sortlog, "Input: Starting IN2P3 Tape handler ...\n"));
  // A failed ASSERT inside the lambda leaves just the lambda; the test itself runs on.
  plosk::test::capture_stdout([&] { ASSERT_EQ(e.tinit(), 0); });
  input_record("EXO001", "run3");
  std::string out = plosk::test::capture_stdout([&] { ASSERT_EQ(e.open(1), 0); });
  Read first = read(e);
  EXPECT_EQ(first.offset, 32);
  Read second;
  // One call both reports the COMMENT record and goes on to the next data block.
  out = plosk::test::capture_stdout([&] { second = read(e); });
  // Data blocks counted from 1 at the open: the other record comes after block 1.
  EXPECT_TRUE(has(out, "In2p3 tape read record type  COMMENT offset 2\n")) << out;
  EXPECT_EQ(second.data, first.data);  // the other order, put into this machine's
  EXPECT_EQ(read(e).result, 0);        // the bad length word drops the block; the mark ends the file
  EXPECT_TRUE(has(input_host::sortlog, "***error: bad header format: stream 1 block 3\n")) << input_host::sortlog;
  const auto ev = translate(e, {first.data, second.data});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].items.at(0).words, (std::vector<uint16_t>{0x0123, 0x0456}));
  plosk::test::capture_stdout([&] { e.close(1, 0); });
  EXPECT_TRUE(has(input_host::sortlog, "In2p3 stream 1: Closed\n"));
  e.flush(1, 1);
}

TEST_F(Plugins, In2p3TapeEventsScalersAndOtherRecords) {
  tapetest::SimFolder sim;
  std::ofstream(dir_.file(".zqsort.cf")) << "mode old\n";
  Bytes other(16384, 'z');
  std::memcpy(other.data(), " STATUS ", 8);
  std::vector<Item> tape;
  add_in2p3_file(tape, 5, {exogam_gen::in2p3_record({exogam_gen::in2p3_event({1})})});
  // The second file on the tape: the open has to pass over run5 to reach run7. Its scaler and
  // STATUS records lie between two event records, so a single read must get past both.
  add_in2p3_file(tape, 7,
           {exogam_gen::in2p3_record({exogam_gen::in2p3_event({11, 0, 13}), exogam_gen::in2p3_event({21})}),
            exogam_gen::scaler_record({{1, 100}, {2, 0}, {3, 300}}), other,
            exogam_gen::in2p3_record({exogam_gen::in2p3_event({31})})});
  tape.push_back(Item::tape_mark());
  sim.load(tape);
  Plugin plugin(plosk::test::lib_path("ZQsortInputIn2p3Tape.so"));
  ASSERT_TRUE(plugin.ok());
  Entries e(plugin);
  ASSERT_EQ(e.init(), 1);
  std::string out = plosk::test::capture_stdout([&] { ASSERT_EQ(e.tinit(), 0); });
  EXPECT_EQ(out, "In2p3 init: Mode= old\n");
  input_record("IN01", "run7");
  out = plosk::test::capture_stdout([&] { ASSERT_EQ(e.open(1), 0); });
  EXPECT_TRUE(has(out, "In2p3 Tape open stream 1: wrong file <run5> skipping...\n")) << out;
  Read a = read(e);
  EXPECT_EQ(a.offset, 12);
  // The 16384-byte record less the 12 bytes in front of its data.
  EXPECT_EQ(a.result, 16372);
  Read b;
  out = plosk::test::capture_stdout([&] { b = read(e); });
  // The whole output is compared: scaler 2, whose value is 0, gets no line, and both records show
  // offset 2 because neither counts as a data block.
  EXPECT_EQ(out,
            "In2p3 tape read record type  SCALER  offset 2\n"
            "     1 =      100\n     3 =      300\n"
            "In2p3 tape read record type  STATUS  offset 2\n");
  EXPECT_EQ(read(e).result, 0);
  const auto ev = translate(e, {a.data, b.data});
  ASSERT_EQ(ev.size(), 3u);
  // Of {11, 0, 13} the zero is left out, but the numbering keeps its place: 13 is still item 3.
  EXPECT_EQ(ev[0].items.size(), 2u);
  EXPECT_EQ(ev[0].items[1].number, 3u);
  EXPECT_EQ(ev[0].items[1].words.at(0), 13);
  EXPECT_EQ(ev[2].items.at(0).words.at(0), 31);
  plosk::test::capture_stdout([&] { e.close(1, 0); });
  e.flush(1, 1);
}

TEST_F(Plugins, ExogamOnlineStreamFileBlocks) {
  // The stream file has a fixed path, so the test refuses to run where /var/tmp is not a private
  // tmpfs.
  ASSERT_TRUE(plosk::test::on_tmpfs("/var/tmp")) << "run isolated (a private /var/tmp)";
  std::ofstream(dir_.file(".zqsort.cf")) << "group 4 10\n";
  const std::string path = "/var/tmp/Glint-stream1";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  // Extending a new file fills it with zeros, so write_index and the slot lengths start at 0
  // without being set.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(GLINT_FILE_BYTES(GLINT_SLOT_BYTES))), 0);
  auto* m = static_cast<unsigned char*>(
      mmap(nullptr, GLINT_FILE_BYTES(GLINT_SLOT_BYTES), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  ASSERT_NE(m, MAP_FAILED);
  auto* h = reinterpret_cast<glint_stream_header*>(m);
  // Acts as the stream's writer. Data and length go in first and the index is stored last with
  // release order, so a reader that loads the new index with acquire order finds the slot
  // complete. The index wraps from 63 to 0, and a buffer must fit in one slot.
  auto publish = [&](const Bytes& b) {
    const int w = h->write_index;
    std::memcpy(m + GLINT_SLOT_OFFSET(GLINT_SLOT_BYTES, w), b.data(), b.size());
    h->length[w] = static_cast<int32_t>(b.size());
    __atomic_store_n(&h->write_index, (w + 1) % 64, __ATOMIC_RELEASE);
  };
  Plugin plugin(plosk::test::lib_path("ZQsortInputExogamOnline.so"));
  ASSERT_TRUE(plugin.ok());
  Entries e(plugin);
  ASSERT_EQ(e.init(), 1);
  EXPECT_EQ(input_handler_type, NET_HANDLER);
  std::string out = plosk::test::capture_stdout([&] { ASSERT_EQ(e.tinit(), 0); });
  EXPECT_TRUE(has(out, "Exogam format translator init completed ...\n"));
  publish(Bytes(64, 1));  // waiting before the open: flushed
  out = plosk::test::capture_stdout([&] { ASSERT_EQ(e.open(1), 0); });
  EXPECT_TRUE(has(out, "Input: Opening online connection, flushed 1 buffers\n")) << out;
  const Words ev1 = exogam_gen::simple_event({{10, 1}});
  const Words ev2 = exogam_gen::simple_event({{10, 2}});
  Bytes other(100, 'q');
  std::memcpy(other.data(), " WUXADAX", 8);
  publish(other);
  publish(exogam_gen::block({ev1}));
  Bytes lead(12, 0);  // a block that starts with a 0 word: its header 12 bytes in
  const Bytes b2 = exogam_gen::block({ev2});
  lead.insert(lead.end(), b2.begin(), b2.end());
  publish(lead);
  Read r1, r2;
  // The WUXADAX buffer comes first in the stream; this read names it and returns the block behind
  // it.
  out = plosk::test::capture_stdout([&] { r1 = read(e); });
  EXPECT_TRUE(has(out, "In2p3 tape read record type  WUXADAX\n")) << out;
  EXPECT_EQ(r1.offset, 32);
  // The two extra words are the block trailer; the factor 2 turns words into bytes.
  EXPECT_EQ(r1.result, static_cast<int>(2 * (ev1.size() + 2)));
  r2 = read(e);
  // 12 leading bytes plus the 32-byte header.
  EXPECT_EQ(r2.offset, 44);
  // Idle while the run goes on, then stopped: the read ends without a message.
  __atomic_store_n(&input_run_state, HS_STOPPED, __ATOMIC_RELEASE);
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(read(e).result, 0); });
  EXPECT_EQ(out, "");
  const auto ev = translate(e, {r1.data, r2.data});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].items.at(0).words.at(0), 2);
  // The plug-in closes the stream before the test unmaps and removes the file, so nothing is left
  // at the fixed path for a later run.
  e.close(1, 0);
  munmap(m, GLINT_FILE_BYTES(GLINT_SLOT_BYTES));
  unlink(path.c_str());
}

}  // namespace
