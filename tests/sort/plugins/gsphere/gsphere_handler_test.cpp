// The Gammasphere plug-ins as built, loaded into the stand-in input host:
// the tape handler over simulated drives (dts-gsphere and dts-raw builds),
// the disc handler over generated files, and blocks read by the handlers
// translated by the plug-in's own translator (the medium's byte order put
// into this machine's once).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsphere/gsphere_gen.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "input_entries.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"

namespace {

using gsphere_test::Bytes;
using gsphere_test::Words;
using tapesim::Item;

std::string plugin_path(const std::string& name) { return std::string(PLOSK_PLUGIN_DIR) + "/" + name + ".so"; }

using Entries = tapetest::InputEntries;

// The outcome of one handler read. The offset starts at -1, so a handler that leaves it alone can
// be told from one that sets it to 0, and data stays empty unless n is positive.
struct Read {
  int n = 0, offset = -1;
  Bytes data;  // the data bytes delivered
};

// Plays the sort process for one plug-in at a time: a test puts its medium in place with
// sim.load() or disc_file(), binds the entries with load(), names the wanted file with record(),
// and then drives open, read and close on stream 1. SetUp must run before load(), because the
// plug-in and the host share the global sort_cntl.
class Gsphere : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    input_host::sortlog.clear();
    input_run_state = 5;
  }
  // cntl_ owns the structure and is freed only with the fixture, after TearDown, so the global is
  // cleared first and does not dangle into the next test.
  void TearDown() override { sort_cntl = nullptr; }

  // Replaces whatever plug-in the fixture held, so one test can go through several. The two
  // initialisers report success differently: init() gives 1 and tinit() gives 0.
  void load(const std::string& name) {
    plugin_ = std::make_unique<tapetest::Plugin>(plugin_path(name));
    ASSERT_TRUE(plugin_->ok()) << name;
    in_ = std::make_unique<Entries>(*plugin_);
    ASSERT_EQ(in_->init(), 1);
    ASSERT_EQ(in_->tinit(), 0);
  }
  // Fills in the request that open() works from. Streams count from 1 but the array from 0, so
  // stream 1 is input[0]. Resetting data_record also wipes last_file_name, so a later check of
  // that field sees what the new open stored and not a leftover.
  void record(const char* volume, const std::string& file) {
    input_stream_struct& i = sort_cntl->input[0];
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file.c_str());
    std::snprintf(i.device, sizeof i.device, "st0");
  }
  Read read() {
    Read r;
    r.n = in_->read(1, buffer_.data(), &r.offset);
    // The bytes are copied out because the next read uses the same buffer_. The offset is used
    // only when data came back, as it may still be -1 otherwise.
    if (r.n > 0) r.data.assign(buffer_.begin() + r.offset, buffer_.begin() + r.offset + r.n);
    return r;
  }
  bool logged(const std::string& text) const { return input_host::sortlog.find(text) != std::string::npos; }
  // The path depends only on the process id, so a second call in a test overwrites the first file
  // under the same name. That is why DiscRecords can change the contents between opens without
  // calling record() again. The file must be written while the stream is closed.
  std::string disc_file(const Bytes& content) {
    const std::string path = std::string(::testing::TempDir()) + "gsphere-disc-" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    input_host::disc_path = path;
    files_.push_back(path);
    return path;
  }
  ~Gsphere() override {
    for (const std::string& f : files_) std::remove(f.c_str());
  }

  std::unique_ptr<sort_cntl_struct> cntl_;
  tapetest::SimFolder sim;
  // Members are destroyed in reverse order: in_, which was built from the plug-in, goes before
  // plugin_, and plugin_ goes before the simulated drive folder.
  std::unique_ptr<tapetest::Plugin> plugin_;
  std::unique_ptr<Entries> in_;
  std::vector<char> buffer_ = std::vector<char>(SORT_INPUT_BLOCK_BYTES);
  std::vector<std::string> files_;
};

Item block(const Bytes& b) { return tapetest::block(b); }
Item mark() { return Item::tape_mark(); }
// Copies bytes without swapping, so comparing the result with word values also checks that the
// handler delivered this machine's byte order. An odd last byte is dropped.
Words words_of(const Bytes& b) {
  Words w(b.size() / 2);
  std::memcpy(w.data(), b.data(), 2 * w.size());
  return w;
}

// Every plug-in exports the contract's entries and nothing of its own
// (the library's mangled names aside), and needs nothing ZQsortInput does not
// export.
TEST_F(Gsphere, PlugInsExportOnlyTheContract) {
  // With true the helper gives the symbols a binary defines, with false those it needs from
  // elsewhere; the host's defined set is what the plug-ins' needs are checked against below.
  const std::set<std::string> host = plugin_test::symbols(plosk::test::bin_path("ZQsortInput"), true);
  for (const char* name : {"ZQsortInputGammasphereTapeFMAJun2003", "ZQsortInputGammasphereTapeFMA",
                           "ZQsortInputGammasphereTapeFMAOrig", "ZQsortInputGammasphereTapeUball",
                           "ZQsortInputGammasphereTapeOrig", "ZQsortInputGammasphereTape10",
                           "ZQsortInputGammasphereTapeFMAPreScan", "ZQsortInputGammasphereTapeUballPreScan",
                           "ZQsortInputGammasphereTapeSkim", "ZQsortInputGammasphereDiscFMAJun2003",
                           "ZQsortInputGammasphereDiscFMA", "ZQsortInputGammasphereDiscFMAOrig"}) {
    const std::set<std::string> defined = plugin_test::symbols(plugin_path(name), true);
    for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open", "input_handler_setpos",
                              "input_handler_read", "input_handler_close", "input_handler_flush", "input_handler_command",
                              "tarquen_translator"})
      EXPECT_TRUE(defined.count(entry)) << name << " " << entry;
    // A leading underscore admits mangled C++ names, which start with _Z. Any other new global
    // function in a plug-in fails here unless it has one of the two entry prefixes or is
    // get_free_buffer.
    for (const std::string& s : defined)
      EXPECT_TRUE(s.rfind("input_handler_", 0) == 0 || s.rfind("tarquen_translator", 0) == 0 || s == "get_free_buffer" ||
                  s[0] == '_')
          << name << " exports " << s;
#if !defined(__SANITIZE_THREAD__)
    for (const std::string& s : plugin_test::symbols(plugin_path(name), false))
      if (s.rfind("__", 0) != 0) {
        EXPECT_TRUE(host.count(s)) << name << ": " << s << " is not exported by ZQsortInput";
      }
#endif
  }
}

TEST_F(Gsphere, TapeFindsItsFileByHeaderAndReadsOnWithoutARewind) {
  // The tape holds one tape header, then run5 to run8, each a file header, one event record and a
  // tape mark; the extra mark after the loop leaves two in a row at the end.
  std::vector<Item> tape{block(gsphere_test::tape_header())};
  for (int run = 5; run <= 8; ++run) {
    tape.push_back(block(gsphere_test::file_header(run)));
    // The low bits of the first word, 11, match the number of words up to and including 0xFFFF.
    // With the closing 0 that makes 12 words, hence the 24 bytes expected from read().
    tape.push_back(block(gsphere_test::event_record({0x8000 | 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0}, run)));
    tape.push_back(mark());
  }
  tape.push_back(mark());
  sim.load(tape);
  load("ZQsortInputGammasphereTapeFMA");
  record("GS01", "run7");
  testing::internal::CaptureStdout();
  ASSERT_EQ(in_->open(1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GS Tape open stream 1: wrong file <run5> skipping...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GS Tape open stream 1: wrong file <run6> skipping...\n"), std::string::npos) << out;
  EXPECT_TRUE(logged("Input: Starting Gammasphere Tape handler ...\n"));
  EXPECT_STREQ(sort_cntl->input[0].data_record.last_file_name, "run7");
  Read r = read();
  EXPECT_EQ(r.n, 24);
  EXPECT_EQ(r.offset, 22);
  EXPECT_EQ(read().n, 0);
  in_->close(1, 0);
  EXPECT_TRUE(logged("Gammasphere stream 1: Closed\n"));
  // Dropping the journal here limits the rewind count below to the second open, which has to find
  // run8 by going forward from where run7 ended.
  sim.clear_journal();
  record("GS01", "run8");
  ASSERT_EQ(in_->open(1), 0);
  EXPECT_EQ(tapetest::count(sim.journal(), "rewind"), 0);
  EXPECT_STREQ(sort_cntl->input[0].data_record.last_file_name, "run8");
  in_->flush(1, 1);
}

TEST_F(Gsphere, TapeNormalModeRecordKinds) {
  const Words data{0x8000 | 11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0};
  sim.load({block(gsphere_test::tape_header()), block(gsphere_test::file_header(1)),
            block(gsphere_test::event_record(data, 0x70)), block(gsphere_test::typed_record(5, 16384)),
            block(gsphere_test::event_record(data, 0x10, 16384, 30)), block(gsphere_test::typed_record(2, 90)),
            block(gsphere_test::event_record(data, 0)), mark(), block(gsphere_test::file_header(2)),
            block(gsphere_test::event_record(data, 0)), block(gsphere_test::event_record(data, 0)),
            block(gsphere_test::event_record(data, 0)), block(gsphere_test::event_record(data, 0)), mark(), mark()});
  // Tape items count from 0: the headers and records of run1 take items 0 to 6, its mark is 7,
  // run2's header is 8 and its records are 9 to 12.
  sim.scenario("readerror 12\n");  // the fourth record of run2
  load("ZQsortInputGammasphereTapeFMA");
  record("GS01", "run1");
  ASSERT_EQ(in_->open(1), 0);
  Read r = read();
  ASSERT_EQ(r.n, 24);
  EXPECT_EQ(r.offset, 22);
  EXPECT_EQ(words_of(r.data), data) << "big-endian words into this machine's order";
  r = read();  // the type-5 record was passed over
  ASSERT_EQ(r.n, 24);
  EXPECT_EQ(r.offset, 30);
  // The 90-byte type-2 record stands for the file header here. One more event record follows it
  // before the mark, and that record must not be delivered.
  EXPECT_EQ(read().n, 0) << "a file header ends the file";
  in_->close(1, 1);
  // Three records, then a read error on the fourth: block 4.
  record("GS01", "run2");
  ASSERT_EQ(in_->open(1), 0);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(read().n, 24) << k;
  // Clearing the log ties the message to the failing read. Its block number counts data records
  // from 1 and leaves out the file header, so three good reads put the error at block 4.
  input_host::sortlog.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(read().n, -1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged("***error: bad block read: stream 1 block 4\n")) << input_host::sortlog;
  in_->flush(1, 1);
}

TEST_F(Gsphere, TapeRecordWhoseDataPassItsEndIsPassedOver) {
  const Words data{0x8000 | 11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0};
  sim.load({block(gsphere_test::tape_header()), block(gsphere_test::file_header(1)),
            block(gsphere_test::event_record(data, 0, 16384, 22, 3, 9000)), block(gsphere_test::event_record(data, 0)), mark(),
            mark()});
  load("ZQsortInputGammasphereTapeFMA");
  record("GS01", "run1");
  ASSERT_EQ(in_->open(1), 0);
  // The faulty record claims 9000 words, 18000 bytes, which cannot fit in 16384. It must cost the
  // caller nothing: the same read() goes on to the good record, and only the log tells of block 1.
  EXPECT_EQ(read().n, 24);
  EXPECT_TRUE(logged("***error: bad header format: stream 1 block 1\n")) << input_host::sortlog;
}

TEST_F(Gsphere, RawAndPrescanModesDeliverWholeRecordsInThisMachinesOrder) {
  Words w(8192);
  // The words are all different and the first, 0x0102, has unequal bytes, so a missing swap, a
  // double swap or a shifted record shows up in the comparison.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x0102 + i);
  struct ModeCase {
    const char* plugin;
    Bytes record;
  } cases[] = {{"ZQsortInputGammasphereTapeFMAPreScan", gsphere_test::le_bytes(w)},
               {"ZQsortInputGammasphereTapeSkim", gsphere_test::be_bytes(w)}};
  for (const ModeCase& c : cases) {
    sim.load({block(c.record), block(c.record), mark(), mark()});
    load(c.plugin);
    record("GS01", "run1");
    ASSERT_EQ(in_->open(1), 0) << c.plugin;
    const Read r = read();
    ASSERT_EQ(r.n, 16384) << c.plugin;
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(words_of(r.data), w) << c.plugin;
    in_->flush(1, 1);
  }
}

// A Gammasphere disc file from a tape and a file header on: record data
// offsets, record kinds, a header record further on, the block length.
TEST_F(Gsphere, DiscRecords) {
  const Words data{0x8000 | 11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0};
  Bytes f;
  for (const Bytes& b : {gsphere_test::tape_header(), gsphere_test::file_header(3), gsphere_test::event_record(data, 0x70),
                         gsphere_test::event_record(data, 0x10), gsphere_test::typed_record(7, 16384),
                         gsphere_test::file_header(4), gsphere_test::file_header(5), gsphere_test::event_record(data, 0x20),
                         gsphere_test::typed_record(0, 16384), gsphere_test::event_record(data, 0)})
    f.insert(f.end(), b.begin(), b.end());
  disc_file(f);
  load("ZQsortInputGammasphereDiscFMA");
  EXPECT_TRUE(logged("Starting Gammasphere Disc input handler ...\n"));
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  record("DISC", input_host::disc_path);
  ASSERT_EQ(in_->open(1), 0);
  Read r = read();
  ASSERT_EQ(r.n, 2 * 12);
  // This is 202 bytes more than the 22 of the next record; the first event record has the tape and
  // file headers ahead of it in the file.
  EXPECT_EQ(r.offset, 224);
  EXPECT_EQ(words_of(r.data), data);
  r = read();
  ASSERT_EQ(r.n, 24);
  EXPECT_EQ(r.offset, 22);
  testing::internal::CaptureStdout();
  r = read();  // type 7 passed over; the first file header taken with the read, the second passed over
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.find("Gammasphere disc read record type 2\n") != std::string::npos) << out;
  ASSERT_EQ(r.n, 24);
  EXPECT_EQ(r.offset, 22);
  // An event record still follows the type-0 record, so a result of 0 shows that the handler stops
  // there rather than passing over it.
  EXPECT_EQ(read().n, 0) << "type 0 ends the file";
  in_->close(1, 0);
  EXPECT_TRUE(logged("Gammasphere stream 1: Closed\n"));
  // Positioning to block 3 with the default length: byte 32768.
  Bytes g;
  for (int k = 0; k < 4; ++k) {
    const Bytes b = gsphere_test::event_record({static_cast<uint16_t>(k), 0}, 0);
    g.insert(g.end(), b.begin(), b.end());
  }
  disc_file(g);
  ASSERT_EQ(in_->open(1), 0);
  // Blocks count from 1, so block 3 starts at (3 - 1) * 16384 = 32768, where the record whose
  // first word is 2 begins.
  ASSERT_EQ(in_->setpos(1, 3), 0);
  r = read();
  ASSERT_EQ(r.n, 4);
  EXPECT_EQ(words_of(r.data)[0], 2);
  in_->close(1, 0);
  // The block length command.
  testing::internal::CaptureStdout();
  char bad[] = "40000";
  // The command returns 1 for a refused length as well as for an accepted one, so only the printed
  // message tells them apart.
  EXPECT_EQ(in_->command(1, bad), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input handler command: Invalid block length\n");
  char good[] = "8192";
  EXPECT_EQ(in_->command(1, good), 1);
  Bytes h;
  for (int k = 0; k < 3; ++k) {
    const Bytes b = gsphere_test::event_record({static_cast<uint16_t>(k), 0}, 0, 8192);
    h.insert(h.end(), b.begin(), b.end());
  }
  disc_file(h);
  ASSERT_EQ(in_->open(1), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(words_of(read().data)[0], k);
  EXPECT_EQ(read().n, 0);
  in_->close(1, 0);
  // The length stays in force across a later open, so the default of 16384 is put back at the end.
  char back[] = "16384";
  in_->command(1, back);
}

// Translate what a handler delivered, block by block, with the plug-in's
// own translator (its mode flags are those the handler read).
std::vector<tarquen_test::Event> translate_all(const Entries& in, const std::vector<Read>& reads) {
  input_host::queued.clear();
  for (const Read& r : reads) {
    // Blocks are queued as 64-bit units, rounded up and padded with zeros: 24 bytes fill 3 units,
    // while 28 bytes take 4 with 4 zero bytes at the end.
    std::vector<uint64_t> b((r.data.size() + 7) / 8, 0);
    std::memcpy(b.data(), r.data.data(), r.data.size());
    input_host::queued.push_back(b);
  }
  // With the block pointers null, the translator has to fetch its first block from the queue
  // instead of going on in one left by an earlier run.
  inbuf = inptr = inend = nullptr;
  std::vector<tarquen_test::Event> events;
  std::vector<short> out(16384);
  for (;;) {
    const int n = in.translate(1, out.data(), out.data() + out.size());
    if (n <= 0) break;
    const tarquen_test::Buffer b = tarquen_test::read_buffer(reinterpret_cast<const uint16_t*>(out.data()), static_cast<size_t>(n));
    // EXPECT is needed here, since the ASSERT macros work only in functions that return void.
    EXPECT_EQ(b.error, "");
    events.insert(events.end(), b.events.begin(), b.events.end());
  }
  return events;
}

TEST_F(Gsphere, BigEndianDiscAndLittleEndianPrescanTapeDecodeToTheirValues) {
  gsphere_test::Event e = gsphere_test::fera_event({0x21}, 0x70, 0x1234);
  disc_file(gsphere_test::disc_file({gsphere_test::record_data({e})}, 0x70, true));
  load("ZQsortInputGammasphereDiscFMA");
  record("DISC", input_host::disc_path);
  ASSERT_EQ(in_->open(1), 0);
  // Reading comes before translating because the translator relies on the mode flags that the
  // handler picked up from the record.
  std::vector<Read> reads{read()};
  EXPECT_EQ(read().n, 0);
  in_->close(1, 0);
  std::vector<tarquen_test::Event> ev = translate_all(*in_, reads);
  ASSERT_EQ(ev.size(), 1u);
  const tarquen_test::Item* g = ev[0].group(0x21);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->words, e.clean[0]);
  EXPECT_EQ(ev[0].group(255)->words[2], 0x1234);

  gsphere_test::FmaPrescanEvent p;
  // The low bits of 0x0107 carry the 7 that becomes the group number. The rest of that word does
  // not reach the event: the group's first word is expected to be 0, followed by the other two
  // values unchanged.
  p.ge = {{0x0107, 0x2345, 0x3456}};
  sim.load({block(gsphere_test::le_bytes(gsphere_test::raw_record(std::vector<gsphere_test::FmaPrescanEvent>{p}))), mark(),
            mark()});
  load("ZQsortInputGammasphereTapeFMAPreScan");
  record("GS01", "run1");
  ASSERT_EQ(in_->open(1), 0);
  reads = {read()};
  ev = translate_all(*in_, reads);
  ASSERT_EQ(ev.size(), 1u);
  g = ev[0].group(7);
  ASSERT_NE(g, nullptr);
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(g->words, (Words{0, 0x2345, 0x3456}));
  in_->flush(1, 1);
}

}  // namespace
