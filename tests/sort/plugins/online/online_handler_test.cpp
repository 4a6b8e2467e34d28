// The on-line VKN plug-ins as the input host loads them: ZQsortInputVKNOnline
// fed by the transfer library over loopback (every block counted, in order,
// across a sender reconnect, and from a sender of the other byte order),
// ZQsortInputVKNOnlineTS over a TSspy ring written here, the data offsets of
// the block forms, the idle poll that ends when the run stops; the native
// Tarquen on-line plug-ins over the ring, the data link and stream files;
// and what the plug-ins export and need.  Fixed port and SysV key: the test runs isolated.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "byteorder.h"
#include "data_link.h"
#include "glint_stream.h"
#include "input_host.h"
#include "plugin_symbols.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "transfer.h"
#include "tsspy_ring_writer.h"
#include "vkndata.h"

namespace {

using plosk::test::capture_stdout;
using vkn::make_adc;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Plugin {
  // RTLD_NOW makes a name the plug-in needs and this program lacks fail here, not at the first
  // call. RTLD_LOCAL keeps the entry points, which have the same names in every plug-in, out of
  // the global scope. If loading fails the pointers stay null, so tests check init before they
  // call it.
  explicit Plugin(const std::string& name) {
    handle = dlopen(plosk::test::lib_path(name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return;
    init = reinterpret_cast<input_handler_init_fn>(dlsym(handle, "input_handler_init"));
    open = reinterpret_cast<input_handler_open_fn>(dlsym(handle, "input_handler_open"));
    read = reinterpret_cast<input_handler_read_fn>(dlsym(handle, "input_handler_read"));
    close = reinterpret_cast<input_handler_close_fn>(dlsym(handle, "input_handler_close"));
    command = reinterpret_cast<input_handler_command_fn>(dlsym(handle, "input_handler_command"));
    tr_init = reinterpret_cast<tarquen_translator_init_fn>(dlsym(handle, "tarquen_translator_init"));
    translate = reinterpret_cast<tarquen_translator_fn>(dlsym(handle, "tarquen_translator"));
  }
  ~Plugin() {
    // The function pointers are dead after this, so a Plugin has to outlive every call through
    // them, those made by threads included.
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  input_handler_init_fn init = nullptr;
  input_handler_open_fn open = nullptr;
  input_handler_read_fn read = nullptr;
  input_handler_close_fn close = nullptr;
  input_handler_command_fn command = nullptr;
  tarquen_translator_init_fn tr_init = nullptr;
  tarquen_translator_fn translate = nullptr;
};

// The test program plays the input host: it owns the globals a plug-in works on, and SetUp brings
// them back to a known state. A test loads a plug-in, initialises it, opens the stream, collects
// blocks with read_block, puts them in input_host::queued and lets the translator turn the queue
// into events.
class Online : public ::testing::Test {
 protected:
  void SetUp() override {
    cntl_ = std::make_unique<sort_cntl_struct>();
    std::memset(cntl_.get(), 0, sizeof *cntl_);
    sort_cntl = cntl_.get();
    // The two settings files written below go into this directory, so basedir must point there
    // before a plug-in is initialised or opened.
    std::snprintf(basedir, sizeof basedir, "%s", dir_.path().c_str());
    input_host::queued.clear();
    input_host::sortlog.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
    // Atomic because some tests change the state from one thread while a plug-in polls it in
    // another.
    __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);
    setenv("SORTSLEEPTIME", "5", 1);
    // Every data word with label 0 is an event of its own (time jumps of 1000).
    std::ofstream(dir_.file(".zqsort.cf")) << "#by_timestamp 10\nc0 0 0 1 0\n";
    // The leading blanks are part of the test; the port read from this file has to be the one
    // connect_sender uses.
    std::ofstream(dir_.file(".port.cf")) << "  20305\n";
  }
  void TearDown() override { unsetenv("SORTSLEEPTIME"); }

  // The plug-in loaded and initialised, its translator set up.
  void start(Plugin& p) {
    ASSERT_NE(p.init, nullptr);
    ASSERT_EQ(p.init(), 1);
    EXPECT_EQ(input_handler_type, NET_HANDLER);
    EXPECT_TRUE(contains(input_host::sortlog, "Starting Net input handler ...\n")) << input_host::sortlog;
    ASSERT_EQ(p.tr_init(), 0);
  }

  // The data of one read, as the host would queue it for the translator.
  struct Read {
    int result = 0;
    // Starts at an offset no block can have, so a handler that leaves it unset is noticed.
    int offset = -1;
    std::vector<uint64_t> words;
  };
  Read read_block(Plugin& p) {
    // Made of 64-bit words so that the buffer is aligned for them.
    std::vector<uint64_t> buf(SORT_INPUT_BLOCK_BYTES / 8);
    Read r;
    r.result = p.read(1, buf.data(), &r.offset);
    if (r.result > 0) {
      const auto* d = reinterpret_cast<const unsigned char*>(buf.data()) + r.offset;
      // Counts whole 8-byte words; up to 7 bytes at the end would be dropped. On 0 or an error the
      // words stay empty.
      r.words.resize(static_cast<size_t>(r.result) / 8);
      std::memcpy(r.words.data(), d, r.words.size() * 8);
    }
    return r;
  }

  // Every event the translator makes of the queued blocks: the data word of
  // group 1 of each.
  std::vector<uint16_t> translate_all(Plugin& p) {
    std::vector<uint16_t> values;
    // The bound keeps a translator that goes on returning data without end from hanging the test.
    for (int calls = 0; calls < 100000; ++calls) {
      std::vector<uint16_t> out(SORT_EVENT_DATA_BYTES / 2);
      const int r = p.translate(1, reinterpret_cast<short*>(out.data()), reinterpret_cast<short*>(out.data()) + out.size());
      if (r <= 0) break;
      const tarquen_test::Buffer b = tarquen_test::read_buffer(out.data(), static_cast<size_t>(r));
      EXPECT_EQ(b.error, "");
      for (const auto& e : b.events) {
        const tarquen_test::Item* g = e.group(1);
        if (g != nullptr && !g->words.empty()) values.push_back(g->words[0]);
      }
    }
    return values;
  }

  plosk::test::TempDir dir_;
  std::unique_ptr<sort_cntl_struct> cntl_;
};

// Word j of block k of a sender: label 0, value (k * kWords + j) & 0xFFFF,
// a time 1000 ticks after the word before.
constexpr int kWords = 100;
// Numbers the words across blocks: block 1, word 5 is n = 105, with value 105 and time 106000. The
// step of 1000 is far beyond the 10 in the settings file, so no two words share an event. Values
// repeat only after 65536 words.
uint64_t word_of(int k, int j) {
  const uint32_t n = static_cast<uint32_t>(k * kWords + j);
  return make_adc(0, static_cast<uint16_t>(n), 1000u * (n + 1));
}

// Sends blocks [first, last) with the transfer library; the data proper are
// declared 4 bytes longer, as the data link's senders do.
void send_blocks(int first, int last, bool reversed) {
  // The first 32 bytes are room for the header in front of the data. Callers pass transferTxData
  // the address after them.
  std::vector<unsigned char> buf(32 + 16384);
  for (int k = first; k < last; ++k) {
    for (int j = 0; j < kWords; ++j) {
      uint64_t w = word_of(k, j);
      // Reverses the data only; connect_sender must be given the same flag, so that the receiver
      // is told to swap them back.
      if (reversed) w = plosk::bswap64(w);
      std::memcpy(buf.data() + 32 + 8 * j, &w, 8);
    }
    // 800 data bytes are declared as 804, and the reading side has to give back 800.
    ASSERT_EQ(transferTxData(buf.data() + 32, 1, kWords * 8 + 4), 0) << "block " << k;
  }
}

void connect_sender(bool reversed) {
  // The settings come before transferInit, which makes the connection with them.
  transferMode(1);
  transferBlockSize(16384);
  transferPort(20305);
  // 256 is 0x0100, the value 1 with its two bytes exchanged.
  transferEndian(reversed ? 256 : 1);
  int r = -1;
  // Tries for about four seconds, with 20 ms between attempts.
  for (int k = 0; k < 200 && r != 0; ++k) {
    r = transferInit("127.0.0.1");
    if (r != 0) usleep(20000);
  }
  ASSERT_EQ(r, 0);
}

TEST_F(Online, ASortFedOverTheDataLinkSeesEveryBlockInOrderAcrossAReconnect) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "sender of the other byte order" : "sender of this byte order");
    // Both passes share one fixture, so what the first left in the queue and the counter is
    // cleared by hand.
    input_host::queued.clear();
    badevents = 0;
    Plugin p("ZQsortInputVKNOnline");
    ASSERT_NO_FATAL_FAILURE(start(p));
    std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
    EXPECT_TRUE(contains(out, "ZQsort remoteTS Data Link now listening on TCP port 20305")) << out;
    constexpr int kFirst = 60, kTotal = 150;
    // Sending needs a thread of its own: the listener accepts and takes blocks only while the main
    // thread is reading.
    std::thread sender([&] {
      connect_sender(reversed);
      send_blocks(0, kFirst, reversed);
      transferClose();
      // The second connection starts with block 60, right after the last one sent on the first, so
      // a block lost or read twice at the change shifts all later values.
      connect_sender(reversed);
      send_blocks(kFirst, kTotal, reversed);
      send_blocks(kTotal, kTotal + 1, reversed);  // ends the last counted event
      transferClose();
    });
    int blocks = 0;
    out = capture_stdout([&] {
      // Ends with the 151st block or after 2000 reads. Reads that give nothing are expected, at
      // the start and around the reconnect, and are skipped.
      for (int tries = 0; blocks < kTotal + 1 && tries < 2000; ++tries) {
        Read r = read_block(p);
        if (r.result <= 0) continue;
        EXPECT_EQ(r.offset, 32);
        EXPECT_EQ(r.result, kWords * 8);
        input_host::queued.push_back(std::move(r.words));
        ++blocks;
      }
    });
    sender.join();
    EXPECT_EQ(blocks, kTotal + 1);
    // Which message appears depends on timing: the reader notices either the end of the old
    // connection or the new sender first.
    EXPECT_TRUE(contains(out, "closed existing connection") || contains(out, "Client closed connection")) << out;
    const std::vector<uint16_t> values = translate_all(p);
    ASSERT_GE(values.size(), static_cast<size_t>(kTotal * kWords));
    // 150 blocks of 100 words give 15000 events. All values stay below 65536, so each number
    // occurs once and the comparison proves order as well as completeness.
    for (int n = 0; n < kTotal * kWords; ++n) {
      ASSERT_EQ(values[static_cast<size_t>(n)], static_cast<uint16_t>(n)) << "event " << n;
    }
    EXPECT_EQ(badevents, 1);  // the event of the last block, cut off by the end of the input
    capture_stdout([&] { EXPECT_EQ(p.close(1, 0), 0); });
  }
}

TEST_F(Online, RingBlocksAndTheirDataOffsets) {
  Plugin p("ZQsortInputVKNOnlineTS");
  ASSERT_NO_FATAL_FAILURE(start(p));
  // No ring yet: the open fails and says so.
  std::string out = capture_stdout([&] { EXPECT_EQ(p.open(1), -1); });
  EXPECT_TRUE(contains(out, "Input: Opening online connection ffffffff")) << out;

  // Buffers of 16416 bytes hold a 32-byte data-link header and 16384 bytes of data.
  tsspy_test::Ring ring(8, 16416);
  // Anything but 0, so that the reset done by the open can be seen.
  sort_cntl->input[0].data_record.start_block = 7;
  out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_EQ(sort_cntl->input[0].data_record.start_block, 0);
  EXPECT_TRUE(contains(out, "TSspy Shared buffer area (shmid")) << out;

  // A plain block of VKN words: handed over whole.
  std::vector<uint64_t> plain(16416 / 8);
  for (size_t j = 0; j < plain.size(); ++j) plain[j] = word_of(0, static_cast<int>(j));
  ring.write(plain.data(), 16416);
  Read r = read_block(p);
  EXPECT_EQ(r.result, 16416);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.words, plain);

  // A data-link block of a sender of the other order: after its header,
  // its words reversed once, in 8-byte items.
  std::vector<unsigned char> link(16416);
  plosk::datalink::transfer_block_header h{};
  h.hdr_endian = 0x0100;
  h.hdr_blocklength = 16416;
  // 16384 data bytes and the 4 extra ones; the read gives 16384, which is 2048 words.
  h.hdr_datalength = 16388;
  h.hdr_id1 = plosk::datalink::kId1;
  h.hdr_id2 = plosk::datalink::kId2;
  plosk::datalink::encode(h, link.data());
  for (int j = 0; j < 2048; ++j) {
    const uint64_t w = plosk::bswap64(word_of(1, j));
    std::memcpy(link.data() + 32 + 8 * j, &w, 8);
  }
  ring.write(link.data(), link.size());
  out = capture_stdout([&] { r = read_block(p); });
  EXPECT_EQ(r.result, 16384);
  EXPECT_EQ(r.offset, 32);
  ASSERT_EQ(r.words.size(), 2048u);
  // The words come back in this machine's order, so the swap was done by the read. The translator
  // takes the same words from the queue and must not swap them again, which the values below
  // confirm.
  for (int j = 0; j < 2048; ++j) EXPECT_EQ(r.words[static_cast<size_t>(j)], word_of(1, j)) << j;
  input_host::queued.push_back(r.words);
  // One word more, since the event still open when the input ends is cut off, as in the data-link
  // test. It lets the last of the 2048 events be completed.
  input_host::queued.push_back({word_of(2, 0)});
  const std::vector<uint16_t> values = translate_all(p);
  ASSERT_GE(values.size(), 2048u);
  for (int j = 0; j < 2048; ++j) ASSERT_EQ(values[static_cast<size_t>(j)], static_cast<uint16_t>(kWords + j)) << j;
  capture_stdout([&] { EXPECT_EQ(p.close(1, 0), 0); });
  EXPECT_EQ(p.command(1, nullptr), 1);
}

TEST_F(Online, AnIdleHandlerReturnsOnceTheRunStops) {
  Plugin p("ZQsortInputVKNOnlineTS");
  ASSERT_NO_FATAL_FAILURE(start(p));
  tsspy_test::Ring ring(4, 1024);
  capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  // Stopped before the read starts, so the handler has to return without waiting. The numbers in
  // the messages are the run states: 1 here and 6 for HS_FLUSHING below.
  __atomic_store_n(&input_run_state, HS_STOPPED, __ATOMIC_RELEASE);
  std::string out = capture_stdout([&] { EXPECT_EQ(read_block(p).result, 0); });
  EXPECT_TRUE(contains(out, "VKN online read: state 1 - returning...\n")) << out;

  // Going: the handler keeps polling until the run stops.
  __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);
  std::atomic<bool> returned{false};
  // The read blocks while the run goes on, so it gets its own thread and the main thread changes
  // the state.
  std::thread reader([&] {
    out = capture_stdout([&] { EXPECT_EQ(read_block(p).result, 0); });
    returned = true;
  });
  usleep(100000);
  // After 100 ms with an empty ring the read must still be polling; returning early would tell the
  // host that there was nothing while the run was going.
  EXPECT_FALSE(returned);
  __atomic_store_n(&input_run_state, HS_FLUSHING, __ATOMIC_RELEASE);
  // The reader writes `out`, so it may be looked at only after the join.
  reader.join();
  EXPECT_TRUE(contains(out, "VKN online read: state 6 - returning...\n")) << out;

  // A block that comes while it polls is returned.
  __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);
  std::thread writer([&] {
    // The delay lets the read below find the ring empty first and begin to poll.
    usleep(50000);
    // 128 words of 8 bytes are 1024, exactly one buffer of this ring.
    const std::vector<uint64_t> one(128, word_of(0, 1));
    ring.write(one.data(), 1024);
  });
  Read r = read_block(p);
  writer.join();
  EXPECT_EQ(r.result, 1024);
}

using plugin_test::symbols;

// Works on the symbol tables and loads nothing. It looks at both directions: what a plug-in offers
// to the host, and what it expects from the host.
TEST(OnlinePlugins, ExportTheContractAndNeedOnlyWhatTheHostExports) {
  for (const char* name : {"ZQsortInputVKNOnline.so", "ZQsortInputVKNOnlineTS.so", "ZQsortInputTarquenRemoteTS.so",
                           "ZQsortInputTarquenOnlineTS.so", "ZQsortInputTarquenOnline.so", "ZQsortInputAfroditeRemoteTS.so",
                           "ZQsortInputAfroditeOnlineTS.so", "ZQsortInputCaenDigitiserOnlineTS.so",
                           "ZQsortInputAfroditeOnline.so"}) {
    SCOPED_TRACE(name);
    const std::string plugin = plosk::test::lib_path(name);
    const std::set<std::string> defined = symbols(plugin, true);
    for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open", "input_handler_setpos",
                              "input_handler_read", "input_handler_close", "input_handler_flush", "input_handler_command",
                              "tarquen_translator"})
      EXPECT_TRUE(defined.count(entry)) << entry;
    // Any other exported name could clash with one of the host's. Allowed are the two entry point
    // prefixes, names starting with an underscore and two single names.
    for (const std::string& n : defined)
      EXPECT_TRUE(n.rfind("input_handler_", 0) == 0 || n.rfind("tarquen_translator", 0) == 0 || n[0] == '_' ||
                  n == "input_just_opened" || n == "Input_handler_command")
          << "exports " << n;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Left out under the thread and address sanitizers. In other builds each undefined name, apart
    // from those starting with two underscores, must be exported by the host program, or the
    // plug-in could not be loaded into it.
    const std::set<std::string> host = symbols(plosk::test::bin_path("ZQsortInput"), true);
    for (const std::string& n : symbols(plugin, false)) {
      if (n.rfind("__", 0) == 0) continue;
      EXPECT_TRUE(host.count(n)) << n << " is not exported by ZQsortInput";
    }
#endif
  }
}

}  // namespace

namespace {

// ---- the native Tarquen on-line plug-ins ------------------------------------------

class Native : public Online {
 protected:
  void SetUp() override {
    // First, because the base clears the state that the lines below add to.
    Online::SetUp();
    input_eof_reached = input_eof_code = input_restart = 0;
    // Set to 1 so that a test can see the first read clear it.
    translator_eof_reached = 1;
  }
  // A block of the ts_block_header form with `words` 16-bit data words
  // (value 0x0100 + i), written in the order the endian words say.
  static std::vector<unsigned char> ts_block(int words, int16_t ts_endian, int16_t data_endian) {
    std::vector<unsigned char> b(24 + 2 * static_cast<size_t>(words));
    ts_block_header h{};
    std::memcpy(h.name, TS_BLOCK_DATA_NAME, 8);
    h.TSEndian = ts_endian;
    h.DataEndian = data_endian;
    h.nbytes = 2 * words;
    if (ts_endian == 0x0100) h.nbytes = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(h.nbytes)));
    std::memcpy(b.data(), &h, sizeof h);
    for (int i = 0; i < words; ++i) {
      uint16_t v = static_cast<uint16_t>(0x0100 + i);
      if (data_endian == 0x0100) v = plosk::bswap16(v);
      std::memcpy(b.data() + 24 + 2 * i, &v, 2);
    }
    return b;
  }
  // One translator call: its result, the 24 header bytes and the data.
  struct Out {
    int result = 0;
    ts_block_header header{};
    std::vector<uint16_t> words;
  };
  static Out translate(Plugin& p) {
    std::vector<uint16_t> buf((24 + SORT_EVENT_DATA_BYTES) / 2);
    // The translator writes its header in the 24 bytes before the address it is given, so the
    // output pointer starts 12 words into the buffer. Passing the start of the buffer would make
    // it write in front of it.
    short* out = reinterpret_cast<short*>(buf.data() + 12);
    Out o;
    o.result = p.translate(1, out, out + SORT_EVENT_DATA_BYTES / 2);
    std::memcpy(&o.header, buf.data(), 24);
    // The result counts the header: 224 means 24 header bytes and 100 words. With 24 or less there
    // are no data, and the words stay empty.
    if (o.result > 24) o.words.assign(buf.begin() + 12, buf.begin() + 12 + (o.result - 24) / 2);
    return o;
  }
};

TEST_F(Native, RingBlocksArePlacedWithTheirHeaderAndTheEndIsReported) {
  Plugin p("ZQsortInputTarquenOnlineTS");
  ASSERT_NE(p.init, nullptr);
  ASSERT_EQ(p.init(), 1);
  EXPECT_EQ(native_handler, 1);
  EXPECT_TRUE(contains(input_host::sortlog, "Starting OnlineTS input handler ...\n"));
  ASSERT_EQ(p.tr_init(), 0);
  tsspy_test::Ring ring(4, 4096);
  // The record number that has to appear in the start text as 0003.
  sort_cntl->input[0].nth_record = 3;
  std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "Input: Opening online connection ...\n")) << out;
  // The host's native read: "BOT " and the record number first.
  std::vector<char> first(64);
  int offset = -1;
  // The result is 4 although eight characters are written, so it must not be taken as the length
  // of the text.
  EXPECT_EQ(p.read(1, first.data(), &offset), 4);
  EXPECT_EQ(std::string(first.data(), 8), "BOT 0003");
  EXPECT_EQ(translator_eof_reached, 0);

  std::vector<uint16_t> expect(100);
  for (int i = 0; i < 100; ++i) expect[static_cast<size_t>(i)] = static_cast<uint16_t>(0x0100 + i);
  // Pairs of header order and data order. Whichever is reversed, the output has to be the same:
  // nbytes 200 and the words in this machine's order. A TSEndian of 0 is taken like 1.
  for (auto [ts, data] : std::vector<std::pair<int16_t, int16_t>>{{1, 1}, {1, 0x0100}, {0x0100, 0x0100}, {0, 1}}) {
    SCOPED_TRACE(std::to_string(ts) + " " + std::to_string(data));
    const auto b = ts_block(100, ts, data);
    // Each write fills a whole 4096-byte ring buffer, but only the first 224 bytes are the block;
    // nbytes, not the buffer's size, sets the length of the result.
    std::vector<unsigned char> whole(4096);
    std::memcpy(whole.data(), b.data(), b.size());
    ring.write(whole.data(), whole.size());
    const Out o = translate(p);
    EXPECT_EQ(o.result, 224);
    EXPECT_EQ(o.header.nbytes, 200);
    EXPECT_EQ(std::memcmp(o.header.name, TS_BLOCK_DATA_NAME, 8), 0);
    EXPECT_EQ(o.words, expect);
  }
  // A bad DataEndian ends the input with code -1.
  std::vector<unsigned char> bad(4096);
  // 2 is neither 1 nor 0x0100, so the order of the data cannot be known.
  const auto b = ts_block(10, 1, 2);
  std::memcpy(bad.data(), b.data(), b.size());
  ring.write(bad.data(), bad.size());
  EXPECT_EQ(translate(p).result, -1);
  EXPECT_TRUE(contains(input_host::sortlog, "***error: bad header format: stream 1 \n")) << input_host::sortlog;
  EXPECT_EQ(input_eof_reached, 1);
  EXPECT_EQ(input_eof_code, -1);
  // Once the translator has ended the input, read hands its code to the host: -1 after an error
  // here, 0 after an ordinary stop at the end of the test.
  EXPECT_EQ(p.read(1, first.data(), &offset), -1);

  // An idle ring: the translator polls while the run goes on, and ends the
  // input with code 0 once it stops.
  input_eof_reached = input_eof_code = 0;
  // The translator does not return while the ring is idle and the run goes on, so another thread
  // has to stop the run.
  std::thread stopper([] {
    usleep(50000);
    __atomic_store_n(&input_run_state, HS_STOPPED, __ATOMIC_RELEASE);
  });
  EXPECT_EQ(translate(p).result, 0);
  stopper.join();
  EXPECT_EQ(input_eof_reached, 1);
  EXPECT_EQ(input_eof_code, 0);
  EXPECT_EQ(p.read(1, first.data(), &offset), 0);
}

TEST_F(Native, DataLinkBlocksPassTheirHeaderOver) {
  Plugin p("ZQsortInputTarquenRemoteTS");
  ASSERT_NE(p.init, nullptr);
  ASSERT_EQ(p.init(), 1);
  std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "listening on TCP port 20305")) << out;
  std::thread sender([] {
    connect_sender(false);
    std::vector<unsigned char> buf(32 + 16384);
    // Two headers are nested here: the ts_block_header form lies inside the data of a data-link
    // block. The output must keep the inner one and drop the outer.
    const auto b = ts_block(500, 1, 1);
    std::memcpy(buf.data() + 32, b.data(), b.size());
    EXPECT_EQ(transferTxData(buf.data() + 32, 1, static_cast<int>(b.size()) + 4), 0);
    transferClose();
  });
  Out o;
  // One call is enough, as the translator goes on polling until the sender has connected and its
  // block is there.
  capture_stdout([&] { o = translate(p); });
  sender.join();
  // 24 header bytes and 500 words of 2 bytes; the 4 extra bytes declared to the data link are not
  // counted.
  EXPECT_EQ(o.result, 1024);
  EXPECT_EQ(o.header.nbytes, 1000);
  ASSERT_EQ(o.words.size(), 500u);
  EXPECT_EQ(o.words[499], 0x0100 + 499);
  capture_stdout([&] { p.close(1, 0); });
}

TEST_F(Native, StreamFilesOfTheWideSlotsAndAnIdleStreamThatStops) {
  ASSERT_TRUE(plosk::test::on_tmpfs("/var/tmp")) << "run isolated (a private /var/tmp)";
  Plugin p("ZQsortInputTarquenOnline");
  ASSERT_NE(p.init, nullptr);
  ASSERT_EQ(p.init(), 1);
  EXPECT_TRUE(contains(input_host::sortlog, "Starting Net input handler ...\n"));
  // A snooper's file (32768-byte slots) is not this reader's.
  const std::string path = "/var/tmp/Glint-stream1";
  // Unlinks first, so each call makes a new file of the wanted size. ftruncate fills it with
  // zeros, which means both indices are 0 and the ring is empty. The mapping stays valid after the
  // descriptor is closed.
  auto make = [&](size_t slot) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(GLINT_FILE_BYTES(slot))), 0);
    auto* m = static_cast<unsigned char*>(mmap(nullptr, GLINT_FILE_BYTES(slot), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    return m;
  };
  // This reader wants 64 slots of 65536 bytes, and with the 272 bytes before them that is 4194576.
  // Slots of 32768 bytes give a smaller file, which the open refuses by its size.
  unsigned char* small = make(GLINT_SLOT_BYTES);
  testing::internal::CaptureStderr();
  capture_stdout([&] { EXPECT_EQ(p.open(1), -1); });
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "is not a stream file of 4194576 bytes"));
  munmap(small, GLINT_FILE_BYTES(GLINT_SLOT_BYTES));

  unsigned char* m = make(65536);
  auto* h = reinterpret_cast<glint_stream_header*>(m);
  auto publish = [&](const std::vector<unsigned char>& b) {
    const int w = h->write_index;
    std::memcpy(m + GLINT_SLOT_OFFSET(65536, w), b.data(), b.size());
    h->length[w] = static_cast<int32_t>(b.size());
    // Stored last and with release order, so a reader that sees the new index also sees the data
    // and the length. The index goes from 63 back to 0.
    __atomic_store_n(&h->write_index, (w + 1) % 64, __ATOMIC_RELEASE);
  };
  // Blocks from before the open are old data; the open drops them and reports how many, and the
  // translator later starts with the next one.
  publish(std::vector<unsigned char>(100, 1));  // waiting before the open: flushed
  std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "Input: Opening online connection, flushed 1 buffers\n")) << out;
  // A data-link block of the other order: its data after the header, swapped.
  std::vector<unsigned char> link(32 + 8);
  plosk::datalink::transfer_block_header lh{};
  // Only the order and the two marks are filled in; both length fields stay 0. The 8 data bytes
  // therefore follow from the slot's length, 40, less the 32 header bytes.
  lh.hdr_endian = 0x0100;
  lh.hdr_id1 = plosk::datalink::kId1;
  lh.hdr_id2 = plosk::datalink::kId2;
  plosk::datalink::encode(lh, link.data());
  const unsigned char data[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  std::memcpy(link.data() + 32, data, 8);
  publish(link);
  Out o = translate(p);
  EXPECT_EQ(o.result, 8 + 24);
  // Swapped as 16-bit items: the bytes 12 34 become the word 0x1234.
  EXPECT_EQ(o.words, (std::vector<uint16_t>{0x1234, 0x5678, 0x9abc, 0xdef0}));
  // A plain block whole, in whole 32-bit words.
  publish(std::vector<unsigned char>(10, 7));
  o = translate(p);
  // 10 bytes are cut to 8, the largest multiple of 4. The 24 header bytes are counted although the
  // block brought none of its own.
  EXPECT_EQ(o.result, 8 + 24);
  // Idle while the run goes on, then flushed: the input ends.
  std::thread flusher([] {
    usleep(50000);
    __atomic_store_n(&input_run_state, HS_FLUSHING, __ATOMIC_RELEASE);
  });
  EXPECT_EQ(translate(p).result, 0);
  flusher.join();
  EXPECT_EQ(input_eof_reached, 1);
  EXPECT_EQ(input_eof_code, 0);
  munmap(m, GLINT_FILE_BYTES(65536));
  unlink(path.c_str());
}

}  // namespace

namespace {

// ---- the digitiser on-line plug-ins -----------------------------------------------

using Digitiser = Native;

TEST_F(Digitiser, CaenRingBlocksOfEitherOrderAndBadHeaders) {
  Plugin p("ZQsortInputCaenDigitiserOnlineTS");
  ASSERT_NE(p.init, nullptr);
  ASSERT_EQ(p.init(), 1);
  EXPECT_TRUE(contains(input_host::sortlog, "Starting TS  input handler ...\n")) << input_host::sortlog;
  ASSERT_EQ(p.tr_init(), 0);
  tsspy_test::Ring ring(8, 4096);
  // 24 header bytes and 10 words of 2 bytes are 44. The temporary vector lives until the end of
  // the statement, so its data are valid during the write.
  ring.write(ts_block(10, 1, 1).data(), 44);  // waiting before the open: flushed
  std::string out = capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  EXPECT_TRUE(contains(out, "Input: Opening online connection, flushed")) << out;
  // Header and data are reversed together here, and the read has to undo both.
  for (int16_t order : {int16_t{1}, int16_t{0x0100}}) {
    const auto b = ts_block(100, order, order);
    ring.write(b.data(), b.size());
    Read r;
    capture_stdout([&] { r = read_block(p); });
    ASSERT_EQ(r.result, 200) << order;
    // Unlike the native plug-ins, this one returns the data from read, with an offset that skips
    // the 24-byte header.
    EXPECT_EQ(r.offset, 24);
    std::vector<uint16_t> w(100);
    // The 200 bytes arrive as 25 words of 8 bytes and are looked at again as 100 words of 2 bytes,
    // the size in which the swap was made.
    std::memcpy(w.data(), r.words.data(), 200);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(w[static_cast<size_t>(i)], 0x0100 + i) << order;
  }
  const auto bad = ts_block(10, 1, 2);
  ring.write(bad.data(), bad.size());
  Read r;
  capture_stdout([&] { r = read_block(p); });
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(contains(input_host::sortlog, "***error: bad header format: stream 1 \n")) << input_host::sortlog;
  // Commands through the name the host binds, and the older capitalised one.
  char text[SORT_PLUGIN_TEXT] = "1";
  ASSERT_NE(p.command, nullptr);
  EXPECT_EQ(p.command(1, text), 1);
  EXPECT_NE(dlsym(p.handle, "Input_handler_command"), nullptr);
  capture_stdout([&] { EXPECT_EQ(p.close(1, 0), 0); });
}

TEST_F(Digitiser, AfroditeDataLinkBlocksOfTheOtherOrderAreSwappedOnceIn16BitWords) {
  Plugin p("ZQsortInputAfroditeOnlineTS");
  ASSERT_NE(p.init, nullptr);
  ASSERT_EQ(p.init(), 1);
  ASSERT_EQ(p.tr_init(), 0);
  tsspy_test::Ring ring(8, 48);  // the ring's buffers as long as the block
  capture_stdout([&] { ASSERT_EQ(p.open(1), 0); });
  // One AFRODITE event (group 5, positions 0 and 1), from a sender of the
  // other byte order behind a data-link header.
  const std::vector<uint16_t> words = {0xFFFF, 12, 0x0005, 0x1234, 0x0105, 0x5678, 0xFFFF, 0x0000};
  std::vector<unsigned char> link(32 + 2 * words.size());
  plosk::datalink::transfer_block_header h{};
  h.hdr_endian = 0x0100;
  h.hdr_blocklength = static_cast<int32_t>(link.size());
  // The block is 48 bytes long, so this is 20: 16 data bytes and the 4 extra ones.
  h.hdr_datalength = static_cast<int32_t>(link.size() - 28);
  h.hdr_id1 = plosk::datalink::kId1;
  h.hdr_id2 = plosk::datalink::kId2;
  plosk::datalink::encode(h, link.data());
  for (size_t i = 0; i < words.size(); ++i) {
    // Only pairs of bytes are exchanged. Reversing 8-byte items, as the VKN plug-in does, would
    // also turn round the order of the four words in each item.
    const uint16_t v = plosk::bswap16(words[i]);
    std::memcpy(link.data() + 32 + 2 * i, &v, 2);
  }
  ring.write(link.data(), link.size());
  Read r;
  capture_stdout([&] { r = read_block(p); });
  ASSERT_EQ(r.result, static_cast<int>(2 * words.size()));
  EXPECT_EQ(r.offset, 32);
  std::vector<uint16_t> got(words.size());
  std::memcpy(got.data(), r.words.data(), 2 * got.size());
  EXPECT_EQ(got, words);
  // The block is queued as the read returned it. A second swap in the translator would spoil the
  // markers and the values checked below.
  input_host::queued.push_back(r.words);
  std::vector<uint16_t> buf(SORT_EVENT_DATA_BYTES / 2);
  const int n = p.translate(1, reinterpret_cast<short*>(buf.data()), reinterpret_cast<short*>(buf.data()) + buf.size());
  // A negative result would become a huge size in the cast, so it is passed as 0 and fails in the
  // assertions instead.
  const auto b = tarquen_test::read_buffer(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.events.size(), 1u);
  ASSERT_NE(b.events[0].group(5), nullptr);
  EXPECT_EQ(b.events[0].group(5)->words[0], 0x1234);
  EXPECT_EQ(b.events[0].group(5)->words[1], 0x5678);
  capture_stdout([&] { EXPECT_EQ(p.close(1, 0), 0); });
}

}  // namespace
