// The event-block walk and the output streams of ZQsortEvent in the test
// process: a control segment and semaphore sets made as the scheduler makes
// them, the event rings filled by the test as the input process fills them,
// the output rings drained by the test as ZQsortOutput drains them.  The
// process state the block functions take from the rest of ZQsortEvent (the
// stream state, the command check) is the test's.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rings.h"
#include "sort_user.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqevent.h"

// ---- what the rest of ZQsortEvent gives the block functions --------------------------------

namespace {
int state = HS_GOING;
int commands_checked = 0;
}  // namespace

namespace zqevent {
int stream_state() { return state; }
void set_stream_state(int s) { state = s; }
void close_down_process(int status, bool) { _exit(status); }
}  // namespace zqevent

extern "C" int check_commands(void) {
  ++commands_checked;
  // Nothing will come while the test waits: the walk stops.
  if (commands_checked > 50) state = HS_EXITING;
  return 1;
}

int zqevent::wait_commands(int) { return check_commands(); }

namespace {

constexpr int kKey = 15123;

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    key_template = kKey;
    ASSERT_EQ(create_control_table(), 0);
    ASSERT_EQ(sema_init(SORT_SYSTEM_SEM_KEY(kKey), SORT_SYSTEM_SEMS), 0);
    ASSERT_EQ(sema_init(SORT_BUFFER_SEM_KEY(kKey), SORT_BUFFER_SEMS), 0);
    sort_cntl_struct* t = sort_cntl;
    t->version = SORT_VERSION;
    t->output_style = 7;
    t->output_blocklength = 32768;
    t->zqsort_syssemkey = SORT_SYSTEM_SEM_KEY(kKey);
    t->zqsort_iosemkey = SORT_BUFFER_SEM_KEY(kKey);
    for (int i = 0; i < 16; ++i) {
      t->input_buffer_offset[i] = SORT_BUFFERS_START + i * SORT_BUFFER_SIZE;
      t->event_buffer_offset[i] = SORT_BUFFERS_START + (16 + i) * SORT_BUFFER_SIZE;
      t->output_buffer_offset[i] = SORT_BUFFERS_START + (32 + i) * SORT_BUFFER_SIZE;
    }
    std::snprintf(t->sortlog_file, sizeof t->sortlog_file, "%s", dir.file("sortlog").c_str());
    sema_setval(t->zqsort_syssemkey, SYSSEM_LOG_LOCK, 1);
    sema_setval(t->zqsort_iosemkey, BUFSEM_RING_LOCK, 1);
    set_buffer_addresses();
    // The event rings as the input process leaves them: every buffer free.
    for (int i = 0; i < 16; ++i) t->event_buffer_free[i] = zqring::word(event_buffer_address[i]);
    t->event_buffer_free_start = 0;
    t->event_buffer_free_end = 16;
    sema_setval(t->zqsort_iosemkey, BUFSEM_EVENT_FREE, 16);
    state = HS_GOING;
    commands_checked = 0;
    zqevent::event_initialise();
    stats = &t->event_statistics;
    blocks_output = &stats->blocks_output1;
  }
  void TearDown() override {
    delete_control_table();
    sema_delete(SORT_SYSTEM_SEM_KEY(kKey));
    sema_delete(SORT_BUFFER_SEM_KEY(kKey));
  }

  // Queues an event buffer holding `data`, as the translator thread does.
  void queue(const std::vector<uint16_t>& data, int length = -1) {
    const int k = sort_cntl->zqsort_iosemkey;
    ASSERT_EQ(sema_trywait(k, 0, BUFSEM_EVENT_FREE), 0);
    char* b = nullptr;
    zqring::take(sort_cntl->event_buffer_free, &sort_cntl->event_buffer_free_start, SORT_RING_SLOTS,
                 event_buffer_address, &b);
    ASSERT_NE(b, nullptr);
    std::memcpy(b + 24, data.data(), data.size() * 2);
    const int at = sort_cntl->event_buffer_ready_end;
    sort_cntl->event_data_length[at] = length < 0 ? static_cast<int>(data.size() * 2) : length;
    zqring::put(sort_cntl->event_buffer_ready, &sort_cntl->event_buffer_ready_end, SORT_RING_SLOTS, b);
    sema_post(k, BUFSEM_EVENT_FILLED);
  }
  void queue_eof() { queue({0x4f45, 0x2046}, 4); }  // "EOF "

  // An output stream with a thread at the other end.
  void open_stream(int s) {
    sort_cntl->output[s - 1].enabled = 1;
    sort_cntl->output[s - 1].tid = 1;
  }

  // The filled blocks of stream s, taken as ZQsortOutput takes them (the
  // buffers go back to the free ring): header and data of each.
  std::vector<std::pair<ts_block_header, std::vector<uint16_t>>> drain(int s) {
    std::vector<std::pair<ts_block_header, std::vector<uint16_t>>> out;
    const int k = sort_cntl->zqsort_iosemkey;
    while (sema_trywait(k, 0, BUFSEM_OUTPUT_FILLED1 - 1 + s) == 0) {
      int32_t& start = sort_cntl->output_buffer_ready_start[s - 1];
      char* b = zqring::address(sort_cntl->output_buffer_ready[s - 1][start]);
      const int n = sort_cntl->output_data_length[s - 1][start];
      start = (start + 1) % SORT_OUTPUT_RING_SLOTS;
      ts_block_header h;
      std::memcpy(&h, b, sizeof h);
      std::vector<uint16_t> words(static_cast<size_t>(n) / 2);
      std::memcpy(words.data(), b + 24, words.size() * 2);
      out.emplace_back(h, words);
      zqring::put(sort_cntl->output_buffer_free[s - 1], &sort_cntl->output_buffer_free_end[s - 1],
                  SORT_OUTPUT_RING_SLOTS, b);
      sema_post(k, BUFSEM_OUTPUT_FREE1 - 1 + s);
    }
    return out;
  }

  int sem(int n) { return sema_val(sort_cntl->zqsort_iosemkey, n); }

  plosk::test::TempDir dir;
};

// The first event block sets the output block length, once per process:
// each case runs in a child process of its own.
TEST_F(Blocks, TheFirstEventBlockChoosesTheOutputBlockLength) {
  struct Case {
    int bytes;
    int pass;
    int length;
  };
  for (const Case c : {Case{20000, 0, 32768}, Case{16000, 1, 16384}, Case{16000, 0, 32768}, Case{40000, 1, 65536}}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pass_through = c.pass;
      queue(std::vector<uint16_t>(static_cast<size_t>(c.bytes / 2), 1));
      queue(std::vector<uint16_t>(100, 1));
      int32_t* first = get_block();
      const int chosen = sort_cntl->output_blocklength;
      sort_cntl->output_blocklength = 1;  // a second block must not choose again
      int32_t* second = get_block();
      const bool ok = first != nullptr && second != nullptr && chosen == c.length && outend1 - outbuf1 == c.length &&
                      outhwm1 == outend1 - 1024 && sort_cntl->output_blocklength == 1;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.bytes << " pass " << c.pass;
  }
}

TEST_F(Blocks, PutBlockHandsOverFilledBlocksAndKeepsEmptyOnes) {
  open_stream(1);
  // An empty block: counted, its header written, the same buffer kept.
  char* before = outbuf1;
  ASSERT_EQ(put_block(outptr1, 1), 1);
  EXPECT_EQ(nblock1, 1);
  ts_block_header h;
  std::memcpy(&h, before, sizeof h);
  EXPECT_EQ(std::string(h.name, 8), "WUXADATA");
  EXPECT_EQ(h.nbytes, 4);
  EXPECT_EQ(h.blockno, 1);
  EXPECT_EQ(outbuf1, before);
  EXPECT_EQ(sem(BUFSEM_OUTPUT_FILLED1), 0);
  // Two items and the closing pair of the flush: a block of nbytes 12.
  const uint16_t items[4] = {1, 2, 3, 4};
  std::memcpy(outptr1, items, sizeof items);
  outptr1 += sizeof items;
  event_flush_buffers();
  auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.nbytes, 12);
  EXPECT_EQ(got[0].first.blockno, 2);
  EXPECT_EQ(got[0].first.QXdatastreamno, 1);
  EXPECT_EQ(got[0].first.DataEndian, 1);
  EXPECT_EQ(got[0].second, (std::vector<uint16_t>{1, 2, 3, 4, 0xFFFF, 0}));
  EXPECT_NE(outbuf1, before);
  EXPECT_EQ(outptr1, outbuf1 + 24);
  EXPECT_EQ(stats->blocks_output1, 1);
  // One 4-byte item alone is not closed by the flush.
  std::memcpy(outptr1, items, 4);
  outptr1 += 4;
  event_flush_buffers();
  EXPECT_TRUE(drain(1).empty());
  // A stream without an output thread drops the block and keeps its buffer.
  sort_cntl->output[2].enabled = 1;
  char* three = outbuf3;
  std::memcpy(outptr3, items, sizeof items);
  EXPECT_EQ(put_block(outptr3 + sizeof items, 3), 1);
  EXPECT_EQ(outbuf3, three);
  EXPECT_TRUE(drain(3).empty());
  // Bad stream numbers and positions outside the block are refused.
  EXPECT_EQ(put_block(outptr1, 5), 0);
  EXPECT_EQ(put_block(outbuf1 + SORT_BUFFER_SIZE, 1), 0);
  EXPECT_EQ(put_block(outbuf1, 1), 0);
  // Every buffer of the stream is either held or back on the free ring.
  for (int i = 0; i < 6; ++i) {
    std::memcpy(outptr1, items, sizeof items);
    ASSERT_EQ(put_block(outptr1 + sizeof items, 1), 1);
    EXPECT_EQ(drain(1).size(), 1u);
  }
  EXPECT_EQ(sem(BUFSEM_OUTPUT_FREE1), 3);
}

TEST_F(Blocks, GetBlockWalksEventBlocksAndPassesEndsOfFileOn) {
  open_stream(1);
  open_stream(2);
  pass_through = 1;
  queue({0xFFFF, 8, 5, 100, 0xFFFF, 0});
  queue_eof();
  queue({0xFFFF, 8, 6, 200, 7});  // 10 bytes: two whole words to pass on
  int32_t* p = get_block();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, eventstart);
  EXPECT_EQ(reinterpret_cast<char*>(eventend) - reinterpret_cast<char*>(eventstart), 12);
  EXPECT_EQ(sort_cntl->event[0].eventptr, zqring::word(eventptr));
  EXPECT_EQ(sem(BUFSEM_EVENT_FREE), 13);
  // The end-of-file block is not given to the user code: the output blocks
  // are closed first, the scheduler's sync word set.
  const uint16_t items[4] = {9, 9, 9, 9};
  std::memcpy(outptr2, items, sizeof items);
  outptr2 += sizeof items;
  p = get_block();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sort_cntl->event_buffer_sync, 1);
  EXPECT_EQ(drain(2).size(), 1u);
  // Both buffers taken before were given back.
  EXPECT_EQ(sem(BUFSEM_EVENT_FREE), 15);
  EXPECT_EQ(pass_block(), 1);
  for (int s : {1, 2}) {
    auto got = drain(s);
    ASSERT_EQ(got.size(), 1u) << s;
    EXPECT_EQ(got[0].first.nbytes, 12) << s;
    EXPECT_EQ(got[0].second[0], 0xFFFF);
    EXPECT_EQ(got[0].second[3], 200);
  }
  EXPECT_EQ(stats->blocks_output1, 1);
  EXPECT_EQ(stats->blocks_output2, 2);
  // With nothing more to come the walk ends when the process turns Exiting.
  EXPECT_EQ(get_block(), nullptr);
  EXPECT_EQ(sem(BUFSEM_EVENT_FREE), 16);
}

TEST_F(Blocks, PassBlockCarriesALargeBlockOverInsteadOfWritingPastTheEnd) {
  open_stream(1);
  sort_cntl->output_blocklength = 16384;
  pass_through = 1;
  std::vector<uint16_t> big(40000 / 2);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint16_t>(i);
  queue(big);
  ASSERT_NE(get_block(), nullptr);
  sort_cntl->output_blocklength = 16384;
  event_initialise_outhwm();
  std::vector<uint16_t> all;
  std::vector<std::pair<ts_block_header, std::vector<uint16_t>>> got;
  // ZQsortOutput's side runs beside it: the stream has only four buffers.
  std::atomic<bool> done{false};
  std::thread output([&] {
    while (!done) {
      for (auto& b : drain(1)) got.push_back(b);
      wait_msecs(1);
    }
    for (auto& b : drain(1)) got.push_back(b);
  });
  pass_block();
  done = true;
  output.join();
  ASSERT_EQ(got.size(), 3u);
  for (auto& [h, words] : got) {
    EXPECT_LE(h.nbytes + 24, 16384);
    all.insert(all.end(), words.begin(), words.end() - 2);  // less the 4 bytes nbytes counts past the data
  }
  EXPECT_EQ(all, big);
}

TEST_F(Blocks, FlushHooksRunInOrderAndTheTableHoldsSixteen) {
  static std::vector<int> calls;
  calls.clear();
  static const sort_flush_hook hooks[17] = {
      [] { calls.push_back(0); },  [] { calls.push_back(1); },  [] { calls.push_back(2); },
      [] { calls.push_back(3); },  [] { calls.push_back(4); },  [] { calls.push_back(5); },
      [] { calls.push_back(6); },  [] { calls.push_back(7); },  [] { calls.push_back(8); },
      [] { calls.push_back(9); },  [] { calls.push_back(10); }, [] { calls.push_back(11); },
      [] { calls.push_back(12); }, [] { calls.push_back(13); }, [] { calls.push_back(14); },
      [] { calls.push_back(15); }, [] { calls.push_back(16); }};
  zqevent::clear_flush_hooks();
  EXPECT_EQ(flush_hook_add(hooks[3]), 1);
  EXPECT_EQ(flush_hook_add(hooks[3]), 0);
  for (int i = 0; i < 17; ++i) {
    if (i != 3) {
      EXPECT_EQ(flush_hook_add(hooks[i]), i == 16 ? -1 : 1) << i;
    }
  }
  const std::string printed = plosk::test::capture_stdout([] { sort_flush(); });
  EXPECT_NE(printed.find("Sort finished"), std::string::npos);
  std::vector<int> order = {3, 0, 1, 2};
  for (int i = 4; i < 16; ++i) order.push_back(i);
  EXPECT_EQ(calls, order);
  EXPECT_EQ(state, HS_STOPPED);
}

}  // namespace
