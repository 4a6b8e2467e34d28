// The plug-ins of the older contract on a host of that contract
// (tests/support/olderhost): ZQsortInputTarquenLEOnline and
// ZQsortInputTarquenOnlineLE over the older stream files written here (the
// buffers stamped, the flush at open, each block swapped into its buffer
// behind the header, an idle stream that stops, a transport error), and
// ZQsortInputEuroballMixedTape over the earlier dts-unlabelled build on a
// simulated tape (every event of the tape in the host's buffers, the older
// run record, the older build's trace lines).  The stream files live in a
// private /var/tmp and /usr/tmp: the test runs isolated.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "byteorder.h"
#include "euroball/euroball_gen.h"
#include "glintfile/stream_file.h"
#include "older_host.h"
#include "plugin_symbols.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"
#include "tarquen/tarquen_gen.h"
#include "testsupport.h"

namespace {

using older_host::Block;
using plosk::test::capture_stdout;
using tapesim::Item;
using tapetest::SimFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
int count_of(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}
std::string lib(const char* name) { return plosk::test::lib_path(std::string(name) + ".so"); }

const char* const kOnline[] = {"ZQsortInputTarquenLEOnline", "ZQsortInputTarquenOnlineLE"};

class Older : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(glinttest::private_stream_dirs()) << "run isolated"; }
  void SetUp() override {
    older_host::reset(dir_.path());
    setenv("SORTSLEEPTIME", "5", 1);
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    std::ofstream(dir_.file(".port.cf")) << "20305\n";
    std::ofstream(dir_.file(".zqsort.cf")) << eb_gen::sample_config();
  }
  void TearDown() override { sort_cntl = nullptr; }

  // The header a read leaves: the stamp, and the host's own bytes between.
  static void expect_stamped(const unsigned char* b) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), "QXEVENTD");
    for (int i = 8; i < 12; ++i) EXPECT_EQ(b[i], 0xA5) << i;
    int16_t v[2];
    std::memcpy(v, b + 12, 4);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 1);
    for (int i = 16; i < 24; ++i) EXPECT_EQ(b[i], 0xA5) << i;
  }

  plosk::test::TempDir dir_;
};

TEST_F(Older, PlugInsOfferTheOlderEntryTableAndNeedOnlyTheOlderHost) {
  const std::set<std::string> medium{"input_handler_init",  "input_handler_open",  "input_handler_read",
                                     "input_handler_close", "input_handler_flush", "input_handler_setpos",
                                     "input_handler_command"};
  std::set<std::string> mixed = medium;
  mixed.insert({"euroball_to_tarquen_init", "euroball_to_tarquen"});
  const std::set<std::string> host{"sort_cntl",           "basedir",      "input_buffer_address",
                                   "input_deferred_close", "input_handler_type", "input_run_state",
                                   "input_streams_supported_by_handler", "sort_message", "print_lines"};
  for (const char* name : {kOnline[0], kOnline[1], "ZQsortInputEuroballMixedTape"}) {
    SCOPED_TRACE(name);
    const bool is_mixed = std::strcmp(name, "ZQsortInputEuroballMixedTape") == 0;
    EXPECT_EQ(plugin_test::symbols(lib(name), true), is_mixed ? mixed : medium);
    for (const std::string& need : plugin_test::symbols(lib(name), false)) EXPECT_EQ(host.count(need), 1u) << need;
    older_host::Plugin p(lib(name));
    EXPECT_TRUE(p.ok()) << p.error();
    EXPECT_FALSE(p.has_translator_entries());
  }
}

TEST_F(Older, TarquenOnlineBlocksSwappedIntoTheStampedBuffers) {
  for (const char* name : kOnline) {
    SCOPED_TRACE(name);
    older_host::reset(dir_.path());
    older_host::Plugin p(lib(name));
    ASSERT_TRUE(p.ok()) << p.error();
    sort_cntl->input_trace = 2;
    std::string out = capture_stdout([&] { ASSERT_EQ(p.init(), 1); });
    EXPECT_EQ(count_of(out, " ... OK\n"), 4) << out;
    char line[64];
    std::snprintf(line, sizeof line, "Input_handler_init() %x ... OK\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(older_host::buffer(2))));
    EXPECT_TRUE(contains(out, line)) << out;
    for (int k = 0; k < OLDER_INPUT_BUFFERS; ++k) expect_stamped(older_host::buffer(k));
    EXPECT_EQ(input_handler_type, NET_HANDLER);
    EXPECT_TRUE(contains(older_host::sortlog, "Starting Net input handler ...\n")) << older_host::sortlog;
    sort_cntl->input_trace = 0;

    // No stream file: the open fails and says so.
    out = capture_stdout([&] { EXPECT_EQ(p.open(1), -1); });
    EXPECT_TRUE(contains(out, "Input: Opening online connection ffffffff\n")) << out;

    glinttest::StreamFile f(1, GLINT_OLD_STREAM_PREFIX, 16384);
    ASSERT_TRUE(f.ok());
    f.publish(100, 1);  // waiting before the open: flushed
    f.publish(200, 2);
    sort_cntl->input[0].data_record.start_block = 7;
    out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
    EXPECT_TRUE(contains(out, "Input: Opening online connection, flushed 2 buffers\n")) << out;
    EXPECT_EQ(sort_cntl->input[0].data_record.start_block, 0);

    // Blocks of a machine of the other byte order, a full slot among them:
    // each lands behind the header in this machine's order.
    tarquen_test::Generator gen(61);
    std::vector<std::vector<unsigned char>> sent;
    for (size_t bytes : {1000u, 16384u, 4000u, 16384u, 24u}) {
      std::vector<unsigned char> b = gen.block(bytes);
      sent.push_back(b);
      plosk::swap16_words(b.data(), b.size() / 2);
      f.publish(b);
    }
    long events = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      const Block b = p.read(1);
      ASSERT_EQ(b.result, static_cast<int>(sent[i].size()) + 24);
      expect_stamped(b.bytes.data());
      EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), b.bytes.begin() + 24));
      const tarquen_test::Buffer parsed =
          tarquen_test::read_buffer(reinterpret_cast<const uint16_t*>(b.bytes.data() + 24), sent[i].size());
      EXPECT_EQ(parsed.error, "");
      events += static_cast<long>(parsed.events.size());
    }
    EXPECT_EQ(events, gen.events());
    EXPECT_TRUE(older_host::guards_intact());

    // Idle while the run goes on, then stopped: the read gives up.
    std::thread stopper([] {
      usleep(50000);
      __atomic_store_n(&input_run_state, HS_STOPPED, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(p.read(1).result, 0);
    stopper.join();
    __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);

    // A transport error (another reader took the stream) reads as nothing.
    f.publish(100, 3);
    f.h()->reader_pid = getpid() + 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.read(1).result, 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "glintRead - stream not open"));
    f.h()->reader_pid = getpid();
    EXPECT_EQ(p.close(1, 0), 0);
    EXPECT_EQ(f.h()->reader_pid, 0);
    EXPECT_EQ(p.flush(1, 1), 0);
    EXPECT_EQ(p.setpos(1, 5), 0);
    EXPECT_EQ(p.command(1, nullptr), 1);
  }
}

class MixedTape : public Older {
 protected:
  void record(const char* file) {
    datarec& r = sort_cntl->input[0].data_record;
    r = datarec{};
    std::snprintf(r.vol_name, sizeof r.vol_name, "EB0002");
    std::snprintf(r.file_name, sizeof r.file_name, "%s", file);
    std::snprintf(sort_cntl->input[0].device, sizeof sort_cntl->input[0].device, "st0");
  }
  SimFolder sim_;
};

TEST_F(MixedTape, EveryEventOfTheTapeInTheHostsBuffers) {
  constexpr int kEvents = 300;
  const eb_gen::Words ev = eb_gen::sample_events(kEvents, 1);
  eb_gen::Words second = eb_gen::event(0, {eb_gen::frag0(9, 1, {1, 2})});  // an undefined family
  eb_gen::append(second, eb_gen::sample_events(10, 2));
  sim_.load({tapetest::block(eb_gen::eb_block(1, ev)), Item::tape_mark(), tapetest::block(tapetest::Bytes(32768, 1)),
             tapetest::block(eb_gen::eb_block(2, second)), Item::tape_mark(), Item::tape_mark()});
  older_host::Plugin p(lib("ZQsortInputEuroballMixedTape"));
  ASSERT_TRUE(p.ok()) << p.error();
  std::string out = capture_stdout([&] { ASSERT_EQ(p.init(), 1); });
  for (int k = 0; k < OLDER_INPUT_BUFFERS; ++k) expect_stamped(older_host::buffer(k));
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_TRUE(contains(older_host::sortlog, "Input: Starting Euroball Tape handler ...\n"));
  record("run*");
  out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  // The older run record: the file found named in actual_file_name only.
  EXPECT_STREQ(sort_cntl->input[0].data_record.actual_file_name, "runx");
  EXPECT_STREQ(sort_cntl->input[0].data_record.last_file_name, "");

  std::vector<Block> reads;
  sort_cntl->input_trace = 4;
  testing::internal::CaptureStderr();
  out = capture_stdout([&] {
    for (int k = 0; k < 100; ++k) {
      Block b = p.read(1);
      if (b.result <= 0) break;
      reads.push_back(std::move(b));
    }
  });
  testing::internal::GetCapturedStderr();
  sort_cntl->input_trace = 0;
  EXPECT_TRUE(contains(out, "Euroball stream 1: blocks 1 goodevents 300 badevents 0\n"));
  EXPECT_TRUE(contains(out, "Euroball stream 1: blocks 3 goodevents 310 badevents 1\n"));
  // The older build's trace: addresses without "0x", no undefined-family line.
  const size_t at = out.find("Euroball-format: Event Header ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at, out.find('\n', at) - at).find("0x"), std::string::npos) << out.substr(at, 80);
  EXPECT_FALSE(contains(out, "Euroball-undefined-format"));

  long events = 0;
  for (const Block& b : reads) {
    expect_stamped(b.bytes.data());
    const tarquen_test::Buffer parsed =
        tarquen_test::read_buffer(reinterpret_cast<const uint16_t*>(b.bytes.data() + 24), b.bytes.size() - 24);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.bytes + 24, b.bytes.size());
    events += static_cast<long>(parsed.events.size());
  }
  EXPECT_GE(reads.size(), 2u);
  EXPECT_EQ(events, kEvents + 10);
  EXPECT_TRUE(older_host::guards_intact());
  out = capture_stdout([&] { EXPECT_EQ(p.close(1, 0), 0); });
  EXPECT_TRUE(contains(older_host::sortlog, "Euroball stream 1: blocks 3 goodevents 310 badevents 1\n"))
      << older_host::sortlog;
  EXPECT_EQ(p.flush(1, 1), 0);
}

}  // namespace
