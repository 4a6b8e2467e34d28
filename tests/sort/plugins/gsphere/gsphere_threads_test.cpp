// The Gammasphere disc handler and the fera translator on two threads, as
// the input process runs them: the handler fills a ring of host buffers
// ahead of the translator, so that the last mode flags it read belong to a
// later record than the one being translated.  Every event must still be
// translated with its own record's flags (its germanium groups have the
// lengths those flags give).  Built with the sanitize preset this test runs
// under TSan: the flags and the read mode cross the threads with a
// happens-before.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "gsphere/gsphere_gen.h"
#include "gsphere_shared.h"
#include "gsphere_translator.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"

// ---- a small input host with a ring of buffers ----------------------------------

namespace {

struct Ready {
  char* buffer;
  int offset, length;
};
std::mutex ring_lock;
std::condition_variable ring_changed;
std::deque<char*> free_buffers;
std::deque<Ready> ready;
bool input_ended = false;
std::string disc_path;

}  // namespace

extern "C" {
intptr_t discfileopen(int) {
  const int fd = open(disc_path.c_str(), O_RDONLY);
  return fd < 0 ? -1 : fd;
}
int discfileread(intptr_t fd, void* buffer, int length) {
  return static_cast<int>(read(static_cast<int>(fd), buffer, static_cast<std::size_t>(length)));
}
void discfileclose(intptr_t fd) { close(static_cast<int>(fd)); }

int input_get_next_block(int) {
  std::unique_lock<std::mutex> hold(ring_lock);
  if (inbuf != nullptr) {
    free_buffers.push_back(reinterpret_cast<char*>(inbuf));
    ring_changed.notify_all();
  }
  inbuf = inptr = inend = nullptr;
  ring_changed.wait(hold, [] { return !ready.empty() || input_ended; });
  if (ready.empty()) return 0;
  const Ready r = ready.front();
  ready.pop_front();
  ring_changed.notify_all();
  inbuf = reinterpret_cast<short*>(r.buffer);
  inptr = reinterpret_cast<short*>(r.buffer + r.offset);
  inend = reinterpret_cast<short*>(r.buffer + r.offset + r.length);
  return r.length;
}
}  // extern "C"

namespace {

using gsphere_test::Event;
using gsphere_test::Words;

TEST(GsphereThreads, EachEventTakesTheModeFlagsOfItsOwnRecord) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(3);
  std::vector<Event> all;
  gsphere_test::Bytes file;
  for (int k = 0; k < 24; ++k) {
    const int flags = k % 2 != 0 ? 0x70 : 0;
    std::vector<Event> events = gsphere_test::random_fera_events(rng, 40, flags);
    all.insert(all.end(), events.begin(), events.end());
    const gsphere_test::Bytes rec = gsphere_test::event_record(gsphere_test::record_data(events), flags);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  disc_path = std::string(::testing::TempDir()) + "gsphere-threads-" + std::to_string(getpid());
  FILE* f = std::fopen(disc_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);

  std::vector<std::vector<char>> buffers(4, std::vector<char>(SORT_INPUT_BLOCK_BYTES));
  for (auto& b : buffers) free_buffers.push_back(b.data());
  ASSERT_EQ(input_handler_init(), 1);
  std::vector<Words> out_events;
  std::thread input([&] {
    // The input thread: the run's init (the read mode), the open, the reads.
    gsphere::translator_init(gsphere::Form::kFera2006);
    ASSERT_EQ(input_handler_open(1), 0);
    for (;;) {
      char* b;
      {
        std::unique_lock<std::mutex> hold(ring_lock);
        ring_changed.wait(hold, [] { return !free_buffers.empty(); });
        b = free_buffers.front();
        free_buffers.pop_front();
      }
      int offset = 0;
      const int n = input_handler_read(1, b, &offset);
      std::lock_guard<std::mutex> hold(ring_lock);
      if (n <= 0) {
        input_ended = true;
        ring_changed.notify_all();
        break;
      }
      ready.push_back({b, offset, n});
      ring_changed.notify_all();
    }
    input_handler_close(1, 0);
  });
  std::thread translator([&] {
    {
      // Let the handler run ahead until the ring is full.
      std::unique_lock<std::mutex> hold(ring_lock);
      ring_changed.wait(hold, [] { return ready.size() == 4 || input_ended; });
    }
    std::vector<short> out(16384);
    for (;;) {
      const int n = gsphere::translate(gsphere::Form::kFera2006, 1, out.data(), out.data() + out.size());
      if (n <= 0) break;
      const auto* w = reinterpret_cast<const uint16_t*>(out.data());
      size_t i = 0;
      while (w[i + 1] != 0) {
        out_events.emplace_back(w + i, w + i + w[i + 1] / 2);
        i += w[i + 1] / 2;
      }
    }
  });
  input.join();
  translator.join();
  std::remove(disc_path.c_str());
  ASSERT_EQ(out_events.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(out_events[i], gsphere_test::tarquen_of_fera(all[i])) << "event " << i;
  EXPECT_EQ(badevents, 0);
}

}  // namespace
