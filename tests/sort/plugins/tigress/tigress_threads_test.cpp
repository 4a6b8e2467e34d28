// The TIGRESS plug-in with its halves on two threads, as the sort's input
// process runs them: the disc handler (and the translator's initialisation
// before each file) on an input thread, the translator on a translator
// thread, blocks passed between them through a ring of buffers.  Two
// byte-swapped files read this way give the same events as the same files
// read and translated one after the other on one thread.  Under the
// sanitize preset the thread sanitizer checks the hand-over of the byte
// order and of the configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "tigress/tigress_gen.h"
#include "tigress_translator.h"

// ---- a stand-in host with a ring of input buffers ----------------------------------

namespace {

constexpr int kBuffers = 4;

struct Ring {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<char*> free, ready;
  std::map<const char*, std::pair<int, int>> span;  // offset and length of each filled buffer
  std::list<std::vector<char>> buffers;
  bool ended = false;
  bool threaded = true;  // false: every block is read before the translator runs
};
Ring ring;
std::string disc_path;
sort_cntl_struct cntl;

}  // namespace

extern "C" {
sort_cntl_struct* sort_cntl = nullptr;
char basedir[128];
short* inbuf = nullptr;
short* inptr = nullptr;
short* inend = nullptr;
int goodevents = 0, badevents = 0, input_goodevents_translated = 0;
int input_handler_type = 0;
intptr_t discfd = 0;
int cz_compressed = 0;

void sort_message(const char*, int) {}
void* print_lines(const void* address, int count) { return static_cast<char*>(const_cast<void*>(address)) + count; }

int input_get_next_block(int) {
  std::unique_lock<std::mutex> hold(ring.lock);
  if (inbuf != nullptr) {
    ring.free.push_back(reinterpret_cast<char*>(inbuf));
    inbuf = nullptr;
    ring.changed.notify_all();
  }
  ring.changed.wait(hold, [] { return !ring.ready.empty() || ring.ended; });
  if (ring.ready.empty()) {
    inptr = inend = nullptr;
    return 0;
  }
  char* b = ring.ready.front();
  ring.ready.pop_front();
  const auto [offset, length] = ring.span[b];
  inbuf = reinterpret_cast<short*>(b);
  inptr = reinterpret_cast<short*>(b + offset);
  inend = reinterpret_cast<short*>(b + offset + length);
  return length;
}
intptr_t discfileopen(int) {
  const int fd = open(disc_path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? -1 : fd;
}
int discfileread(intptr_t fd, void* buffer, int length) {
  return static_cast<int>(read(static_cast<int>(fd), buffer, static_cast<std::size_t>(length)));
}
void discfileclose(intptr_t fd) { close(static_cast<int>(fd)); }
}  // extern "C"

namespace {

// The input thread's work: for each file the translator's initialisation,
// the open, every block into a free buffer of the ring, the close.
void read_files(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    ASSERT_EQ(tarquen_translator_init(), 0);
    disc_path = f;
    ASSERT_EQ(input_handler_open(1), 0);
    for (;;) {
      char* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(ring.lock);
        if (ring.threaded) {
          ring.changed.wait(hold, [] { return !ring.free.empty(); });
          b = ring.free.front();
          ring.free.pop_front();
        } else {
          b = ring.buffers.emplace_back(SORT_INPUT_BLOCK_BYTES).data();
        }
      }
      int offset = 0;
      const int r = input_handler_read(1, b, &offset);
      std::lock_guard<std::mutex> hold(ring.lock);
      if (r <= 0) {
        ring.free.push_back(b);
        break;
      }
      ring.span[b] = {offset, r};
      ring.ready.push_back(b);
      ring.changed.notify_all();
    }
    input_handler_close(1, 0);
  }
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.ended = true;
  ring.changed.notify_all();
}

// The translator thread's work: the first block (the host fetches one
// before its first call), then buffers until the input ends; the events'
// words in order.  `slow`: a pause after each buffer, so that the input
// thread runs ahead into the next file while blocks of the last one are
// still being translated.
std::vector<uint16_t> translate(bool slow = false) {
  std::vector<uint16_t> stream;
  if (input_get_next_block(1) <= 0) return stream;
  std::vector<uint16_t> buf(4096);
  for (;;) {
    short* out = reinterpret_cast<short*>(buf.data());
    const int r = tarquen_translator(1, out, out + buf.size());
    if (r <= 0) break;
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
    const auto parsed = tarquen_test::read_buffer(buf.data(), static_cast<std::size_t>(r));
    EXPECT_EQ(parsed.error, "");
    stream.insert(stream.end(), buf.begin(), buf.begin() + r / 2 - 2);
  }
  return stream;
}

void fresh_ring(bool threaded) {
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.free.clear();
  ring.ready.clear();
  ring.span.clear();
  ring.buffers.clear();
  ring.ended = false;
  ring.threaded = threaded;
  if (threaded)
    for (int i = 0; i < kBuffers; ++i) ring.free.push_back(ring.buffers.emplace_back(SORT_INPUT_BLOCK_BYTES).data());
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
}

TEST(TigressThreads, TheByteOrderAndConfigurationReachTheTranslatorThread) {
  plosk::test::TempDir dir;
  sort_cntl = &cntl;
  std::snprintf(basedir, sizeof basedir, "%s", dir.path().c_str());
  plosk::test::write_file(dir.file(".zqsort.cf"), tigress_test::standard_config());
  const tigress_test::Order swapped{true};
  std::vector<std::string> files;
  for (int f = 0; f < 3; ++f) {
    const tigress_test::Bytes data = tigress_test::file_of(tigress_test::run_events(150, swapped, 11 + f), swapped);
    files.push_back(dir.file("run" + std::to_string(f)));
    plosk::test::write_file(files.back(), std::string(data.begin(), data.end()));
  }
  ASSERT_EQ(input_handler_init(), 1);
  const int events = 3 * (150 - 150 / 11);

  // One thread: every block read first, then translated.
  tigress_translator::reset();
  fresh_ring(false);
  read_files(files);
  const std::vector<uint16_t> expected = translate();
  EXPECT_EQ(goodevents, events);

  // Two threads, the translator working while the files are read.
  for (int pass = 0; pass < 4; ++pass) {
    tigress_translator::reset();
    fresh_ring(true);
    std::vector<uint16_t> got;
    std::thread input([&] { read_files(files); });
    std::thread translator([&] { got = translate(pass % 2 == 1); });
    input.join();
    translator.join();
    EXPECT_EQ(badevents, 0);
    EXPECT_EQ(goodevents, events);
    EXPECT_TRUE(got == expected) << got.size() << " words against " << expected.size();
  }
}

}  // namespace
