// VKNFilter's data path in this process: block files and the data link in,
// block files out, every block counted once and its data unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "as_user.h"
#include "blockfile.h"
#include "byteorder.h"
#include "data_link.h"
#include "filtertest.h"
#include "testsupport.h"
#include "fixture.h"
#include "transfer.h"
#include "vkndata.h"

namespace {

using namespace vknfilter;
namespace fs = std::filesystem;

constexpr int kSize = 16384;

std::vector<unsigned char> block_data(int k, int words) {
  std::vector<unsigned char> d(static_cast<size_t>(words) * 8);
  for (int i = 0; i < words; ++i) {
    const uint64_t w = vkn::make_adc(static_cast<unsigned>(k % 4000 + 1), static_cast<uint16_t>(i), 1000u + i);
    std::memcpy(d.data() + i * 8, &w, 8);
  }
  return d;
}

void write_file(const std::string& path, int first, int n, int words) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  blockfile::Writer w(fd, kSize);
  for (int k = first; k < first + n; ++k) ASSERT_TRUE(w.write_block(block_data(k, words), k));
  ::close(fd);
}

// The blocks of a file as the format's reader finds them.
std::vector<std::vector<unsigned char>> read_file(const std::string& path) {
  std::vector<std::vector<unsigned char>> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  blockfile::Reader r(fd);
  blockfile::Block b;
  while (r.next(b) == blockfile::Status::kBlock) out.emplace_back(b.data.begin(), b.data.end());
  ::close(fd);
  return out;
}

// A sender of the data link, the transfer library (mode 1, with acks),
// sending `blocks` to port 10305 of this host.
std::thread link_sender(std::vector<std::vector<unsigned char>> blocks) {
  return std::thread([blocks = std::move(blocks)] {
    transferSetUser(0);
    transferBlockSize(kSize);
    transferPort(10305);
    transferMode(1);
    int ret = -1;
    for (int i = 0; i < 200 && (ret = transferInit("127.0.0.1")) != 0; ++i) eb::wait_msecs(20);
    ASSERT_EQ(ret, 0);
    std::vector<unsigned char> buf(kSize);
    for (const auto& d : blocks) {
      std::memcpy(buf.data() + 32, d.data(), d.size());
      EXPECT_EQ(transferTxData(buf.data() + 32, 1, static_cast<int>(d.size())), 0);
    }
    transferClose();
  });
}

void set_record(RunInfo& r, const std::string& name, int start = 0, int end = 2147483647) {
  r = RunInfo{};
  std::snprintf(r.vol_name, sizeof r.vol_name, "v");
  std::snprintf(r.file_name, sizeof r.file_name, "%s", name.c_str());
  r.start_block = start;
  r.end_block = end;
}

class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vknfilter_dp_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    filtertest::filter_setup(8, 4, kSize);
    for (auto& s : sd->statistics) s = 0;
    sd->NInRunInfoRecords = 0;
    sd->NewInRunInfoRecords = 1;
    for (int c = 0; c < FILTER_OUTPUT_CHANNELS; ++c) {
      sd->OutChannel[c] = IOchannel{};
      sd->NOutRunInfoRecords[c] = 0;
    }
    sd->OutModeEnable[1] = sd->OutModeEnable[2] = 0;
    sd->transmit_state_output = 1;
    sd->outputfilesize = 2;
    sd->input_reject_mode = 0;
  }
  void TearDown() override { fs::remove_all(dir); }

  void disc_output(int ch, int mode) {
    sd->OutChannel[ch].enabled = mode;
    sd->OutChannel[ch].handler = 2;
    sd->OutModeEnable[mode] = 1;
    set_record(sd->OutRunInfo[ch][0], (dir / ("out" + std::to_string(ch))).string());
    sd->NOutRunInfoRecords[ch] = 1;
  }

  // Runs input, stage 1 (and with stage 2 on the slow and fast threads) and
  // output until `done` holds, then flushes them as the run control does.
  template <class Done>
  void run(Done done) {
    const bool stage2 = (sd->prefilter_enable & EB_PREFILTER_FAST_SLOW) != 0;
    set(sd->prefilterState, GOING);
    set(sd->inputState, GOINGREADY);
    set(sd->outputState, GOINGREADY);
    std::thread in(input_run), f1(stage1_run), out(output_run), slow, f2;
    if (stage2) {
      slow = std::thread(slow_scan);
      f2 = std::thread(stage2_run);
    }
    for (int i = 0; i < 3000 && !done(); ++i) eb::wait_msecs(10);
    // As the input thread does at FLUSHING: its run ends, then it closes.
    set(sd->inputState, FLUSHING);
    in.join();
    input_close();
    set(sd->inputState, FLUSHED);
    set(sd->prefilterState, FLUSHING);
    f1.join();
    if (stage2) {
      f2.join();
      // The slow thread runs until the process ends.
      const int system = get(sd->systemState);
      set(sd->systemState, EXITING);
      slow.join();
      set(sd->systemState, system);
    }
    // The output drains what is queued before it leaves.
    for (int i = 0; i < 300 && (filtertest::locked_entries(sd->outputready[0], sd->maxoutputbuffers + 1) != 0 ||
                                filtertest::locked_entries(sd->outputready[1], sd->maxoutputbuffers + 1) != 0);
         ++i)
      eb::wait_msecs(10);
    set(sd->outputState, FLUSHING);
    out.join();
    output_channels_close();
  }

  fs::path dir;
};

// Wildcard lists in byte order, start blocks, the unfiltered copy through
// disc out: every block once, its data unchanged.
TEST_F(DataPath, DiscInputToDiscOutputKeepsEveryBlock) {
  write_file((dir / "run12_b").string(), 10, 4, 100);
  write_file((dir / "run12_a").string(), 0, 3, 2040);
  write_file((dir / "run12_c").string(), 20, 2, 7);
  write_file((dir / "other").string(), 90, 2, 7);
  set_record(sd->InRunInfo[0], (dir / "run12_*").string(), 0, 0);
  sd->InRunInfo[0].end_block = 2147483647;
  set_record(sd->InRunInfo[1], (dir / "run12_b").string(), 3);  // from its third 64 KiB unit: block 12 of 16K
  // A single file positioned at (3 - 1) x 65536 bytes: 16 KiB blocks, so the
  // ninth block.
  write_file((dir / "single").string(), 100, 10, 10);
  set_record(sd->InRunInfo[1], (dir / "single").string(), 3);
  sd->NInRunInfoRecords = 2;
  sd->InChannel.handler = 2;
  disc_output(0, 1);
  testing::internal::CaptureStdout();
  run([] { return counter(STAT_OUTPUT_WRITTEN) >= 11; });
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Input Disc: 3 wildcard files located ..."), std::string::npos) << log;

  std::vector<std::vector<unsigned char>> want;
  for (int k = 0; k < 3; ++k) want.push_back(block_data(k, 2040));
  for (int k = 10; k < 14; ++k) want.push_back(block_data(k, 100));
  for (int k = 20; k < 22; ++k) want.push_back(block_data(k, 7));
  for (int k = 108; k < 110; ++k) want.push_back(block_data(k, 10));
  EXPECT_EQ(counter(STAT_INPUT_BLOCKS), static_cast<Stat>(want.size()));
  EXPECT_EQ(counter(STAT_CHANNEL_WRITTEN + 0), static_cast<Stat>(want.size()));
  const auto got = read_file((dir / "out0_0").string());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "block " << i;
  // Two channels of one mode both take every block.
}

// An output record named by another user is opened with that user's
// rights: a file in a directory only root may write is not made (the
// channel stops), one in the user's own directory is made as theirs.
TEST_F(DataPath, AnOutputRecordOfAnotherUserIsWrittenWithTheirRights) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  write_file((dir / "in").string(), 0, 3, 100);
  const fs::path secret = dir / "secret", theirs = dir / "theirs";
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  fs::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), plosk::test::kOtherUid, plosk::test::kOtherUid), 0);
  for (const fs::path& where : {secret, theirs}) {
    set_record(sd->InRunInfo[0], (dir / "in").string());
    sd->NInRunInfoRecords = 1;
    sd->NewInRunInfoRecords = 1;
    sd->InChannel.handler = 2;
    disc_output(0, 1);
    set_record(sd->OutRunInfo[0][0], (where / "out").string());
    sd->OutRunInfo[0][0].writer_uid = plosk::test::kOtherUid;
    for (auto& s : sd->statistics) s = 0;
    testing::internal::CaptureStdout();
    run([] { return counter(STAT_OUTPUT_WRITTEN) >= 3 || counter(STAT_INPUT_BLOCKS) >= 3; });
    const std::string log = testing::internal::GetCapturedStdout();
    if (where == secret) {
      EXPECT_FALSE(fs::exists(secret / "out_0"));
      EXPECT_NE(log.find("Output File open " + (secret / "out_0").string() + ": Permission denied"), std::string::npos)
          << log;
    } else {
      struct stat st {};
      ASSERT_EQ(stat((theirs / "out_0").c_str(), &st), 0) << log;
      EXPECT_EQ(st.st_uid, plosk::test::kOtherUid);
      EXPECT_EQ(read_file((theirs / "out_0").string()).size(), 3u);
    }
  }
}

// A STOP can come after the input thread saw GOINGREADY and before its run
// began: the run does not start and the request to flush stays in the word
// for the thread to answer.  Written over with GOING, the input read on
// while the run control waited for FLUSHED, and the STOP ended forced.
TEST_F(DataPath, StopBeforeTheInputRunBeginsStaysInItsWord) {
  write_file((dir / "run1").string(), 0, 3, 100);
  set_record(sd->InRunInfo[0], (dir / "run1").string(), 0, 0);
  sd->InRunInfo[0].end_block = 2147483647;
  sd->NInRunInfoRecords = 1;
  sd->InChannel.handler = 2;
  set(sd->inputState, FLUSHING);
  std::atomic<bool> returned{false};
  std::thread in([&] {
    input_run();
    returned = true;
  });
  for (int i = 0; i < 3000 && !returned && get(sd->inputState) == FLUSHING; ++i) eb::wait_msecs(10);
  EXPECT_EQ(get(sd->inputState), FLUSHING);
  set(sd->inputState, FLUSHING);
  in.join();
  input_close();
  EXPECT_EQ(counter(STAT_INPUT_BLOCKS), Stat{0});
}

TEST_F(DataPath, TwoChannelsOfOneModeBothTakeEveryBlockAndNullDiscards) {
  write_file((dir / "in").string(), 0, 5, 300);
  set_record(sd->InRunInfo[0], (dir / "in").string());
  sd->NInRunInfoRecords = 1;
  sd->InChannel.handler = 2;
  disc_output(0, 1);
  disc_output(2, 1);
  sd->OutChannel[1].enabled = 1;  // null
  // With the rings' trace on: its lines read the indices the other threads move.
  store(sd->debug, 3);
  testing::internal::CaptureStdout();
  run([] { return counter(STAT_OUTPUT_WRITTEN) >= 15; });
  store(sd->debug, 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Output_ready_buffer_get 0: addr "), std::string::npos) << log;
  EXPECT_EQ(counter(STAT_CHANNEL_WRITTEN + 1), 5);
  EXPECT_EQ(read_file((dir / "out0_0").string()).size(), 5u);
  EXPECT_EQ(read_file((dir / "out2_0").string()).size(), 5u);
}

// The landed transfer library as the sender: Restart, acks, every block.
TEST_F(DataPath, DataLinkInputToDiscOutput) {
  process.Tcp_Port = 10305;
  sd->InChannel.handler = 1;
  disc_output(0, 1);
  constexpr int kBlocks = 10;
  std::vector<std::vector<unsigned char>> sent;
  for (int k = 0; k < kBlocks; ++k) sent.push_back(block_data(k, 50 + k * 100));
  testing::internal::CaptureStdout();
  std::thread sender = link_sender(sent);
  run([] { return counter(STAT_OUTPUT_WRITTEN) >= kBlocks; });
  sender.join();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Velmo Data Link now listening on TCP port 10305"), std::string::npos) << log;
  EXPECT_NE(log.find("Input data length set to 16384 ..."), std::string::npos) << log;
  const auto got = read_file((dir / "out0_0").string());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "block " << i;
}


// A sender of the data link written from its wire format, for what the
// transfer library does not do (no-ack flags, byte-swapped senders, two
// senders at once).
class RawSender {
 public:
  explicit RawSender(uint16_t flags, uint16_t endian = 1) : flags_(flags) {
    for (int i = 0; i < 300 && fd_ < 0; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(10305);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = s;
      } else {
        ::close(s);
        eb::wait_msecs(10);
      }
    }
    std::vector<unsigned char> r(1024);
    plosk::store_be16(r.data(), flags);
    plosk::store_le16(r.data() + 4, endian);
    plosk::store_be32(r.data() + 12, kSize);
    plosk::store_be32(r.data() + 16, 0xFFFFFFFF);
    send_bytes(r);
  }
  ~RawSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // The block of `data`, or its first `part` bytes only.
  void send_block(const std::vector<unsigned char>& data, size_t part = kSize) {
    std::vector<unsigned char> b(kSize);
    plosk::store_be16(b.data(), flags_);
    plosk::store_be32(b.data() + 12, kSize);
    plosk::store_be32(b.data() + 16, static_cast<uint32_t>(data.size()));
    std::memcpy(b.data() + 32, data.data(), data.size());
    b.resize(part);
    send_bytes(b);
  }
  // True when the filter closed the connection within a while.
  bool closed(int ms = 5000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char b[64];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n < 0 && errno == EAGAIN) return false;
    }
  }
  // The 32-byte ack, or an empty vector when none comes within a while.
  std::vector<unsigned char> ack(int ms = 2000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> a(32);
    size_t got = 0;
    while (got < a.size()) {
      const ssize_t n = ::recv(fd_, a.data() + got, a.size() - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return a;
  }

 private:
  void send_bytes(const std::vector<unsigned char>& b) {
    if (fd_ < 0) return;
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  int fd_ = -1;
  uint16_t flags_;
};

template <class P>
bool eventually(P p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    eb::wait_msecs(10);
  }
  return p();
}

// The input alone on the data link; the test takes the queued blocks.
class LinkInput : public DataPath {
 protected:
  void start() {
    process.Tcp_Port = 10305;
    sd->InChannel.handler = 1;
    set(sd->inputState, GOINGREADY);
    input = std::thread(input_run);
  }
  void stop() {
    set(sd->inputState, FLUSHING);
    input.join();
    input_close();
  }
  // Waits until the input has counted `blocks` blocks, and takes the next
  // ready buffer: it must hold `want` behind its 32-byte head.
  static void expect_block(Stat blocks, const std::vector<unsigned char>& want) {
    ASSERT_TRUE(eventually([blocks] { return counter(STAT_INPUT_BLOCKS) == blocks; }));
    int len = 0;
    auto* b = static_cast<unsigned char*>(input_ready_buffer_get(&len));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(b + 32, b + 32 + len), want);
    input_free_buffer_put(b);
  }
  std::thread input;
};

TEST_F(LinkInput, AcksRestartsSwapsAndReplacedSenders) {
  start();
  std::vector<unsigned char> want_ack(32);
  want_ack[1] = 1;  // acq_flags 1 big-endian, acq_code 0
  {
    RawSender s(0);
    ASSERT_TRUE(s.connected());
    EXPECT_EQ(s.ack(), want_ack);  // the Restart's
    s.send_block(block_data(1, 4));
    EXPECT_EQ(s.ack(), want_ack);
    expect_block(1, block_data(1, 4));

    // A second sender replaces the first; it wants no acks and sends its
    // items in the other byte order.
    testing::internal::CaptureStdout();
    RawSender t(plosk::datalink::kFlagNoAck, 256);
    ASSERT_TRUE(t.connected());
    auto swapped = block_data(2, 3);
    blockfile::swap_items(swapped, 8);
    t.send_block(swapped);
    expect_block(2, block_data(2, 3));
    EXPECT_TRUE(t.ack(200).empty());
    stop();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("closed existing connection"), std::string::npos) << log;
  }
}

// A sender that stalls in the middle of a block (a Restart, 100 bytes of a
// block, then silence) holds the front end up for no time: the front end
// connecting after it takes over, as a new sender does between blocks, and
// every block of its reaches the output while the stalled sender still
// holds its end of the connection.
TEST_F(DataPath, AStalledSenderHoldsNoFrontEndUp) {
  process.Tcp_Port = 10305;
  sd->InChannel.handler = 1;
  disc_output(0, 1);
  constexpr int kBlocks = 5;
  std::vector<std::vector<unsigned char>> sent;
  for (int k = 0; k < kBlocks; ++k) sent.push_back(block_data(k, 20 + k));
  std::atomic<bool> stalled{false}, release{false};
  std::thread front_end;
  std::thread staller([&] {
    RawSender s(0);
    EXPECT_EQ(s.ack().size(), 32u);
    s.send_block(block_data(99, 100), 100);
    stalled = true;
    while (!release) eb::wait_msecs(10);
  });
  testing::internal::CaptureStdout();
  run([&] {
    if (stalled && !front_end.joinable()) {
      eb::wait_msecs(100);  // the filter in the stalled block's read
      front_end = link_sender(sent);
    }
    return counter(STAT_OUTPUT_WRITTEN) >= kBlocks;
  });
  const std::string log = testing::internal::GetCapturedStdout();
  if (front_end.joinable()) front_end.join();
  release = true;
  staller.join();
  EXPECT_NE(log.find(" for a new sender, in the middle of a block (100 of 16384 bytes)"), std::string::npos) << log;
  const auto got = read_file((dir / "out0_0").string());
  ASSERT_EQ(got.size(), sent.size()) << log;
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "block " << i;
}

// A sender silent in the middle of a block for longer than the setting is
// dropped, and the next sender is served.
TEST_F(LinkInput, ASenderSilentInsideABlockIsDropped) {
  setenv("VKNFILTER_DATALINK_STALL_SECONDS", "0.3", 1);
  testing::internal::CaptureStdout();
  start();
  RawSender s(0);
  ASSERT_TRUE(s.connected());
  EXPECT_EQ(s.ack().size(), 32u);
  s.send_block(block_data(1, 4), 100);
  EXPECT_TRUE(s.closed());
  RawSender next(plosk::datalink::kFlagNoAck);
  next.send_block(block_data(2, 4));
  expect_block(1, block_data(2, 4));
  stop();
  unsetenv("VKNFILTER_DATALINK_STALL_SECONDS");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dropped the sender at 127.0.0.1 port "), std::string::npos) << log;
  EXPECT_NE(log.find(": silent for 300 ms in the middle of a block (100 of 16384 bytes)"), std::string::npos) << log;
}

// Another local user's sender is refused, and the refusal names its uid.
TEST_F(LinkInput, AnotherUsersSenderIsRefused) {
  testing::internal::CaptureStdout();
  start();
  const std::string result = plosk::test::as_user(plosk::test::kOtherUid, [] {
    RawSender s(plosk::datalink::kFlagNoAck);
    s.send_block(block_data(1, 4));
    return std::string(s.closed() ? "closed" : "open");
  });
  EXPECT_EQ(result, "closed");
  RawSender mine(plosk::datalink::kFlagNoAck);
  mine.send_block(block_data(2, 4));
  expect_block(1, block_data(2, 4));
  stop();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("refused connection from 127.0.0.1 port "), std::string::npos) << log;
  EXPECT_NE(log.find(" (uid 2002, not an allowed user)\n"), std::string::npos) << log;
}

// The unfiltered copy follows the mode word that the service sets while the
// input runs (another thread than the input's).
TEST_F(LinkInput, UnfilteredCopyFollowsTheModeSetDuringTheRun) {
  set(sd->outputState, GOING);
  start();
  RawSender s(plosk::datalink::kFlagNoAck);
  ASSERT_TRUE(s.connected());
  s.send_block(block_data(0, 2));
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_BLOCKS) == 1; }));
  EXPECT_EQ(semaphore_value(&sd->outputbufferready_sem_key), 0);
  store(sd->OutModeEnable[RAWDATA_CHANNEL], 1);
  s.send_block(block_data(1, 3));
  int len = 0, q = -1;
  auto* out = static_cast<unsigned char*>(output_ready_buffer_get(&len, &q));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(q, RAWDATA_QUEUE);
  EXPECT_EQ(std::vector<unsigned char>(out + 32, out + 32 + len), block_data(1, 3));
  output_free_buffer_put(out, q);
  for (int k = 0; k < 2; ++k) {
    void* b = input_ready_buffer_get(&len);
    ASSERT_NE(b, nullptr);
    input_free_buffer_put(b);
  }
  stop();
  store(sd->OutModeEnable[RAWDATA_CHANNEL], 0);
}

// Reject mode: with fewer than two free input buffers blocks are dropped
// and counted; the next block queued starts with a data-break item (code
// 13) unless its first item is a time-sync item.
TEST_F(LinkInput, RejectModeDropsAndMarksTheGap) {
  filtertest::filter_setup(3, 4, kSize);
  sd->input_reject_mode = 1;
  start();
  RawSender s(plosk::datalink::kFlagNoAck);
  ASSERT_TRUE(s.connected());
  s.send_block(block_data(0, 2));
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_BLOCKS) == 1; }));
  for (int k = 1; k <= 4; ++k) s.send_block(block_data(k, 2));
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_DROPPED) == 4; }));
  int len = 0;
  void* first = input_ready_buffer_get(&len);
  ASSERT_NE(first, nullptr);
  input_free_buffer_put(first);

  auto d5 = block_data(5, 2);
  s.send_block(d5);
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_BLOCKS) == 6; }));
  auto* b5 = static_cast<unsigned char*>(input_ready_buffer_get(&len));
  ASSERT_NE(b5, nullptr);
  uint64_t w, was;
  std::memcpy(&w, b5 + 32, 8);
  std::memcpy(&was, d5.data(), 8);
  EXPECT_TRUE(vkn::is_info(w));
  EXPECT_EQ(vkn::info_code(w), 13u);
  EXPECT_EQ(vkn::word_ts(w), vkn::word_ts(was));
  EXPECT_EQ(vkn::info_module(w), vkn::info_module(was));
  EXPECT_EQ(vkn::info_value(w), vkn::info_value(was));
  EXPECT_EQ(std::memcmp(b5 + 40, d5.data() + 8, 8), 0);

  // Another gap, then a block that begins with a time-sync item.
  s.send_block(block_data(6, 2));
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_DROPPED) == 5; }));
  input_free_buffer_put(b5);
  std::vector<unsigned char> d7(16);
  const uint64_t sync = vkn::make_info(3, 5, 77, 1234);
  std::memcpy(d7.data(), &sync, 8);
  s.send_block(d7);
  ASSERT_TRUE(eventually([] { return counter(STAT_INPUT_BLOCKS) == 8; }));
  auto* b7 = static_cast<unsigned char*>(input_ready_buffer_get(&len));
  ASSERT_NE(b7, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(b7 + 32, b7 + 32 + len), d7);
  input_free_buffer_put(b7);
  stop();
  filtertest::filter_setup(8, 4, kSize);
}

// A file that reaches its block limit holds that block; the next block
// starts the record's next numbered file.
TEST_F(DataPath, FullFileRollsOverToTheNextNumberedFile) {
  disc_output(0, 1);
  sd->outputfilesize = 1;
  ASSERT_EQ(get_next_disc_output_record(0), 1);
  ASSERT_EQ(disc_output_handler_open(0), 0);
  sd->OutChannel[0].status = 1;
  const int max = disc_max_blocks(1, kSize);
  sd->OutRunInfo[0][0].start_block = max - 2;  // as if max - 2 blocks were written
  std::vector<unsigned char> buf(kSize);
  auto put = [&](int k) {
    auto d = block_data(k, 10);
    std::memcpy(buf.data() + 32, d.data(), d.size());
    return disc_output_handler_write(0, buf.data(), static_cast<int>(d.size()));
  };
  EXPECT_EQ(put(1), 1);
  EXPECT_EQ(put(2), 0);  // block number max: the last of file _0
  ASSERT_EQ(get_next_output_record(0), 1);
  EXPECT_STREQ(sd->OutChannel[0].filename, ((dir / "out0").string() + "_1").c_str());
  ASSERT_EQ(disc_output_handler_open(0), 0);
  EXPECT_EQ(put(3), 1);
  disc_output_handler_close(0);
  auto f0 = read_file((dir / "out0_0").string());
  auto f1 = read_file((dir / "out0_1").string());
  ASSERT_EQ(f0.size(), 2u);
  EXPECT_EQ(f0[1], block_data(2, 10));
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0], block_data(3, 10));
  // A block larger than the buffer's data room is refused, nothing written.
  EXPECT_EQ(disc_output_handler_write(0, buf.data(), kSize - 31), -1);
}

// Net output to the landed block server: a Restart, then blocks of the
// output block size with the transfer library's header, no acks wanted.
TEST_F(DataPath, NetOutputSendsToABlockServer) {
  const std::string rec = (dir / "rec").string();
  const char* argv[] = {DLRECEIVER, "--port", "10400", "--acks", "never", "--quiet", "--record", rec.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, DLRECEIVER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  write_file((dir / "in").string(), 0, 3, 100);
  set_record(sd->InRunInfo[0], (dir / "in").string());
  sd->NInRunInfoRecords = 1;
  sd->InChannel.handler = 2;
  sd->OutChannel[0].enabled = 1;
  sd->OutChannel[0].handler = 1;
  sd->OutModeEnable[1] = 1;
  set_record(sd->OutRunInfo[0][0], "127.0.0.1:10400");
  sd->NOutRunInfoRecords[0] = 1;
  testing::internal::CaptureStdout();
  run([] { return counter(STAT_OUTPUT_WRITTEN) >= 3; });
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("VKN TS Output: Initialising communication with tape server 127.0.0.1 Length 16384"),
            std::string::npos) << log;
  EXPECT_EQ(counter(STAT_CHANNEL_WRITTEN), 3);
  transferSetUser(0);
  transferClose();
  ASSERT_TRUE(eventually([&] { return fs::exists(rec + ".0") && fs::file_size(rec + ".0") >= 1024 + 3 * kSize; }));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::vector<unsigned char> bytes(fs::file_size(rec + ".0"));
  const int fd = ::open((rec + ".0").c_str(), O_RDONLY);
  ASSERT_EQ(::read(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(bytes.size(), 1024u + 3 * kSize);
  for (int k = 0; k < 3; ++k) {
    const unsigned char* b = bytes.data() + 1024 + k * kSize;
    const auto h = plosk::datalink::decode_header(b);
    EXPECT_EQ(h.hdr_flags, plosk::datalink::kFlagNoAck);
    EXPECT_EQ(h.hdr_id1, plosk::datalink::kId1);
    EXPECT_EQ(h.hdr_blocklength, static_cast<uint32_t>(kSize));
    const auto d = block_data(k, 100);
    ASSERT_EQ(h.hdr_datalength, d.size());
    EXPECT_EQ(std::memcmp(b + 32, d.data(), d.size()), 0) << "block " << k;
  }
}

TEST(DiscFiles, FileSizeLimitInBlocks) {
  EXPECT_EQ(disc_max_blocks(2, 65536), 32767);
  EXPECT_EQ(disc_max_blocks(1, 65536), 16383);
  EXPECT_EQ(disc_max_blocks(0, 65536), 0);
}

}  // namespace

// ---- the filters on ---------------------------------------------------------

namespace {

// The label tables and settings of a fixture of the prefilter's filters in
// the block.
void configure(const prefiltermodel::Config& c) {
  for (int l = 0; l < FILTER_LABELS; ++l) {
    const size_t L = static_cast<size_t>(l);
    sd->clusterfromparam[l] = c.cluster[L];
    sd->param_type[l] = c.type[L];
    sd->fast_slow[l] = c.fastslow[L];
    sd->bgo_filter_bgoparam[l] = c.bgo[L];
    if (l < FILTER_LABELS - 1) sd->tsadjust[l] = c.adjust[L];
    for (int k = 0; k < 16; ++k) sd->bgo_filter_geparam[l][k] = c.ge[L][static_cast<size_t>(k)];
  }
  sd->prefilter_enable = c.get("prefilter_enable");
  sd->bgo_filter_width = c.get("bgo_filter_width");
  sd->bgo_filter_mode = c.get("bgo_filter_mode");
  sd->bgo_filter_pileup_mode = c.get("bgo_filter_pileup_mode");
  sd->bgo_filter_fold1width = c.get("bgo_filter_fold1width");
  sd->bgo_filter_fold1mode = c.get("bgo_filter_fold1mode");
  sd->bgo_filter_fold2width = c.get("bgo_filter_fold2width");
  sd->bgo_filter_fold2mode = c.get("bgo_filter_fold2mode");
  sd->fast_slow_delay = c.get("fast_slow_delay");
}

std::vector<uint64_t> words_of(const std::vector<unsigned char>& bytes) {
  std::vector<uint64_t> w(bytes.size() / 8);
  if (!w.empty()) std::memcpy(w.data(), bytes.data(), w.size() * 8);
  return w;
}

// A data-link run of a fixture's input blocks through the filter, the
// filtered stream (mode 2) on disc: the blocks as written.
class FilteredRun : public DataPath {
 protected:
  void SetUp() override {
    DataPath::SetUp();
    filtertest::filter_setup(32, 8, kSize);
  }
  std::vector<std::vector<unsigned char>> send(const prefiltermodel::Fixture& f) {
    configure(f.config);
    process.Tcp_Port = 10305;
    sd->InChannel.handler = 1;
    disc_output(0, FILTERED_CHANNEL);
    const size_t n = f.input.size();
    std::vector<std::vector<unsigned char>> bytes;
    for (const auto& b : f.input) {
      bytes.emplace_back(b.size() * 8);
      if (!b.empty()) std::memcpy(bytes.back().data(), b.data(), b.size() * 8);
    }
    testing::internal::CaptureStdout();
    std::thread sender = link_sender(std::move(bytes));
    run([&] { return counter(STAT_INPUT_BLOCKS) >= static_cast<Stat>(n); });
    sender.join();
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(counter(STAT_INPUT_BLOCKS), static_cast<Stat>(n));
    // Every input buffer is back on the free ring.
    EXPECT_EQ(entries(sd->inputfree, FILTER_INPUT_SLOTS), sd->maxinputbuffers) << log;
    return read_file((dir / "out0_0").string());
  }
  std::string log;
};

prefiltermodel::Fixture fixture(const std::string& name) {
  prefiltermodel::Fixture f;
  std::string error;
  EXPECT_TRUE(prefiltermodel::read_fixture(plosk::test::source_path("tests/eb/prefilter/golden/" + name + ".fix"), f,
                                           error))
      << error;
  return f;
}

// The counters of the statistics array beside the counters of the fixture.
constexpr std::pair<int, const char*> kStage1Counters[] = {
    {12, "prefilter1_inputblocks_attached"}, {11, "prefilter1_inputblocks_freed"},
    {48, "bgofilter_tokens_incoming"},       {34, "bgofilter_params_incoming"},
    {31, "bgofilter_params_rejected"},       {30, "bgofilter_params_accepted"},
    {40, "bgofilter_params_pileup_filtered"}, {41, "bgofilter_pileup_accepted"},
    {42, "bgofilter_pileup_rejected"},       {43, "bgofilter_pileup_invalid"}};
constexpr std::pair<int, const char*> kStage2Counters[] = {
    {14, "prefilter2_inputblocks_attached"}, {15, "prefilter2_inputblocks_freed"},
    {18, "fastfilter_tokens_incoming"},      {35, "fastfilter_params_incoming"},
    {33, "fastfilter_params_rejected"},      {19, "fastfilter_params_undefined"},
    {32, "fastfilter_params_accepted"}};

// With one stage on, the filtered stream holds the golden words of the
// prefilter's fixtures (every written block ends at a zero word), and the
// statistics counters of the stage equal the fixture's counts.
TEST_F(FilteredRun, OneStageWritesTheGoldenWordsOfThePrefilterFixtures) {
  for (const char* name : {"bgo-mark", "bgo-remove", "bgo-fold", "window", "window-fold"}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    const prefiltermodel::Fixture f = fixture(name);
    const auto blocks = send(f);
    std::vector<uint64_t> got, want;
    for (const auto& b : blocks) {
      auto w = words_of(b);
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.back(), 0u) << "a filtered block ends at a zero word";
      got.insert(got.end(), w.begin(), w.end() - 1);
    }
    for (const auto& b : f.expected.output) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(got, want) << log;
    const bool stage1 = (f.config.get("prefilter_enable") & EB_PREFILTER_BGO) != 0;
    for (auto [index, name] : stage1 ? std::span<const std::pair<int, const char*>>(kStage1Counters)
                                            : std::span<const std::pair<int, const char*>>(kStage2Counters)) {
      const auto it = f.expected.counts.find(name);
      EXPECT_EQ(counter(index), it == f.expected.counts.end() ? 0u : it->second) << name << " (" << index << ")";
    }
  }
}

// Both stages on: stage 1 hands its blocks to stage 2 in place, and every
// block is taken and given back once by each stage.
TEST_F(FilteredRun, BothStagesTakeAndGiveBackEveryBlockOnce) {
  const prefiltermodel::Fixture f = fixture("both");
  const auto blocks = send(f);
  const Stat n = f.input.size();
  for (int index : {12, 11, 13, 14, 15}) EXPECT_EQ(counter(index), n) << index;
  ASSERT_FALSE(blocks.empty());
  // Stage 1 counts every word stage 2 is given as accepted.
  EXPECT_EQ(counter(30), counter(35));
  EXPECT_NE(log.find("Slow: prefilter2State = FLUSHING"), std::string::npos) << log;
}

}  // namespace
